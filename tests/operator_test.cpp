// The operator's view of a run: the summary, the JSON report, --verbose and --quiet, and requeue. (The
// error-log listing, importmivo errors: errors_test.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/run/run_lock.h"
#include "support/process.h"
#include "util/fd.h"
#include "util/text.h"

namespace {

using nlohmann::json;
using testing_support::exists;
using testing_support::lines;
using testing_support::listFolder;
using testing_support::ProgramResult;
using testing_support::ProgramTest;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::runProgram;
using testing_support::sourceDir;
using testing_support::TempDir;
using testing_support::writeFile;
using Names = std::vector<std::string>;

std::string balance(const std::string& number, const std::string& secondDate = "2014-06-02") {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number +
         "</number><date>2014-06-30</date></balanceDetails><supplierInvoices>"
         "<s idInvoice='1' id='1'><invoiceNumber>F1</invoiceNumber><invoiceDate>2014-06-01</invoiceDate></s>"
         "<s idInvoice='2' id='2'><invoiceNumber>F2</invoiceNumber><invoiceDate>" +
         secondDate + "</invoiceDate></s></supplierInvoices></invoiceBalance>";
}

std::string example(const std::string& name) { return readFile(sourceDir() + "/examples/" + name); }

// The lines of a text.
// The words after `label` on the summary line that begins with it.
std::vector<std::string> summaryRow(const std::string& summary, const std::string& label) {
  for (const std::string& line : lines(summary)) {
    if (line.rfind(label + " ", 0) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

class Operator : public ProgramTest {
 protected:
  ProgramResult requeue(std::vector<std::string> names = {}) {
    std::vector<std::string> args = {"requeue", "--work-dir", work.path(), "--state-dir", state.path()};
    args.insert(args.end(), names.begin(), names.end());
    return runProgram(args);
  }

  // Files of every fate: three imported (two kinds), one not admitted, one that does not load, one
  // whose import fails after a row was posted, one unrecognised, and a name that is not listed.
  void dropMixed() {
    drop("a_corporations.xml", example("2014-06-30_13-52-45.74308705329895_corporations.xml"));
    drop("b_balance.xml", balance("D1"));
    drop("c_balance.xml", balance("D2"));
    drop("d_balance.xml", "<notABalance/>");
    drop("e_balance.xml", "<invoiceBalance><broken></invoiceBalance>");
    drop("f_balance.xml", balance("D3", "31.06.2014"));
    drop("g_other.xml", "<x/>");
    drop("notes.txt", "not listed");
  }

  TempDir reports;
  std::string reportPath = reports.path() + "report.json";
};

TEST_F(Operator, SummaryAndReportOfAMixedRunMatchTheFoldersAndTheErrorLog) {
  dropMixed();
  const auto r = run({"--report", reportPath});
  ASSERT_EQ(r.exitCode, 1) << r.err;
  // Not a terminal: no progress, only the folders' messages.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  for (const std::string& line : lines(r.err))
    EXPECT_EQ(line.rfind("importmivo: Nu exista directorul fisierelor ", 0), 0u) << r.err;

  const Rows log = db.query("SELECT nume_fisier, log_err FROM mivo_import_log_err ORDER BY id");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(listFolder(failed()), (Names{"e_balance.xml", "f_balance.xml"}));
  EXPECT_EQ(listFolder(processed()), (Names{"a_corporations.xml", "b_balance.xml", "c_balance.xml", "d_balance.xml"}));
  EXPECT_EQ(listFolder(unrecognised()), (Names{"g_other.xml"}));

  // The summary: one line per kind, the totals, then each failed file with its error.
  auto row = summaryRow(r.out, "corporatii");
  ASSERT_EQ(row.size(), 7u) << r.out;
  EXPECT_EQ(Names(row.begin(), row.begin() + 4), (Names{"1", "0", "0", "0"})) << r.out;
  row = summaryRow(r.out, "deconturi");
  ASSERT_EQ(row.size(), 7u) << r.out;
  EXPECT_EQ(Names(row.begin(), row.begin() + 5), (Names{"2", "1", "2", "0", "5"})) << r.out;  // 2+2+0+0+1 rows
  row = summaryRow(r.out, "netratate");
  ASSERT_EQ(row.size(), 7u) << r.out;
  EXPECT_EQ(Names(row.begin(), row.begin() + 4), (Names{"0", "0", "0", "1"})) << r.out;
  row = summaryRow(r.out, "Total");
  ASSERT_EQ(row.size(), 7u) << r.out;
  EXPECT_EQ(Names(row.begin(), row.begin() + 4), (Names{"3", "1", "2", "1"})) << r.out;
  EXPECT_TRUE(summaryRow(r.out, "furnizori").empty()) << "kinds without files have no line\n" << r.out;
  const auto out = lines(r.out);
  for (const Rows::value_type& entry : log) {
    const auto at = std::find(out.begin(), out.end(), "  " + *entry[0]);
    ASSERT_NE(at, out.end()) << *entry[0] << " is listed with its error\n" << r.out;
    ASSERT_NE(at + 1, out.end());
    EXPECT_EQ(*(at + 1), "      " + *entry[1]);
  }

  // The report: the same, file by file.
  const json report = json::parse(readFile(reportPath));
  EXPECT_EQ(report["status"], "completed");
  EXPECT_EQ(report["exit_status"], 1);
  EXPECT_EQ(report["dry_run"], false);
  EXPECT_EQ(report["error"], nullptr);
  const json& totals = report["totals"];
  EXPECT_EQ(totals["listed"], 7);
  EXPECT_EQ(totals["imported"], 3);
  EXPECT_EQ(totals["not_admitted"], 1);
  EXPECT_EQ(totals["failed"], log.size());
  EXPECT_EQ(totals["unrecognised"], listFolder(unrecognised()).size());
  EXPECT_EQ(totals["not_moved"], 0);
  EXPECT_EQ(totals["left_in_work_dir"], 0);

  std::map<std::string, json> files;
  long rowsSum = 0;
  for (const json& f : report["files"]) {
    files[f["name"]] = f;
    rowsSum += f["rows"].get<long>();
    EXPECT_TRUE(f["moved"].get<bool>());
    // Every file was at least moved, which takes time; its time is part of the run's (files in flight
    // overlap: their times add up to more than the run's when the server keeps several of them waiting).
    EXPECT_GT(f["time_ms"].get<double>(), 0.0) << f;
    EXPECT_LE(f["time_ms"].get<double>(), totals["time_ms"].get<double>() + 0.001) << f;
    // Every file is where its fate says.
    EXPECT_TRUE(exists(work.path() + f["folder"].get<std::string>() + "/" + f["name"].get<std::string>())) << f;
  }
  EXPECT_EQ(totals["rows"], rowsSum);
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files["a_corporations.xml"]["fate"], "imported");
  EXPECT_EQ(files["a_corporations.xml"]["method"], "Corporation");
  EXPECT_EQ(files["a_corporations.xml"]["kind"], "corporatii");
  EXPECT_EQ(files["d_balance.xml"]["fate"], "not_admitted");
  EXPECT_EQ(files["d_balance.xml"]["method"], nullptr);
  EXPECT_EQ(files["g_other.xml"]["fate"], "unrecognised");
  for (const Rows::value_type& entry : log) {
    EXPECT_EQ(files[*entry[0]]["fate"], "failed");
    EXPECT_EQ(files[*entry[0]]["error"], *entry[1]);
  }
  // Rows: what the server received.
  EXPECT_EQ(files["b_balance.xml"]["rows"].get<long>(),
            std::stol(*db.scalar("SELECT count(*) FROM contab_decont_doc WHERE nr_decont = 'D1'")));
  EXPECT_EQ(
      files["f_balance.xml"]["rows"].get<long>(),
      std::stol(*db.scalar("SELECT count(*) FROM mivo_import_invoice_balances WHERE nume_fisier = 'f_balance.xml'")));
  EXPECT_EQ(files["f_balance.xml"]["rows"], 1);
  long kindFiles = 0;
  for (const json& k : report["kinds"]) kindFiles += k["files"].get<long>();
  EXPECT_EQ(kindFiles, 7);
}

TEST_F(Operator, VerboseLogsEveryFileAndQuietSpeaksOnlyOfFailures) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2", "31.06.2014"));
  drop("c_other.xml", "<x/>");
  auto r = run({"--verbose"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string error = *db.scalar("SELECT log_err FROM mivo_import_log_err");
  const auto err = lines(r.err);
  Names logged;
  for (const std::string& line : err)
    if (line.rfind("importmivo: Nu exista directorul", 0) != 0 && line.rfind("importmivo:  ", 0) != 0)
      logged.push_back(line);
  ASSERT_EQ(logged.size(), 3u) << r.err;
  EXPECT_EQ(logged[0].rfind("importmivo: a_balance.xml: importat, 2 randuri, ", 0), 0u) << logged[0];
  EXPECT_EQ(logged[0].substr(logged[0].size() - 3), " ms") << logged[0];
  EXPECT_EQ(logged[1].rfind("importmivo: b_balance.xml: cu eroare, 1 rand, ", 0), 0u) << logged[1];
  EXPECT_NE(std::find(err.begin(), err.end(), "importmivo:     " + error), err.end()) << r.err;
  EXPECT_EQ(logged[2].rfind("importmivo: c_other.xml: netratat, 0 randuri, ", 0), 0u) << logged[2];

  // Quiet: nothing when all went well, the summary when a file failed.
  drop("d_balance.xml", balance("D4"));
  r = run({"--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  drop("e_balance.xml", "<broken");
  r = run({"--quiet"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("e_balance.xml"), std::string::npos) << r.out;
}

// Standard error on a terminal: the progress line is drawn in place and erased before anything else
// is written, and at the end.
TEST_F(Operator, ProgressIsDrawnOnATerminalAndErasedAtTheEnd) {
  for (const char* n : {"1", "2", "3"}) drop(std::string("f") + n + "_balance.xml", balance(std::string("D") + n));
  drop("f4_balance.xml", "<broken");
  const ProgramResult r = testing_support::runOnTerminal(runArgs({"-v"}));
  const std::string& tty = r.err;
  EXPECT_EQ(r.exitCode, 1) << tty;

  const std::string erase = "\r\033[K";
  EXPECT_NE(tty.find(erase + "[1/4]  f1_balance.xml"), std::string::npos) << tty;
  EXPECT_NE(tty.find(erase + "[4/4]  f4_balance.xml"), std::string::npos) << tty;
  // Every -v line starts on a clean line (the progress line erased, or after the line before), and the
  // terminal is left clean.
  std::size_t previous = 0;
  for (const char* n : {"f1", "f2", "f3", "f4"}) {
    const std::size_t at = tty.find(std::string("importmivo: ") + n + "_balance.xml: ");
    ASSERT_NE(at, std::string::npos) << n << "\n" << tty;
    EXPECT_GT(at, previous) << "told out of order: " << n << "\n" << tty;
    previous = at;
    EXPECT_TRUE(tty.compare(at - erase.size(), erase.size(), erase) == 0 || tty[at - 1] == '\n') << n << "\n" << tty;
  }
  EXPECT_EQ(tty.substr(tty.rfind('\n') + 1), "") << tty;
  EXPECT_EQ(listFolder(processed()).size(), 3u);
}

TEST_F(Operator, ARunWithNothingToDoPrintsNothingButStillReports) {
  const auto r = run({"--report", reportPath});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  const json report = json::parse(readFile(reportPath));
  EXPECT_EQ(report["totals"]["listed"], 0);
  EXPECT_EQ(report["files"], json::array());
}

TEST_F(Operator, ReportOfARunThatBrokeDownNamesTheFileInHand) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  db.terminateBackendWhen("o_balance_mivo", testing_support::balanceStaged("D2"));
  const auto r = run({"--report", reportPath});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("importmivo: fisierul b_balance.xml: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Rularea s-a intrerupt la fisierul b_balance.xml"), std::string::npos) << r.out;
  // a_balance.xml was posted, but whether its posting reached the disk is not known once the connection
  // is gone: it stays too (the next run finds it in the journal and only moves it).
  EXPECT_NE(r.out.find("2 fisiere raman in directorul de lucru"), std::string::npos) << r.out;
  const json report = json::parse(readFile(reportPath));
  EXPECT_EQ(report["status"], "broke_down");
  EXPECT_EQ(report["exit_status"], 2);
  EXPECT_EQ(report["error_file"], "b_balance.xml");
  EXPECT_EQ(report["totals"]["left_in_work_dir"], 2);
  EXPECT_EQ(report["files"].size(), 0u);
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
}

// Names that are not plain text reach neither the terminal nor the JSON report as they are.
TEST_F(Operator, NamesWithControlCharactersAreShownEscaped) {
  drop("a\x1b[2J\x7f_balance.xml", "<broken");
  drop("b\xff_other.xml", "<x/>");
  const auto r = run({"--report", reportPath, "-v"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("a\\x1B[2J\\x7F_balance.xml"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("b\\xFF_other.xml"), std::string::npos) << r.err;
  const json report = json::parse(readFile(reportPath));  // valid UTF-8 JSON
  Names names;
  for (const json& f : report["files"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (Names{"a\x1b[2J\x7f_balance.xml", "b\\xFF_other.xml"}));
}

TEST_F(Operator, RequeueMovesFailedFilesBackAndNeverReplacesAWorkFile) {
  drop("a_balance.xml", "<broken");
  drop("b_balance.xml", balance("D2", "31.06.2014"));
  drop("c_balance.xml", "<broken");
  ASSERT_EQ(run().exitCode, 1);
  ASSERT_EQ(listFolder(failed()), (Names{"a_balance.xml", "b_balance.xml", "c_balance.xml"}));

  // One by name.
  auto r = requeue({"b_balance.xml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Repus in directorul de lucru: b_balance.xml\n1 fisier repus in directorul de lucru " + work.path() +
                       ".\n");
  EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
  EXPECT_EQ(listFolder(failed()), (Names{"a_balance.xml", "c_balance.xml"}));

  // All of them; a name taken in the work folder (a newer file) is not replaced.
  drop("a_balance.xml", balance("D1"));
  r = requeue();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("a_balance.xml exista deja in directorul de lucru"), std::string::npos) << r.err;
  EXPECT_EQ(listFolder(failed()), (Names{"a_balance.xml"}));
  EXPECT_EQ(readFile(work.path() + "a_balance.xml"), balance("D1"));
  EXPECT_EQ(readFile(work.path() + "c_balance.xml"), "<broken");

  // Names that are not in the failed folder.
  r = requeue({"missing.xml", "FisiereCuEroare"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("missing.xml nu este un fisier din"), std::string::npos) << r.err;

  // The cause fixed, the next run imports the file; each failure kept its own log row.
  writeFile(work.path() + "b_balance.xml", balance("D2"));
  r = run();
  EXPECT_EQ(r.exitCode, 1);  // c_balance.xml fails again
  EXPECT_TRUE(exists(processed() + "b_balance.xml"));
  EXPECT_EQ(db.scalar("SELECT string_agg(nume_fisier, ',' ORDER BY id) FROM mivo_import_log_err"),
            "a_balance.xml,b_balance.xml,c_balance.xml,c_balance.xml");

  // The newer a_balance.xml was processed meanwhile: now both go back.
  r = requeue();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(listFolder(failed()).empty());
  EXPECT_EQ(readFile(work.path() + "a_balance.xml"), "<broken");

  // An empty failed folder: nothing to do.
  r = requeue();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Niciun fisier in " + failed() + ".\n");
}

TEST_F(Operator, RequeueWaitsForARunOnTheWorkFolder) {
  std::filesystem::create_directories(failed());
  writeFile(failed() + "a_balance.xml", "x");
  std::optional<app::WorkFolderLock> held = app::WorkFolderLock::acquire(state.path(), work.path(), 0);
  const auto r = runProgram({"requeue", "--work-dir", work.path(), "--state-dir", state.path(), "--lock-wait", "0.2"});
  held.reset();
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_TRUE(exists(failed() + "a_balance.xml"));
  EXPECT_EQ(requeue().exitCode, 0);
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
}

}  // namespace
