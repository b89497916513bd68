// The transaction scope: what it commits stays, what it leaves without a commit is rolled back, and the
// session goes on after an error inside it.
#include "pg/transaction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support/testing.h"

namespace {

using testing_support::TestDb;

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec(
        "CREATE TABLE kept (n int PRIMARY KEY, "
        "checked int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  }
  void insert(int n, int checked = 0) {
    conn.execParams("INSERT INTO kept VALUES ($1::int, $2::int)",
                    {std::to_string(n), std::to_string(checked ? checked : n)}, "test");
  }
  // Seen from another session: only what was committed.
  long committed() { return db.count("kept"); }
  // The session takes statements again, outside any transaction.
  void expectUsable() {
    EXPECT_TRUE(conn.idle());
    EXPECT_EQ(pg::value(conn.exec("SELECT 1", "test"), 0, 0), "1");
  }

  TestDb db;
  pg::Connection conn = pg::Connection::open(db.conninfo());
};

TEST_F(Transactions, CommitKeepsWhatItDid) {
  {
    pg::Transaction t(conn);
    insert(1);
    insert(2);
    EXPECT_EQ(committed(), 0);
    t.commit();
  }
  EXPECT_EQ(committed(), 2);
  expectUsable();
}

TEST_F(Transactions, LeftWithoutCommitRollsBack) {
  struct Case {
    const char* name;
    std::function<void(pg::Transaction&)> leave;
  };
  const Case cases[] = {
      {"the scope ends", [](pg::Transaction&) {}},
      {"an exception", [](pg::Transaction&) { throw std::runtime_error("not the database's"); }},
      {"rollback()", [](pg::Transaction& t) { t.rollback(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pg::Transaction t(conn);
      insert(1);
      c.leave(t);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(committed(), 0);
    expectUsable();
  }
}

TEST_F(Transactions, AnErrorInsideLeavesTheSessionUsable) {
  struct Case {
    const char* name;
    std::function<void()> work;  // what the transaction does before its commit
    const char* sqlstate;        // of the error that ends it
    const char* label;           // the error's: the failing statement's, or the commit's
  };
  const Case cases[] = {
      {"an error leaves the scope",
       [this] {
         insert(1);
         insert(1);
       },
       "23505", "test"},
      {"an error caught inside: not committed",
       [this] {
         insert(2);
         EXPECT_THROW(insert(2), pg::DbError);
       },
       "25P02", "jurnal"},
      {"a commit the server refuses (a deferred constraint)",
       [this] {
         insert(3, 7);
         insert(4, 7);
       },
       "23505", "jurnal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pg::Transaction t(conn, "jurnal");
      c.work();
      t.commit();
      ADD_FAILURE() << "a failed transaction was committed";
    } catch (const pg::DbError& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
      EXPECT_EQ(e.label(), c.label);
    }
    EXPECT_EQ(committed(), 0);
    expectUsable();
  }
  pg::Transaction t(conn);
  insert(5);
  t.commit();
  EXPECT_EQ(committed(), 1);
}

TEST_F(Transactions, LostConnectionEndsTheScopeQuietly) {
  // Lost inside: the error is the run's, and leaving the scope adds nothing.
  try {
    pg::Transaction t(conn);
    insert(1);
    conn.exec("SELECT pg_terminate_backend(pg_backend_pid())", "test");
    ADD_FAILURE() << "the session outlived its termination";
  } catch (const pg::DbError& e) {
    EXPECT_TRUE(e.runFault()) << e.what();
  }
  EXPECT_EQ(committed(), 0);

  // Lost before an explicit rollback: the rollback says so.
  pg::Connection other = pg::Connection::open(db.conninfo());
  pg::Transaction t(other);
  db.exec(fmt::format("SELECT pg_terminate_backend({}, 10000)", other.backendPid()));
  try {
    t.rollback();
    ADD_FAILURE() << "a rollback on a lost connection went unnoticed";
  } catch (const pg::DbError& e) {
    EXPECT_TRUE(e.runFault()) << e.what();
  }
}

}  // namespace
