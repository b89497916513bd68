// The JSON report of a run, read back with a JSON parser, and how it reaches its file.
#include "app/tells/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/run/classify.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

FileOutcome outcome(std::string name, app::FileList list, std::string method, Fate fate, std::uint64_t rows,
                    std::chrono::nanoseconds time, std::string error = {}, bool moved = true) {
  FileOutcome f;
  f.name = std::move(name);
  f.list = decltype(f.list)(list);
  f.method = std::move(method);
  f.fate = fate;
  f.rows = rows;
  f.time = time;
  f.error = std::move(error);
  f.moved = moved;
  return f;
}

// A run of four files of three lists: every fate, a name that is not UTF-8 and an error of two lines.
app::RunRecord mixedRun() {
  app::RunRecord r;
  r.workDir = "/srv/zek/";
  r.started = std::chrono::sys_days(std::chrono::year(2024) / 5 / 31) + 18h + 5min + 2s + 123ms;
  r.finished = r.started + 1500ms;
  r.listed = 5;
  r.files = {
      outcome("a_balance.xml", app::FileList::Balances, "Balance", Fate::Imported, 2, 12345678ns),
      outcome("b\xff\x1b_balance.xml", app::FileList::Balances, "Balance", Fate::Failed, 1, 1ms,
              "Valoarea \"31.06.2014\"\nlinia 2\tcoloana 3", false),
      outcome("c_balance.xml", app::FileList::Balances, "", Fate::NotAdmitted, 0, 500us),
      outcome("d_other.xml", app::FileList::Unrecognised, "", Fate::Unrecognised, 0, 0ns),
  };
  for (const FileOutcome& f : r.files) r.totals.add(f);  // as the run tallies them
  r.totals.notMoved = 1;
  r.totals.totalTime = 1500ms;
  r.totals.scanTime = 1ms;
  r.totals.parseTime = 2ms;
  r.totals.moveTime = 3ms;
  r.staging.stagingTime = 4ms;
  r.staging.functionTime = 5ms;
  r.exitStatus = 1;
  return r;
}

TEST(Report, EveryFieldOfAMixedRun) {
  const json expected = json::parse(R"({
    "program": "importmivo", "version": ")" IMPORTMIVO_VERSION R"(",
    "started": "2024-05-31T18:05:02.123Z", "finished": "2024-05-31T18:05:03.623Z",
    "work_dir": "/srv/zek/", "dry_run": false, "status": "completed", "exit_status": 1,
    "error": null, "error_file": null,
    "totals": {"listed": 5, "files": 4, "imported": 1, "not_admitted": 1, "failed": 1, "unrecognised": 1,
               "already_imported": 0, "vanished": 0, "rows": 3, "time_ms": 1500.0, "not_moved": 1,
               "replaced": 0, "left_in_work_dir": 1,
               "phases_ms": {"scan": 1.0, "parse": 2.0, "staging": 4.0, "functions": 5.0, "move": 3.0}},
    "kinds": [
      {"kind": "deconturi", "files": 3, "imported": 1, "not_admitted": 1, "failed": 1, "unrecognised": 0,
       "already_imported": 0, "vanished": 0, "rows": 3, "time_ms": 13.846},
      {"kind": "netratate", "files": 1, "imported": 0, "not_admitted": 0, "failed": 0, "unrecognised": 1,
       "already_imported": 0, "vanished": 0, "rows": 0, "time_ms": 0.0}
    ],
    "files": [
      {"name": "a_balance.xml", "kind": "deconturi", "method": "Balance", "fate": "imported", "rows": 2,
       "error": null, "time_ms": 12.346, "folder": "FisiereTransferate", "moved": true},
      {"name": "b\\xFF\u001b_balance.xml", "kind": "deconturi", "method": "Balance", "fate": "failed", "rows": 1,
       "error": "Valoarea \"31.06.2014\"\nlinia 2\tcoloana 3", "time_ms": 1.0, "folder": "FisiereCuEroare",
       "moved": false},
      {"name": "c_balance.xml", "kind": "deconturi", "method": null, "fate": "not_admitted", "rows": 0,
       "error": null, "time_ms": 0.5, "folder": "FisiereTransferate", "moved": true},
      {"name": "d_other.xml", "kind": "netratate", "method": null, "fate": "unrecognised", "rows": 0,
       "error": null, "time_ms": 0.0, "folder": "FisiereNetratate", "moved": true}
    ]
  })");
  const std::string text = app::reportJson(mixedRun());
  EXPECT_EQ(json::parse(text), expected) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(Report, RunsThatDidNotComplete) {
  struct Case {
    app::RunEnd end;
    std::string error, errorFile;
    json status, jsonError, jsonErrorFile;
  };
  const Case cases[] = {
      {app::RunEnd::Stopped, "", "", "stopped", nullptr, nullptr},
      {app::RunEnd::BrokeDown, "conexiunea s-a pierdut\nSQLSTATE 57P01", "b_balance.xml", "broke_down",
       "conexiunea s-a pierdut\nSQLSTATE 57P01", "b_balance.xml"},
      {app::RunEnd::Locked, "o alta rulare", "", "locked", "o alta rulare", nullptr},
  };
  for (const Case& c : cases) {
    app::RunRecord r;
    r.end = c.end;
    r.error = c.error;
    r.errorFile = c.errorFile;
    r.dryRun = true;
    const json report = json::parse(app::reportJson(r));
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["error"], c.jsonError) << c.status;
    EXPECT_EQ(report["error_file"], c.jsonErrorFile) << c.status;
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["kinds"], json::array());
    EXPECT_EQ(report["files"], json::array());
  }
}

// The summary's first line gives the start in local time; a failed file's error stands indented below it.
TEST(Summary, StartInLocalTimeAndFailedFilesWithTheirErrors) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  ::setenv("TZ", "EET-2", 1);  // two hours east of UTC, no summer time
  ::tzset();
  const std::string text = app::summaryText(mixedRun());
  if (zone != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(text.substr(0, text.find('\n')), "importmivo: rularea din 2024-05-31 20:05:02, 5 fisiere in /srv/zek/");
  EXPECT_NE(text.find("\n  b\\xFF\\x1B_balance.xml\n"
                      "      Valoarea \"31.06.2014\"\n"
                      "      linia 2\tcoloana 3\n"),
            std::string::npos)
      << text;
}

TEST(Report, WritingReplacesTheFileWholeAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.path() + "report.json";
  writeFile(path, "old report");
  EXPECT_EQ(app::writeReport(path, "{\"new\": 1}\n"), std::nullopt);
  EXPECT_EQ(readFile(path), "{\"new\": 1}\n");
  EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"report.json"});
  // The report keeps the permissions a new file gets, so that monitoring under another user reads it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Report, WritingIntoAFolderThatCannotTakeItSaysWhy) {
  TempDir dir;
  const auto missing = app::writeReport(dir.path() + "missing/report.json", "{}\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->find(dir.path() + "missing/report.json"), std::string::npos) << *missing;
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;

  // The target is a folder: the rename fails, and the temporary file is removed.
  std::filesystem::create_directory(dir.path() + "taken.json");
  writeFile(dir.path() + "taken.json/x", "x");
  const auto taken = app::writeReport(dir.path() + "taken.json", "{}\n");
  ASSERT_TRUE(taken.has_value());
  EXPECT_NE(taken->find(dir.path() + "taken.json"), std::string::npos) << *taken;
  EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"taken.json"});
}

}  // namespace
