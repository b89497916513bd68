// How the run treats a database error that is not the file's: who wrote the failing statement, the
// setup fault with its fix, passing contention to wait out, and a statement that a stop cancelled.
#pragma once

#include <stdexcept>
#include <string>

#include "app/run/preflight.h"
#include "pg/faults.h"
#include "pg/pg.h"

namespace app {

// Tries of a file that runs into passing contention (serialization failure, deadlock, lock timeout),
// and the pause before the n-th try again: kContentionPauseSeconds * 2^(n-1).
inline constexpr int kContentionTries = 4;
inline constexpr double kContentionPauseSeconds = 1;

// Passing contention outlasted the tries: the run breaks down and the file stays in the work folder.
class Contention : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind's staging tables were gone (a server import function dropped them): the file is imported
// again, once, with the staging scripts run afresh.
class StagingTablesGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stop cancelled the statement of the file in hand: the file stays in the work folder, the run ends.
class StoppedInFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error as a setup fault, with its fix (the connection's role and schema, when it can still tell
// them). Thrown by the caller.
SetupFault setupFaultOf(pg::Connection& conn, const pg::DbError& e, pg::Origin origin);

// What Import does with a database error that failed the file's import, once the staging session has
// been set right: returns for the file's own errors (the file fails), throws SetupFault, Contention or
// StoppedInFile otherwise.
void raiseUnlessTheFiles(pg::Connection& conn, const pg::DbError& e);

}  // namespace app
