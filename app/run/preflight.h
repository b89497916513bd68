// Whether the database and the folders are set up as a run needs them: the checks a run makes before
// its first file, and `importmivo check`, which makes them all and prints a checklist.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run/classify.h"
#include "pg/pg.h"

namespace app {

// The version of the importer's own objects this program needs (install.sql records the installed one).
inline constexpr int kSchemaVersion = 4;

// One item of the checklist.
struct CheckItem {
  std::string what;  // what is checked
  bool ok = true;
  std::string detail;  // what was found
  std::string fix;     // how to mend a failing item
};

// The setup is wrong: nothing about any file. The message names every missing piece with its fix.
class SetupFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database checks over an open connection: the schema, the installed version, the error log and
// its privileges, CREATE on the schema, a database that accepts writes, the given server import
// functions and EXECUTE on them, and, through a second connection made with `conninfo`, a pooling proxy
// that does not keep the session's server connection. A lost connection leaves as pg::DbError.
std::vector<CheckItem> checkDatabase(pg::Connection& conn, const std::string& conninfo,
                                     const std::vector<std::string>& functions);

// The work folder and its three output folders: they exist (or the run can create them), are writable
// and lie on the work folder's file system (files are moved by renaming).
std::vector<CheckItem> checkFolders(const std::string& workFolder);

// The checks a run makes before its first file; throws SetupFault when any fails.
void preflight(pg::Connection& conn, const std::string& conninfo, const std::vector<std::string>& functions);

// The failing items as one message, each with its fix.
std::string setupMessage(const std::vector<CheckItem>& items);

// The state folder (app/journal/state_folder.h): it exists or the run can make it, the program's user can
// write there, and nobody else can (whoever can write there can forge the run's state).
CheckItem checkStateFolder(const std::string& stateDir);

// Every item that importmivo check lists: the folders, then the database (or why it cannot be reached).
std::vector<CheckItem> checkAll(const std::string& workFolder, const std::string& stateDir,
                                const std::string& conninfo);

}  // namespace app
