// Who can fix a database error: the one place that turns a SQLSTATE into what the run must do with it.
#pragma once

#include <string>
#include <string_view>

#include "pg/pg.h"

namespace pg {

enum class Fault {
  // The connection is lost or the server is going away: the run ends, the file in hand stays in the work
  // folder, and the next run goes on.
  RunBreaksDown,
  // The setup is wrong (an object or a privilege missing, a read-only database, a transaction-pooling
  // proxy, the server's disk): no file is to blame. The run stops before failing any file.
  SetupWrong,
  // Passing contention (serialization failure, deadlock, lock not available): try the file again.
  Retry,
  // The document's own fault, or one it alone ran into: that file fails and the run goes on.
  FileFails,
};

// What the fix text names: the connection's role and schema, and the server import function in hand.
struct SetupContext {
  std::string role;
  std::string schema;
  std::string function;  // e.g. "o_balance_mivo"; empty when no function is in hand
};

// `origin`: who wrote the statement that failed (pg::Origin, carried by the error: DbError::origin()).
Fault classify(std::string_view sqlstate, bool connectionLost, Origin origin);
inline Fault classify(const DbError& e, Origin origin) { return classify(e.sqlstate(), e.connectionLost(), origin); }

// A table that a staging statement names is missing (where the kind's script made it earlier in the run,
// a server import function dropped it).
bool stagingTableMissing(const DbError& e);

// How to fix a setup fault, one sentence; empty for the other faults.
std::string fixFor(std::string_view sqlstate, Origin origin, const SetupContext& where);

// A short name of the fault, for messages and reports.
const char* faultName(Fault f);

}  // namespace pg
