// The import journal: its table, the lookup that keeps a file from being posted twice and the deliberate
// second import (requeue --again). (Its listing, importmivo history: history_test.)
#include "app/journal/journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/journal/run_journal.h"
#include "app/run/claimed_file.h"
#include "app/run/classify.h"
#include "support/process.h"
#include "support/testing.h"
#include "util/text.h"

namespace {

using app::JournalEntry;
using testing_support::balance;
using testing_support::eventually;
using testing_support::exists;
using testing_support::importedBalance;
using testing_support::ImportTest;
using testing_support::lines;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::runImportmivo;
using testing_support::writeFile;
using Names = std::vector<std::string>;

class Journal : public ImportTest {
 protected:
  void record(const JournalEntry& e, const std::string& runId = "run-1") {
    db.conn().run(app::journalInsert(e, runId));
  }
  bool alreadyImported(const std::string& name, const std::string& bytes) { return known(name, bytes).imported; }
  app::KnownFile known(const std::string& name, const std::string& bytes) {
    return app::lookUp(db.conn(), std::vector<std::string>{name}).of(name, app::sha256Hex(bytes));
  }
  testing_support::ProcessResult again(Names names) {
    Names args = {"requeue", "--again", "--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()};
    args.insert(args.end(), names.begin(), names.end());
    return runImportmivo(args);
  }
};

// Only an imported row of the same name and the same bytes counts; the other fates, another name or
// other bytes (a new version) do not.
TEST_F(Journal, LookupMatchesNameAndContentOfAnImportedFileOnly) {
  record(importedBalance("a_balance.xml", "v1"));
  JournalEntry failed = importedBalance("b_balance.xml", "b");
  failed.fate = app::Fate::Failed;
  failed.error = "refuzat";
  record(failed);
  JournalEntry interrupted = importedBalance("c_balance.xml", "c");
  interrupted.fate = app::Fate::Interrupted;
  record(interrupted);
  record(interrupted);

  EXPECT_TRUE(alreadyImported("a_balance.xml", "v1"));
  EXPECT_FALSE(alreadyImported("a_balance.xml", "v2"));
  EXPECT_FALSE(alreadyImported("A_balance.xml", "v1"));
  EXPECT_FALSE(alreadyImported("b_balance.xml", "b"));
  EXPECT_FALSE(alreadyImported("c_balance.xml", "c"));
  EXPECT_EQ(known("c_balance.xml", "c").breakdowns, 2u);
  EXPECT_EQ(known("a_balance.xml", "v1").breakdowns, 0u);
  // The table fills who and when itself.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE cine = current_user AND cand IS NOT NULL "
                      "AND id_rulare = 'run-1'"),
            "4");
}

// One query answers for many names at once, each by its name and content: names that need quoting in an
// array, a name that is not UTF-8, several versions of one name, and names the journal has never seen.
TEST_F(Journal, OneLookupAnswersForManyNamesEachByNameAndContent) {
  struct Case {
    std::string name, bytes;
    std::vector<app::Fate> history;  // rows recorded, oldest first
    bool imported;
    std::uint64_t breakdowns;
  };
  const std::vector<Case> cases = {
      {"plain_balance.xml", "p", {app::Fate::Imported}, true, 0},
      {"with \"quotes\" and \\ back, comma {x}_balance.xml", "q", {app::Fate::Imported}, true, 0},
      {"NULL", "n", {app::Fate::Imported}, true, 0},
      {std::string("bad\xff_balance.xml"), "b", {app::Fate::Imported}, true, 0},
      {"versions_balance.xml",
       "v2",
       {app::Fate::Interrupted, app::Fate::Failed, app::Fate::Interrupted, app::Fate::Interrupted},
       false,
       2},
      {"versions_balance.xml", "v1", {app::Fate::Imported}, true, 0},
      {"broke_balance.xml", "k", {app::Fate::Imported, app::Fate::Requeued, app::Fate::Interrupted}, false, 1},
      {"never_balance.xml", "x", {}, false, 0},
  };
  Names names;
  for (const Case& c : cases) {
    for (const app::Fate fate : c.history) {
      JournalEntry e = importedBalance(c.name, c.bytes);
      e.fate = fate;
      e.error = fate == app::Fate::Interrupted ? "cauza nr. " + std::to_string(db.count("mivo_import_jurnal")) : "";
      record(e);
    }
    if (std::find(names.begin(), names.end(), c.name) == names.end()) names.push_back(c.name);
  }
  // As requeue --again does: the imported row of a requeued file is voided.
  db.exec(
      "UPDATE mivo_import_jurnal SET anulat = now() WHERE nume_fisier = 'broke_balance.xml' AND soarta = 'imported'");
  const app::JournalKnowledge known = app::lookUp(db.conn(), names);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.bytes);
    const app::KnownFile k = known.of(c.name, app::sha256Hex(c.bytes));
    EXPECT_EQ(k.imported, c.imported);
    EXPECT_EQ(k.breakdowns, c.breakdowns);
  }
  // The newest breakdown's reason comes with the count.
  EXPECT_EQ(known.of("versions_balance.xml", app::sha256Hex("v2")).lastBreakdown, "cauza nr. 7");  // its newest row
  // Other content under a known name is a new file.
  EXPECT_FALSE(known.of("plain_balance.xml", app::sha256Hex("p2")).imported);
}

// Installing again keeps the journal's rows and brings an older journal (fewer columns, no indexes) up
// to date.
TEST_F(Journal, InstallIsRerunnableAndUpgradesAnOlderJournal) {
  record(importedBalance("a_balance.xml", "v1"));
  db.exec(
      "DROP INDEX mivo_import_jurnal_nume_sha256; ALTER TABLE mivo_import_jurnal DROP COLUMN anulat, "
      "DROP COLUMN id_rulare, DROP CONSTRAINT mivo_import_jurnal_soarta");
  db.runScript("/sql/server/install.sql");
  db.runScript("/sql/server/install.sql");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal"), "1");
  EXPECT_TRUE(alreadyImported("a_balance.xml", "v1"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                      "AND indexname = 'mivo_import_jurnal_nume_sha256'"),
            "1");
  EXPECT_THROW(db.exec("INSERT INTO mivo_import_jurnal (nume_fisier, soarta) VALUES ('x', 'lost')"), pg::DbError);
}

// requeue --again: the named processed file goes back to the work folder and the journal no longer
// keeps it from being imported; nothing else changes, and a name taken in the work folder is kept.
TEST_F(Journal, RequeueAgainMovesAProcessedFileBackAndVoidsItsImport) {
  std::filesystem::create_directories(processed());
  writeFile(processed() + "a_balance.xml", "v1");
  writeFile(processed() + "b_balance.xml", "b");
  writeFile(processed() + "c_balance.xml", "c");
  writeFile(work.path() + "c_balance.xml", "newer c");
  record(importedBalance("a_balance.xml", "v1"));
  record(importedBalance("a_balance.xml", "v0"));  // an older version of the same name
  record(importedBalance("b_balance.xml", "b"));
  record(importedBalance("c_balance.xml", "c"));

  auto r = again({"a_balance.xml", "c_balance.xml", "missing_balance.xml"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("Repus pentru un nou import: a_balance.xml"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("c_balance.xml exista deja in directorul de lucru"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing_balance.xml nu este un fisier din " + processed()), std::string::npos) << r.err;
  EXPECT_EQ(readFile(work.path() + "a_balance.xml"), "v1");
  EXPECT_EQ(readFile(work.path() + "c_balance.xml"), "newer c");
  EXPECT_EQ(listFolder(processed()), (Names{"b_balance.xml", "c_balance.xml"}));

  EXPECT_FALSE(alreadyImported("a_balance.xml", "v1"));
  EXPECT_TRUE(alreadyImported("a_balance.xml", "v0"));  // only the bytes requeued are voided
  EXPECT_TRUE(alreadyImported("b_balance.xml", "b"));
  EXPECT_TRUE(alreadyImported("c_balance.xml", "c"));
  EXPECT_EQ(db.query("SELECT nume_fisier, soarta FROM mivo_import_jurnal WHERE soarta = 'requeued'"),
            (Rows{{"a_balance.xml", "requeued"}}));
  // history tells the requeue.
  EXPECT_NE(runImportmivo({"history", "--db", db.conninfo(), "a_balance.xml"}).out.find("repus pentru reimport"),
            std::string::npos);

  // Without a database nothing moves.
  writeFile(processed() + "d_balance.xml", "d");
  r = runImportmivo({"requeue", "--again", "--work-dir", work.path(), "--state-dir", state.path(), "--db",
                     "host=/nonexistent-socket-dir port=1 connect_timeout=2", "d_balance.xml"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(exists(processed() + "d_balance.xml"));
}

// A document whose posting brings the server down (here: ends the program's session) stops every run at
// that file. Each breakdown is journalled (by the next run, when the database was what broke down), and
// after three in a row the file fails with the last reason, so that the files behind it move on.
TEST_F(Journal, AFileInHandWhenThreeRunsInARowBrokeDownFailsWithTheLastReason) {
  db.terminateBackendWhen("o_balance_mivo",
                          "EXISTS (SELECT 1 FROM mivo_import_invoice_balances WHERE nr_decont = 'CRASH')");
  drop("a_balance.xml", balance("CRASH"));
  drop("b_balance.xml", balance("D2"));
  const Names args = {"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto r = runImportmivo(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
    EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
  }
  const auto r = runImportmivo(args);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(listFolder(failed()), (Names{"a_balance.xml"}));
  EXPECT_EQ(listFolder(processed()), (Names{"b_balance.xml"}));
  const auto logged = db.scalar("SELECT log_err FROM mivo_import_log_err WHERE nume_fisier = 'a_balance.xml'");
  EXPECT_NE(logged.value_or("").find("de 3 ori la rand"), std::string::npos) << logged.value_or("");
  EXPECT_EQ(db.query("SELECT soarta FROM mivo_import_jurnal WHERE nume_fisier = 'a_balance.xml' ORDER BY id"),
            (Rows{{"interrupted"}, {"interrupted"}, {"interrupted"}, {"failed"}}));
  EXPECT_FALSE(exists(state.path() + "intrerupere.json"));
}

// ---- Exactly once, through the program, with a server function that appends a row per call ----

using namespace std::chrono_literals;

class ExactlyOnce : public Journal {
 protected:
  void SetUp() override {
    // Every committed call appends one row to `postings`; a connection that sets importmivo_test.pause
    // waits that many seconds inside the function after posting (its COMMIT is then already on its way).
    db.exec("CREATE TABLE postings (id serial, nume_fisier text, nr_decont text)");
    db.wrap("o_balance_mivo", "true", "", R"(
        INSERT INTO postings (nume_fisier, nr_decont) SELECT DISTINCT nume_fisier, nr_decont FROM mivo_import_invoice_balances;
        IF coalesce(current_setting('importmivo_test.pause', true), '') <> '' THEN
          PERFORM pg_sleep(current_setting('importmivo_test.pause')::float8);
        END IF;)");
  }
  testing_support::ProcessResult run(Names extra = {}) {
    Names args = {"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
  // The program in the background, its server function pausing for `pause` seconds after posting.
  Names pausedArgs(const std::string& pause) {
    return {"--work-dir",
            work.path(),
            "--state-dir",
            state.path(),
            "--db",
            "application_name=" + appName + " options='-c search_path=" + db.schema() +
                " -c importmivo_test.pause=" + pause + "'"};
  }
  bool functionPausing() { return db.sleeping(appName); }
  Rows postings() { return db.query("SELECT nume_fisier, nr_decont FROM postings ORDER BY id"); }
  Names fates(const std::string& name) {
    Names out;
    for (const auto& row : db.query("SELECT soarta FROM mivo_import_jurnal WHERE nume_fisier = $1 ORDER BY id", {name}))
      out.push_back(*row[0]);
    return out;
  }

  std::string appName = "importmivo_" + db.schema();
};

// Killed after the server function's COMMIT was sent: the server commits the posting (and those of the
// files in flight after it, as far as it gets before it notices that the client is gone), the files are
// still in the work folder, and the next run only moves them.
TEST_F(ExactlyOnce, KilledBetweenThePostingAndTheMoveIsNeverPostedAgain) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  Program program(pausedArgs("2"));
  ASSERT_TRUE(eventually([&] { return functionPausing(); })) << program.err();
  EXPECT_EQ(killProgram(program, db, appName), 128 + SIGKILL);
  // The server goes on without the client and commits what it was sent.
  ASSERT_TRUE(eventually(
      [&] {
        return !postings().empty() &&
               db.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {appName}) == "0";
      },
      15s))
      << "the posting was not committed";
  const std::size_t postedBefore = postings().size();
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "b_balance.xml"));

  const auto r = run({"-v"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}, {"b_balance.xml", "D2"}}));
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "b_balance.xml"}));
  EXPECT_EQ(fates("a_balance.xml"), (Names{"imported", "already_imported"}));
  EXPECT_NE(r.out.find(fmt::format("Deja importate: {}", postedBefore)), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("importmivo: a_balance.xml: deja importat"), std::string::npos) << r.err;
}

// A backlog longer than one look-ahead of the journal: the files imported before, in the first window and
// in the next, are moved without being posted; every other file is posted once.
TEST_F(ExactlyOnce, EveryWindowOfALongBacklogIsLookedUp) {
  const std::size_t files = app::kLookAheadNames + 20;
  const auto name = [](std::size_t i) { return fmt::format("{:04}_balance.xml", i); };
  const std::set<std::size_t> before = {3, app::kLookAheadNames + 7};
  for (const std::size_t i : before) {
    drop(name(i), balance(fmt::format("D{}", i)));
    ASSERT_EQ(run().exitCode, 0);
  }
  for (std::size_t i = 0; i < files; ++i) drop(name(i), balance(fmt::format("D{}", i)));
  const auto r = run({"-v"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(postings().size(), files);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM postings GROUP BY nume_fisier ORDER BY 1 DESC LIMIT 1"), "1");
  EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_jurnal WHERE soarta = 'already_imported' ORDER BY 1"),
            (Rows{{name(3)}, {name(app::kLookAheadNames + 7)}}));
  EXPECT_EQ(listFolder(processed()).size(), files);
}

// A processed folder that cannot take the file: it stays in the work folder, the run says so (status
// 1), later runs never post it again, and the first run after the folder is fixed moves it.
TEST_F(ExactlyOnce, AFileThatCannotBeMovedIsNeverPostedAgainAndMovedLater) {
  drop("a_balance.xml", balance("D1"));
  std::filesystem::create_directories(processed() + "a_balance.xml");  // a folder where the file must go
  auto r = run();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("Fisiere care nu au putut fi mutate (1)"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));

  const std::string report = work.path() + "../" + db.schema() + ".json";
  r = run({"--report", report});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto json = nlohmann::json::parse(readFile(report));
  std::filesystem::remove(report);
  EXPECT_EQ(json["files"][0]["fate"], "already_imported");
  EXPECT_EQ(json["files"][0]["moved"], false);
  EXPECT_EQ(json["totals"]["already_imported"], 1);
  EXPECT_EQ(postings().size(), 1u);

  std::filesystem::remove(processed() + "a_balance.xml");
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(processed() + "a_balance.xml"), balance("D1"));
  EXPECT_EQ(postings().size(), 1u);
  EXPECT_EQ(fates("a_balance.xml"), (Names{"imported", "already_imported", "already_imported"}));
}

// The same name with other bytes is a new version and is imported; the same bytes again are not; a dry
// run writes no journal row; requeue --again imports a processed file once more, on purpose.
TEST_F(ExactlyOnce, NewVersionsAreImportedTheSameBytesOnlyOnPurpose) {
  drop("a_balance.xml", balance("D1"));
  EXPECT_EQ(run().exitCode, 0);
  drop("a_balance.xml", balance("D1"));
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}}));
  drop("a_balance.xml", balance("D1-v2"));
  EXPECT_EQ(run({"--dry-run"}).exitCode, 0);
  EXPECT_EQ(fates("a_balance.xml"), (Names{"imported", "already_imported"}));
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}, {"a_balance.xml", "D1-v2"}}));

  auto r = again({"a_balance.xml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}, {"a_balance.xml", "D1-v2"}, {"a_balance.xml", "D1-v2"}}));
  EXPECT_EQ(fates("a_balance.xml"), (Names{"imported", "already_imported", "imported", "requeued", "imported"}));
  EXPECT_EQ(readFile(processed() + "a_balance.xml"), balance("D1-v2"));
}

// A file replaced under its name while its server function runs: the bytes read are posted, the new
// file is not moved with them but stays for the next run, which posts it.
TEST_F(ExactlyOnce, AFileReplacedWhileItIsImportedStaysForTheNextRun) {
  drop("a_balance.xml", balance("D1"));
  Program program(pausedArgs("1"));
  ASSERT_TRUE(eventually([&] { return functionPausing(); })) << program.err();
  writeFile(work.path() + "new", balance("D2"));
  std::filesystem::rename(work.path() + "new", work.path() + "a_balance.xml");
  EXPECT_EQ(program.waitFor(30s), 0) << program.err();
  EXPECT_NE(program.err().find("a fost inlocuit cat timp era tratat"), std::string::npos) << program.err();
  EXPECT_EQ(readFile(work.path() + "a_balance.xml"), balance("D2"));
  EXPECT_FALSE(exists(processed() + "a_balance.xml"));

  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}, {"a_balance.xml", "D2"}}));
  EXPECT_EQ(readFile(processed() + "a_balance.xml"), balance("D2"));
}

// A file gone before its turn is skipped with a warning, not failed; a work folder gone during the run
// breaks the run down (the file in hand is journalled as interrupted) instead of failing good files.
TEST_F(ExactlyOnce, VanishedFileIsSkippedAndAVanishedWorkFolderBreaksTheRunDown) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  {
    TDataModule2 dm(settings());
    dm.onFileStart = [&](const std::string& name) {
      if (name == "a_balance.xml") std::filesystem::remove(work.path() + "b_balance.xml");
    };
    dm.DataModuleCreate();
    EXPECT_EQ(dm.totals.imported, 1u);
    EXPECT_EQ(dm.totals.vanished, 1u);
    EXPECT_EQ(dm.totals.failed, 0u);
  }
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);

  drop("c_balance.xml", balance("D3"));
  drop("d_balance.xml", balance("D4"));
  const std::string moved = (std::filesystem::temp_directory_path() / (db.schema() + "-moved")).string();
  TDataModule2 dm(settings());
  dm.onFileStart = [&](const std::string& name) {
    if (name == "c_balance.xml") std::filesystem::rename(work.path(), moved);
  };
  EXPECT_THROW(dm.DataModuleCreate(), app::WorkFolderError);
  std::filesystem::rename(moved, work.path());
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
  EXPECT_EQ(fates("c_balance.xml"), (Names{"interrupted"}));
  EXPECT_TRUE(exists(work.path() + "c_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "d_balance.xml"));
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}}));
}

}  // namespace
