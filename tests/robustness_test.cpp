// Nothing lost, nothing posted twice: concurrent runs, files still being written, hostile input, and a
// database that goes away in the middle of a run.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/run/database_lock.h"
#include "app/run/run_lock.h"
#include "support/process.h"
#include "util/fd.h"
#include "util/text.h"

namespace {

using testing_support::exists;
using testing_support::listFolder;
using testing_support::ProgramTest;
using testing_support::Rows;
using Names = std::vector<std::string>;

std::string balance(const std::string& number, const std::string& docNumber = "F1") {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number +
         "</number><date>2014-06-30</date></balanceDetails><supplierInvoices><s idInvoice='1' id='1'>"
         "<invoiceNumber>" +
         docNumber + "</invoiceNumber></s></supplierInvoices></invoiceBalance>";
}

class Robustness : public ProgramTest {
 protected:
  std::optional<std::string> logFor(const std::string& name) {
    return db.scalar("SELECT log_err FROM mivo_import_log_err WHERE nume_fisier = $1", {name});
  }
};

TEST_F(Robustness, SecondRunOnTheSameWorkFolderWaitsThenGivesUp) {
  drop("a_balance.xml", balance("D1"));
  std::optional<app::WorkFolderLock> held = app::WorkFolderLock::acquire(state.path(), work.path(), 0);
  const auto r = run({"--lock-wait", "0.3"});
  held.reset();
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_NE(r.err.find("o alta rulare"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  EXPECT_EQ(db.count("contab_decont"), 0);
  // Released: the next run goes through.
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml"}));
}

// Another run holds the database's run lock (here a session of another role, with an application name of
// its own): the run waits --lock-wait seconds, then gives up with 75 and touches nothing; its message
// names the holder, and says that what the holder's server process does is hidden from the run's role.
// The metrics keep when a run last started, and the page says first that runs cannot start.
TEST_F(Robustness, ARunLockedOutOfTheDatabaseNamesWhoHoldsItAndSaysSoEverywhere) {
  testing_support::TestRole role(db);
  db.exec(
      fmt::format("GRANT CREATE ON SCHEMA {0} TO {1}; GRANT ALL ON ALL TABLES IN SCHEMA {0} TO {1}; "
                  "GRANT ALL ON ALL SEQUENCES IN SCHEMA {0} TO {1}",
                  db.schema(), role.name()));
  const std::string metrics = state.path() + "importmivo.prom", page = state.path() + "importmivo.html";
  const auto runAs = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--work-dir", work.path(), "--db", role.conninfo(), "--metrics",
                                     metrics,      "--page",    page,   "--lock-wait",   "0.3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing_support::runProgram(args);
  };
  const auto gauge = [&] {
    const std::string text = testing_support::readFile(metrics);
    const std::string name = "importmivo_last_started_run_timestamp_seconds ";
    const std::size_t at = text.find("\n" + name);
    return at == std::string::npos ? std::string()
                                   : text.substr(at + 1 + name.size(), text.find('\n', at + 1) - at - 1 - name.size());
  };
  drop("a_balance.xml", balance("D1"));
  ASSERT_EQ(runAs().exitCode, 0);
  const std::string started = gauge();
  ASSERT_FALSE(started.empty());

  pg::Connection holder = pg::Connection::open(db.conninfo() + " application_name=contabil-de-serviciu");
  app::acquireDatabaseLock(holder, 0, "/srv/importmivo/firma2/");
  drop("b_balance.xml", balance("D2"));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto r = runAs();
    EXPECT_EQ(r.exitCode, 75) << r.err;
    for (const std::string& part :
         {fmt::format("o alta rulare importmivo lucreaza pe aceeasi baza de date si schema ({}) din ", db.schema()),
          fmt::format("rolul {}", *db.scalar("SELECT current_user")), std::string("aplicatia contabil-de-serviciu"),
          std::string("directorul /srv/importmivo/firma2/"), fmt::format("procesul serverului {}", holder.backendPid()),
          fmt::format("nu se vede de rolul {0}: GRANT pg_read_all_stats TO {0}", role.name())})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
    EXPECT_EQ(db.count("contab_decont"), 1);
    // The metrics: locked out, and when a run last started stays the good run's.
    const std::string text = testing_support::readFile(metrics);
    EXPECT_NE(text.find("\nimportmivo_last_run_status{status=\"locked\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nimportmivo_last_run_exit_status 75\n"), std::string::npos) << text;
    EXPECT_EQ(gauge(), started) << text;
    // The page that the run wrote says first that runs cannot start, and who holds the lock.
    const std::string html = testing_support::readFile(page);
    const std::size_t first = html.find("<div class=\"alert\"><strong>Rularile nu pot porni</strong>");
    EXPECT_NE(first, std::string::npos) << html;
    EXPECT_EQ(first, html.find("<div class=\"alert\">")) << html;
    EXPECT_NE(html.find(fmt::format("{} refuzat", attempt == 1 ? "1 rulare" : "2 rulari")), std::string::npos)
        << attempt;
    EXPECT_NE(html.find("aplicatia contabil-de-serviciu"), std::string::npos);
  }
  // importmivo page, by hand, says it too.
  EXPECT_EQ(testing_support::runImportmivo({"page", page, "--work-dir", work.path(), "--db", db.conninfo()}).exitCode,
            0);
  EXPECT_NE(testing_support::readFile(page).find("Rularile nu pot porni"), std::string::npos);

  // Released: the next run goes through, and neither the page nor the gauge holds on to it.
  holder = pg::Connection();
  ASSERT_TRUE(testing_support::eventually([&] { return !app::readLockHolder(db.conn())->holds; }));
  EXPECT_EQ(runAs().exitCode, 0);
  EXPECT_EQ(db.count("contab_decont"), 2);
  EXPECT_EQ(testing_support::readFile(page).find("Rularile nu pot porni"), std::string::npos);
  EXPECT_GT(std::stod(gauge()), std::stod(started));
}

TEST_F(Robustness, FilesStillBeingWrittenWaitForTheNextRun) {
  drop("old_balance.xml", balance("D1"));
  drop("new_balance.xml", "<invoiceBalance");  // half written
  drop("new_other.xml", "<x/>");
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(work.path() + "old_balance.xml", past);
  EXPECT_EQ(run({"--min-age", "60"}).exitCode, 0);
  EXPECT_EQ(listFolder(processed()), (Names{"old_balance.xml"}));
  EXPECT_TRUE(exists(work.path() + "new_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "new_other.xml"));
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
}

// Every broken or hostile document fails alone, with a clear message, and the run goes on.
TEST_F(Robustness, HostileAndBrokenDocumentsFailAloneWithAClearMessage) {
  const std::string secret = work.path() + "secret.txt";
  testing_support::writeFile(secret, "SECRET");
  struct Case {
    std::string name, content, expect;  // expect: a part of the logged message
  };
  std::string bomb = "<?xml version='1.0'?><!DOCTYPE b [<!ENTITY a0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
  for (int i = 1; i < 12; ++i) bomb += "<!ENTITY a" + std::to_string(i) + " '" + std::string(10, '&') + "'>";
  for (int i = 1; i < 12; ++i) {  // each entity refers ten times to the previous one
    std::string refs;
    for (int k = 0; k < 10; ++k) refs += "&a" + std::to_string(i - 1) + ";";
    const std::string from = "<!ENTITY a" + std::to_string(i) + " '" + std::string(10, '&') + "'>";
    bomb.replace(bomb.find(from), from.size(), "<!ENTITY a" + std::to_string(i) + " '" + refs + "'>");
  }
  bomb += "]><invoiceBalance><balanceDetails><number>&a11;</number></balanceDetails></invoiceBalance>";
  const Case cases[] = {
      {"a_balance.xml",
       "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret +
           "'>]><invoiceBalance><balanceDetails><number>&x;</number></balanceDetails><supplierInvoices>"
           "<s idInvoice='1' id='1'/></supplierInvoices></invoiceBalance>",
       // Its text is never read, so the document is refused rather than posted without a number.
       "elementul \"number\" foloseste entitatea externa \"x\""},
      {"b_balance.xml", bomb, "linia"},
      {"c_balance.xml", std::string(5000, '<'), "linia"},
      {"d_balance.xml",
       "<invoiceBalance>" + std::string(300, 'x') +
           [] {
             std::string s;
             for (int i = 0; i < 400; ++i) s += "<d>";
             return s;
           }(),
       "linia"},
      {"e_balance.xml", "<invoiceBalance><balanceDetails><number>D1</number></balanceDe", "linia"},
      {"f_balance.xml", "<invoiceBalance><balanceDetails><number>\xC3\x28</number></balanceDetails></invoiceBalance>",
       "linia"},
      {"g_balance.xml", std::string("<invoiceBalance><a>x\0y</a></invoiceBalance>", 42), "linia"},
  };
  for (const auto& c : cases) drop(c.name, c.content);
  drop("z_balance.xml", balance("GOOD"));
  const auto r = run();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"z_balance.xml"}));
  for (const auto& c : cases) {
    const auto log = logFor(c.name);
    ASSERT_TRUE(log.has_value()) << c.name;
    EXPECT_NE(log->find(c.expect), std::string::npos) << c.name << ": " << *log;
    EXPECT_TRUE(exists(failed() + c.name)) << c.name;
  }
  // The external entity was never read: nothing of it reached any table.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM contab_decont WHERE nr_decont LIKE '%SECRET%'"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_invoice_balances WHERE nr_decont LIKE '%SECRET%'"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_log_err WHERE log_err LIKE '%SECRET%'"), "0");
}

// A value of megabytes that does not convert is quoted by its start and its length, wherever its error
// goes: the error log, the journal, the report and the page.
TEST_F(Robustness, AHugeValueIsQuotedCutWithItsLength) {
  const std::string huge(9'000'000, '7');  // libxml2 takes a text of up to 10,000,000 bytes
  testing_support::BalanceInvoice invoice;
  invoice.date = huge;
  drop("a_balance.xml", testing_support::balance("D1", {invoice}));
  const std::string report = state.path() + "report.json", page = state.path() + "importmivo.html";
  ASSERT_EQ(run({"--report", report, "--page", page}).exitCode, 1);

  const std::string quoted = "Valoarea \"" + huge.substr(0, util::kQuotedCharacters) +
                             "...\" (9000000 de caractere) din elementul \"invoiceDate\" nu poate fi convertita";
  const std::string log = logFor("a_balance.xml").value_or("");
  EXPECT_EQ(log.rfind(quoted, 0), 0u) << log.substr(0, 400);
  EXPECT_LT(log.size(), 1000u);
  const std::string journal =
      db.scalar("SELECT eroare FROM mivo_import_jurnal WHERE nume_fisier = 'a_balance.xml'").value_or("");
  EXPECT_EQ(journal.rfind(quoted, 0), 0u) << journal.substr(0, 400);
  EXPECT_LT(journal.size(), 1000u);
  const std::string reported = nlohmann::json::parse(testing_support::readFile(report))["files"][0]["error"];
  EXPECT_EQ(reported.rfind(quoted, 0), 0u) << reported.substr(0, 400);
  const std::string html = testing_support::readFile(page);
  EXPECT_NE(html.find("...&quot; (9000000 de caractere) din elementul"), std::string::npos);
  EXPECT_LT(html.size(), 100'000u);
}

TEST_F(Robustness, FilesOverTheSizeLimitFailWithoutBeingRead) {
  drop("big_balance.xml", balance("BIG") + std::string(2 << 20, ' '));
  drop("z_balance.xml", balance("D1"));
  const auto r = run({"--max-file-size", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(logFor("big_balance.xml").value_or("").find("peste limita de 1.0 MB (--max-file-size)"), std::string::npos)
      << logFor("big_balance.xml").value_or("");
  EXPECT_EQ(listFolder(failed()), (Names{"big_balance.xml"}));
  EXPECT_EQ(listFolder(processed()), (Names{"z_balance.xml"}));
  EXPECT_EQ(run({"--max-file-size", "0"}).exitCode, 64);
}

// A FIFO, or a link to one, named like an input file fails without blocking the run, gets one error-log
// row and goes to the failed folder, so that it is reported once; a folder stays where it is.
TEST_F(Robustness, SpecialFilesNamedLikeInputFilesFailWithoutBlockingTheRun) {
  ASSERT_EQ(::mkfifo((work.path() + "fifo_balance.xml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work.path() + "elsewhere").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((work.path() + "elsewhere").c_str(), (work.path() + "link_balance.xml").c_str()), 0);
  drop("z_balance.xml", balance("D1"));
  const auto r = run({"--lock-wait", "0"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  for (const char* name : {"fifo_balance.xml", "link_balance.xml"})
    EXPECT_NE(logFor(name).value_or("").find("nu este un fisier obisnuit"), std::string::npos) << name;
  EXPECT_EQ(listFolder(failed()), (Names{"fifo_balance.xml", "link_balance.xml"}));
  EXPECT_EQ(listFolder(processed()), (Names{"z_balance.xml"}));
  EXPECT_TRUE(exists(work.path() + "elsewhere"));  // the link moved, not what it points to

  EXPECT_EQ(run({"--lock-wait", "0"}).exitCode, 0);
  EXPECT_EQ(db.count("mivo_import_log_err"), 2);
}

TEST_F(Robustness, FileNamesAreStoredExactlyOrEscapedWhenTheDatabaseCannotHoldThem) {
  const std::string odd = "o'brien \"x\"; DROP TABLE t;\n \xc8\x98\xce\xb1\xd0\x96 _balance.xml";
  const std::string invalid = "bad\xff\xfe_balance.xml";
  drop(odd, balance("D1"));
  drop(invalid, balance("D2"));
  drop("z_balance.xml", balance("D3"));
  const auto r = run();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(db.query("SELECT nume_fisier FROM contab_decont ORDER BY nr_decont"), (Rows{{odd}, {"z_balance.xml"}}));
  EXPECT_TRUE(exists(processed() + odd));
  EXPECT_TRUE(exists(failed() + invalid));
  EXPECT_EQ(db.query("SELECT nume_fisier, log_err FROM mivo_import_log_err"),
            (Rows{{"bad\\xFF\\xFE_balance.xml",
                   "Numele fisierului nu este text UTF-8 valid; fisierul nu poate fi importat"}}));
}

TEST_F(Robustness, TextValuesAreStoredVerbatim) {
  const std::string nasty = "'; DROP TABLE contab_decont; -- \\ \" $1 \xe2\x80\x9c\xc8\x99\xe2\x80\x9d";
  drop("a_balance.xml", balance("D'1", "&lt;" + std::string("x&amp;y") + "&gt;" + nasty));
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(db.query("SELECT nr_decont, nr_doc FROM contab_decont JOIN contab_decont_doc USING (nr_decont)"),
            (Rows{{"D'1", "<x&y>" + nasty}}));
}

TEST_F(Robustness, LegacyEncodingsAreDecoded) {
  drop("a_balance.xml", "<?xml version='1.0' encoding='windows-1250'?>" + balance("W", "\x8a\x9e\xba\xfe"));
  drop("b_balance.xml", "<?xml version='1.0' encoding='ISO-8859-2'?>" + balance("I", "\xaa\xde\xe2\xee"));
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(db.query("SELECT nr_decont, nr_doc FROM contab_decont_doc ORDER BY 1"),
            (Rows{{"I", "\xc5\x9e\xc5\xa2\xc3\xa2\xc3\xae"}, {"W", "\xc5\xa0\xc5\xbe\xc5\x9f\xc5\xa3"}}));
}

TEST_F(Robustness, DatabaseLostMidRunLeavesTheFileInHandInTheWorkFolder) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  drop("c_balance.xml", balance("D3"));
  // The server goes away while the second file is being posted.
  db.terminateBackendWhen("o_balance_mivo", testing_support::balanceStaged("D2"));
  auto r = run();
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("SQLSTATE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fisierul b_balance.xml: "), std::string::npos) << r.err;
  // The first file was posted, but the run could no longer make sure that the posting is on disk: it
  // stays too, and the next run, which finds the posting in the journal, only moves it.
  EXPECT_TRUE(listFolder(processed()).empty());
  EXPECT_TRUE(listFolder(failed()).empty());
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "c_balance.xml"));
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);

  db.unwrap("o_balance_mivo");
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "b_balance.xml", "c_balance.xml"}));
  EXPECT_EQ(db.query("SELECT nume_fisier, soarta FROM mivo_import_jurnal ORDER BY id"),
            (Rows{{"a_balance.xml", "imported"},
                  {"b_balance.xml", "interrupted"},
                  {"a_balance.xml", "already_imported"},
                  {"b_balance.xml", "imported"},
                  {"c_balance.xml", "imported"}}));
  EXPECT_EQ(db.scalar("SELECT string_agg(nr_decont, ',' ORDER BY nr_decont) FROM contab_decont"), "D1,D2,D3");

  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "b_balance.xml", "c_balance.xml"}));
  EXPECT_EQ(db.count("contab_decont"), 3);
}

}  // namespace
