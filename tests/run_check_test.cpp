// The run check: every real run names itself in the work folder's state file once its postings are
// durable, and a later run that finds the database without that run (restored from a backup, a standby
// promoted without its last commits) imports and moves nothing, says so and exits 78.
#include "app/journal/run_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/testing.h"
#include "util/clock.h"

namespace {

using testing_support::balance;
using testing_support::exists;
using testing_support::ImportTest;
using testing_support::lines;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::runImportmivo;
using testing_support::TempDir;
using Names = std::vector<std::string>;

class RunCheck : public ImportTest {
 protected:
  void SetUp() override {
    // Every committed call appends one row: a file posted twice shows as two.
    db.exec("CREATE TABLE postings (id serial, nume_fisier text)");
    db.wrap("o_balance_mivo", "true", "",
            "INSERT INTO postings (nume_fisier) SELECT DISTINCT nume_fisier FROM mivo_import_invoice_balances;");
  }
  testing_support::ProcessResult run(Names extra = {}) {
    Names args = {"--work-dir",  work.path(), "--state-dir", state.path(), "--db",
                  db.conninfo(), "--report",  report,        "--metrics",  metrics};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
  Rows postings() { return db.query("SELECT nume_fisier FROM postings ORDER BY id"); }
  app::DurableRun lastRun() {
    const auto last = app::lastDurableRun(state.path());
    EXPECT_TRUE(last && *last) << "no state file " << (last ? "" : last.error().message);
    return last.value_or(std::nullopt).value_or(app::DurableRun{});
  }
  std::string statePath() const { return app::runCheckPath(state.path()); }
  nlohmann::json reportJson() const { return nlohmann::json::parse(readFile(report)); }
  bool metric(const std::string& sampleLine) const {
    for (const std::string& line : lines(readFile(metrics)))
      if (line == sampleLine) return true;
    return false;
  }
  // Two runs: one file, then two posted, one unrecognised and one failed (two moved to
  // FisiereTransferate/). The second run's id.
  std::string twoRuns() {
    drop("a_balance.xml", balance("D1"));
    EXPECT_EQ(run().exitCode, 0);
    drop("b_balance.xml", balance("D2"));
    drop("c_balance.xml", balance("D3"));
    drop("x_other.xml", "<x/>");
    drop("bad_balance.xml", "<broken");
    EXPECT_EQ(run().exitCode, 1);
    return lastRun().runId;
  }

  // Forgets the runs: the database, the work folder and the state, as at the test's start.
  void startOver() {
    db.exec("DELETE FROM mivo_import_jurnal; DELETE FROM mivo_import_log_err; DELETE FROM postings");
    app::forgetDurableRun(state.path());
    for (const char* folder : {"FisiereTransferate/", "FisiereCuEroare/", "FisiereNetratate/"})
      std::filesystem::remove_all(work.path() + folder);
    for (const std::string& name : listFolder(work.path())) std::filesystem::remove(work.path() + name);
  }
  testing_support::ProcessResult reconcile(Names extra = {}) {
    Names args = {"reconcile", "--work-dir",  work.path(), "--state-dir", state.path(),
                  "--db",      db.conninfo(), "--format",  "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
  // The files reconcile lists, as FOLDER/NAME.
  static Names listed(const std::string& json) {
    Names names;
    const nlohmann::json listing = nlohmann::json::parse(json);
    for (const nlohmann::json& f : listing["files"])
      names.push_back(f["folder"].get<std::string>() + "/" + f["file"].get<std::string>());
    return names;
  }

#ifdef _WIN32
  // The Windows build has libpq alone (no pg_dump, no psql): the dump is a copy of every table's rows and
  // every sequence's position in a schema beside it, the restore puts them back in their place.
  std::string copy() const { return db.schema() + "_dump"; }
  void dump() {
    db.exec(fmt::format(
        "CREATE SCHEMA {0}; CREATE TABLE {0}.sequences AS SELECT sequencename, last_value FROM pg_sequences "
        "WHERE schemaname = '{1}'; DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables "
        "WHERE schemaname = '{1}' LOOP EXECUTE format('CREATE TABLE {0}.%I AS TABLE {1}.%I', t, t); END LOOP; END $$",
        copy(), db.schema()));
  }
  void restore() {
    db.exec(fmt::format(
        "SET session_replication_role = replica; DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM "
        "pg_tables WHERE schemaname = '{1}' LOOP EXECUTE format('DELETE FROM {1}.%I', t); EXECUTE format("
        "'INSERT INTO {1}.%I OVERRIDING SYSTEM VALUE SELECT * FROM {0}.%I', t, t); END LOOP; PERFORM "
        "setval(format('{1}.%I', sequencename), last_value) FROM {0}.sequences WHERE last_value IS NOT NULL; END "
        "$$; RESET session_replication_role; DROP SCHEMA {0} CASCADE",
        copy(), db.schema()));
  }
#else
  // A real dump of the schema, and its restore: the schema dropped and made again from the dump.
  std::string conn() const { return "\"" + db.conninfo() + "\""; }
  std::string dumpFile() const { return state.path() + "dump.sql"; }
  void dump() {
    ASSERT_EQ(std::system(fmt::format("pg_dump -d {} -n {} -f {}", conn(), db.schema(), dumpFile()).c_str()), 0);
  }
  void restore() {
    db.exec("DROP SCHEMA " + db.schema() + " CASCADE");
    ASSERT_EQ(
        std::system(fmt::format("psql -X -q -v ON_ERROR_STOP=1 -d {} -f {} >/dev/null", conn(), dumpFile()).c_str()),
        0);
  }
#endif

  TempDir state;
  std::string report = state.path() + "report.json", metrics = state.path() + "importmivo.prom";
};

// The database loses the second run (its journal rows, and with them its postings): the third run finds
// the state file naming a run the journal lacks, and does nothing until the state is forgotten.
TEST_F(RunCheck, ADatabaseThatLostTheLastRunStopsTheRunUntilTheStateIsForgotten) {
  struct Case {
    const char* what;
    const char* loss;  // SQL; $RUN is the second run's id
    const char* says;
  };
  const Case cases[] = {
      {"its rows deleted", "DELETE FROM mivo_import_jurnal WHERE id_rulare = '$RUN'", "jurnalul de import nu mai are"},
      {"an empty journal", "DELETE FROM mivo_import_jurnal", "jurnalul de import este gol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string second = twoRuns();
    const app::DurableRun before = lastRun();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE id_rulare = $1", {second}), "4");
    EXPECT_EQ(before.moved, 2u);
    std::string loss = c.loss;
    if (const auto at = loss.find("$RUN"); at != std::string::npos) loss.replace(at, 4, second);
    db.exec(loss);
    db.exec("DELETE FROM postings WHERE nume_fisier <> 'a_balance.xml'");

    drop("d_balance.xml", balance("D4"));
    auto r = run();
    EXPECT_EQ(r.exitCode, 78) << r.err;
    const Names said = lines(r.err);
    ASSERT_EQ(said.size(), 1u) << r.err;
    for (const std::string& part :
         {std::string("baza de date a revenit in timp"), std::string(c.says), util::localTime(before.ended), second,
          std::string("2 fisiere in FisiereTransferate/"), std::string("importmivo reconcile --requeue"), statePath()})
      EXPECT_NE(said[0].find(part), std::string::npos) << part << "\n" << said[0];
    // Nothing imported, nothing moved, nothing journaled; the state still names the lost run.
    EXPECT_EQ(listFolder(work.path()),
              (Names{"FisiereCuEroare", "FisiereNetratate", "FisiereTransferate", "d_balance.xml"}));
    EXPECT_EQ(postings().size(), 1u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE nume_fisier = 'd_balance.xml'"), "0");
    EXPECT_EQ(lastRun().runId, second);
    const nlohmann::json json = reportJson();
    EXPECT_EQ(json["status"], "database_behind");
    EXPECT_EQ(json["exit_status"], 78);
    EXPECT_EQ(json["files"].size(), 0u);
    EXPECT_TRUE(metric("importmivo_database_behind 1")) << readFile(metrics);
    EXPECT_TRUE(metric("importmivo_last_run_status{status=\"database_behind\"} 1")) << readFile(metrics);
    EXPECT_TRUE(metric("importmivo_last_run_status{status=\"broke_down\"} 0")) << readFile(metrics);
    // It stays so, run after run.
    EXPECT_EQ(run().exitCode, 78);

    // The operator starts over on purpose: the run goes on and names itself.
    app::forgetDurableRun(state.path());
    r = run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(postings(), (Rows{{"a_balance.xml"}, {"d_balance.xml"}}));
    EXPECT_EQ(reportJson()["status"], "completed");
    EXPECT_TRUE(metric("importmivo_database_behind 0")) << readFile(metrics);
    EXPECT_NE(lastRun().runId, second);
    EXPECT_EQ(lastRun().moved, 1u);

    // Back to the start for the next case.
    startOver();
  }
}

// A standby promoted without the last commits of a run keeps some of its rows, not all: the run counts
// as lost when the journal lacks the row of any file it moved to FisiereTransferate/; the rows of files
// it sent elsewhere do not count.
TEST_F(RunCheck, ARunThatLostTheRowOfAnyFileItMovedToProcessedIsLost) {
  struct Case {
    const char* what;
    const char* lost;  // the second run's file whose journal row is gone ("" for none)
    int exitCode;      // of the third run
  };
  const Case cases[] = {
      {"the row of a posted file", "c_balance.xml", 78},
      {"the row of a file moved as already imported", "a_balance.xml", 78},
      {"the row of a file not admitted", "n_balance.xml", 78},
      {"the row of a failed file", "bad_balance.xml", 0},
      {"the row of an unrecognised file", "x_other.xml", 0},
      {"no row", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drop("a_balance.xml", balance("D1"));
    ASSERT_EQ(run().exitCode, 0);
    // The second run moves four files to FisiereTransferate/: two posted, one imported before, one not
    // admitted.
    drop("a_balance.xml", balance("D1"));
    drop("n_balance.xml", "<invoice/>");
    drop("b_balance.xml", balance("D2"));
    drop("c_balance.xml", balance("D3"));
    drop("x_other.xml", "<x/>");
    drop("bad_balance.xml", "<broken");
    ASSERT_EQ(run().exitCode, 1);
    const app::DurableRun second = lastRun();
    ASSERT_EQ(second.moved, 4u);
    db.conn().execParams("DELETE FROM mivo_import_jurnal WHERE id_rulare = $1 AND nume_fisier = $2",
                         {second.runId, c.lost}, "test");

    drop("d_balance.xml", balance("D4"));
    const auto r = run();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(exists(work.path() + "d_balance.xml"), c.exitCode == 78);
    if (c.exitCode == 78) {
      EXPECT_NE(r.err.find("jurnalul de import mai are randuri pentru doar 3 din cele 4 fisiere pe care rularea"),
                std::string::npos)
          << r.err;
    }
    startOver();
  }
}

// The first run over a new database and a work folder without a state file is the ordinary start; it
// leaves the state naming itself, a run the journal has.
TEST_F(RunCheck, ANewDatabaseAndNoStateFileIsTheOrdinaryStart) {
  ASSERT_EQ(db.count("mivo_import_jurnal"), 0);
  drop("a_balance.xml", balance("D1"));
  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("revenit in timp"), std::string::npos) << r.err;
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml"}}));
  const app::DurableRun last = lastRun();
  EXPECT_EQ(db.scalar("SELECT DISTINCT id_rulare FROM mivo_import_jurnal"), last.runId);
  EXPECT_EQ(last.moved, 1u);
  EXPECT_TRUE(metric("importmivo_database_behind 0")) << readFile(metrics);
}

// A dry run writes nothing: no state file, and the state a real run left stays as it was.
TEST_F(RunCheck, ADryRunWritesNoStateFile) {
  drop("a_balance.xml", balance("D1"));
  auto r = run({"--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(exists(statePath()));

  ASSERT_EQ(run().exitCode, 0);
  const std::string stateText = readFile(statePath());
  drop("b_balance.xml", balance("D2"));
  r = run({"--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(statePath()), stateText);
}

// A state file that cannot be read cannot name a run: the run says so, goes on and writes it afresh.
TEST_F(RunCheck, AStateFileThatCannotBeReadIsSaidAndTheRunGoesOn) {
  drop("a_balance.xml", balance("D1"));
  testing_support::writeFile(statePath(), "{not json");
  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("fisierul de stare " + statePath() + " nu poate fi citit"), std::string::npos) << r.err;
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml"}}));
  EXPECT_EQ(db.scalar("SELECT DISTINCT id_rulare FROM mivo_import_jurnal"), lastRun().runId);
}

// A real restore: the schema dumped between two runs and restored from the dump. The next run finds the
// second run gone and leaves its new file alone.
TEST_F(RunCheck, ARestoreFromADumpIsNoticed) {
  drop("a_balance.xml", balance("D1"));
  ASSERT_EQ(run().exitCode, 0);
  dump();
  drop("b_balance.xml", balance("D2"));
  ASSERT_EQ(run().exitCode, 0);
  const app::DurableRun second = lastRun();

  restore();
  ASSERT_EQ(postings(), (Rows{{"a_balance.xml"}}));

  drop("c_balance.xml", balance("D3"));
  const auto r = run();
  EXPECT_EQ(r.exitCode, 78) << r.err;
  EXPECT_NE(r.err.find("jurnalul de import nu mai are rularea din " + util::localTime(second.ended) + " (id " +
                       second.runId + "), care a mutat 1 fisier in FisiereTransferate/"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(work.path() + "c_balance.xml"));
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml"}}));
  EXPECT_EQ(reportJson()["status"], "database_behind");

  // reconcile lists exactly the processed file whose posting the restore lost; --requeue puts it back and
  // the next run posts it and the new file once each.
  auto listing = reconcile();
  EXPECT_EQ(listing.exitCode, 1) << listing.err;
  EXPECT_EQ(listed(listing.out), (Names{"FisiereTransferate/b_balance.xml"})) << listing.out;
  listing = reconcile({"--requeue"});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
  EXPECT_FALSE(exists(statePath()));
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml"}, {"b_balance.xml"}, {"c_balance.xml"}}));
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "b_balance.xml", "c_balance.xml"}));
  EXPECT_EQ(reconcile().exitCode, 0);
  EXPECT_EQ(run().exitCode, 0);  // the new state names a run the restored journal has
}

}  // namespace
