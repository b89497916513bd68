// One run at a time: a lock on the work folder, and the run lock of the database for the staging tables'
// schema (app/run/database_lock.h). Both are released by the system when the process ends, however it
// ends.
#pragma once

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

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
  // Locks the folder, waiting up to `waitSeconds`. A folder that does not exist needs no lock (the run
  // has nothing to do). Throws RunLocked when another process keeps the lock.
  static WorkFolderLock acquire(const std::string& folder, double waitSeconds);

 private:
  util::Fd fd_;  // the folder, open while locked
};

// The folder lock for a subcommand that moves files in the work folder: the lock, or nothing after the
// reason has been written to `err` (the command then ends with kExitLocked).
std::optional<WorkFolderLock> lockForCommand(const std::string& folder, double waitSeconds, std::ostream& err);

}  // namespace app
