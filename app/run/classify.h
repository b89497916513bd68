// The work folder's listing: its *.xml names, sorted into the file lists by their name tests
// (imports/kinds.h).
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/run/run.h"
#include "util/directory.h"
#include "xml/xml.h"

namespace app {

// True when the name ends in ".xml", without regard to case.
bool xmlName(std::string_view name);

// The work folder cannot be listed (missing, unreadable, not a folder, gone during the run): the run
// cannot settle its files and breaks down.
class WorkFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The work folder at `path`, opened once for the run. Throws WorkFolderError, with the system's reason,
// when it cannot be opened.
util::Directory openWorkFolder(const std::string& path);

// The names of the entries of the work folder (entries of every kind, each as it is itself) that end in
// ".xml", in byte order. Entries modified less than `minAgeSeconds` ago (still being written) are left
// out. Throws WorkFolderError, with the system's reason, when the folder cannot be listed.
std::vector<std::string> scan(const util::Directory& work, double minAgeSeconds = 0);

// Throws WorkFolderError when the work folder opened for the run is no longer where the administrator
// said (it was moved or removed): the run cannot settle its files there.
void checkWorkFolder(const util::Directory& work);

// The names of a listing sorted into the nine lists, each in listing order.
std::array<std::vector<std::string>, kFileLists> sortIntoLists(std::vector<std::string> names);

}  // namespace app
