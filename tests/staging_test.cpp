// The staging layer: what a run of the pipelined sink does to the staging tables and its prepared
// statements, what commits with a server function under every sink, durable commits, and the other sinks
// (a long run's vacuums: tests/vacuum_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "app/run/preflight.h"
#include "bench/original_sink.h"
#include "support/testing.h"

namespace {

using testing_support::balance;
using testing_support::BalanceInvoice;
using testing_support::ImportTest;
using testing_support::Rows;
using testing_support::TempDir;
using testing_support::TestDb;

class StagingRun : public ImportTest {
 protected:
};

// A server import function replaced during the run (dropped and created again) is the one that runs for
// the next file.
TEST_F(StagingRun, ServerFunctionReplacedDuringTheRunIsTheOneCalled) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "1_balance.xml", balance(1, 2)), std::nullopt);
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "2_balance.xml", balance(2, 2)), std::nullopt);
  db.exec(
      "DROP FUNCTION o_balance_mivo(); CREATE FUNCTION o_balance_mivo() RETURNS boolean LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'functie inlocuita, % randuri', (SELECT count(*) FROM mivo_import_invoice_balances); "
      "END $$");
  const auto err = importText(dm, &TDataModule2::Balance, "3_balance.xml", balance(3, 3));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("functie inlocuita, 3 randuri"), std::string::npos) << *err;
  // The rows of the failed file stay staged, committed.
  EXPECT_EQ(db.query("SELECT DISTINCT nume_fisier FROM mivo_import_invoice_balances"), (Rows{{"3_balance.xml"}}));
  // A function that is missing is the setup's fault, not the file's: the run stops.
  db.exec("DROP FUNCTION o_balance_mivo()");
  try {
    importText(dm, &TDataModule2::Balance, "4_balance.xml", balance(4, 1));
    ADD_FAILURE() << "the file was blamed";
  } catch (const app::SetupFault& e) {
    EXPECT_NE(std::string(e.what()).find("o_balance_mivo()"), std::string::npos) << e.what();
  }
}

// A file of more than one chunk of statements whose row 601 the server refuses: the first chunk was
// committed on its own, the second is replayed up to the refused row, and the error names that row.
TEST_F(StagingRun, ServerRefusalAfterRow600KeepsEveryRowBeforeIt) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "1_balance.xml", balance(1, 2)), std::nullopt);
  // The supplier invoices are numbered from 0: the 601st has id 600.
  db.exec("ALTER TABLE mivo_import_invoice_balances ADD CHECK (id_row <> 600)");
  const auto err = importText(dm, &TDataModule2::Balance, "2_balance.xml", balance(2, 700));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("dsmivo_import_invoice_balances, randul 601;"), std::string::npos) << *err;
  EXPECT_NE(err->find("23514"), std::string::npos) << *err;
  EXPECT_EQ(db.query("SELECT nume_fisier, count(*)::text, min(id_row)::text, max(id_row)::text "
                     "FROM mivo_import_invoice_balances GROUP BY nume_fisier"),
            (Rows{{"2_balance.xml", "600", "0", "599"}}));
  EXPECT_EQ(db.scalar("SELECT string_agg(DISTINCT nr_decont, ',') FROM contab_decont_doc"), "D-1");
}

// A value that cannot be staged at row 601 fails the file in the program; the rows before it, over a
// chunk commit, are staged.
TEST_F(StagingRun, BadValueAfterRow600KeepsEveryRowBeforeIt) {
  TDataModule2 dm(settings());
  std::vector<BalanceInvoice> invoices;
  for (int i = 0; i < 700; ++i) invoices.push_back({std::to_string(i), std::to_string(i), "F", "2014-06-01"});
  invoices[600].date = "2014-13-01";
  const auto err = importText(dm, &TDataModule2::Balance, "b_balance.xml", testing_support::balance("D", invoices));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("\"2014-13-01\""), std::string::npos) << *err;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_invoice_balances"), "600");
  EXPECT_EQ(db.count("contab_decont"), 0);
}

// ---- A file's rows in INSERTs of many rows ----

// A file's rows of a table reach it in INSERTs of many rows, the largest shapes first, in the order they
// were posted: a statement-level trigger on a staging table fires once per INSERT, not once per row.
TEST_F(StagingRun, RowsGoInInsertsOfManyInTheOrderPosted) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "1_balance.xml", balance(1, 2)), std::nullopt);
  // The script made the table at the first file; the later files only empty it.
  db.exec(R"(CREATE TABLE fired (n serial, rows int);
    CREATE FUNCTION count_rows() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN INSERT INTO fired (rows) SELECT count(*) FROM added; RETURN NULL; END $$;
    CREATE TRIGGER count_rows AFTER INSERT ON mivo_import_invoice_balances REFERENCING NEW TABLE AS added
      FOR EACH STATEMENT EXECUTE FUNCTION count_rows())");
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "2_balance.xml", balance(2, 100)), std::nullopt);
  EXPECT_EQ(db.query("SELECT rows::text FROM fired ORDER BY n"), (Rows{{"64"}, {"32"}, {"4"}}));
  Rows order;
  for (int i = 0; i < 100; ++i) order.push_back({std::to_string(i)});
  EXPECT_EQ(db.query("SELECT id_row::text FROM mivo_import_invoice_balances ORDER BY ctid"), order);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM contab_decont_doc WHERE nr_decont = 'D-2'"), "100");
}

// A row refused while a later file of its kind is already sent: the rows are sent again one by one to
// name it as a row at a time would, and they are not put back over the later file's, which its server
// function sees alone. Each function appends a row per call: a second posting would show.
TEST_F(StagingRun, ARefusedRowIsNamedWhileALaterFileOfItsKindIsInFlight) {
  db.exec("CREATE TABLE seen (file text, rows bigint)");
  db.wrap("o_balance_mivo", "true",
          "INSERT INTO seen SELECT nume_fisier, count(*) FROM mivo_import_invoice_balances GROUP BY 1;");
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "1_balance.xml", balance(1, 2)), std::nullopt);
  db.exec("ALTER TABLE mivo_import_invoice_balances ADD CHECK (id_row <> 40)");
  const auto send = [&](const std::string& name, const std::string& xml) {
    dm.X.loadMemory(xml, name);
    dm.root = dm.X.documentElement();
    imports::FileInHand file;
    file.name = name;
    return dm.Send(&TDataModule2::Balance, file);
  };
  const auto refused = send("2_balance.xml", balance(2, 100));
  const auto later = send("3_balance.xml", balance(3, 10));
  ASSERT_TRUE(refused.inFlight && later.inFlight);
  std::vector<std::optional<pg::DbError>> errors;
  while (auto answer = dm.staging.settled(true)) errors.push_back(std::move(answer->error));
  ASSERT_EQ(errors.size(), 2u);
  ASSERT_TRUE(errors[0].has_value());
  EXPECT_NE(std::string(errors[0]->what()).find("dsmivo_import_invoice_balances, randul 41; SQLSTATE 23514"),
            std::string::npos)
      << errors[0]->what();
  EXPECT_FALSE(errors[1].has_value()) << errors[1]->what();
  dm.staging.quiesce();
  EXPECT_EQ(db.query("SELECT file, rows::text FROM seen ORDER BY file"),
            (Rows{{"1_balance.xml", "2"}, {"3_balance.xml", "10"}}));
  EXPECT_EQ(db.query("SELECT DISTINCT nume_fisier FROM mivo_import_invoice_balances"), (Rows{{"3_balance.xml"}}));
  EXPECT_EQ(db.count("mivo_import_invoice_balances"), 10);
}

// ---- The function call's companions and the read query ----

// Stages one row of file `name` and calls the balance import function, with `alongside` in its
// transaction.
void stageAndPost(TDataModule2& dm, const std::string& name, std::span<const pg::Statement> alongside = {}) {
  dm.staging.beginFile(name);
  dm.PgScript_tab_temp_import_invoice_balances.Execute();
  auto& q = dm.dsmivo_import_invoice_balances;
  q.Open();
  q.Append();
  q.set("nume_fisier", name, {"test"});
  q.Post();
  dm.PgStoredProc_o_balance_mivo.Execute(alongside);
  testing_support::awaitFile(dm.staging);
}

struct SinkCase {
  const char* name;
  std::unique_ptr<staging::Sink> (*make)(pg::Connection&);
  bool durable;  // what it commits stays (the dry run's transaction is rolled back)
};
void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

const SinkCase kSinks[] = {
    {"Pipelined",
     [](pg::Connection& c) -> std::unique_ptr<staging::Sink> { return std::make_unique<staging::PipelineSink>(c); },
     true},
    {"Original",
     [](pg::Connection& c) -> std::unique_ptr<staging::Sink> { return std::make_unique<bench::OriginalSink>(c); },
     true},
    {"DryRun",
     [](pg::Connection& c) -> std::unique_ptr<staging::Sink> { return std::make_unique<staging::DryRunSink>(c); },
     false},
};

class Alongside : public ImportTest, public ::testing::WithParamInterface<SinkCase> {
 protected:
  void SetUp() override {
    // The function appends a row per call: a second posting would show.
    db.countCalls("o_balance_mivo");
    db.exec("CREATE TABLE journal (file text PRIMARY KEY); INSERT INTO journal VALUES ('taken.xml')");
    dm.staging.use(GetParam().make(dm.pgConn));
    dm.Connect();
  }
  // Stages one row of file `name` and calls the function with a journal row for `journalName`.
  void post(const std::string& name, const std::string& journalName) {
    const pg::Statement journal{"INSERT INTO journal VALUES ($1)", {journalName}, "jurnal"};
    stageAndPost(dm, name, {&journal, 1});
  }
  std::string seen(const std::string& sql) {
    pg::Result r = dm.staging.query(sql, {}, "test");
    return pg::value(r, 0, 0).value_or("NULL");
  }
  TDataModule2 dm{settings()};
};

TEST_P(Alongside, CommitsWithTheFunctionAndOnlyThen) {
  const bool durable = GetParam().durable;
  post("a.xml", "a.xml");
  // Seen on the session's own connection, outside any pipeline, before the file ends.
  EXPECT_EQ(seen("SELECT count(*) FROM calls"), "1");
  EXPECT_EQ(seen("SELECT string_agg(file, ',' ORDER BY file) FROM journal"), "a.xml,taken.xml");
  dm.staging.endFile();
  EXPECT_EQ(db.count("calls"), durable ? 1 : 0);
  EXPECT_EQ(db.count("journal"), durable ? 2 : 1);

  // The journal row is refused: the function's work is undone with it, the staged row stays.
  EXPECT_THROW(post("b.xml", "taken.xml"), pg::DbError);
  dm.staging.endFailedFile();
  dm.staging.endFile();
  EXPECT_EQ(db.count("calls"), durable ? 1 : 0);
  EXPECT_EQ(db.count("journal"), durable ? 2 : 1);
  if (durable) {
    EXPECT_EQ(db.scalar("SELECT nume_fisier FROM mivo_import_invoice_balances"), "b.xml");
  }

  // The function fails: no journal row.
  db.exec(
      "CREATE OR REPLACE FUNCTION o_balance_mivo() RETURNS boolean LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refuzat'; END $$");
  EXPECT_THROW(post("c.xml", "c.xml"), pg::DbError);
  dm.staging.endFailedFile();
  dm.staging.endFile();
  EXPECT_EQ(db.count("journal"), durable ? 2 : 1);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM journal WHERE file = 'c.xml'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Sinks, Alongside, ::testing::ValuesIn(kSinks),
                         [](const auto& p) { return std::string(p.param.name); });

// The pipelined sink does not wait for the disk at each server import function's commit; makeDurable()
// waits once for all commits before it.
class Durability : public ImportTest {
 protected:
  // The function notes, at each call, where the server's log stood: its commit comes after that point.
  void SetUp() override {
    db.exec("CREATE TABLE posted_at (lsn pg_lsn)");
    db.exec(R"(CREATE OR REPLACE FUNCTION o_balance_mivo() RETURNS boolean LANGUAGE plpgsql AS $$
      BEGIN
        INSERT INTO posted_at VALUES (pg_current_wal_insert_lsn());
        RETURN true;
      END $$)");
  }
  // Posts files through the server import function; returns where the log stood at the last call.
  std::string post(TDataModule2& dm, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      stageAndPost(dm, name);
      dm.staging.endFile();
    }
    return db.scalar("SELECT max(lsn)::text FROM posted_at").value_or("");
  }
  bool onDisk(const std::string& lsn) {
    return db.scalar("SELECT pg_current_wal_flush_lsn() >= $1::pg_lsn", {lsn}) == "t";
  }
};

TEST_F(Durability, MakeDurableWaitsForEveryFunctionCommittedBefore) {
  TDataModule2 dm{settings()};
  dm.Connect();
  const std::string committed = post(dm, {"a.xml", "b.xml"});
  dm.staging.makeDurable();
  EXPECT_TRUE(onDisk(committed));
  EXPECT_EQ(db.count("posted_at"), 2);
}

// A durability point sent behind a file whose answer never comes (the connection is lost while the server
// runs the file's function) says nothing: the commits before it are not known to be on disk, on the
// server's own disk or on a synchronous standby's, and makeDurable() must not pretend they are.
TEST_F(Durability, ADurabilityPointLostWithTheConnectionMakesNothingDurable) {
  // The call for slow.xml shows its backend and then waits until it is ended.
  db.exec("CREATE SEQUENCE slow_backend");
  db.exec(R"(CREATE OR REPLACE FUNCTION o_balance_mivo() RETURNS boolean LANGUAGE plpgsql AS $$
    BEGIN
      INSERT INTO posted_at VALUES (pg_current_wal_insert_lsn());
      IF EXISTS (SELECT 1 FROM mivo_import_invoice_balances WHERE nume_fisier = 'slow.xml') THEN
        PERFORM setval('slow_backend', pg_backend_pid());
        PERFORM pg_sleep(60);
      END IF;
      RETURN true;
    END $$)");
  TDataModule2 dm{settings()};
  dm.Connect();
  post(dm, {"a.xml"});
  dm.staging.beginFile("slow.xml");
  dm.PgScript_tab_temp_import_invoice_balances.Execute();
  auto& q = dm.dsmivo_import_invoice_balances;
  q.Open();
  q.Append();
  q.set("nume_fisier", "slow.xml", {"test"});
  q.Post();
  dm.PgStoredProc_o_balance_mivo.Execute();
  dm.staging.endFile();
  ASSERT_TRUE(dm.staging.requestDurable().has_value());
  ASSERT_TRUE(testing_support::eventually([&] { return db.scalar("SELECT is_called FROM slow_backend") == "t"; },
                                          std::chrono::seconds(30)));
  ASSERT_EQ(db.scalar("SELECT pg_terminate_backend(last_value::int) FROM slow_backend"), "t");

  EXPECT_ANY_THROW(while (dm.staging.settled(true)){});
  EXPECT_ANY_THROW(dm.staging.makeDurable()) << "a.xml's commit was taken for durable";
}

// Where the session may not write its message to the log, every function's commit waits by itself.
TEST_F(Durability, WithoutTheLogMessageEachCommitWaitsByItself) {
  testing_support::TestRole role(db);
  db.exec(
      fmt::format("REVOKE EXECUTE ON FUNCTION pg_logical_emit_message(boolean, text, text) FROM PUBLIC; "
                  "GRANT CREATE ON SCHEMA {0} TO {1}; GRANT ALL ON ALL TABLES IN SCHEMA {0} TO {1}; "
                  "GRANT ALL ON ALL SEQUENCES IN SCHEMA {0} TO {1}",
                  db.schema(), role.name()));
  struct Restore {
    TestDb& db;
    ~Restore() { db.exec("GRANT EXECUTE ON FUNCTION pg_logical_emit_message(boolean, text, text) TO PUBLIC"); }
  } restore{db};
  app::RunSettings s = settings();
  s.conninfo = role.conninfo();
  TDataModule2 dm{s};
  dm.Connect();
  EXPECT_TRUE(onDisk(post(dm, {"a.xml"})));
  EXPECT_EQ(db.count("posted_at"), 1);
}

// ---- The pipelined sink against the original pattern ----

// Every server import function of the schema records, at each call, what every staging table holds (as
// its transaction sees it) in the table `audit`, one row per call, and then does its work.
void auditFunctionCalls(TestDb& db) {
  db.exec("CREATE TABLE audit (n serial, fn text, snapshot text)");
  for (const char* fn : {"o_insert_corporatii_mivo", "o_insert_furnizori_mivo", "o_insert_factci_mivo",
                         "o_insert_factfi_mivo", "o_mivo_import_incas_pl", "o_mivo_import_plati", "o_balance_mivo"})
    db.wrap(fn, "true",
            fmt::format(R"(INSERT INTO audit (fn, snapshot)
      SELECT '{}', string_agg(c.relname || ': ' || coalesce((xpath('/row/h/text()', query_to_xml(format(
               'SELECT string_agg(t::text, ''|'' ORDER BY t::text) AS h FROM %I t', c.relname),
               false, true, '')))[1]::text, ''), E'
' ORDER BY c.relname)
      FROM pg_class c
      WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind = 'r'
        AND c.relname LIKE 'mivo\_import\_%' AND c.relname NOT IN ('mivo_import_log_err', 'mivo_import_jurnal',
                                                                     'mivo_import_versiune', 'mivo_import_blocare');)",
                        fn));
}

// Every file of the samples, several of a kind, and files that fail in the program, on the server, and
// before a kind's first posting: both ways leave the same staging tables at every function call, and the
// same fates, messages, postings and error log.
TEST(PipelinedAndOriginal, LeaveTheSameStateAtEveryServerFunctionCall) {
  struct Side {
    TempDir work, state;
    TestDb db;
    std::vector<std::string> outcomes;
  };
  Side pipelined, original;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& name : testing_support::listFolder(testing_support::sourceDir() + "/examples"))
    if (name.ends_with(".xml")) files.emplace_back(name, testing_support::example(name));
  files.emplace_back("2014-06-29_01_balance.xml", testing_support::balance("D1", {{"1", "1", "F1", "x"}}));
  files.emplace_back("2014-06-29_02_balance.xml", testing_support::balance("", {{}, {"2", "2"}}));
  files.emplace_back("2014-07-01_01_balance.xml", testing_support::balance("D2", {{}, {"2", "2", "F2"}}));
  files.emplace_back("2014-07-01_02_invoice.xml",
                     "<invoice id='9'><invoiceRows><row id='1'/>"
                     "<row id='2'><quantity>doi</quantity></row></invoiceRows></invoice>");
  files.emplace_back("2014-07-01_03_invoice.xml", "<invoice id='9'><invoiceRows><row id='1'/></invoiceRows></invoice>");
  files.emplace_back("2014-07-01_04_payment.xml", "<payment/>");
  files.emplace_back("2014-07-01_05_corporations.xml", "<corporation id='5'><company>C</company></corporation>");

  for (Side* side : {&pipelined, &original}) {
    auditFunctionCalls(side->db);
    for (const auto& [name, content] : files) testing_support::writeFile(side->work.path() + name, content);
    app::RunSettings settings;
    settings.workDir = side->work.path();
    settings.stateDir = side->state.path();
    settings.conninfo = side->db.conninfo();
    TDataModule2 dm(settings);
    if (side == &original) dm.staging.use(std::make_unique<bench::OriginalSink>(dm.pgConn));
    dm.onFile = [side](const app::FileOutcome& f) {
      side->outcomes.push_back(fmt::format("{}: {} {}", f.name, app::wordsOf(f.fate).key, f.error));
    };
    dm.DataModuleCreate();
  }

  EXPECT_EQ(pipelined.outcomes, original.outcomes);
  const auto audit = [](Side& s) { return s.db.query("SELECT fn, snapshot FROM audit ORDER BY n"); };
  const Rows calls = audit(pipelined);
  EXPECT_GE(calls.size(), 12u);
  EXPECT_EQ(calls, audit(original));
  // The postings, without the moment of posting.
  const auto accounts = [](Side& s) {
    return s.db.query(
        "SELECT c.relname, (xpath('/row/h/text()', query_to_xml(format('SELECT string_agg((to_jsonb(t) - "
        "''postat_la'')::text, ''|'' ORDER BY (to_jsonb(t) - ''postat_la'')::text) AS h FROM %I t', c.relname), "
        "false, true, '')))[1]::text "
        "FROM pg_class c WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind = 'r' "
        "AND c.relname LIKE 'contab\\_%' ORDER BY 1");
  };
  EXPECT_EQ(accounts(pipelined), accounts(original));
  const auto errors = [](Side& s) {
    return s.db.query("SELECT nume_fisier, log_err FROM mivo_import_log_err ORDER BY 1");
  };
  EXPECT_EQ(errors(pipelined), errors(original));
  EXPECT_GE(errors(pipelined).size(), 3u);
}

// ---- Without a server ----

// Keeps what it is handed.
class Collecting : public staging::RecordingSink {
 public:
  std::vector<std::string> seen;

 protected:
  void script(std::string_view kind) override { seen.push_back(fmt::format("script {}", kind)); }
  void row(const std::string& table, const pg::Params& values) override {
    seen.push_back(fmt::format("row {} {} {}", table, values.size(), values.at(0).value_or("NULL")));
  }
  void function(const std::string& name, std::span<const pg::Statement> alongside) override {
    seen.push_back(fmt::format("function {} {}", name, alongside.size()));
  }
};

// The recording sink learns the tables from the staging scripts and stages without any connection; a
// value that does not fit fails the file as it would with a server.
TEST(RecordingSink, StagesADocumentWithoutAServer) {
  TDataModule2 dm{app::RunSettings{}};
  auto sink = std::make_unique<Collecting>();
  Collecting& collected = *sink;
  dm.staging.use(std::move(sink));
  // What the run hands every server function to commit with it (the journal row of the file in hand).
  imports::FileInHand file;
  file.name = "r_balance.xml";
  file.posting = imports::PostingRecord{{"SELECT $1::bigint, $2::text", {"0", std::nullopt}}, 0, 1};
  const auto import = [&](const std::string& xml) {
    dm.X.loadMemory(xml, "r_balance.xml");
    dm.root = dm.X.documentElement();
    return dm.Import(&TDataModule2::Balance, file).failure;
  };
  EXPECT_EQ(import(testing_support::balance("D1", {{}, {"2", "2"}})), std::nullopt);
  // The server function gets what goes with the posting.
  EXPECT_EQ(collected.seen, (std::vector<std::string>{
                                "script balance", "row mivo_import_invoice_balances 9 r_balance.xml",
                                "row mivo_import_invoice_balances 9 r_balance.xml", "function o_balance_mivo 1"}));
  EXPECT_EQ(dm.staging.stats().rowsStaged, 2u);
  EXPECT_FALSE(dm.pgConn);

  collected.seen.clear();
  const auto err = import(testing_support::balance("D2", {{"x"}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("\"x\""), std::string::npos) << *err;
  EXPECT_EQ(collected.seen, (std::vector<std::string>{"script balance"}));
  EXPECT_THROW(dm.staging.query("SELECT 1", {}, "test"), staging::StagingError);
}

}  // namespace
