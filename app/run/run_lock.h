// One run at a time: a lock of the work folder's runs, a file of its state folder (where only the
// importer writes, so that whoever drops the files cannot hold it), and the run lock of the database for
// the staging tables' schema (app/run/database_lock.h). Both are released by the system when the process
// ends, however it ends.
#pragma once

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "app/run/preflight.h"
#include "pg/pg.h"
#include "util/fd.h"

namespace app {

// Another run holds a lock that this run waited for in vain.
class RunLocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WorkFolderLock {
 public:
  // Locks the runs of the work folder `workDir` through the lock file of its state folder `stateDir`
  // (made, with the folder, when missing), waiting up to `waitSeconds`. Throws RunLocked when another
  // process keeps the lock, SetupFault (with the fix) when the state folder cannot be used.
  static WorkFolderLock acquire(const std::string& stateDir, const std::string& workDir, double waitSeconds);

 private:
  util::Fd fd_;  // the lock file, open while locked
};

// The folder lock for a subcommand that moves files in the work folder: the lock, or nothing after the
// reason has been written to `err`; `busy` then tells whether another run holds it (the command ends
// with kExitLocked) or the state folder cannot be used (kExitConfig).
std::optional<WorkFolderLock> lockForCommand(const std::string& stateDir, const std::string& workDir,
                                             double waitSeconds, std::ostream& err, bool& busy);

}  // namespace app
