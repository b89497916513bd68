// Through the program: the state of the work folder's runs lives in the state folder, where only the
// importer writes. What anyone who can write the work folder puts there changes nothing it should not;
// the state an earlier version kept in the work folder is taken over once; every field shown on a
// terminal is escaped; a document over the parser's budget fails alone; and a file the program dies
// reading fails after three breakdowns while the good files behind it are imported.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/file.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "app/run/claimed_file.h"
#include "support/process.h"
#include "util/directory.h"
#include "util/fd.h"

namespace {

using testing_support::balance;
using testing_support::eventually;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::writeFile;
using Names = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StateFolder : public testing_support::ProgramTest {
 protected:
  // A breakdown as an earlier version left it in the work folder, for the file `name` of these bytes.
  void dropFormerBreakdown(const std::string& name, const std::string& sha256, std::uint64_t size,
                           const std::string& error) const {
    writeFile(work.path() + ".importmivo-intrerupere.json",
              R"({"name":")" + name + R"(","kind":"deconturi","method":"Balance","error":")" + error +
                  R"(","document":"","sha256":")" + sha256 + R"(","size":)" + std::to_string(size) + "}");
  }
  Rows journalOf(const std::string& name) {
    return db.query("SELECT soarta, eroare FROM mivo_import_jurnal WHERE nume_fisier = $1 ORDER BY id", {name});
  }
  std::string sha256Of(const std::string& name) const { return app::sha256Hex(readFile(work.path() + name)); }
  std::uint64_t sizeOf(const std::string& name) const { return std::filesystem::file_size(work.path() + name); }
};

// What the dropper can write in the work folder: state files named as an earlier version named them.
// None of them fails a file, makes a journal row of its choosing or stops the runs; each is removed.
TEST_F(StateFolder, ForgedStateInTheWorkFolderMakesNoRowAndStopsNothing) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  // A breakdown for a file the work folder holds with other bytes, and a run the journal never had.
  dropFormerBreakdown("a_balance.xml", std::string(64, 'f'), sizeOf("a_balance.xml"), "FALS");
  writeFile(work.path() + ".importmivo-rulare.json", R"({"run":"20990101T000000Z-1-00000000","ended":1,"moved":9})");
  // The dropper can open the work folder, and lock it as earlier versions did (the folder itself; on
  // Windows its lock file): runs no longer lock it.
#ifdef _WIN32
  const auto opened = util::Directory::open(work.path());
  ASSERT_TRUE(opened);
  auto dropperLock = opened->openForUpdate(".importmivo.lock", 0600);
  ASSERT_TRUE(dropperLock);
  ASSERT_TRUE(dropperLock->tryLock().value_or(false));
#else
  util::Fd dropperLock(::open(work.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(dropperLock.get(), LOCK_EX | LOCK_NB), 0);
#endif

  auto r = run({"--lock-wait", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "b_balance.xml"}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE soarta <> 'imported'"), "0");
  EXPECT_TRUE(contains(r.err, ".importmivo-rulare.json")) << r.err;
  EXPECT_TRUE(contains(r.err, "nu a fost preluat")) << r.err;
  EXPECT_FALSE(exists(work.path() + ".importmivo-rulare.json"));
  EXPECT_FALSE(exists(work.path() + ".importmivo-intrerupere.json"));

  // One in the very shape a run writes, for a file the work folder holds with these bytes: it counts as
  // one breakdown of that file, under this program's reason, and the file is imported all the same.
  drop("c_balance.xml", balance("D3"));
  dropFormerBreakdown("c_balance.xml", sha256Of("c_balance.xml"), sizeOf("c_balance.xml"),
                      "\\u001b]0;pwned\\u0007Fisier FALS");
  drop("d_balance.xml", balance("D4"));
  writeFile(work.path() + ".importmivo-intrerupere.json.tmp", "not ours");  // named like none: stays an input
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Rows c = journalOf("c_balance.xml");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0][0], "interrupted");
  EXPECT_TRUE(contains(c[0][1].value_or(""), "versiune anterioara")) << c[0][1].value_or("");
  EXPECT_EQ(c[1][0], "imported");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE eroare LIKE '%FALS%'"), "0");
  EXPECT_TRUE(exists(processed() + "d_balance.xml"));
}

// Upgrading: the state an earlier version kept in the work folder is taken over by the first run that
// reaches the database, and removed from there: the run check (when the journal has that run whole) and a
// breakdown not yet journalled (for a file the work folder still holds with those bytes).
TEST_F(StateFolder, TheStateOfAnEarlierVersionIsTakenOverOnce) {
  drop("a_balance.xml", balance("D1"));
  ASSERT_EQ(run().exitCode, 0);
  // As the earlier version left things: its state files in the work folder, none in the state folder.
  const std::string runCheck = readFile(state.path() + "rulare.json");
  std::filesystem::remove_all(state.path());
  writeFile(work.path() + ".importmivo-rulare.json", runCheck);
  drop("b_balance.xml", balance("D2"));
  dropFormerBreakdown("b_balance.xml", sha256Of("b_balance.xml"), sizeOf("b_balance.xml"), "conexiune pierduta");

  auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Taken over: no word of a state folder without a run check, nothing left behind.
  EXPECT_FALSE(contains(r.err, "nu are inca starea rularilor")) << r.err;
  EXPECT_EQ(listFolder(work.path()), (Names{"FisiereCuEroare", "FisiereNetratate", "FisiereTransferate"}));
  EXPECT_TRUE(exists(state.path() + "rulare.json"));
  const Rows b = journalOf("b_balance.xml");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0][0], "interrupted");
  EXPECT_EQ(b[1][0], "imported");

  // A state folder that lost its run check while the journal has rows (a new --state-dir): said, and the
  // check starts again with this run.
  std::filesystem::remove(state.path() + "rulare.json");
  drop("c_balance.xml", balance("D3"));
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "nu are inca starea rularilor")) << r.err;
  EXPECT_TRUE(exists(state.path() + "rulare.json"));
}

// A dry run reads the state and changes none of it: what earlier runs left waits for the next real run.
TEST_F(StateFolder, ADryRunTakesNothingOverAndForgetsNothing) {
  drop("a_balance.xml", balance("D1"));
  const std::string sha = sha256Of("a_balance.xml");
  const std::uint64_t size = sizeOf("a_balance.xml");
  dropFormerBreakdown("a_balance.xml", sha, size, "conexiune pierduta");
  const std::string note = R"({"name":"a_balance.xml","size":)" + std::to_string(size) + R"(,"sha256":")" + sha + "\"}";
  const std::string pending = readFile(work.path() + ".importmivo-intrerupere.json");
  writeFile(state.path() + "in-lucru.json", note);
  writeFile(state.path() + "intrerupere.json", pending);
  const auto r = run({"--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(work.path() + ".importmivo-intrerupere.json"), pending);
  EXPECT_EQ(readFile(state.path() + "intrerupere.json"), pending);
  EXPECT_EQ(readFile(state.path() + "in-lucru.json"), note);
  EXPECT_EQ(db.count("mivo_import_jurnal"), 0);
  // The next real run counts them, as one breakdown of the file they all name (a run breaks down once).
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(db.query("SELECT soarta FROM mivo_import_jurnal ORDER BY id"), (Rows{{"interrupted"}, {"imported"}}));
  EXPECT_FALSE(exists(state.path() + "intrerupere.json"));
  EXPECT_FALSE(exists(work.path() + ".importmivo-intrerupere.json"));
}

// A state folder that cannot be used stops the run before anything moves, with the fix.
TEST_F(StateFolder, AStateFolderThatCannotBeUsedStopsTheRunWithTheFix) {
  drop("a_balance.xml", balance("D1"));
  writeFile(state.path() + "file", "x");
  const auto r = run({"--state-dir", state.path() + "file"});
  EXPECT_EQ(r.exitCode, 78) << r.err;
  EXPECT_TRUE(contains(r.err, "--state-dir")) << r.err;
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  const auto requeue = testing_support::runProgram(
      {"requeue", "--work-dir", work.path(), "--state-dir", state.path() + "file", "a_balance.xml"});
  EXPECT_EQ(requeue.exitCode, 78) << requeue.err;
}

// Every field shown on a terminal is escaped, whoever wrote it: control characters are shown, never sent.
TEST_F(StateFolder, EveryFieldShownOnATerminalIsEscaped) {
  const std::string esc = "\x1b]0;pwned\x07\x1b[2J";
  db.exec(
      "INSERT INTO mivo_import_jurnal (nume_fisier, sha256, marime, tip, metoda, randuri, soarta, eroare, "
      "id_rulare, document) VALUES (E'x\\x1b[31m_balance.xml', 'ab', 1, E'tip\\x1b[2J', E'Metoda\\x1b]0;x\\x07', "
      "1, 'failed', E'eroare\\x1b[31m', 'r', E'doc\\x1b[1m')");
  db.exec(
      "INSERT INTO mivo_import_log_err (nume_fisier, log_err) VALUES (E'y\\x1b[31m_balance.xml', "
      "E'linia 1\\x1b[2J')");
  struct Shown {
    Names command;
    const char* shows;  // a part of the escaped text
  };
  std::vector<Shown> shown = {
      {{"history", "--db", db.conninfo()}, "tip\\x1B[2J (Metoda\\x1B]0;x\\x07)"},
      {{"history", "--db", db.conninfo()}, "doc\\x1B[1m"},
      {{"history", "--db", db.conninfo()}, "eroare\\x1B[31m"},
      {{"errors", "--db", db.conninfo()}, "y\\x1B[31m_balance.xml"},
  };
#ifndef _WIN32
  // (Windows allows no control character in a file's name.)
  std::filesystem::create_directories(processed());
  writeFile(processed() + "z" + esc + "_balance.xml", "z");
  shown.push_back({runArgs({"reconcile"}), "z\\x1B]0;pwned\\x07\\x1B[2J_balance.xml"});
#endif
  for (const Shown& s : shown) {
    const auto r = testing_support::runProgram(s.command);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << s.command[0] << ": " << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << s.command[0] << ": " << r.err;
    EXPECT_TRUE(contains(r.out, s.shows)) << s.shows << "\n" << r.out;
  }
}

// A document that needs more memory than the parser's budget fails alone, with the budget and its option
// in its error; the files behind it are imported.
TEST_F(StateFolder, ADocumentOverTheParsersBudgetFailsAloneAndTheNextFilesImport) {
  drop("a_balance.xml", balance("D1"));
  std::string dense = "<invoiceBalance>";
  for (int i = 0; i < (1 << 21); ++i) dense += "<a/>";  // 8 MB, some hundred MB once parsed
  drop("b_balance.xml", dense + "</invoiceBalance>");
  drop("c_balance.xml", balance("D3"));
  const auto r = run({"--xml-memory", "16"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "c_balance.xml"}));
  EXPECT_EQ(listFolder(failed()), (Names{"b_balance.xml"}));
  const std::string logged =
      db.scalar("SELECT log_err FROM mivo_import_log_err WHERE nume_fisier = 'b_balance.xml'").value_or("");
  EXPECT_TRUE(contains(logged, "16 MB")) << logged;
  EXPECT_TRUE(contains(logged, "--xml-memory")) << logged;
}

// A file the program dies reading (the kernel kills it for its memory, or it crashes) is charged with a
// breakdown by the next run, which finds the note the dying run left; it is tried again after every other
// file, so that the good files are imported at every run after the first, and the third breakdown fails it
// with the reason and the limits. Here a session holding the payments' staging tables keeps the run on the
// payment (its remarks are more rows than a file keeps before it sends a part of them and waits for it), and
// the test kills it then, with SIGKILL, as the kernel does.
TEST_F(StateFolder, AFileTheProgramDiesReadingFailsAtItsThirdBreakdownAndTheOthersGoOn) {
  const std::string paymentTables = readFile(testing_support::sourceDir() + "/sql/staging/payment.sql");
  std::string remarks;
  for (int i = 0; i < 600; ++i) remarks += fmt::format("<item code=\"k{}\">v</item>", i);
  drop("a_payment.xml", "<payment><remarks><attributes>" + remarks + "</attributes></remarks></payment>");
  const auto imported = [&](const std::string& name) {
    return db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE nume_fisier = $1 AND soarta = 'imported'",
                     {name}) == "1";
  };
  const std::string appName = "importmivo_" + db.schema();
  // Kills a run once it holds the payment, after it has imported `first` (if any).
  const auto killHoldingThePayment = [&](const std::string& first) {
    // The tables made afresh in a transaction left open: the run's staging script waits for it (once the
    // run killed before has let go of them).
    pg::Connection holder = pg::Connection::open(db.conninfo());
    holder.exec("BEGIN", "test");
    holder.exec(paymentTables, "test");
    testing_support::Program program({"--work-dir", work.path(), "--state-dir", state.path(), "--db",
                                      db.conninfo() + " application_name=" + appName, "--lock-wait", "60"});
    const bool held = eventually([&] {
      return contains(readFile(state.path() + "in-lucru.json"), "a_payment.xml") && (first.empty() || imported(first));
    });
    EXPECT_EQ(testing_support::killProgram(program, db, appName), 128 + SIGKILL);
    return held;
  };

  ASSERT_TRUE(killHoldingThePayment(""));
  for (const std::string good : {"b_balance.xml", "c_balance.xml"}) {
    SCOPED_TRACE(good);
    drop(good, balance(good));
    ASSERT_TRUE(killHoldingThePayment(good));
    EXPECT_TRUE(exists(work.path() + "a_payment.xml"));
  }
  drop("d_balance.xml", balance("D4"));
  const auto r = run({"--lock-wait", "60"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(listFolder(failed()), (Names{"a_payment.xml"}));
  for (const char* good : {"b_balance.xml", "c_balance.xml", "d_balance.xml"}) EXPECT_TRUE(imported(good)) << good;
  const Rows payment = journalOf("a_payment.xml");
  ASSERT_EQ(payment.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(payment[i][0], "interrupted");
    EXPECT_TRUE(contains(payment[i][1].value_or(""), "oprit fortat")) << payment[i][1].value_or("");
  }
  EXPECT_EQ(payment[3][0], "failed");
  const std::string logged =
      db.scalar("SELECT log_err FROM mivo_import_log_err WHERE nume_fisier = 'a_payment.xml'").value_or("");
  for (const char* says : {"de 3 ori la rand", "oprit fortat in timp ce citea acest fisier", "lipsa de memorie",
                           "--xml-memory", "--max-file-size"})
    EXPECT_TRUE(contains(logged, says)) << says << "\n" << logged;
}

}  // namespace
