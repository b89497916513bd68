// importmivo reconcile: after the database lost postings (a restore, a standby promoted without its last
// commits), the processed files the journal no longer knows as imported are listed and, with --requeue,
// put back so that the next run posts each of them once; failed files that both logs forgot are listed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "app/journal/run_check.h"
#include "app/run/claimed_file.h"
#include "app/run/run_lock.h"
#include "support/process.h"
#include "support/testing.h"

namespace {

using testing_support::balance;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::writeFile;
using Json = nlohmann::json;
using Names = std::vector<std::string>;

class Reconcile : public testing_support::ProgramTest {
 protected:
  void SetUp() override {
    // Every committed call of the balance function appends a row per document: a file posted twice shows.
    db.recordPostings();
  }
  testing_support::ProcessResult reconcile(const Names& extra = {}) const {
    return run([&] {
      Names args = {"reconcile"};
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    }());
  }
  // The JSON listing: the files (by name, their state and action) and the summary.
  Json listing(const Names& extra = {}, int expectedExit = 1) const {
    Names args = {"--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = reconcile(args);
    EXPECT_EQ(r.exitCode, expectedExit) << r.err;
    return Json::parse(r.out);
  }
  static Names files(const Json& j) {
    Names names;
    for (const Json& f : j["files"])
      names.push_back(f["folder"].get<std::string>() + "/" + f["file"].get<std::string>());
    return names;
  }
  // As a restore of an older backup: the file's posting and its journal rows are gone.
  void forget(const std::string& name) {
    db.conn().execParams("DELETE FROM mivo_import_jurnal WHERE nume_fisier = $1", {name}, "test");
    db.conn().execParams("DELETE FROM postings WHERE nume_fisier = $1", {name}, "test");
  }
  Rows postingsPerFile() {
    return db.query("SELECT nume_fisier, count(*)::text FROM postings GROUP BY nume_fisier ORDER BY nume_fisier");
  }
  void importFour() {
    for (const char* n : {"a", "b", "c", "d"}) drop(std::string(n) + "_balance.xml", balance(std::string("D-") + n));
    ASSERT_EQ(run().exitCode, 0);
    ASSERT_EQ(listFolder(processed()).size(), 4u);
  }
};

// The whole story: a run, a restore that loses two postings, a file replaced by other content; reconcile
// lists exactly those three, --requeue puts them back journalled and clears the run check, and the next
// run posts each once.
TEST_F(Reconcile, ListsTheForgottenFilesAndRequeuesThemForOnePostingEach) {
  importFour();
  forget("b_balance.xml");
  forget("c_balance.xml");
  writeFile(processed() + "d_balance.xml", balance("D-d, other content"));  // another size
  ASSERT_TRUE(app::saveDurableRun(state.path(), {"lost-run", 1, 4}));

  auto r = reconcile();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  for (const char* says : {"FisiereTransferate/b_balance.xml", "necunoscut in jurnal", "alt continut importat",
                           "3 fisiere din FisiereTransferate/ necunoscute jurnalului ca importate",
                           "importmivo reconcile --requeue", "citite: 3"})
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  EXPECT_EQ(r.out.find("a_balance.xml"), std::string::npos) << r.out;

  const Json j = listing();
  EXPECT_EQ(files(j), (Names{"FisiereTransferate/b_balance.xml", "FisiereTransferate/c_balance.xml",
                             "FisiereTransferate/d_balance.xml"}));
  EXPECT_EQ(j["files"][2]["state"], "other_content");
  EXPECT_EQ(j["summary"]["processed_checked"], 4);
  EXPECT_EQ(j["summary"]["hashed"], 3);                  // a_balance.xml: name and size known, never read
  EXPECT_TRUE(exists(app::runCheckPath(state.path())));  // listing alone changes nothing

  r = reconcile({"--requeue"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("3 fisiere repuse pentru import"), std::string::npos) << r.out;
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml"}));
  EXPECT_FALSE(exists(app::runCheckPath(state.path())));
  EXPECT_EQ(db.query("SELECT nume_fisier, eroare FROM mivo_import_jurnal WHERE soarta = 'requeued' ORDER BY 1"),
            (Rows{{"b_balance.xml", "repus cu reconcile --requeue; 0 import(uri) anulate"},
                  {"c_balance.xml", "repus cu reconcile --requeue; 0 import(uri) anulate"},
                  {"d_balance.xml", "repus cu reconcile --requeue; 0 import(uri) anulate"}}));

  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(postingsPerFile(), (Rows{{"a_balance.xml", "1"},
                                     {"b_balance.xml", "1"},
                                     {"c_balance.xml", "1"},
                                     {"d_balance.xml", "2"}}));  // the first content, then the other
  r = reconcile();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Nimic de reconciliat."), std::string::npos) << r.out;
}

// What the journal keeps of a processed file's name decides whether it is listed, how, and whether it is
// read at all.
TEST_F(Reconcile, TheJournalsRowsOfANameDecideTheListing) {
  struct Case {
    std::string name;
    std::string rows;   // VALUES of (sha256 of the file's bytes or other, marime, soarta, anulat)
    const char* state;  // nullptr: not listed
    bool read;
  };
  const std::string bytes = "<x/>", sha = app::sha256Hex(bytes);
  const std::string other = app::sha256Hex("other");
  const std::vector<Case> cases = {
      {"known.xml", fmt::format("('{}', 4, 'imported', NULL)", sha), nullptr, false},
      {"known_unsized.xml", fmt::format("('{}', NULL, 'imported', NULL)", sha), nullptr, true},
      {"unknown.xml", "", "unknown", true},
      {"other.xml", fmt::format("('{}', 9, 'imported', NULL)", other), "other_content", true},
      {"other_same_size.xml", fmt::format("('{}', 4, 'imported', NULL)", other), nullptr, false},
      {"voided.xml", fmt::format("('{}', 4, 'imported', now()), ('{}', 4, 'requeued', NULL)", sha, sha), "voided",
       true},
      {"failed.xml", fmt::format("('{}', 4, 'failed', NULL)", sha), "last_fate", true},
      {"only_already.xml", fmt::format("('{}', 4, 'already_imported', NULL)", sha), "last_fate", true},
  };
  std::filesystem::create_directories(processed());
  for (const Case& c : cases) {
    writeFile(processed() + c.name, bytes);
    if (!c.rows.empty())
      db.exec(
          fmt::format("INSERT INTO mivo_import_jurnal (nume_fisier, sha256, marime, soarta, anulat) "
                      "SELECT '{}', s, m::bigint, f, a::timestamptz FROM (VALUES {}) AS v(s, m, f, a)",
                      c.name, c.rows));
  }
  const Json j = listing();
  std::map<std::string, std::string> states;
  for (const Json& f : j["files"]) states[f["file"].get<std::string>()] = f["state"].get<std::string>();
  int read = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(states.contains(c.name), c.state != nullptr);
    if (c.state != nullptr) {
      EXPECT_EQ(states[c.name], c.state);
    }
    read += c.read ? 1 : 0;
  }
  EXPECT_EQ(j["summary"]["hashed"], read);
  for (const Json& f : j["files"]) {
    if (f["file"] == "failed.xml") {
      EXPECT_EQ(f["journal"], "ultima soarta: cu eroare");
    }
  }
}

// A failed file whose error-log row and journal rows are both gone is listed, and only that one; --requeue
// leaves it where it is and says how to put it back.
TEST_F(Reconcile, AFailedFileBothLogsForgotIsListedButNotRequeued) {
  std::filesystem::create_directories(failed());
  for (const char* n : {"logged.xml", "journalled.xml", "forgotten.xml"}) writeFile(failed() + n, n);
  db.exec("INSERT INTO mivo_import_log_err (nume_fisier, log_err) VALUES ('logged.xml', 'refuzat')");
  db.exec("INSERT INTO mivo_import_jurnal (nume_fisier, soarta, eroare) VALUES ('journalled.xml', 'failed', 'x')");

  Json j = listing();
  EXPECT_EQ(files(j), (Names{"FisiereCuEroare/forgotten.xml"}));
  EXPECT_EQ(j["files"][0]["state"], "failed_forgotten");
  EXPECT_EQ(j["summary"]["failed_checked"], 3);

  const auto r = reconcile({"--requeue"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("importmivo requeue FisiereCuEroare/forgotten.xml"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 fisier din FisiereCuEroare/ uitat"), std::string::npos) << r.out;
  EXPECT_EQ(listFolder(failed()), (Names{"forgotten.xml", "journalled.xml", "logged.xml"}));
}

// CSV and --since; the time shown is when the file was moved (its ctime), not when it was written.
TEST_F(Reconcile, CsvAndSinceByTheTimeOfTheMove) {
  std::filesystem::create_directories(processed());
  writeFile(processed() + "old, written long ago.xml", "x");
  std::filesystem::last_write_time(processed() + "old, written long ago.xml",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  auto r = reconcile({"--format", "csv", "--since", "1h"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto rows = testing_support::lines(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0], "moved,folder,file,size,state,journal,action\r");
  EXPECT_NE(rows[1].find(",FisiereTransferate,\"old, written long ago.xml\",1,unknown,necunoscut in jurnal,listed"),
            std::string::npos)
      << rows[1];

  r = reconcile({"--since", "2099-01-01"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Nimic de reconciliat de la 2099-01-01."), std::string::npos) << r.out;
}

// Names are asked about a thousand at a time: the few missing ones are found across the batches' edges,
// and the files whose name and size the journal knows are never read.
TEST_F(Reconcile, ManyFilesAreAskedAboutInBatches) {
  std::filesystem::create_directories(processed());
  const int n = 2500;
  for (int i = 0; i < n; ++i) writeFile(processed() + fmt::format("f{:04}.xml", i), "x");
  db.exec(
      fmt::format("INSERT INTO mivo_import_jurnal (nume_fisier, sha256, marime, soarta) SELECT "
                  "format('f%s.xml', lpad(i::text, 4, '0')), 'h', 1, 'imported' FROM generate_series(0, {}) i "
                  "WHERE i NOT IN (0, 999, 1000, 2499)",
                  n - 1));
  const Json j = listing();
  EXPECT_EQ(files(j), (Names{"FisiereTransferate/f0000.xml", "FisiereTransferate/f0999.xml",
                             "FisiereTransferate/f1000.xml", "FisiereTransferate/f2499.xml"}));
  EXPECT_EQ(j["summary"]["hashed"], 4);
}

// --requeue never replaces a file of the same name in the work folder: that file stays listed, the run
// check stays, the status is 1.
TEST_F(Reconcile, RequeueNeverReplacesANameTakenInTheWorkFolder) {
  importFour();
  forget("b_balance.xml");
  forget("c_balance.xml");
  drop("b_balance.xml", "newer b");
  ASSERT_TRUE(app::saveDurableRun(state.path(), {"lost-run", 1, 4}));
  const auto r = reconcile({"--requeue"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("b_balance.xml exista deja in directorul de lucru; ramane in FisiereTransferate/"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("1 fisier nu a putut fi repus"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(work.path() + "b_balance.xml"), "newer b");
  EXPECT_TRUE(exists(processed() + "b_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "c_balance.xml"));
  EXPECT_TRUE(exists(app::runCheckPath(state.path())));
  EXPECT_EQ(db.scalar("SELECT string_agg(nume_fisier, ',') FROM mivo_import_jurnal WHERE soarta = 'requeued'"),
            "c_balance.xml");
}

// The exit statuses of what goes wrong around it.
TEST_F(Reconcile, UnreachableDatabaseLockedFolderAndUsage) {
  std::filesystem::create_directories(processed());
  writeFile(processed() + "a.xml", "a");
  auto r = testing_support::runImportmivo({"reconcile", "--work-dir", work.path(), "--state-dir", state.path(), "--db",
                                           "host=/nonexistent-socket-dir port=1 connect_timeout=2", "--requeue"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(exists(processed() + "a.xml"));
  {
    const auto lock = app::WorkFolderLock::acquire(state.path(), work.path(), 0);
    r = reconcile({"--requeue", "--lock-wait", "0"});
    EXPECT_EQ(r.exitCode, 75) << r.err;
  }
  EXPECT_EQ(reconcile({"extra"}).exitCode, 64);
  EXPECT_EQ(reconcile({"--again"}).exitCode, 64);
}

}  // namespace
