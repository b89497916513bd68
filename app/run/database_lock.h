// The run lock of the database: one run at a time on a schema (the staging tables are shared by name).
// Only a role that may UPDATE the table mivo_import_blocare (install.sql: the importer's) can take it;
// its one row names the holder, whose server process keeps a session-level advisory lock with a random
// key for as long as it holds it, so that the lock goes with that process, however the run ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "pg/pg.h"

namespace app {

// The run that holds the lock (or held it last), as its row says, and what its server process does.
struct LockHolder {
  std::string schema;  // the connection's current schema, the lock's scope
  std::string role, application, address, host, workDir;
  std::optional<int> pid, process;  // its server process, its program's process
  std::optional<std::time_t> since;
  // Still held: the server process named holds the advisory lock of the key named.
  bool holds = false;
  // What the server process does ("active", "idle", with its wait event), from pg_stat_activity; empty
  // when the role may not see it (another role's session, without pg_read_all_stats).
  std::string activity;
  bool activityHidden = false;
  // The runs turned away while it held the lock: the last one, by whom, and how many since `since`.
  std::optional<std::time_t> lastRefused;
  std::string refusedBy;
  std::uint64_t refusals = 0;
};

// Takes the run lock of the connection's current schema, waiting up to `waitSeconds` for it; this run
// shows as running in `workDir`. Throws RunLocked (app/run/run_lock.h) naming the holder when it stays
// held, after noting the refusal in its row; SetupFault when the table or its row is missing.
void acquireDatabaseLock(pg::Connection& conn, double waitSeconds, const std::string& workDir);

// The row of the run lock; nothing where the table is missing or the role may not read it.
std::optional<LockHolder> readLockHolder(pg::Connection& conn);

// The holder as messages name it: "rolul importmivo, aplicatia importmivo, de la 10.0.0.5, gazda app1,
// procesul 4242, directorul /srv/zek/ (procesul serverului 12345: active)".
std::string holderText(const LockHolder& h);

// The message of a run turned away by the holder `h`.
std::string lockedMessage(const LockHolder& h, const std::string& roleName);

}  // namespace app
