// The run lock of the database: one run at a time on a schema, taken only by roles that may update its
// row, gone with the server process of its holder; no other role can take it or keep it from being taken.
#include "app/run/database_lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/run/preflight.h"
#include "app/run/run_lock.h"
#include "support/testing.h"

namespace {

using testing_support::eventually;
using testing_support::TestDb;
using testing_support::TestRole;

// The test's schema as a session of its own sees it, with an application name.
pg::Connection session(const TestDb& db, const std::string& application = "importmivo") {
  return pg::Connection::open(db.conninfo() + " application_name=" + application);
}

// Whether the lock could be taken at once.
bool took(pg::Connection& conn, const std::string& workDir = "/srv/zek/") {
  try {
    app::acquireDatabaseLock(conn, 0, workDir);
    return true;
  } catch (const app::RunLocked&) {
    return false;
  }
}

// Many runs that try at the same moment: one takes it. Its server process gone (the run killed, its
// connection cut), one of the next takes it, and the row names that one.
TEST(DatabaseLock, OneRunAtATimeAndTheLockGoesWithItsServerProcess) {
  TestDb db;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<pg::Connection> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(session(db, fmt::format("run{}", i)));
    std::atomic<int> holders{0}, holder{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        if (took(runs[static_cast<std::size_t>(i)])) {
          ++holders;
          holder = i;
        }
      });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(holders, 1);
    const std::optional<app::LockHolder> h = app::readLockHolder(db.conn());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->holds);
    EXPECT_EQ(h->application, fmt::format("run{}", holder.load()));
    EXPECT_EQ(h->pid, runs[static_cast<std::size_t>(holder)].backendPid());
    // Held: nobody else takes it, however long it has been held.
    pg::Connection late = session(db);
    EXPECT_FALSE(took(late));
    // The holder's server process ends.
    const int pid = runs[static_cast<std::size_t>(holder)].backendPid();
    if (round % 2 == 0) {
      db.exec(fmt::format("SELECT pg_terminate_backend({})", pid));
    } else {
      runs.clear();
    }
    ASSERT_TRUE(eventually([&] { return !app::readLockHolder(db.conn())->holds; }));
  }
  // Free again: a run takes it at once.
  pg::Connection next = session(db);
  EXPECT_TRUE(took(next));
}

// A run turned away notes it in the row (for the page), and the message names the holder: role,
// application, address, host, process, work folder, since when, and what its server process does.
TEST(DatabaseLock, ARunTurnedAwayIsToldWhoHoldsItAndTheRowSaysSo) {
  TestDb db;
  pg::Connection holder = session(db, "contabil-de-serviciu");
  ASSERT_TRUE(took(holder, "/srv/importmivo/firma2/"));
  pg::Connection other = session(db);
  try {
    app::acquireDatabaseLock(other, 0.3, "/srv/zek/");
    FAIL() << "taken while held";
  } catch (const app::RunLocked& e) {
    const std::string m = e.what();
    for (const std::string& part :
         {fmt::format("o alta rulare importmivo lucreaza pe aceeasi baza de date si schema ({}) din ", db.schema()),
          std::string("aplicatia contabil-de-serviciu"), std::string("directorul /srv/importmivo/firma2/"),
          fmt::format("procesul {}", ::getpid()), fmt::format("procesul serverului {}: idle", holder.backendPid()),
          std::string("; fisierele raman pentru rularea urmatoare")})
      EXPECT_NE(m.find(part), std::string::npos) << part << "\n" << m;
  }
  const std::optional<app::LockHolder> h = app::readLockHolder(db.conn());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->refusals, 1u);
  ASSERT_TRUE(h->lastRefused && h->since);
  EXPECT_GE(*h->lastRefused, *h->since);
  EXPECT_NE(h->refusedBy.find("directorul /srv/zek/"), std::string::npos) << h->refusedBy;
}

// A role that may not update the row can neither take the lock nor keep runs from taking it: not with the
// advisory lock of earlier versions, not with the key of a holder that has gone, not by locking the row.
TEST(DatabaseLock, AnotherRoleCannotTakeItNorKeepRunsFromIt) {
  TestDb db;
  TestRole role(db);
  pg::Connection intruder = pg::Connection::open(role.conninfo());
  // The key of a run that held it, taken by the intruder once that run has gone.
  {
    pg::Connection first = session(db);
    ASSERT_TRUE(took(first));
  }
  ASSERT_TRUE(eventually([&] { return !app::readLockHolder(db.conn())->holds; }));
  const std::string key = *db.scalar("SELECT cheie::text FROM mivo_import_blocare");
  intruder.exec("SELECT pg_advisory_lock(" + key + ")", "test");
  intruder.exec("SELECT pg_advisory_lock(1229813359, hashtext(current_schema()))", "test");
  for (const char* sql :
       {"SELECT 1 FROM mivo_import_blocare FOR UPDATE", "SELECT 1 FROM mivo_import_blocare FOR KEY SHARE",
        "UPDATE mivo_import_blocare SET pid = pg_backend_pid()",
        "BEGIN; LOCK TABLE mivo_import_blocare IN SHARE MODE"}) {
    try {
      intruder.exec(sql, "test");
      ADD_FAILURE() << sql << " was allowed";
    } catch (const pg::DbError& e) {
      EXPECT_EQ(e.sqlstate(), "42501") << sql << ": " << e.what();
    }
    intruder.rollbackIfInTransaction();
  }
  pg::Connection run = session(db);
  EXPECT_TRUE(took(run));
  const std::optional<app::LockHolder> h = app::readLockHolder(db.conn());
  EXPECT_EQ(h->pid, run.backendPid());
  // Nor can the intruder take it.
  run = pg::Connection();
  ASSERT_TRUE(eventually([&] { return !app::readLockHolder(db.conn())->holds; }));
  try {
    app::acquireDatabaseLock(intruder, 0, "/tmp/");
    ADD_FAILURE() << "taken by a role without rights on mivo_import_blocare";
  } catch (const app::SetupFault& e) {
    EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
  }
}

// Without its table (an older server side) or its row, the run stops with the fix.
TEST(DatabaseLock, WithoutItsTableOrRowTheSetupIsWrong) {
  TestDb db;
  for (const char* breakIt : {"DELETE FROM mivo_import_blocare", "DROP TABLE mivo_import_blocare"}) {
    db.exec(breakIt);
    pg::Connection run = session(db);
    try {
      app::acquireDatabaseLock(run, 0, "/srv/zek/");
      ADD_FAILURE() << breakIt;
    } catch (const app::SetupFault& e) {
      EXPECT_NE(std::string(e.what()).find("install.sql"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
