// How the run treats a database error that is not the file's: who wrote the failing statement, the
// setup fault with its fix, passing contention to wait out, and a database that went back in time.
#pragma once

#include <stdexcept>
#include <string>

#include "app/run/preflight.h"
#include "imports/import_module.h"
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

// The database went back in time: the journal no longer has the last run whose postings this work
// folder saw durable (app/journal/run_check.h). The run imports and moves nothing.
class DatabaseBehind : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an import came to, as far as the run is concerned.
enum class Verdict {
  Imported,           // nothing failed
  FileFails,          // the file's own fault, or one it alone ran into: it fails, the run goes on
  StagingTablesGone,  // a server import function dropped the kind's staging tables: import it again,
                      // once, with the staging scripts run afresh
  Contention,         // passing contention: try the same document again after a pause
};

// The error as a setup fault, with its fix (the connection's role and schema, when it can still tell
// them). Thrown by the caller.
SetupFault setupFaultOf(pg::Connection& conn, const pg::DbError& e, pg::Origin origin);

// An error of one of the program's own statements (the journal, the error log, the checks): a wrong setup
// is thrown as SetupFault with its fix, anything else as it is.
[[noreturn]] void raiseOwn(pg::Connection& conn, const pg::DbError& e);

// Judges an import once the staging session has been set right. A wrong setup throws SetupFault (with
// its fix), a connection lost or a server going away throws the error: the run cannot go on.
Verdict judge(pg::Connection& conn, const imports::ImportModule::Attempt& attempt);

}  // namespace app
