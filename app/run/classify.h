// The work folder's listing: its *.xml names, sorted into the file lists by their name tests
// (imports/kinds.h).
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/run/run.h"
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

// The names of the entries of `folder` (entries of every kind) that end in ".xml", in byte order.
// Entries modified less than `minAgeSeconds` ago (still being written) are left out. Throws
// WorkFolderError, with the system's reason, when the folder cannot be listed.
std::vector<std::string> scan(const std::string& folder, double minAgeSeconds = 0);

// Throws WorkFolderError when `folder` can no longer be listed (it vanished or became unreadable).
void checkWorkFolder(const std::string& folder);

// The names of a listing sorted into the nine lists, each in listing order.
std::array<std::vector<std::string>, kFileLists> sortIntoLists(std::vector<std::string> names);

}  // namespace app
