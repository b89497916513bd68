// Runs that must end whatever the server does: a stop while every server call of the files in flight
// hangs, a network that goes silent (a proxy that holds every byte), and a stop during the silence. Nothing
// is lost and nothing is posted twice: the server import function appends a row per call.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/process.h"

namespace {

using testing_support::eventually;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::ProgramTest;
using testing_support::readFile;
using testing_support::TempDir;
using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string balance(const std::string& number) {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number +
         "</number><date>2014-06-30</date></balanceDetails><supplierInvoices><s idInvoice='1' id='1'>"
         "<invoiceNumber>F1</invoiceNumber></s></supplierInvoices></invoiceBalance>";
}

// bench/delay_proxy.py between the program and the server, without delay: SIGUSR1 makes it hold every byte
// (the network goes silent, nothing is refused), SIGUSR2 lets them go.
class SilentProxy {
 public:
  SilentProxy() {
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    const std::string to = host != nullptr && host[0] == '/'
                               ? fmt::format("{}/.s.PGSQL.{}", host, port ? port : "5432")
                               : fmt::format("{}:{}", host ? host : "localhost", port ? port : "5432");
    const std::string script = testing_support::sourceDir() + "/bench/delay_proxy.py";
    const std::string portFile = dir_.path() + "port", stats = dir_.path() + "stats";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), "--rtt", "0", "--to", to.c_str(), "--port-file", portFile.c_str(),
               "--stats", stats.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (eventually([&] { return testing_support::exists(portFile); }, 10s)) port_ = std::stoi(readFile(portFile));
  }
  ~SilentProxy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  int port() const { return port_; }
  void hold() const { ::kill(pid_, SIGUSR1); }
  void heal() const { ::kill(pid_, SIGUSR2); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class Hangs : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    db.exec("CREATE TABLE posted (nr text)");
  }
  // Every committed call of the balance function appends the document it posted; `action` runs first.
  void wrapFunction(const std::string& action = "") {
    db.wrap("o_balance_mivo", action.empty() ? "false" : "true", action,
            "INSERT INTO posted SELECT DISTINCT nr_decont FROM mivo_import_invoice_balances;");
  }
  void rewrapFunction(const std::string& action = "") {
    db.unwrap("o_balance_mivo");
    wrapFunction(action);
  }
  Names dropBalances(int count, const std::string& prefix) {
    Names names;
    for (int i = 1; i <= count; ++i) {
      names.push_back(fmt::format("{}{:03}_balance.xml", prefix, i));
      drop(names.back(), balance(fmt::format("{}{:03}", prefix, i)));
    }
    return names;
  }
  Names waiting() const {
    Names names;
    for (const std::string& name : listFolder(work.path()))
      if (name.ends_with(".xml")) names.push_back(name);
    return names;
  }
  // Runs until the work folder is empty (a backend of a run ended by force may hold the run lock a few
  // seconds more); then every file was posted exactly once and none failed.
  void expectEveryFilePostedOnce(const Names& all) {
    for (int tries = 0; tries < 3 && !waiting().empty(); ++tries) {
      const auto r = run({"--lock-wait", "40"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(listFolder(processed()), all);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM posted"), std::to_string(all.size()));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT nr FROM posted GROUP BY nr HAVING count(*) > 1) t"), "0");
    EXPECT_TRUE(listFolder(failed()).empty());
    EXPECT_EQ(db.count("mivo_import_log_err"), 0);
  }

  // 120 files through the proxy, with a server function of 10 ms: the program runs until the first files
  // are posted, then the network goes silent.
  std::unique_ptr<Program> runUntilSilent(const SilentProxy& proxy, const Names& files,
                                          const std::vector<std::string>& env = {},
                                          const std::vector<std::string>& extraArgs = {}) {
    wrapFunction("PERFORM pg_sleep(0.01);");
    std::vector<std::string> args{
        "--work-dir",
        work.path(),
        "--state-dir",
        state.path(),
        "--db",
        fmt::format("host=127.0.0.1 port={} {} application_name={}", proxy.port(), db.conninfo(), appName)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto program = std::make_unique<Program>(args, env);
    EXPECT_FALSE(files.empty());
    EXPECT_TRUE(eventually([&] { return db.count("posted") >= 5; }));
    proxy.hold();
    return program;
  }

  std::string appName = "importmivo_" + db.schema();
};

// Every server call hangs: a stop ends the run once the grace is over (or at once on a second signal),
// cancelling what runs and giving up the rest of the window; no file is blamed, and the next runs post
// every file once.
TEST_F(Hangs, AStopEndsAWindowWhoseEveryCallHangs) {
  struct Case {
    const char* prefix;
    std::vector<int> signals;
    std::chrono::seconds atLeast, atMost;  // from the first signal to the end of the program
  };
  const Case cases[] = {
      {"a", {SIGTERM}, 9s, 16s},
      {"b", {SIGHUP, SIGINT}, 0s, 4s},
  };
  wrapFunction("PERFORM pg_sleep(3600);");
  Names all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Names files = dropBalances(6, c.prefix);
    all.insert(all.end(), files.begin(), files.end());
    // With --page: a forced stop does not wait to write it.
    Program program({"--work-dir", work.path(), "--state-dir", state.path(), "--db",
                     db.conninfo() + " application_name=" + appName, "--page", work.path() + "page.html"});
    ASSERT_TRUE(eventually([&] { return db.sleeping(appName); }));
    const auto asked = Clock::now();
    for (int s : c.signals) {
      program.signal(s);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(program.waitFor(60s), 0) << program.err();
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    // The files of the earlier case wait too.
    EXPECT_EQ(waiting(), all);
    EXPECT_TRUE(listFolder(failed()).empty());
    EXPECT_EQ(db.count("mivo_import_log_err"), 0);
    EXPECT_NE(program.out().find(fmt::format("Oprire ceruta: {} fisiere raman in directorul de lucru", all.size())),
              std::string::npos)
        << program.out();
    // The backend that ran the call ends soon: the server was asked to cancel it and sees its client gone.
    EXPECT_TRUE(eventually(
        [&] {
          return db.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {appName}) == "0";
        },
        20s));
  }
  rewrapFunction();
  expectEveryFilePostedOnce(all);
}

// The network goes silent in the middle of a run: the run ends by itself once a second connection could
// not be made twice in a row, with one line that names no file; after the network heals, every file is
// posted exactly once.
TEST_F(Hangs, ARunOverANetworkThatGoesSilentEndsByItself) {
  SilentProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  const Names all = dropBalances(120, "s");
  const auto program = runUntilSilent(proxy, all, {"IMPORTMIVO_WAIT_REPORT_SECONDS=1"});
  const auto cut = Clock::now();
  const std::optional<int> status = program->waitFor(60s);
  EXPECT_EQ(status, 2) << program->err();
  EXPECT_LE(Clock::now() - cut, 30s);
  EXPECT_NE(program->err().find("serverul bazei de date nu a mai putut fi contactat de"), std::string::npos)
      << program->err();
  EXPECT_EQ(program->err().find("fisierul s"), std::string::npos) << program->err();  // no document blamed
  EXPECT_TRUE(listFolder(failed()).empty());
  EXPECT_FALSE(waiting().empty());

  proxy.heal();
  expectEveryFilePostedOnce(all);
}

// A stop while the network is silent: the second signal ends the run at once; neither the cancel request
// that cannot get through nor the page (which would read the database again) holds it up.
TEST_F(Hangs, AStopDuringASilenceEndsTheRun) {
  SilentProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  const Names all = dropBalances(120, "t");
  const auto program = runUntilSilent(proxy, all, {}, {"--page", work.path() + "page.html"});
  std::this_thread::sleep_for(1s);
  const auto asked = Clock::now();
  program->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  program->signal(SIGTERM);
  EXPECT_EQ(program->waitFor(30s), 0) << program->err();
  EXPECT_LE(Clock::now() - asked, 5s);
  EXPECT_TRUE(listFolder(failed()).empty());

  proxy.heal();
  expectEveryFilePostedOnce(all);
}

}  // namespace
