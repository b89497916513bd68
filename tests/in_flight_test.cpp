// Files in flight through the program: the next files are sent while the server still posts the earlier
// ones. A failure fails its file alone, and a program killed with files in flight loses nothing and posts
// nothing twice. The server import function appends a row per call: a file posted twice would show.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/process.h"

namespace {

using testing_support::eventually;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::ProgramTest;
using testing_support::Rows;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

std::string balance(const std::string& number, const std::string& date = "2014-06-30") {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number + "</number><date>" + date +
         "</date></balanceDetails><supplierInvoices><s idInvoice='1' id='1'><invoiceNumber>F1</invoiceNumber>"
         "</s></supplierInvoices></invoiceBalance>";
}

std::string fileName(int i) { return fmt::format("f{:02}_balance.xml", i); }
std::string number(int i) { return fmt::format("D{:02}", i); }

class InFlight : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    db.exec("CREATE TABLE posted (nr text)");
  }
  // Every committed call of the balance function appends the document it posted; `action` runs first
  // when the staged document is `when`.
  void wrapFunction(const std::string& when = "", const std::string& action = "") {
    db.wrap("o_balance_mivo", when.empty() ? "false" : testing_support::balanceStaged(when), action,
            "INSERT INTO posted SELECT DISTINCT nr_decont FROM mivo_import_invoice_balances;");
  }
  // The documents posted more than once, and how many were posted.
  Rows postedTwice() { return db.query("SELECT nr FROM posted GROUP BY nr HAVING count(*) > 1 ORDER BY nr"); }
  long postedCount() { return db.count("posted"); }
  // The documents still in the work folder.
  Names waiting() {
    Names names;
    for (const std::string& name : listFolder(work.path()))
      if (name.ends_with(".xml")) names.push_back(name);
    return names;
  }
};

// A window of files where some in the middle fail: one refused by the server import function, one that
// the program cannot stage, one that cannot be read. Each fails alone with its own error, the others are
// posted once, and the error log keeps the order of the files.
TEST_F(InFlight, AFailureInTheMiddleFailsThatFileAloneAndTheRestPost) {
  constexpr int kFiles = 12;
  for (int i = 1; i <= kFiles; ++i) drop(fileName(i), balance(number(i)));
  drop(fileName(3), "<invoiceBalance><broken></invoiceBalance>");
  drop(fileName(9), balance(number(9), "31.06.2014"));
  wrapFunction(number(6), "RAISE EXCEPTION 'refuzat de server';");

  const auto r = run();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const Names failedFiles{fileName(3), fileName(6), fileName(9)};
  EXPECT_EQ(listFolder(failed()), failedFiles);
  Names imported;
  for (int i = 1; i <= kFiles; ++i)
    if (i != 3 && i != 6 && i != 9) imported.push_back(fileName(i));
  EXPECT_EQ(listFolder(processed()), imported);
  EXPECT_EQ(postedCount(), static_cast<long>(imported.size()));
  EXPECT_TRUE(postedTwice().empty());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM posted WHERE nr IN ('D03', 'D06', 'D09')"), "0");

  const Rows log = db.query("SELECT nume_fisier, log_err FROM mivo_import_log_err ORDER BY id");
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i][0], failedFiles[i]);
  EXPECT_NE(log[0][1]->find("nu poate fi incarcat"), std::string::npos) << *log[0][1];
  EXPECT_NE(log[1][1]->find("refuzat de server"), std::string::npos) << *log[1][1];
  EXPECT_NE(log[2][1]->find("31.06.2014"), std::string::npos) << *log[2][1];

  Rows journal;
  for (int i = 1; i <= kFiles; ++i)
    journal.push_back({fileName(i), i == 3 || i == 6 || i == 9 ? "failed" : "imported"});
  // A posted file's row goes with its posting, a failed file's once its failure is known.
  EXPECT_EQ(db.query("SELECT nume_fisier, soarta FROM mivo_import_jurnal ORDER BY nume_fisier, id"), journal);
}

// The program killed while the server runs one file and the files after it are already sent: each file in
// flight was either posted with its journal row or not at all, so the runs after it post every file
// exactly once and leave nothing behind.
TEST_F(InFlight, AKillWithFilesInFlightLosesNothingAndPostsNothingTwice) {
  constexpr int kFiles = 40;
  for (int i = 1; i <= kFiles; ++i) drop(fileName(i), balance(number(i)));
  wrapFunction(number(10), "PERFORM pg_sleep(2);");
  const std::string appName = "importmivo_" + db.schema();
  {
    Program program({"--work-dir", work.path(), "--state-dir", state.path(), "--db",
                     db.conninfo() + " application_name=" + appName});
    ASSERT_TRUE(eventually([&] { return db.sleeping(appName); }));
    killProgram(program, db, appName);
  }
  EXPECT_GE(postedCount(), 9);  // the files before the slow one were posted
  // Whatever the server still did for the files it had been sent is kept once; the next run finds it in
  // the journal and only moves those files.
  db.unwrap("o_balance_mivo");
  wrapFunction();
  for (int tries = 0; tries < 3 && !waiting().empty(); ++tries) {
    const auto r = run({"--lock-wait", "40"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  Names all;
  for (int i = 1; i <= kFiles; ++i) all.push_back(fileName(i));
  EXPECT_EQ(listFolder(processed()), all);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(postedCount(), kFiles);
  EXPECT_TRUE(postedTwice().empty());
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
}

// The server refuses the error-log row of a file that failed (a trigger): the run stops there, but the
// file concluded before it, posted with its journal row, is made durable and moved; only the file whose
// row could not be written, and those after it, stay in the work folder.
TEST_F(InFlight, ARefusedErrorLogRowKeepsOnlyItsFileAndThoseAfterIt) {
  db.exec(
      "CREATE FUNCTION refuse_log() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'randul refuzat'; "
      "END$$; CREATE TRIGGER refuse_log BEFORE INSERT ON mivo_import_log_err FOR EACH ROW EXECUTE FUNCTION "
      "refuse_log()");
  drop("a_corporations.xml", testing_support::example("2014-06-30_13-52-45.74308705329895_corporations.xml"));
  drop("b_suppliers.xml", "<suppliers><supplier>");
  drop("c_balance.xml", balance("D01"));
  const auto r = run();
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("randul refuzat"), std::string::npos) << r.err;
  EXPECT_EQ(listFolder(processed()), Names{"a_corporations.xml"});
  EXPECT_EQ(waiting(), (Names{"b_suppliers.xml", "c_balance.xml"}));
  EXPECT_TRUE(listFolder(failed()).empty());
}

}  // namespace
