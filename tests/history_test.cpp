// importmivo history: the import journal listed in local time, filtered by time, by name and by a part
// of the document, as text, CSV and JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/journal/journal.h"
#include "app/run/claimed_file.h"
#include "support/testing.h"
#include "util/text.h"

namespace {

using app::JournalEntry;
using testing_support::importedBalance;
using testing_support::ImportTest;
using testing_support::lines;
using testing_support::runImportmivo;
using Names = std::vector<std::string>;

class History : public ImportTest {
 protected:
  void record(const JournalEntry& e) { db.conn().run(app::journalInsert(e, "run-1")); }
  // The journal row of a client invoice whose document the journal names `document`.
  static JournalEntry invoice(const std::string& name, const std::string& document) {
    JournalEntry e;
    e.name = name;
    e.sha256 = app::sha256Hex(name);
    e.size = 2;
    e.kind = "facturi client";
    e.method = "Invoice";
    e.rows = 2;
    e.document = document;
    return e;
  }
  testing_support::ProcessResult history(Names extra = {}) {
    Names args = {"history", "--db", db.conninfo()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
  // The files that history lists as JSON.
  Names listed(const Names& extra) {
    Names args = {"--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = history(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Names files;
    for (const auto& row : nlohmann::json::parse(r.out)) files.push_back(row["file"].get<std::string>());
    return files;
  }
};

TEST_F(History, ListsRowsInLocalTimeAndFiltersByTimeAndName) {
  record(importedBalance("a_balance.xml", "v1"));
  JournalEntry failed = importedBalance("b_balance.xml", "b");
  failed.fate = app::Fate::Failed;
  failed.rows.reset();
  failed.error = "prima linie\na doua \x1b[31m linie";
  record(failed);
  JournalEntry again = importedBalance("a_balance.xml", "v1");
  again.fate = app::Fate::AlreadyImported;
  again.rows.reset();
  record(again);
  // An old row, written at a known local time.
  db.exec("UPDATE mivo_import_jurnal SET cand = '2020-01-02 03:04:05+00' WHERE nume_fisier = 'b_balance.xml'");

  // The program's local time, whatever zone the server's session has (PGTZ sets it at connection).
  // (The Windows C run time reads only the POSIX form of TZ: Bucharest's winter time there.)
#ifdef _WIN32
  const char* bucharest = "TZ=EET-2";
#else
  const char* bucharest = "TZ=Europe/Bucharest";
#endif
  auto r = runImportmivo({"history", "--db", db.conninfo()}, {bucharest, "PGTZ=Asia/Tokyo"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  // 03:04:05 UTC is 05:04:05 in Bucharest in winter.
  EXPECT_EQ(out[0].substr(0, 19), "2020-01-02 05:04:05") << out[0];
  EXPECT_NE(out[0].find("cu eroare"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("b_balance.xml"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], "    prima linie");
  EXPECT_EQ(out[2], "    a doua \\x1B[31m linie");
  EXPECT_EQ(out[3].find("importat "), 21u) << out[3];
  EXPECT_NE(out[3].find("  a_balance.xml  deconturi (Balance), 2 randuri, 2 octeti, sha256 " +
                        app::sha256Hex("v1").substr(0, 12)),
            std::string::npos)
      << out[3];
  EXPECT_NE(out[4].find("deja importat  a_balance.xml"), std::string::npos) << out[4];
  EXPECT_EQ(out[5], "3 randuri in jurnal.");

  struct Case {
    Names args;
    Names files;  // the files of the rows listed, in order
  };
  const Case cases[] = {
      {{"--since", "7d"}, {"a_balance.xml", "a_balance.xml"}},
      {{"--since", "2020-01-01"}, {"b_balance.xml", "a_balance.xml", "a_balance.xml"}},
      {{"b_balance.xml"}, {"b_balance.xml"}},
      {{"--since", "7d", "b_balance.xml", "a_balance.xml"}, {"a_balance.xml", "a_balance.xml"}},
      {{"nothing.xml"}, {}},
  };
  for (const Case& c : cases) {
    r = history(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Names listedFiles;
    for (const std::string& line : lines(r.out))
      for (const char* name : {"a_balance.xml", "b_balance.xml"})
        if (line.rfind("    ", 0) != 0 && line.find(name) != std::string::npos) listedFiles.push_back(name);
    EXPECT_EQ(listedFiles, c.files) << r.out;
  }
  EXPECT_EQ(history({"nothing.xml"}).out, "Niciun fisier in jurnal.\n");

  // For a spreadsheet or a script: the same rows, the error whole (quoted where it has line breaks).
  r = history({"--format", "csv", "b_balance.xml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), "time,fate,file,kind,method,rows,size,sha256,error,voided,document");
  EXPECT_NE(r.out.find(",failed,b_balance.xml,deconturi,Balance,,1," + app::sha256Hex("b") +
                       ",\"prima linie\na doua \x1b[31m linie\",false,\r\n"),
            std::string::npos)
      << r.out;
  r = history({"--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0]["fate"], "failed");
  EXPECT_EQ(rows[0]["error"], "prima linie\na doua \x1b[31m linie");
  EXPECT_EQ(rows[1]["file"], "a_balance.xml");
  EXPECT_EQ(rows[1]["rows"], 2);
  EXPECT_EQ(rows[2]["fate"], "already_imported");
  EXPECT_TRUE(rows[2]["rows"].is_null());
  EXPECT_EQ(history({"--format", "xml"}).exitCode, 64);

  // Names that need quoting in a list, or that are not UTF-8, select their own rows and no other.
  const std::vector<std::string> odd = testing_support::namesThatNeedQuoting();
  for (const std::string& name : odd) record(importedBalance(name, "o"));
  for (const std::string& name : odd) {
    r = history({"--format", "json", name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto found = nlohmann::json::parse(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_EQ(found[0]["file"], util::storable(name));
  }

  r = runImportmivo({"history", "--db", "host=/nonexistent-socket-dir port=1 connect_timeout=2"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Nu se poate face conexiunea la baza de date"), std::string::npos) << r.err;
}

// A corporation named like a formula, imported by a run, is listed in CSV as text: a spreadsheet that
// opens the listing shows the name and runs nothing.
TEST_F(History, CsvNeverHandsASpreadsheetAFormula) {
  std::string xml = testing_support::example("2014-06-30_13-52-45.74308705329895_corporations.xml");
  const std::string company = "Carpatica Industrial";
  xml.replace(xml.find(company), company.size(), "=HYPERLINK(&quot;http://rau.example/&quot;,&quot;Detalii&quot;)");
  testing_support::writeFile(work.path() + "a_corporations.xml", xml);
  ASSERT_EQ(runImportmivo({"--work-dir", work.path(), "--db", db.conninfo()}).exitCode, 0);

  const auto r = history({"--format", "csv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto csv = lines(r.out);
  ASSERT_EQ(csv.size(), 2u) << r.out;
  EXPECT_NE(csv[1].find(",\"'=HYPERLINK(\"\"http://rau.example/\"\",\"\"Detalii\"\")"), std::string::npos) << csv[1];
  // No cell starts with a formula's first character outside a quoted, prefixed text.
  EXPECT_EQ(csv[1].find(",="), std::string::npos) << csv[1];
}

// --document: a part of the document in any letter case finds it; quotes, %, _ and \ are plain
// characters.
TEST_F(History, DocumentFindsAPartInAnyLetterCaseAndTakesWildcardsLiterally) {
  record(invoice("a_invoice.xml", "MVC 4417 din 2014-06-30"));
  record(invoice("b_invoice.xml", "MVC 44170 din 2014-07-01"));
  record(invoice("c_corporations.xml", R"(SC "Alfa" 100% Gama\Delta SRL (RO1))"));
  record(invoice("d_suppliers.xml", "Beta_Gama SRL (RO2)"));
  record(invoice("e_suppliers.xml", "BetaXGama SRL (RO3)"));
  record(invoice("f_invoice.xml", ""));  // written before its document was read

  struct Case {
    Names args;
    Names files;
  };
  const Case cases[] = {
      {{"--document", "4417"}, {"a_invoice.xml", "b_invoice.xml"}},
      {{"--document", "mvc 4417 DIN"}, {"a_invoice.xml"}},
      {{"--document", "2014-07"}, {"b_invoice.xml"}},
      {{"--document", "%"}, {"c_corporations.xml"}},
      {{"--document", "100%"}, {"c_corporations.xml"}},
      {{"--document", "\"alfa\""}, {"c_corporations.xml"}},
      {{"--document", "a\\d"}, {"c_corporations.xml"}},
      {{"--document", "_"}, {"d_suppliers.xml"}},
      {{"--document", "A_G"}, {"d_suppliers.xml"}},
      {{"--document", "gama"}, {"c_corporations.xml", "d_suppliers.xml", "e_suppliers.xml"}},
      {{"--document", "nimic"}, {}},
      {{"--document", "4417", "b_invoice.xml", "c_corporations.xml"}, {"b_invoice.xml"}},
      {{"--document", "4417", "--since", "7d"}, {"a_invoice.xml", "b_invoice.xml"}},
      {{"--document", "4417", "--since", "2100-01-01"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.args), c.files) << fmt::format("{}", fmt::join(c.args, " "));
}

// Every listing shows the document: in the text line, as the last CSV column and the last JSON key.
TEST_F(History, EveryListingShowsTheDocument) {
  record(invoice("a_invoice.xml", "MVC 4417 din 2014-06-30"));
  record(invoice("c_corporations.xml", R"(SC "Alfa", 100% SRL)"));
  record(invoice("f_invoice.xml", ""));

  auto r = history({"--document", "mvc"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_NE(out[0].find("  a_invoice.xml  facturi client (Invoice), document MVC 4417 din 2014-06-30, 2 randuri, "
                        "2 octeti, sha256 "),
            std::string::npos)
      << out[0];
  EXPECT_EQ(out[1], "1 rand in jurnal pentru documentul \"mvc\".");
  EXPECT_EQ(history({"--document", "nimic"}).out, "Niciun fisier in jurnal pentru documentul \"nimic\".\n");
  // A row without a document shows none.
  r = history({"f_invoice.xml"});
  EXPECT_EQ(r.out.find("document"), std::string::npos) << r.out;

  r = history({"--format", "csv"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto csv = lines(r.out);
  ASSERT_EQ(csv.size(), 4u) << r.out;
  EXPECT_EQ(csv[0], "time,fate,file,kind,method,rows,size,sha256,error,voided,document\r");
  EXPECT_TRUE(csv[1].ends_with(",,false,MVC 4417 din 2014-06-30\r")) << csv[1];
  EXPECT_TRUE(csv[2].ends_with(R"(,,false,"SC ""Alfa"", 100% SRL")"
                               "\r"))
      << csv[2];
  EXPECT_TRUE(csv[3].ends_with(",,false,\r")) << csv[3];

  r = history({"--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto rows = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0].items().begin().key(), "time");
  EXPECT_EQ(std::prev(rows[0].end()).key(), "document");
  EXPECT_EQ(rows[0]["document"], "MVC 4417 din 2014-06-30");
  EXPECT_EQ(rows[1]["document"], R"(SC "Alfa", 100% SRL)");
  EXPECT_TRUE(rows[2]["document"].is_null());
}

TEST(HistoryOptions, DocumentTakesATextForHistoryOnly) {
  struct Case {
    Names args;
    const char* said;
  };
  const Case cases[] = {
      {{"history", "--document", ""}, "--document: textul cautat nu poate fi gol"},
      {{"--document", "4417"}, "optiunea --document nu se foloseste cu importmivo"},
      {{"errors", "--document", "4417"}, "optiunea --document nu se foloseste cu errors"},
  };
  for (const Case& c : cases) {
    const auto r = runImportmivo(c.args);
    EXPECT_EQ(r.exitCode, 64) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  EXPECT_NE(runImportmivo({"history", "--help"}).out.find("--document TEXT"), std::string::npos);
}

}  // namespace
