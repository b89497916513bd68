// The page of the imports as a browser shows it: a small batch imported through the program, the page
// written by the run and by importmivo page, then opened in headless Chromium, whose rendered DOM must
// hold the counts, a failed file's reason, a document's number and the hostile names as text. Skips
// where chromium is missing or cannot be started (page_html_test checks the HTML text everywhere).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/testing.h"

namespace {

using testing_support::balance;
using testing_support::readFile;
using testing_support::runImportmivo;

const char* kChromium = "/usr/bin/chromium";

// Why the browser cannot be run here, or nothing when it can.
std::string withoutBrowser() {
#ifdef _WIN32
  return "the browser of these tests is the host's Chromium, a Linux program, which a Windows program cannot "
         "start; the Windows program's page is read as text by the other Page tests";
#else
  if (access(kChromium, X_OK) != 0) return "chromium is missing (apt-get install chromium)";
  return {};
#endif
}

// Runs headless Chromium on a file; its standard output (the DOM with --dump-dom).
std::string chromium(const std::string& page, const std::string& what) {
  const testing_support::TempDir profile;
  const std::string command = std::string(kChromium) +
                              " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                              "--disable-background-networking --disable-component-update --disable-sync "
                              "--user-data-dir=" +
                              profile.path() + " " + what + " 'file://" + page + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

class Page : public testing_support::ImportTest {
 protected:
  void SetUp() override { db.exec("ALTER TABLE mivo_import_jurnal ADD COLUMN IF NOT EXISTS document text"); }
  std::string page() const { return work.path() + "importmivo.html"; }
  std::vector<std::string> dbArgs() const {
    return {"--db", db.conninfo(), "--work-dir", work.path(), "--state-dir", state.path()};
  }
  testing_support::ProcessResult writePage(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"page", page()};
    for (const auto& a : dbArgs()) args.push_back(a);
    for (const auto& a : extra) args.push_back(a);
    return runImportmivo(args);
  }
};

constexpr const char* kHostileFile = "<img src=x onerror=alert(1)>_balance.xml";
constexpr const char* kHostileError = "</td><img src=x onerror=alert(1)>";
constexpr const char* kScriptName = "<script>alert(1)</script>_invoice.xml";

TEST_F(Page, TheRunWritesThePageAndTheBrowserShowsCountsReasonsDocumentsAndHostileTextAsText) {
  if (const std::string why = withoutBrowser(); !why.empty()) GTEST_SKIP() << why;
  drop("a_balance.xml", balance("4417"));
  drop("b_balance.xml", balance("4418"));
  drop(kHostileFile, "<not xml");
  drop("notes.xml", "<x/>");
  std::vector<std::string> run = dbArgs();
  run.insert(run.end(), {"--page", page()});
  const auto r = runImportmivo(run);
  ASSERT_EQ(r.exitCode, 1) << r.err;
  ASSERT_TRUE(testing_support::exists(page())) << r.err;
  EXPECT_NE(readFile(page()).find("a_balance.xml"), std::string::npos);

  // The identity as the import method gives it, a hostile reason and a journal row of an impossible name.
  db.exec(
      "UPDATE mivo_import_jurnal SET document = 'MVC ' || substr(nume_fisier, 1, 1) || '4417 din 2014-06-30' "
      "WHERE soarta = 'imported'");
  db.query("INSERT INTO mivo_import_log_err (nume_fisier, log_err) VALUES ($1, $2)", {kHostileFile, kHostileError});
  db.query(
      "INSERT INTO mivo_import_jurnal (nume_fisier, tip, soarta, randuri, id_rulare) SELECT $1, 'facturi "
      "client', 'imported', 1, max(id_rulare) FROM mivo_import_jurnal",
      {kScriptName});
  const auto w = writePage();
  ASSERT_EQ(w.exitCode, 0) << w.err;

  const std::string dom = chromium(page(), "--dump-dom");
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "chromium rendered nothing";
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;_balance.xml"), std::string::npos);
  EXPECT_NE(dom.find("&lt;/td&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;_invoice.xml"), std::string::npos);
  EXPECT_NE(dom.find("MVC a4417 din 2014-06-30"), std::string::npos);
  EXPECT_NE(dom.find("MVC b4417 din 2014-06-30"), std::string::npos);
  EXPECT_NE(dom.find("importmivo requeue"), std::string::npos);
  EXPECT_NE(dom.find("1 fisier cu eroare in FisiereCuEroare/"), std::string::npos);
  // The last run's tiles: 3 imported (with the row added to it), 1 failed, 1 unrecognised.
  EXPECT_NE(dom.find("<b>3</b>importate"), std::string::npos);
  EXPECT_NE(dom.find("<b>1</b>cu eroare"), std::string::npos);
  EXPECT_NE(dom.find("<b>1</b>nerecunoscute"), std::string::npos);
}

// A database that went back in time: the journal lost the run the work folder last saw durable. The page
// says so first, with what the operator runs; once the journal has the run, it says nothing of it.
TEST_F(Page, ADatabaseThatWentBackInTimeComesFirst) {
  drop("a_balance.xml", balance("4417"));
  ASSERT_EQ(runBatch().imported, 1u);
  ASSERT_EQ(writePage().exitCode, 0);
  EXPECT_EQ(readFile(page()).find("s-a intors in timp"), std::string::npos);
  db.exec("DELETE FROM mivo_import_jurnal");  // as a restore of an older backup would
  ASSERT_EQ(writePage().exitCode, 0);
  const std::string html = readFile(page());
  const auto behind = html.find("Baza de date s-a intors in timp");
  ASSERT_NE(behind, std::string::npos) << html;
  EXPECT_NE(html.find("care a mutat 1 fisier in FisiereTransferate/", behind), std::string::npos);
  EXPECT_NE(html.find("importmivo reconcile --requeue", behind), std::string::npos);
}

// A server side older than the program (install.sql not run again since): the page still reads it.
TEST_F(Page, WithoutTheDocumentColumnTheFileNameStandsInItsPlace) {
  drop("a_balance.xml", balance("4417"));
  ASSERT_EQ(runBatch().imported, 1u);
  db.exec("ALTER TABLE mivo_import_jurnal DROP COLUMN document");
  ASSERT_EQ(writePage().exitCode, 0);
  const std::string html = readFile(page());
  EXPECT_NE(html.find("Jurnalul nu pastreaza numarul documentului"), std::string::npos);
  EXPECT_NE(html.find("<td>a_balance.xml</td><td>deconturi"), std::string::npos) << html;
}

// A work folder that is missing or is no folder: the page is written all the same, says so first, in red,
// with the reason, never that nothing waits; the command ends with status 2, and so does a run given
// --page (which cannot take the work folder's lock either).
TEST_F(Page, AWorkFolderThatCannotBeReadComesFirstAndIsExitTwo) {
  testing_support::writeFile(work.path() + "a-file", "");
  const struct {
    std::string folder, reason;
  } cases[] = {
      {work.path() + "does-not-exist/", "nu exista"},
      {work.path() + "a-file/", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    for (const bool asRun : {false, true}) {
      std::remove(page().c_str());
      const auto r = asRun ? runImportmivo({"--db", db.conninfo(), "--work-dir", c.folder, "--page", page()})
                           : runImportmivo({"page", page(), "--db", db.conninfo(), "--work-dir", c.folder});
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_NE(r.err.find("nu a putut fi citit: " + c.reason), std::string::npos) << r.err;
      const std::string html = readFile(page());
      const auto alert = html.find("<div class=\"alert\"><strong>directorul de lucru");
      ASSERT_NE(alert, std::string::npos) << html;
      EXPECT_NE(html.find(c.reason, alert), std::string::npos);
      EXPECT_EQ(html.find("Nimic de rezolvat"), std::string::npos);
      EXPECT_LT(alert, html.find("<h2 id=\"ultima-rulare\">"));
    }
  }
}

TEST_F(Page, AnUnreachableDatabaseIsExitTwoAndLeavesTheOldPage) {
  testing_support::writeFile(page(), "old");
  const auto r = runImportmivo({"page", page(), "--db", "host=/nonexistent-socket-dir port=1 connect_timeout=2"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("importmivo: pagina nu a putut fi scrisa"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(page()), "old");
}

// A bound against a page the browser chokes on (a layout gone quadratic), not a measure: about 5 s on an
// idle machine, and the suite runs beside other builds.
TEST_F(Page, TwentyThousandDocumentsRender) {
  if (const std::string why = withoutBrowser(); !why.empty()) GTEST_SKIP() << why;
  db.exec(
      "INSERT INTO mivo_import_jurnal (nume_fisier, tip, soarta, randuri, id_rulare, document, cand) "
      "SELECT 'f' || i || '_invoice.xml', 'facturi client', 'imported', 3, 'r' || (i / 500), 'MVC ' || i || "
      "' din 2014-06-30', now() - i * interval '20 seconds' FROM generate_series(1, 20000) i");
  ASSERT_EQ(writePage({"--days", "7"}).exitCode, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string dom = chromium(page(), "--dump-dom");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(dom.find("MVC 19999 din 2014-06-30"), std::string::npos);
  EXPECT_NE(dom.find("20000 de documente"), std::string::npos);
  EXPECT_LT(seconds, 30.0);
}

}  // namespace
