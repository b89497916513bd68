// Classification of the work folder's names into file lists, and the admission test of a loaded document.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/run/data_module.h"
#include "app/run/run.h"
#include "xml/xml.h"

namespace app {

// FileList and kFileLists: app/run.h.

// A short name of the list, for messages and the run summary.
const char* listName(FileList list);

// The list whose text occurs in the name (case-sensitive, anywhere in the name); the first row that
// matches wins.
FileList classify(std::string_view name);

// The import method that admits the document of a file of `list`, or nullptr when it is not admitted.
TDataModule2::ImportMethod admit(FileList list, const xml::Node& root);

// The name of an import method ("Invoice", "CashingReceipt", ...).
const char* methodName(TDataModule2::ImportMethod method);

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
