// What is told of a run from its record: the JSON report (read back with a JSON parser), the last real
// and completed runs it carries from the previous report, the summary, and how the report reaches its
// file.
#include "app/report/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/report/metrics.h"
#include "app/run/classify.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

app::FileOutcome outcome(std::string name, app::FileList list, std::string method, app::Fate fate, std::uint64_t rows,
                         std::chrono::nanoseconds time, std::string error = {}, bool moved = true) {
  app::FileOutcome f;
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
      outcome("a_balance.xml", app::FileList::Balances, "Balance", app::Fate::Imported, 2, 12345678ns),
      outcome("b\xff\x1b_balance.xml", app::FileList::Balances, "Balance", app::Fate::Failed, 1, 1ms,
              "Valoarea \"31.06.2014\"\nlinia 2\tcoloana 3", false),
      outcome("c_balance.xml", app::FileList::Balances, "", app::Fate::NotAdmitted, 0, 500us),
      outcome("d_other.xml", app::FileList::Unrecognised, "", app::Fate::Unrecognised, 0, 0ns),
  };
  for (const app::FileOutcome& f : r.files) r.totals.add(f);  // as the run tallies them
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
               "already_imported": 0, "vanished": 0, "busy": 0, "rows": 3, "time_ms": 1500.0, "not_moved": 1,
               "replaced": 0, "left_in_work_dir": 1,
               "phases_ms": {"scan": 1.0, "parse": 2.0, "staging": 4.0, "functions": 5.0, "move": 3.0}},
    "kinds": [
      {"kind": "deconturi", "files": 3, "imported": 1, "not_admitted": 1, "failed": 1, "unrecognised": 0,
       "already_imported": 0, "vanished": 0, "busy": 0, "rows": 3, "time_ms": 13.846},
      {"kind": "netratate", "files": 1, "imported": 0, "not_admitted": 0, "failed": 0, "unrecognised": 1,
       "already_imported": 0, "vanished": 0, "busy": 0, "rows": 0, "time_ms": 0.0}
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

// A run of one file of a fate is told in that fate's own words everywhere (the --verbose line, the
// report's file and counts, the summary, the metrics) and in no other fate's: a file held open by another
// program is not told as gone, and a file the run skipped (gone, or held open) is no failed move.
TEST(Report, EachFateOfARunIsToldAsItselfOnly) {
  using app::Fate;
  struct Case {
    Fate fate;
    const char* key;   // the report's and the metrics'
    const char* text;  // the --verbose line's
    const char* folder;
    bool moved;        // as the run leaves it
    const char* note;  // what the summary says of it alone, if anything
  };
  const Case cases[] = {
      {Fate::Imported, "imported", "importat", "FisiereTransferate", true, nullptr},
      {Fate::NotAdmitted, "not_admitted", "neadmis", "FisiereTransferate", true, "Fisiere neadmise (1)"},
      {Fate::Failed, "failed", "cu eroare", "FisiereCuEroare", true, "Fisiere cu eroare (1)"},
      {Fate::Unrecognised, "unrecognised", "netratat", "FisiereNetratate", true, nullptr},
      {Fate::AlreadyImported, "already_imported", "deja importat", "FisiereTransferate", true, "Deja importate: 1"},
      {Fate::Vanished, "vanished", "disparut", "", false, "Disparute din directorul de lucru"},
      {Fate::Busy, "busy", "tinut deschis", "", false, "Tinute deschise de alt program: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const bool unrecognised = c.fate == Fate::Unrecognised;
    const app::FileList list = unrecognised ? app::FileList::Unrecognised : app::FileList::Balances;
    app::RunRecord r = mixedRun();
    r.files = {outcome("x.xml", list, "", c.fate, 0, 1ms, c.fate == Fate::Failed ? "Eroare" : "", c.moved)};
    r.listed = 1;
    r.totals = app::RunTotals{};
    r.totals.add(r.files[0]);

    const std::string line = app::verboseLine(r.files[0], false);
    EXPECT_EQ(line.substr(0, line.find(',')), std::string("importmivo: x.xml: ") + c.text);
    EXPECT_EQ(line.find("nemutat"), std::string::npos) << line;

    const json report = json::parse(app::reportJson(r));
    EXPECT_EQ(report["files"][0]["fate"], c.key);
    EXPECT_EQ(report["files"][0]["folder"], c.folder);
    EXPECT_EQ(report["files"][0]["moved"], c.moved);
    EXPECT_EQ(report["totals"]["files"], 1);
    const std::string summary = app::summaryText(r);
    const std::string metrics = app::metricsText(r, app::Waiting{}, "", "");
    EXPECT_NE(metrics.find("importmivo_last_real_run_files_not_moved 0\n"), std::string::npos) << metrics;
    for (const Case& other : cases) {
      const int n = other.fate == c.fate ? 1 : 0;
      EXPECT_EQ(report["totals"][other.key], n) << other.key;
      EXPECT_EQ(report["kinds"][0][other.key], n) << other.key;
      if (other.note != nullptr) {
        EXPECT_EQ(summary.find(other.note) != std::string::npos, n == 1) << other.note << "\n" << summary;
      }
      if ((other.fate == Fate::Unrecognised) != unrecognised) continue;  // no such sample
      const std::string sample = fmt::format("importmivo_last_real_run_files{{kind=\"{}\",fate=\"{}\"}} {}\n",
                                             app::listName(list), other.key, n);
      EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    }
  }
  // The journal's keys, its own fates' too, read back as their fates (history and the page read them).
  for (const Fate fate : {Fate::Imported, Fate::NotAdmitted, Fate::Failed, Fate::Unrecognised, Fate::AlreadyImported,
                          Fate::Vanished, Fate::Busy, Fate::Interrupted, Fate::Requeued})
    EXPECT_EQ(app::fateOfKey(app::wordsOf(fate).key), fate) << app::wordsOf(fate).key;
  EXPECT_EQ(app::fateOfKey("a_fate_of_a_later_version"), std::nullopt);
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
      {app::RunEnd::DatabaseBehind, "baza de date a revenit in timp", "", "database_behind",
       "baza de date a revenit in timp", nullptr},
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

// "last_real_run" and "last_completed_run": this run's own when it is one, else what the previous report
// said of them; a previous report that is missing, broken or not an object carries nothing. The rest is
// the report of the run.
TEST(Report, CarriesTheLastRealAndCompletedRunsFromThePreviousReport) {
  const app::RunRecord real = mixedRun();
  app::RunRecord realBrokeDown = mixedRun();
  realBrokeDown.end = app::RunEnd::BrokeDown;
  app::RunRecord empty;
  empty.started = real.started + 1h;
  empty.finished = empty.started + 20ms;
  app::RunRecord locked = empty;
  locked.end = app::RunEnd::Locked;
  const std::string previous =
      R"({"status": "completed", "last_real_run": {"started": "2024-05-30T10:00:00.000Z",
          "finished": "2024-05-30T10:00:01.000Z", "status": "stopped", "files": 3},
          "last_completed_run": {"started": "2024-05-30T11:00:00.000Z", "finished": "2024-05-30T11:00:00.500Z"}})";
  const json carriedReal = json::parse(previous)["last_real_run"];
  const json carriedCompleted = json::parse(previous)["last_completed_run"];
  const json realRun = {{"started", "2024-05-31T18:05:02.123Z"},
                        {"finished", "2024-05-31T18:05:03.623Z"},
                        {"status", "completed"},
                        {"files", 4}};
  json realBrokeDownRun = realRun;
  realBrokeDownRun["status"] = "broke_down";
  const json realCompleted = {{"started", "2024-05-31T18:05:02.123Z"}, {"finished", "2024-05-31T18:05:03.623Z"}};
  const json emptyCompleted = {{"started", "2024-05-31T19:05:02.123Z"}, {"finished", "2024-05-31T19:05:02.143Z"}};
  struct Case {
    const char* what;
    const app::RunRecord& run;
    std::string previous;
    json lastReal, lastCompleted;
  };
  const Case cases[] = {
      {"a real run that completed", real, previous, realRun, realCompleted},
      {"a real run that broke down", realBrokeDown, previous, realBrokeDownRun, carriedCompleted},
      {"a run that found nothing", empty, previous, carriedReal, emptyCompleted},
      {"a run locked out", locked, previous, carriedReal, carriedCompleted},
      {"no previous report", locked, "", nullptr, nullptr},
      {"a previous report cut short", locked, previous.substr(0, 40), nullptr, nullptr},
      {"a previous report that is no object", locked, "[1, 2]", nullptr, nullptr},
      {"a previous report without them", locked, R"({"status": "locked"})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = app::reportWithHistory(c.run, c.previous);
    EXPECT_EQ(text.back(), '\n');
    json report = json::parse(text);
    EXPECT_EQ(report["last_real_run"], c.lastReal);
    EXPECT_EQ(report["last_completed_run"], c.lastCompleted);
    report.erase("last_real_run");
    report.erase("last_completed_run");
    EXPECT_EQ(report, json::parse(app::reportJson(c.run)));
  }
}

// The summary of `r` as a machine two hours east of UTC, without summer time, shows it.
std::string summaryEastOfUtc(const app::RunRecord& r) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
#ifdef _WIN32
  _putenv_s("TZ", "EET-2");
  _tzset();
  const std::string text = app::summaryText(r);
  _putenv_s("TZ", saved.c_str());  // empty: unset
  _tzset();
#else
  ::setenv("TZ", "EET-2", 1);
  ::tzset();
  const std::string text = app::summaryText(r);
  if (zone != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
#endif
  return text;
}

// The summary's first line gives the start in local time; a failed file's error stands indented below it.
TEST(Summary, StartInLocalTimeAndFailedFilesWithTheirErrors) {
  const std::string text = summaryEastOfUtc(mixedRun());
  EXPECT_EQ(text.substr(0, text.find('\n')), "importmivo: rularea din 2024-05-31 20:05:02, 5 fisiere in /srv/zek/");
  EXPECT_NE(text.find("\n  b\\xFF\\x1B_balance.xml\n"
                      "      Valoarea \"31.06.2014\"\n"
                      "      linia 2\tcoloana 3\n"),
            std::string::npos)
      << text;
}

// A run with a file of every fate, one replaced while it was imported and two that could not be moved.
app::RunRecord eventfulRun() {
  app::RunRecord r = mixedRun();
  r.listed = 11;
  r.files.push_back(outcome("e_balance.xml", app::FileList::Balances, "Balance", app::Fate::AlreadyImported, 0, 2ms));
  r.files.push_back(
      outcome("f_corporations.xml", app::FileList::Corporations, "", app::Fate::Vanished, 0, 0ns, "", false));
  r.files.push_back(outcome("f_balance.xml", app::FileList::Balances, "", app::Fate::Busy, 0, 0ns, "", false));
  r.files.push_back(outcome("g_corporations.xml", app::FileList::Corporations, "Corporation", app::Fate::Imported, 3,
                            30ms, "", false));
  r.files.back().replaced = true;
  r.files.push_back(outcome("h_corporations.xml", app::FileList::Corporations, "Corporation", app::Fate::Imported, 4,
                            40ms, "", false));
  r.totals = app::RunTotals{};
  for (const app::FileOutcome& f : r.files) r.totals.add(f);
  r.totals.notMoved = 2;
  r.totals.replaced = 1;
  r.totals.totalTime = 1500ms;
  r.totals.scanTime = 1ms;
  r.totals.parseTime = 2ms;
  r.totals.moveTime = 3ms;
  return r;
}

// Every part of the summary, in its order: the table by file list, the files without a column, the
// times, then the failed files, those moved without an import and those that could not be moved.
TEST(Summary, EveryPartInItsOrder) {
  EXPECT_EQ(summaryEastOfUtc(eventfulRun()),
            "importmivo: rularea din 2024-05-31 20:05:02, 11 fisiere in /srv/zek/\n"
            "\n"
            "Tip document      Importate  Neadmise  Cu eroare  Netratate  Randuri        Timp\n"
            "corporatii                2         0          0          0        7      0.07 s\n"
            "deconturi                 1         1          1          0        3      0.02 s\n"
            "netratate                 0         0          0          1        0      0.00 s\n"
            "Total                     3         1          1          1       10      1.50 s\n"
            "Deja importate: 1 (acelasi nume si acelasi continut; doar mutate in FisiereTransferate/, nu au fost "
            "trimise din nou la server)\n"
            "Disparute din directorul de lucru inainte de randul lor: 1 (nu au fost tratate)\n"
            "Tinute deschise de alt program: 1 (necitite; raman in directorul de lucru pentru rularea urmatoare)\n"
            "Inlocuite cat timp erau tratate: 1 (fisierele noi raman in directorul de lucru pentru rularea "
            "urmatoare)\n"
            "Timp: total 1.50 s (6.0 fisiere/s); scanare 0.00 s, citire XML 0.00 s,\n"
            "      tabele de import 0.00 s, functii server 0.01 s, mutare 0.00 s\n"
            "\n"
            "Fisiere cu eroare (1), scrise in mivo_import_log_err si mutate in FisiereCuEroare/:\n"
            "  b\\xFF\\x1B_balance.xml\n"
            "      Valoarea \"31.06.2014\"\n"
            "      linia 2\tcoloana 3\n"
            "\n"
            "Fisiere neadmise (1), mutate in FisiereTransferate/ fara import (document de alt tip):\n"
            "  c_balance.xml (lista deconturi)\n"
            "\n"
            "Fisiere deja importate (1), mutate in FisiereTransferate/ fara a fi trimise din nou:\n"
            "  e_balance.xml (lista deconturi)\n"
            "\n"
            "Fisiere tinute deschise de alt program (1), lasate in directorul de lucru pentru rularea urmatoare:\n"
            "  f_balance.xml (lista deconturi)\n"
            "Daca un fisier ramane tinut deschis la fiecare rulare, verificati programul care il scrie sau "
            "antivirusul.\n"
            "\n"
            "Fisiere care nu au putut fi mutate (2); raman in directorul de lucru pentru rularea urmatoare:\n"
            "  b\\xFF\\x1B_balance.xml (trebuia mutat in FisiereCuEroare/)\n"
            "  h_corporations.xml (trebuia mutat in FisiereTransferate/)\n"
            "Jurnalul de import le tine minte: nu vor fi trimise din nou la server; o rulare ulterioara le muta\n"
            "dupa ce directorul este reparat.\n");
}

// A dry run says so and what would happen; a run stopped or broken down ends with what stays in the
// work folder (and why it broke down).
TEST(Summary, DryRunsAndRunsThatDidNotComplete) {
  struct Case {
    const char* what;
    bool dryRun;
    app::RunEnd end;
    std::size_t listed;
    std::vector<std::string> shown;  // parts of the text
    std::string ending;              // its last lines
  };
  const Case cases[] = {
      {"a dry run",
       true,
       app::RunEnd::Completed,
       8,
       {"\nSimulare (--dry-run): nimic nu a fost scris in baza de date si niciun fisier nu a fost mutat;\n"
        "tabelul arata ce ar face o rulare reala.\n\n",
        "\nFisiere care ar esua (1):\n", "\nFisiere neadmise (1), ar fi mutate in FisiereTransferate/",
        "\nFisiere deja importate (1), ar fi mutate in FisiereTransferate/"},
       "dupa ce directorul este reparat.\n"},
      {"stopped with two files left",
       false,
       app::RunEnd::Stopped,
       11,
       {},
       "\nOprire ceruta: 2 fisiere raman in directorul de lucru pentru rularea urmatoare.\n"},
      {"stopped with one file left",
       false,
       app::RunEnd::Stopped,
       10,
       {},
       "\nOprire ceruta: 1 fisier ramane in directorul de lucru pentru rularea urmatoare.\n"},
      {"broke down",
       false,
       app::RunEnd::BrokeDown,
       10,
       {},
       "\nRularea s-a intrerupt la fisierul i_balance.xml:\n"
       "  conexiunea s-a pierdut\n"
       "  SQLSTATE 57P01\n"
       "1 fisier ramane in directorul de lucru pentru rularea urmatoare.\n"},
      {"locked", false, app::RunEnd::Locked, 8, {}, "dupa ce directorul este reparat.\n"},
      {"the database behind",
       false,
       app::RunEnd::DatabaseBehind,
       11,
       {},
       "\nRularea nu a avut loc:\n"
       "  baza de date a revenit in timp\n"
       "2 fisiere raman in directorul de lucru.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app::RunRecord r = eventfulRun();
    r.dryRun = c.dryRun;
    r.end = c.end;
    r.listed = c.listed;
    if (c.end == app::RunEnd::BrokeDown) {
      r.error = "conexiunea s-a pierdut\nSQLSTATE 57P01";
      r.errorFile = "i_balance.xml";
    }
    if (c.end == app::RunEnd::DatabaseBehind) r.error = "baza de date a revenit in timp";
    const std::string text = summaryEastOfUtc(r);
    for (const std::string& part : c.shown) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    ASSERT_GE(text.size(), c.ending.size());
    EXPECT_EQ(text.substr(text.size() - c.ending.size()), c.ending) << text;
  }
}

// The sample lines of a metrics text.
std::vector<std::string> sampleLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// --instance: every sample carries the instance's label once, first among its labels; a sample carried
// from the previous file takes the name of this run (or loses the label), and so does the wait on the
// server written while a run waits.
TEST(Metrics, EverySampleCarriesTheInstanceOnceAndCarriedSamplesTakeThisRunsName) {
  const std::string firma1 = app::metricsText(mixedRun(), app::Waiting{}, "", "firma \"1\"\\");
  app::RunRecord empty;  // a run that found nothing: the last real run's samples are carried
  empty.started = empty.finished = mixedRun().finished + 5min;
  pg::ServerWait wait;
  wait.what = "COMMIT";
  wait.waitEvent = "SyncRep";
  wait.lasted = 31s;
  struct Case {
    const char* name;
    std::string text;
    const char* label;  // what follows the metric's name in every sample
  };
  const Case cases[] = {
      {"a run", firma1, "{importmivo_instance=\"firma \\\"1\\\"\\\\\""},
      {"carried under another name", app::metricsText(empty, app::Waiting{}, firma1, "firma2"),
       "{importmivo_instance=\"firma2\""},
      {"carried without a name", app::metricsText(empty, app::Waiting{}, firma1, ""), nullptr},
      {"without a name", app::metricsText(mixedRun(), app::Waiting{}, "", ""), nullptr},
      {"a wait rewritten",
       app::withServerWait(app::metricsText(empty, app::Waiting{}, firma1, "firma2"), &wait, "firma2"),
       "{importmivo_instance=\"firma2\""},
  };
  for (const Case& c : cases) {
    const auto samples = sampleLines(c.text);
    ASSERT_GT(samples.size(), 20u) << c.name << "\n" << c.text;
    for (const std::string& line : samples) {
      const std::size_t nameEnd = line.find_first_of("{ ");
      const std::size_t labels = line.find("importmivo_instance=");
      if (c.label == nullptr) {
        EXPECT_EQ(labels, std::string::npos) << c.name << ": " << line;
        continue;
      }
      EXPECT_EQ(line.substr(nameEnd, std::strlen(c.label)), c.label) << c.name << ": " << line;
      EXPECT_EQ(line.find("importmivo_instance=", labels + 1), std::string::npos) << c.name << ": " << line;
    }
  }
  // What the samples say is kept: the labels of their own and the carried values.
  EXPECT_NE(cases[1].text.find("importmivo_last_real_run_staged_rows{importmivo_instance=\"firma2\"} 3\n"),
            std::string::npos)
      << cases[1].text;
  EXPECT_NE(cases[1].text.find("importmivo_last_real_run_files{importmivo_instance=\"firma2\",kind=\"deconturi\","
                               "fate=\"imported\"} 1\n"),
            std::string::npos);
  EXPECT_NE(cases[2].text.find("importmivo_last_real_run_files{kind=\"deconturi\",fate=\"imported\"} 1\n"),
            std::string::npos);
  EXPECT_NE(cases[4].text.find("importmivo_server_wait_seconds{importmivo_instance=\"firma2\",what=\"COMMIT\","
                               "wait_event=\"SyncRep\"} 31\n"),
            std::string::npos)
      << cases[4].text;
}

TEST(Report, WritingReplacesTheFileWholeAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.path() + "report.json";
  writeFile(path, "old report");
  const auto written = app::writeReport(path, "{\"new\": 1}\n");
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(readFile(path), "{\"new\": 1}\n");
  EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"report.json"});
#ifndef _WIN32  // Windows has no mode bits: a new file takes its folder's access list
  // The report names files and quotes documents: its owner and its group read it, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, app::kReportMode);
#endif
}

TEST(Report, WritingIntoAFolderThatCannotTakeItSaysWhy) {
  TempDir dir;
  const auto missing = app::writeReport(dir.path() + "missing/report.json", "{}\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(dir.path() + "missing/report.json"), std::string::npos)
      << missing.error().message;
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;

  // The target is a folder: the rename fails, and the temporary file is removed.
  std::filesystem::create_directory(dir.path() + "taken.json");
  writeFile(dir.path() + "taken.json/x", "x");
  const auto taken = app::writeReport(dir.path() + "taken.json", "{}\n");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find(dir.path() + "taken.json"), std::string::npos) << taken.error().message;
  EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"taken.json"});
}

}  // namespace
