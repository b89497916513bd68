// Service mode (--watch): a stop request finishes the file in hand and loses nothing; a run that broke
// down is retried at the next interval over a new connection.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/process.h"

namespace {

using testing_support::eventually;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::ProgramTest;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

std::string balance(const std::string& number) {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number +
         "</number><date>2014-06-30</date></balanceDetails><supplierInvoices><s idInvoice='1' id='1'>"
         "<invoiceNumber>F1</invoiceNumber></s></supplierInvoices></invoiceBalance>";
}

class Watch : public ProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  // The connection of the program under test carries a name of its own, to be found among the
  // server's sessions.
  std::string appName = "importmivo_" + db.schema();
  std::vector<std::string> args(const std::string& interval) const {
    return {"--work-dir", work.path(), "--state-dir",
            state.path(), "--db",      db.conninfo() + " application_name=" + appName,
            "--watch",    interval};
  }
  // Wraps the balance server function: `before` runs first when the staged document is D2.
  void onSecondBalance(const std::string& before) {
    db.wrap("o_balance_mivo", testing_support::balanceStaged("D2"), before);
  }
};

// Stop while the second file is being posted: the files in flight are finished (posted and moved) and no
// new file is sent; the rest stays for the next run. There are more files than the run keeps in flight.
TEST_P(Watch, StopRequestMidBatchFinishesTheFilesInFlightAndLosesNothing) {
  if (testing_support::underWine())
    GTEST_SKIP() << "wine gives a program started without a terminal no console (GenerateConsoleCtrlEvent "
                    "answers ERROR_INVALID_ACCESS, AllocConsole fails): no Ctrl+Break reaches the program; "
                    "ConsoleEvents in windows_test hands the events to the program's handler";
  constexpr std::size_t kFiles = 40;
  Names all;
  for (std::size_t i = 1; i <= kFiles; ++i) {
    all.push_back(fmt::format("f{:02}_balance.xml", i));
    drop(all.back(), balance(fmt::format("D{:02}", i)));
  }
  db.wrap("o_balance_mivo", testing_support::balanceStaged("D02"), "PERFORM pg_sleep(2);");
  Program program(args("3600"));

  ASSERT_TRUE(eventually([&] { return db.sleeping(appName); }));
  program.signal(GetParam());
  const std::optional<int> status = program.waitFor(30s);
  EXPECT_EQ(status, 0) << program.err();

  const Names done = listFolder(processed());
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(done[0], "f01_balance.xml");
  EXPECT_EQ(done[1], "f02_balance.xml");
  EXPECT_LT(done.size(), kFiles);  // the files not yet sent were not sent after the stop
  // Exactly the files moved were posted; the others wait in the work folder.
  std::string posted;
  for (const std::string& name : done) posted += (posted.empty() ? "D" : ",D") + name.substr(1, 2);
  EXPECT_EQ(db.scalar("SELECT string_agg(nr_decont, ',' ORDER BY nr_decont) FROM contab_decont"), posted);
  for (std::size_t i = done.size(); i < kFiles; ++i) EXPECT_TRUE(exists(work.path() + all[i])) << all[i];
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
  EXPECT_NE(program.out().find(fmt::format("Oprire ceruta: {} ", kFiles - done.size())), std::string::npos)
      << program.out();
  EXPECT_NE(program.err().find("importmivo: oprit la cerere."), std::string::npos) << program.err();

  // Nothing lost: the next run takes the rest.
  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(processed()).size(), kFiles);
  EXPECT_EQ(db.count("contab_decont"), static_cast<long>(kFiles));
}

// The program killed while the server runs a long statement for it: the server notices soon that the
// client is gone and ends the backend, which frees the run lock; the next run does not wait for the
// statement to end.
TEST_F(Watch, AKilledProgramsBackendEndsAndFreesTheRunLock) {
  drop("f1_balance.xml", balance("D1"));
  drop("f2_balance.xml", balance("D2"));
  onSecondBalance("PERFORM pg_sleep(120);");
  {
    Program program({"--work-dir", work.path(), "--state-dir", state.path(), "--db",
                     db.conninfo() + " application_name=" + appName});
    ASSERT_TRUE(eventually([&] { return db.sleeping(appName); }));
    killProgram(program, db, appName);
  }
  db.unwrap("o_balance_mivo");
  const auto asked = std::chrono::steady_clock::now();
  const auto r = run({"--lock-wait", "40"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_EQ(listFolder(processed()), (Names{"f1_balance.xml", "f2_balance.xml"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Watch, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& p) {
  return p.param == SIGTERM ? "SIGTERM" : p.param == SIGINT ? "SIGINT" : "SIGHUP";
});

// The connection is lost in the middle of the first run; the next run, an interval later, connects
// again and finishes the batch. Files arriving later are taken by later runs.
TEST_F(Watch, RunThatBrokeDownIsRetriedAtTheNextInterval) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  drop("c_balance.xml", balance("D3"));
  // Only once: a sequence is not rolled back with the dying transaction.
  db.exec("CREATE SEQUENCE once");
  onSecondBalance("IF nextval('once') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;");
  Program program(args("0.3"));

  ASSERT_TRUE(eventually([&] { return listFolder(processed()).size() == 3; })) << program.err();
  drop("d_balance.xml", balance("D4"));
  ASSERT_TRUE(eventually([&] { return exists(processed() + "d_balance.xml"); })) << program.err();

  // One summary per run that had files: the broken one, its retry, and the one for the late file.
  const auto summaries = [](const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find("importmivo: rularea din"); at != std::string::npos;
         at = out.find("importmivo: rularea din", at + 1))
      ++n;
    return n;
  };
  if (testing_support::underWine()) {
    // No Ctrl+Break reaches the program under wine (see above): it is ended once the late file's run is told.
    EXPECT_TRUE(eventually([&] { return summaries(program.out()) == 3; })) << program.out();
    killProgram(program, db, appName);
  } else {
    // Idle between runs: the stop is prompt.
    const auto asked = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitFor(10s), 0) << program.err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  }

  const std::string err = program.err();
  EXPECT_NE(err.find("importmivo: fisierul b_balance.xml: "), std::string::npos) << err;
  EXPECT_NE(err.find("importmivo: rularea s-a intrerupt; se reincearca peste 0.3 s."), std::string::npos) << err;
  EXPECT_EQ(db.scalar("SELECT string_agg(nr_decont, ',' ORDER BY nr_decont) FROM contab_decont"), "D1,D2,D3,D4");
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
  const std::string out = program.out();
  EXPECT_NE(out.find("Rularea s-a intrerupt la fisierul b_balance.xml"), std::string::npos) << out;
  EXPECT_EQ(summaries(out), 3u) << out;
}

}  // namespace
