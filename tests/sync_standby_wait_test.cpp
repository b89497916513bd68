// The real case of a wait the run cannot end: the server names a synchronous standby that does not answer
// (a promoted standby that kept the old primary's configuration), so every durable commit waits. The run
// says so once on standard error with the wait event and its fix, the metrics show the wait while it
// lasts, and once the setting is gone the run goes on, says how long it waited and ends well. The setting
// is the whole cluster's: this test runs alone (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Program;
using testing_support::ProgramTest;

// How many times `needle` is in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SyncStandbyWait : public ProgramTest {
 protected:
  void TearDown() override {
    forgetStandby();
    ProgramTest::TearDown();
  }
  // The server names a synchronous standby that does not exist.
  void nameAbsentStandby() {
    setStandby("ALTER SYSTEM SET synchronous_standby_names = 'importmivo_standby_absent'", "importmivo_standby_absent");
  }
  void forgetStandby() {
    if (named_) setStandby("ALTER SYSTEM RESET synchronous_standby_names", "");
  }

 private:
  void setStandby(const std::string& sql, const std::string& expected) {
    db.exec(sql);
    db.exec("SELECT pg_reload_conf()");
    named_ = !expected.empty();
    ASSERT_TRUE(
        eventually([&] { return db.scalar("SELECT current_setting('synchronous_standby_names')") == expected; }));
  }
  bool named_ = false;
};

TEST_F(SyncStandbyWait, WaitOnAnAbsentStandbyIsToldOnceWithItsFixShownInTheMetricsAndItsEndTold) {
  if (db.scalar("SELECT rolsuper FROM pg_roles WHERE rolname = current_user") != "t")
    GTEST_SKIP() << "ALTER SYSTEM needs a superuser";
  drop("f1_balance.xml", testing_support::balance("S1"));
  const std::string metrics = work.path() + "metrics.prom";
  nameAbsentStandby();
  Program program(runArgs({"--metrics", metrics}), {"IMPORTMIVO_WAIT_REPORT_SECONDS=0.5"});

  ASSERT_TRUE(eventually([&] { return program.err().find("SyncRep") != std::string::npos; })) << program.err();
  ASSERT_TRUE(eventually([&] {
    const auto text = testing_support::exists(metrics) ? testing_support::readFile(metrics) : "";
    return text.find("wait_event=\"SyncRep\"") != std::string::npos;
  }));
  EXPECT_NE(testing_support::readFile(metrics).find("importmivo_server_wait_seconds{what="), std::string::npos);
  EXPECT_FALSE(program.waitFor(300ms)) << "the run did not wait for the standby";

  forgetStandby();
  ASSERT_EQ(program.waitFor(30s), 0) << program.err();
  const std::string err = program.err();
  EXPECT_EQ(occurrences(err, "asteapta serverul de "), 1u) << err;
  // The cause and the fix, on the line of the wait.
  const std::size_t began = err.find("asteapta serverul de ");
  const std::string line = began == std::string::npos ? "" : err.substr(began, err.find('\n', began) - began);
  for (const char* says :
       {"IPC/SyncRep", "standby sincron care nu raspunde", "ALTER SYSTEM RESET synchronous_standby_names"})
    EXPECT_NE(line.find(says), std::string::npos) << says << " in " << line;
  EXPECT_EQ(occurrences(err, "asteptarea serverului s-a incheiat dupa "), 1u) << err;
  EXPECT_LT(err.find("asteapta serverul de "), err.find("asteptarea serverului s-a incheiat")) << err;
  // The run's own metrics replace those of the wait: it waits for nothing any more.
  const std::string text = testing_support::readFile(metrics);
  EXPECT_NE(text.find("\nimportmivo_server_wait_seconds 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("importmivo_server_wait_seconds{"), std::string::npos) << text;
  EXPECT_EQ(testing_support::listFolder(processed()), std::vector<std::string>{"f1_balance.xml"});
}

// The session ended by the server while its durability point waits for the standby: the commits before it
// are on the primary only, and the lost answer proves nothing. The file stays in the work folder; the next
// run, the standby answering again, finds its posting in the journal and only moves it: posted once.
TEST_F(SyncStandbyWait, SessionEndedDuringTheWaitLeavesTheFileForTheNextRun) {
  if (db.scalar("SELECT rolsuper FROM pg_roles WHERE rolname = current_user") != "t")
    GTEST_SKIP() << "ALTER SYSTEM needs a superuser";
  db.recordPostings();
  drop("f1_balance.xml", testing_support::balance("S1"));
  nameAbsentStandby();
  Program program(runArgs());
  // Its posting and journal row committed, the run waits for the disk and the standby.
  const std::string waiting =
      "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND datname = current_database()";
  ASSERT_TRUE(eventually([&] {
    return db.count("postings") == 1 && db.scalar("SELECT count(*) FROM (" + waiting + ") AS w") == "1";
  })) << program.err();
  db.exec("SELECT pg_terminate_backend(pid) FROM (" + waiting + ") AS w");
  EXPECT_EQ(program.waitFor(30s), 2) << program.err();
  EXPECT_TRUE(testing_support::listFolder(processed()).empty()) << program.err();
  EXPECT_TRUE(testing_support::exists(work.path() + "f1_balance.xml"));

  forgetStandby();
  const testing_support::ProgramResult next = run();
  EXPECT_LE(next.exitCode, 1) << next.err;
  EXPECT_EQ(testing_support::listFolder(processed()), std::vector<std::string>{"f1_balance.xml"});
  EXPECT_EQ(db.count("postings"), 1);
}

}  // namespace
