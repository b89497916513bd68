// Database errors sorted into the file's and the run's: a file's error fails that file and the run goes
// on; the run's ends the run, leaving the file in hand for the next one.
#include "pg/pg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// The error of a statement that fails on the server with this SQLSTATE.
pg::DbError serverError(pg::Connection& conn, const std::string& sqlstate) {
  try {
    conn.exec(fmt::format("DO $$ BEGIN RAISE EXCEPTION 'test' USING ERRCODE = '{}'; END $$", sqlstate), "test");
  } catch (const pg::DbError& e) {
    return e;
  }
  throw std::runtime_error("the statement did not fail");
}

TEST(DbErrors, SqlstateClassDecidesWhoseFaultItIs) {
  struct Case {
    const char* sqlstate;
    bool runFault;
  };
  const Case cases[] = {
      // The file's: its data, its constraints, what a server import function raised, a statement of its own.
      {"22007", false},  // invalid datetime format
      {"22P02", false},  // invalid text representation
      {"23505", false},  // unique violation
      {"23503", false},  // foreign key violation
      {"P0001", false},  // RAISE EXCEPTION in a server import function
      {"42P01", false},  // undefined table
      {"57014", false},  // query canceled: a statement timeout
      {"XX000", false},  // internal error while the document was posted
      // Not the file's, but the run decides (pg/faults.h): the setup, or passing contention.
      {"40001", false},  // serialization failure
      {"42501", false},  // insufficient privilege
      {"53100", false},  // disk full
      {"58030", false},  // I/O error
      {"XX001", false},  // data corrupted
      // The run's: the connection, the server's resources, an operator's intervention.
      {"08006", true},  // connection failure
      {"53200", true},  // out of memory
      {"57P01", true},  // administrator shutdown
  };
  pg::Connection conn = pg::Connection::open("");
  for (const Case& c : cases) {
    const pg::DbError e = serverError(conn, c.sqlstate);
    EXPECT_EQ(e.runFault(), c.runFault) << c.sqlstate << ": " << e.what();
  }
}

TEST(DbErrors, LostConnectionIsTheRunsWhateverTheStatement) {
  pg::Connection conn = pg::Connection::open("");
  try {
    conn.exec("SELECT pg_terminate_backend(pg_backend_pid())", "test");
    FAIL() << "the session outlived its termination";
  } catch (const pg::DbError& e) {
    EXPECT_TRUE(e.runFault()) << e.what();
  }
  // The next statement on the dead connection fails as the run's too.
  try {
    conn.exec("SELECT 1", "test");
    FAIL() << "a statement ran on a closed connection";
  } catch (const pg::DbError& e) {
    EXPECT_TRUE(e.runFault()) << e.what();
  }
}

TEST(DbErrors, UnreachableServerIsTheRuns) {
  try {
    pg::Connection::open("host=/nonexistent-socket-dir port=1 connect_timeout=2");
    FAIL() << "connected to nothing";
  } catch (const pg::DbError& e) {
    EXPECT_TRUE(e.runFault()) << e.what();
  }
}

}  // namespace

// Many questions in one round trip: each answered alone, a failing one failing alone, and the session
// left as it was (out of pipeline mode, in no transaction).
TEST(AnswerEach, EachStatementIsAnsweredAloneAndTheSessionIsLeftPlain) {
  pg::Connection conn = pg::Connection::open("");
  const std::vector<pg::Statement> asked = {
      {"SELECT 1"},
      {"SELECT * FROM no_table_of_this_name", {}, "verificare"},
      {"SELECT $1::int + 1", {std::string("41")}},
      {"SET application_name = 'importmivo (test)'"},
  };
  std::vector<pg::Answer> answers = pg::answerEach(conn, asked);
  ASSERT_EQ(answers.size(), asked.size());
  EXPECT_EQ(pg::value(answers[0].rows, 0, 0), "1");
  ASSERT_TRUE(answers[1].error.has_value());
  EXPECT_EQ(answers[1].error->sqlstate(), "42P01");
  EXPECT_NE(std::string(answers[1].error->what()).find("verificare"), std::string::npos) << answers[1].error->what();
  EXPECT_FALSE(answers[2].error.has_value());
  EXPECT_EQ(pg::value(answers[2].rows, 0, 0), "42");
  EXPECT_FALSE(answers[3].error.has_value());
  EXPECT_EQ(answers[3].rows, nullptr);
  EXPECT_TRUE(conn.idle());
  EXPECT_EQ(pg::value(conn.exec("SELECT current_setting('application_name')", "test"), 0, 0), "importmivo (test)");
}

TEST(AnswerEach, ALostConnectionIsThrown) {
  pg::Connection conn = pg::Connection::open("");
  const std::vector<pg::Statement> asked = {
      {"SELECT 1"}, {"SELECT pg_terminate_backend(pg_backend_pid())"}, {"SELECT 2"}};
  try {
    pg::answerEach(conn, asked);
    FAIL() << "the answers of a session that ended were read";
  } catch (const pg::DbError& e) {
    EXPECT_TRUE(e.runFault()) << e.what();
  }
}
