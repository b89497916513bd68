// Which database errors fail the file, which stop the run, and the fix a setup fault names; who wrote a
// failing statement, as the statement itself carries it into its error.
#include "pg/faults.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "staging/sinks.h"
#include "support/testing.h"

namespace {

using pg::Fault;
using pg::Origin;

TEST(Faults, EachSqlstateGoesToWhoeverCanFixIt) {
  struct Case {
    const char* sqlstate;
    Origin origin;
    Fault expected;
  };
  const Case cases[] = {
      // The connection or the server going away.
      {"08006", Origin::Staging, Fault::RunBreaksDown},
      {"08001", Origin::Own, Fault::RunBreaksDown},
      {"57P01", Origin::ServerFunction, Fault::RunBreaksDown},
      {"57P02", Origin::Staging, Fault::RunBreaksDown},
      {"57P03", Origin::Own, Fault::RunBreaksDown},
      {"53300", Origin::Own, Fault::RunBreaksDown},
      // The setup, whoever wrote the statement.
      {"42883", Origin::ServerFunction, Fault::SetupWrong},
      {"42883", Origin::Own, Fault::SetupWrong},
      {"42501", Origin::Staging, Fault::SetupWrong},
      {"42501", Origin::ServerFunction, Fault::SetupWrong},
      {"25006", Origin::Staging, Fault::SetupWrong},
      {"26000", Origin::Staging, Fault::SetupWrong},
      {"42P05", Origin::ServerFunction, Fault::SetupWrong},
      {"53100", Origin::Staging, Fault::SetupWrong},
      {"58030", Origin::ServerFunction, Fault::SetupWrong},
      {"58P01", Origin::Own, Fault::SetupWrong},
      {"3F000", Origin::Staging, Fault::SetupWrong},
      // A missing table: ours is the installation's; a staging table is re-created; one that a server
      // function looks for is that function's.
      {"42P01", Origin::Own, Fault::SetupWrong},
      {"42P01", Origin::Staging, Fault::FileFails},
      {"42P01", Origin::ServerFunction, Fault::FileFails},
      // Passing contention.
      {"40001", Origin::ServerFunction, Fault::Retry},
      {"40P01", Origin::ServerFunction, Fault::Retry},
      {"55P03", Origin::Staging, Fault::Retry},
      // The document's: a statement timeout and an internal error while it is posted too.
      {"57014", Origin::ServerFunction, Fault::FileFails},
      {"57014", Origin::Staging, Fault::FileFails},
      {"XX000", Origin::ServerFunction, Fault::FileFails},
      {"P0001", Origin::ServerFunction, Fault::FileFails},
      {"22P02", Origin::Staging, Fault::FileFails},
      {"23505", Origin::ServerFunction, Fault::FileFails},
      {"40002", Origin::ServerFunction, Fault::FileFails},
      {"", Origin::Staging, Fault::FileFails},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pg::classify(c.sqlstate, false, c.origin), c.expected)
        << c.sqlstate << " origin " << static_cast<int>(c.origin);
}

TEST(Faults, ALostConnectionBreaksTheRunWhateverTheSqlstate) {
  for (const char* sqlstate : {"", "57014", "XX000", "42501", "40001"})
    EXPECT_EQ(pg::classify(sqlstate, true, Origin::ServerFunction), Fault::RunBreaksDown) << sqlstate;
}

TEST(Faults, OnlyALostConnectionOrAServerGoingAwayIsARunFault) {
  const auto error = [](const char* sqlstate, bool lost = false) { return pg::DbError("x", sqlstate, lost, "label"); };
  EXPECT_TRUE(error("", true).runFault());
  EXPECT_TRUE(error("57P01").runFault());
  for (const char* other : {"57014", "XX000", "23505", "42501", "55P03"})
    EXPECT_FALSE(error(other).runFault()) << other;
}

TEST(Faults, ASetupFaultNamesItsFix) {
  const pg::SetupContext where{"importer", "contab", "o_balance_mivo"};
  struct Case {
    const char* sqlstate;
    Origin origin;
    const char* fix;  // a part of the fix text
  };
  const Case cases[] = {
      {"42501", Origin::Staging, "GRANT CREATE ON SCHEMA contab TO importer"},
      {"42501", Origin::ServerFunction, "GRANT EXECUTE ON FUNCTION o_balance_mivo() TO importer"},
      {"42501", Origin::Own, "GRANT SELECT, INSERT ON mivo_import_log_err TO importer"},
      {"42P01", Origin::Own, "rulati install.sql"},
      {"42883", Origin::Own, "rulati install.sql"},
      {"42883", Origin::ServerFunction, "o_balance_mivo()"},
      {"26000", Origin::Staging, "pool_mode = session"},
      {"42P05", Origin::ServerFunction, "pool_mode = session"},
      {"25006", Origin::Staging, "default_transaction_read_only"},
      {"53100", Origin::ServerFunction, "discul serverului este plin"},
  };
  for (const Case& c : cases) {
    const std::string fix = pg::fixFor(c.sqlstate, c.origin, where);
    EXPECT_NE(fix.find(c.fix), std::string::npos) << c.sqlstate << ": " << fix;
  }
  // A missing server import function is the accounting database's; the reference ones are for trials.
  EXPECT_NE(pg::fixFor("42883", Origin::ServerFunction, where).find("sql/reference/install.sql pentru probe"),
            std::string::npos);
  for (const char* other : {"57014", "XX000", "40001", "08006", "42P01"})
    EXPECT_EQ(pg::fixFor(other, Origin::Staging, where), "") << other;
}

// ---- Who wrote a failing statement ----

const char* nameOf(Origin o) {
  switch (o) {
    case Origin::Own: return "Own";
    case Origin::Staging: return "Staging";
    case Origin::ServerFunction: return "ServerFunction";
  }
  return "?";
}

// How a case makes its statement fail, given the staging session and its connection.
using Failing = void (*)(staging::Session&, pg::Connection&);

struct StatementCase {
  const char* what;
  bool pipelined;  // through the pipelined sink, otherwise the dry run's one statement at a time
  Failing run;
  Origin origin;
  const char* function;
  Fault fault;
};

constexpr const char* kMissingTable = "SELECT * FROM no_such_table";

// A statement of the program's own whose label names a server function component.
pg::Statement ownWrite() { return {"INSERT INTO no_such_table VALUES (1)", {}, "PgStoredProc_o_balance_mivo"}; }

// Every statement below fails on the server, most of them for a missing table (42P01), which is the
// setup's fault in a statement of the program's own and not in the others. Their labels name someone else
// on purpose: the error is classified by who made the statement, never by its label.
const StatementCase kStatements[] = {
    {"the program's own statement labelled like a server function call", false,
     [](staging::Session&, pg::Connection& c) { c.exec(kMissingTable, "PgStoredProc_o_balance_mivo"); }, Origin::Own,
     "", Fault::SetupWrong},
    {"a staging statement labelled like a server function call", false,
     [](staging::Session&, pg::Connection& c) {
       c.run({kMissingTable, {}, "PgStoredProc_o_balance_mivo", false, Origin::Staging});
     },
     Origin::Staging, "", Fault::FileFails},
    {"a server function call labelled like one of the program's checks", false,
     [](staging::Session&, pg::Connection& c) {
       c.execParams(kMissingTable, {}, "verificare", Origin::ServerFunction, "o_balance_mivo");
     },
     Origin::ServerFunction, "o_balance_mivo", Fault::FileFails},
    {"a staging row of a query named like a server function component", false,
     [](staging::Session& s, pg::Connection&) {
       staging::StagingQuery q(s, "PgStoredProc_rows", "no_such_table", {{"a", staging::ColumnType::Text}});
       q.Open();
       q.Append();
       q.Post();
     },
     Origin::Staging, "", Fault::FileFails},
    {"a staging row's INSERT, prepared by the pipelined sink with the file's rows", true,
     [](staging::Session& s, pg::Connection&) {
       staging::StagingQuery q(s, "PgStoredProc_rows", "no_such_table", {{"a", staging::ColumnType::Text}});
       q.Open();
       q.Append();
       q.Post();
       s.endFailedFile();
     },
     Origin::Staging, "", Fault::FileFails},
    // The view stands where the script drops a table: 42809, the document's whoever wrote it.
    {"a staging script of a component named like a server function component", false,
     [](staging::Session& s, pg::Connection& c) {
       c.exec("CREATE VIEW mivo_import_invoice_balances AS SELECT 1 AS x", "test");
       staging::StagingScript(s, "PgStoredProc_script", "balance", {"mivo_import_invoice_balances"}).Execute();
     },
     Origin::Staging, "", Fault::FileFails},
    {"a server import function whose component is named like a check", false,
     [](staging::Session& s, pg::Connection&) { staging::StoredProc(s, "verificare", "o_reads_no_table").Execute(); },
     Origin::ServerFunction, "o_reads_no_table", Fault::FileFails},
    {"a server import function whose component is named like a check, pipelined", true,
     [](staging::Session& s, pg::Connection&) { staging::StoredProc(s, "verificare", "o_reads_no_table").Execute(); },
     Origin::ServerFunction, "o_reads_no_table", Fault::FileFails},
    {"the program's statement written by the pipelined sink", true,
     [](staging::Session& s, pg::Connection&) {
       s.write(ownWrite());
       s.makeDurable();  // a statement written alone is known to have failed once made durable
     },
     Origin::Own, "", Fault::SetupWrong},
    {"the program's statement alongside a server function call", true,
     [](staging::Session& s, pg::Connection&) {
       const pg::Statement alongside = ownWrite();
       staging::StoredProc(s, "PgStoredProc_o_true", "o_true").Execute({&alongside, 1});
     },
     Origin::Own, "", Fault::SetupWrong},
};

std::unique_ptr<staging::Sink> sinkFor(const StatementCase& c, pg::Connection& conn) {
  if (c.pipelined) return std::make_unique<staging::PipelineSink>(conn);
  return std::make_unique<staging::DryRunSink>(conn);
}

TEST(Faults, AFailingStatementCarriesWhoWroteItWhateverItsLabel) {
  testing_support::TestDb db;
  db.exec(
      "CREATE FUNCTION o_reads_no_table() RETURNS boolean LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM * FROM no_such_table; RETURN true; END $$; "
      "CREATE FUNCTION o_true() RETURNS boolean LANGUAGE sql AS 'SELECT true'; "
      "DROP TABLE IF EXISTS mivo_import_invoice_balances");
  for (const StatementCase& c : kStatements) {
    SCOPED_TRACE(c.what);
    pg::Connection conn = pg::Connection::open(db.conninfo());
    staging::Session session(sinkFor(c, conn));
    session.attach();
    session.beginFile("f.xml");
    try {
      c.run(session, conn);
      testing_support::awaitFile(session);
      ADD_FAILURE() << "the statement did not fail";
    } catch (const pg::DbError& e) {
      EXPECT_STREQ(nameOf(e.origin()), nameOf(c.origin)) << e.what();
      EXPECT_EQ(e.function(), c.function);
      EXPECT_EQ(pg::classify(e, e.origin()), c.fault) << e.what();
    }
  }
}

}  // namespace
