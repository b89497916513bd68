// The program in production: its command line and configuration file, its lines for people and for the
// journal, the service mode across a database outage and under systemd, the metrics and the report
// that remember the last real run, and the summary as the accountants read it. (The accountants' listing
// of the error log, importmivo errors: errors_test.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/run/run_lock.h"
#include "support/process.h"
#include "support/testing.h"
#include "util/clock.h"

namespace {

using testing_support::eventually;
using testing_support::exists;
using testing_support::ImportTest;
using testing_support::lines;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::ProgramResult;
using testing_support::readFile;
using testing_support::runImportmivo;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeFile;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

std::string balance(const std::string& number, const std::string& date = "2014-06-01") {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number +
         "</number><date>2014-06-30</date></balanceDetails><supplierInvoices><s idInvoice='1' id='1'>"
         "<invoiceNumber>F1</invoiceNumber><invoiceDate>" +
         date + "</invoiceDate></s></supplierInvoices></invoiceBalance>";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------------------------------
// The command line

TEST(ProductionCommandLine, MistakesAreToldInRomanianWithTheOptionMeant) {
  struct Case {
    Names args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {{"--wrok-dir", "/tmp"}, 64, "optiunea --wrok-dir nu exista; poate --work-dir?"},
      {{"--verbos"}, 64, "optiunea --verbos nu exista; poate --verbose?"},
      {{"--metric", "/tmp/m.prom"}, 64, "poate --metrics?"},
      {{"--frobnicate"}, 64, "optiunea --frobnicate nu exista\n"},
      {{"reqeue"}, 64, "argument neasteptat: reqeue; poate requeue?"},
      {{"errors", "--pendng"}, 64, "poate --pending?"},
      {{"errors", "--dry-run"}, 64, "optiunea --dry-run nu se foloseste cu errors"},
      {{"--dry-run=yes"}, 64, "optiunea --dry-run nu primeste o valoare"},
      {{"--report"}, 64, "optiunea --report cere o valoare (FILE)"},
      {{"--watch", "abc"}, 64, "--watch: \"abc\" nu este un numar de secunde"},
      {{"--min-age", "-1"}, 64, "--min-age: \"-1\" nu este un numar de secunde"},
      {{"-x"}, 64, "optiunea -x nu exista"},
      {{"errors", "--format", "xls"}, 64, "\"xls\" nu este text, csv sau json"},
      {{"errors", "--pending", "--since", "azi"}, 64, "--pending si --since nu se folosesc impreuna"},
      {{"--metrics", "/nonexistent-dir/m.prom"}, 64, "directorul /nonexistent-dir nu exista"},
      {{"--instance", ""}, 64, "--instance: \"\" nu este un nume"},
      {{"--instance", "firma\n1"}, 64, "--instance: \"firma\\x0A1\" nu este un nume"},
      {{"check", "--instance", "firma1"}, 64, "optiunea --instance nu se foloseste cu check"},
  };
  for (const Case& c : cases) {
    const auto r = runImportmivo(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    for (const std::string& line : lines(r.err)) EXPECT_EQ(line.rfind("importmivo: ", 0), 0u) << line;
  }
}

// A connection string that libpq cannot read is a mistake of the command line, never an outage that a
// scheduler would retry for ever; the files stay untouched.
TEST(ProductionCommandLine, MalformedConnectionStringIsAUsageErrorNotAnOutage) {
  TempDir work;
  writeFile(work.path() + "a_balance.xml", balance("D1"));
  for (const char* db : {"host=db1 port", "dbname='unterminated", "postgresql://[::1", "nosuchkey=1"}) {
    const auto r = runImportmivo({"--work-dir", work.path(), "--db", db});
    EXPECT_EQ(r.exitCode, 64) << db << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "--db: sirul de conexiune nu poate fi citit")) << r.err;
  }
  EXPECT_EQ(listFolder(work.path()), (Names{"a_balance.xml"}));
}

TEST(ProductionCommandLine, VersionHelpAndManualPageFitEightyColumns) {
  auto r = runImportmivo({"-V"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("importmivo ") + IMPORTMIVO_VERSION + "\n");
  for (const Names& args : {Names{"--help"}, Names{"requeue", "--help"}, Names{"errors", "--help"}}) {
    r = runImportmivo(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    for (const std::string& line : lines(r.out)) EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_TRUE(contains(runImportmivo({"--help"}).out, "--config FILE"));
  EXPECT_TRUE(contains(runImportmivo({"errors", "--help"}).out, "--format FORMAT"));

  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  TempDir dir;
  const std::string rendered = dir.path() + "man.txt";
  const std::string cmd =
      "MANWIDTH=80 man -l " + testing_support::sourceDir() + "/man/importmivo.1 > " + rendered + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto page = lines(readFile(rendered));
  EXPECT_GT(page.size(), 100u);
  for (const std::string& line : page) {
    // man renders for the terminal: count characters, not bytes.
    std::size_t chars = 0;
    for (const unsigned char c : line) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_LE(chars, 80u) << line;
  }
}

TEST(ProductionCommandLine, RequeueTakesTheNameAsTabCompletionGivesIt) {
  TempDir work;
  const std::string failed = work.path() + "FisiereCuEroare/";
  std::filesystem::create_directories(failed);
  for (const char* n : {"a_balance.xml", "b_balance.xml", "c_balance.xml"}) writeFile(failed + n, n);
  const auto r = runImportmivo({"requeue", "--work-dir", work.path(), "FisiereCuEroare/a_balance.xml",
                                failed + "b_balance.xml", "c_balance.xml"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(listFolder(failed).empty());
  EXPECT_EQ(readFile(work.path() + "a_balance.xml"), "a_balance.xml");
  // Another folder is not the failed folder.
  EXPECT_EQ(runImportmivo({"requeue", "--work-dir", work.path(), "FisiereTransferate/a_balance.xml"}).exitCode, 64);
}

// ---------------------------------------------------------------------------------------------------
// The configuration file

class ConfigFile : public ImportTest {
 protected:
  std::string write(const std::string& text, mode_t mode = 0600) {
    writeFile(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  TempDir etc;
  std::string path = etc.path() + "importmivo.conf";
};

TEST_F(ConfigFile, HoldsTheSettingsOfTheCommandLineWhichWins) {
  TempDir other;
  drop("a_balance.xml", balance("D1"));
  writeFile(other.path() + "b_balance.xml", balance("D2"));
  write("# settings\n\nwork-dir = " + work.path() + "\ndb = \"" + db.conninfo() + "\"\nreport = " + etc.path() +
        "r.json\nverbose = true\n");

  auto r = runImportmivo({"--config", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml"}));
  EXPECT_TRUE(exists(etc.path() + "r.json"));
  EXPECT_TRUE(contains(r.err, "importmivo: a_balance.xml: importat")) << r.err;

  // The command line wins: another work folder, the rest from the file.
  r = runImportmivo({"--config", path, "--work-dir", other.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(other.path() + "FisiereTransferate/b_balance.xml"));

  // -q on the command line wins over verbose in the file, as cron's line does.
  drop("c_balance.xml", balance("D3"));
  r = runImportmivo({"--config", path, "-q"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(exists(processed() + "c_balance.xml"));

  // The subcommands read the same file; settings of the run alone do not trouble them.
  r = runImportmivo({"errors"}, {"IMPORTMIVO_CONFIG=" + path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Nicio eroare in jurnal.\n");
}

TEST_F(ConfigFile, MistakesEndTheProgramWithTheFileAndLine) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"work-dir = /tmp\nwrok-dir = /srv\n", ", linia 2: cheia \"wrok-dir\" nu exista; poate work-dir?"},
      {"min-age = soon\n", ", linia 1: min-age: \"soon\" nu este un numar de secunde"},
      {"just some words\n", "linia 1: linia nu este de forma cheie = valoare"},
      {"quiet = maybe\n", "quiet: \"maybe\" nu este da sau nu"},
      {"db = host=db1 port\n", "db: sirul de conexiune nu poate fi citit"},
      {"min-age = 1\nmin-age = 2\n", "linia 2: cheia min-age apare a doua oara"},
      {"config = /etc/other.conf\n", "cheia \"config\" nu exista"},
  };
  for (const Case& c : cases) {
    write(c.text);
    const auto r = runImportmivo({"--config", path, "--work-dir", work.path(), "--state-dir", state.path()});
    EXPECT_EQ(r.exitCode, 78) << c.text << r.err;
    EXPECT_TRUE(contains(r.err, "importmivo: " + path)) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
  }
  // A file named on the command line or in IMPORTMIVO_CONFIG must exist.
  auto r = runImportmivo({"--config", etc.path() + "missing.conf"});
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_TRUE(contains(r.err, "missing.conf nu exista")) << r.err;
  r = runImportmivo({}, {"IMPORTMIVO_CONFIG=" + etc.path() + "missing.conf"});
  EXPECT_EQ(r.exitCode, 78);
}

TEST_F(ConfigFile, PasswordInAFileOthersCanReadIsRefused) {
  drop("a_balance.xml", balance("D1"));
  const std::string text = "work-dir = " + work.path() + "\ndb = " + db.conninfo() + " password=S3cret\n";
  for (const mode_t mode : {0644, 0604}) {
    write(text, mode);
    const auto r = runImportmivo({"--config", path});
    EXPECT_EQ(r.exitCode, 78) << r.err;
    EXPECT_TRUE(contains(r.err, "db contine o parola, dar fisierul poate fi citit si de toti utilizatorii")) << r.err;
    EXPECT_TRUE(contains(r.err, "chmod o-rwx " + path)) << r.err;
    EXPECT_FALSE(contains(r.err, "S3cret")) << r.err;
  }
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  // importmivo check stops the same way, naming who else may read the file.
  auto r = runImportmivo({"check", "--config", path});
  EXPECT_EQ(r.exitCode, 78) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "toti utilizatorii (mod 0604)")) << r.err;

  // Readable by the group only, whose only member is the file's owner: accepted (whether the server takes
  // the password is another matter).
  write(text, 0640);
  r = runImportmivo({"--config", path});
  EXPECT_NE(r.exitCode, 78) << r.err;
  EXPECT_FALSE(contains(r.err, "parola")) << r.err;
  // check says who may read it.
  r = runImportmivo({"check", "--config", path});
  EXPECT_TRUE(contains(r.out, "[ok]     fisierul de configurare " + path +
                                  ": il pot citi doar proprietarul lui, root si utilizatorul importului (importmivo)"))
      << r.out;
  // Without a password, a file anyone may read is fine; check says who may read it.
  write("work-dir = " + work.path() + "\ndb = " + db.conninfo() + "\n", 0644);
  EXPECT_EQ(runImportmivo({"--config", path}).exitCode, 0);
  r = runImportmivo({"check", "--config", path});
  EXPECT_TRUE(contains(r.out, "fisierul de configurare " + path + ": il pot citi si toti utilizatorii (mod 0644)"))
      << r.out;
}

// A line that lost its '=' may be a password: the error names the line and the key, never its text.
TEST_F(ConfigFile, ALineWithoutItsEqualsSignIsNeverEchoed) {
  for (const std::string line : {"db host=db1 password=S3cret", "password S3cret", "S3cret", "db user S3cret=x"}) {
    write("work-dir = " + work.path() + "\n" + line + "\n");
    for (const Names& command : {Names{}, Names{"check"}, Names{"errors"}}) {
      Names args = command;
      args.insert(args.end(), {"--config", path});
      const auto r = runImportmivo(args);
      EXPECT_EQ(r.exitCode, 78) << line << r.err;
      EXPECT_TRUE(contains(r.err, path + ", linia 2: linia nu este de forma cheie = valoare")) << r.err;
      EXPECT_FALSE(contains(r.out + r.err, "S3cret")) << r.out << r.err;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Lines for people and for the journal

class Logs : public ImportTest {
 protected:
  std::vector<std::string> args(Names extra = {}) {
    Names a = {"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(Logs, SystemdJournalLinesCarryTheirPriority) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2", "31.06.2014"));  // fails
  drop("c_other.xml", "<x/>");
  // Without --verbose: the failed file is still said, at the error priority.
  const ProgramResult r = runProgram(args(), {}, true);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto err = lines(r.err);
  ASSERT_FALSE(err.empty());
  std::map<std::string, std::vector<std::string>> byPriority;
  for (const std::string& line : err) {
    ASSERT_GE(line.size(), 15u) << line;
    EXPECT_EQ(line.substr(3, 12), "importmivo: ") << line;
    byPriority[line.substr(0, 3)].push_back(line);
  }
  ASSERT_EQ(byPriority["<6>"].size(), 3u) << r.err;  // the three folders created
  EXPECT_TRUE(contains(byPriority["<6>"][0], "Nu exista directorul fisierelor transferate"));
  ASSERT_EQ(byPriority["<3>"].size(), 2u) << r.err;  // the failed file and its error below it
  EXPECT_EQ(byPriority["<3>"][0].rfind("<3>importmivo: b_balance.xml: cu eroare", 0), 0u) << r.err;
  EXPECT_TRUE(contains(byPriority["<3>"][1], "31.06.2014")) << r.err;
  EXPECT_EQ(byPriority.size(), 2u) << r.err;

  // A broken run is an error; not being the journal, standard error has no priorities.
  drop("d_balance.xml", balance("D4"));
  const ProgramResult broken = runProgram(
      {"--work-dir", work.path(), "--state-dir", state.path(), "--db", "host=/nonexistent-socket-dir port=1"}, {},
      true);
  EXPECT_EQ(broken.exitCode, 2);
  EXPECT_EQ(broken.err.rfind("<3>importmivo: ", 0), 0u) << broken.err;
  EXPECT_EQ(broken.out, "") << "no zero table when the database cannot be reached";
  const ProgramResult plain = runProgram(
      {"--work-dir", work.path(), "--state-dir", state.path(), "--db", "host=/nonexistent-socket-dir port=1"});
  EXPECT_EQ(plain.err.rfind("importmivo: ", 0), 0u) << plain.err;
}

TEST_F(Logs, QuietSaysOnlyFailuresFilesNotMovedAndBrokenRuns) {
  // Folders created, all imported: nothing at all.
  drop("a_balance.xml", balance("D1"));
  auto r = runImportmivo(args({"-q"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");

  // Locked out by another run: nothing either (the next run will do it).
  drop("b_balance.xml", balance("D2"));
  std::optional<app::WorkFolderLock> held = app::WorkFolderLock::acquire(state.path(), work.path(), 0);
  r = runImportmivo(args({"-q", "--lock-wait", "0"}));
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_EQ(r.out + r.err, "");
  r = runImportmivo(args({"--lock-wait", "0"}));
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_TRUE(contains(r.err, "importmivo: ")) << "without -q the lock is said";
  held.reset();

  // A failed file: the summary.
  drop("c_balance.xml", balance("D3", "31.06.2014"));
  r = runImportmivo(args({"-q"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.out, "c_balance.xml")) << r.out;

  // A file that cannot be moved (a file stands where its folder should be): said, with the summary.
  std::filesystem::remove_all(unrecognised());
  writeFile(work.path() + "FisiereNetratate", "not a folder");
  drop("e_other.xml", "<x/>");
  r = runImportmivo(args({"-q"}));
  EXPECT_EQ(r.exitCode, 1) << "a file not moved is not settled";
  EXPECT_TRUE(contains(r.err, "Nu se poate crea directorul " + unrecognised())) << r.err;
  EXPECT_TRUE(contains(r.err, "e_other.xml")) << r.err;
  EXPECT_FALSE(contains(r.err, "Nu exista directorul")) << r.err;
  EXPECT_TRUE(contains(r.out, "Fisiere care nu au putut fi mutate (1)")) << r.out;
  std::filesystem::remove(work.path() + "e_other.xml");

  // A broken run: its line.
  drop("d_balance.xml", balance("D4"));
  r = runImportmivo(
      {"-q", "--work-dir", work.path(), "--state-dir", state.path(), "--db", "host=/nonexistent-socket-dir port=1"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(contains(r.err, "importmivo: ")) << r.err;
}

// ---------------------------------------------------------------------------------------------------
// The service mode across an outage

// A TCP relay to the test's server that can be switched on: before start() its port refuses
// connections, as a server that is down.
class Relay {
 public:
  Relay() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(s);
  }
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pipes_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }

  void start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        pipes_.emplace_back([this, client] { relay(client); });
      }
    });
  }

 private:
  static int upstream() {
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host != nullptr && host[0] != '/' ? host : "localhost", port != nullptr ? port : "5432", &hints,
                      &found) != 0)
      return -1;
    int s = -1;
    for (addrinfo* ai = found; ai != nullptr && s < 0; ai = ai->ai_next) {
      s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (s >= 0 && ::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        ::close(s);
        s = -1;
      }
    }
    ::freeaddrinfo(found);
    return s;
  }
  void relay(int client) {
    const int server = upstream();
    char buf[16384];
    while (!stop_ && server >= 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;
};

TEST_F(Logs, OutageInServiceModeIsOneLinePerTryWithGrowingPausesThenOneLineWhenBack) {
  drop("a_balance.xml", balance("D1"));
  for (const std::string& f : {processed(), failed(), unrecognised()}) std::filesystem::create_directories(f);
  Relay relay;
  Program program({"--work-dir", work.path(), "--state-dir", state.path(), "--db",
                   db.conninfo() + " host=127.0.0.1 port=" + std::to_string(relay.port()) + " connect_timeout=5",
                   "--watch", "3", "--metrics", work.path() + "m.prom"});
  // Tries after 1 s, 2 s, then the interval.
  ASSERT_TRUE(eventually([&] { return contains(program.err(), "incercarea 4:"); }, 20s)) << program.err();
  relay.start();
  ASSERT_TRUE(eventually([&] { return exists(processed() + "a_balance.xml"); }, 20s)) << program.err();
  ASSERT_TRUE(eventually([&] { return contains(program.out(), "Total"); }));
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitFor(60s), 0);

  const auto err = lines(program.err());
  std::vector<std::string> tries;
  for (const std::string& line : err)
    if (contains(line, "incercarea ")) tries.push_back(line);
  ASSERT_GE(tries.size(), 4u) << program.err();
  EXPECT_EQ(tries[0].rfind("importmivo: baza de date nu poate fi folosita, incercarea 1: ", 0), 0u) << tries[0];
  const char* pauses[] = {"se reincearca peste 1 s.", "se reincearca peste 2 s.", "se reincearca peste 3 s.",
                          "se reincearca peste 3 s."};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tries[i].find('\n'), std::string::npos);
    EXPECT_EQ(tries[i].substr(tries[i].size() - std::strlen(pauses[i])), pauses[i]) << tries[i];
  }
  // Nothing but the tries, the line when back, and the start and stop lines.
  EXPECT_EQ(err.size(), tries.size() + 3) << program.err();
  std::size_t back = 0;
  for (const std::string& line : err) back += contains(line, "baza de date raspunde din nou, dupa ") ? 1 : 0;
  EXPECT_EQ(back, 1u) << program.err();
  // One summary: the run that imported the file; no zero tables for the tries.
  const std::string out = program.out();
  EXPECT_EQ(out.find("importmivo: rularea din"), out.rfind("importmivo: rularea din")) << out;
  EXPECT_TRUE(contains(out, "a_balance.xml") || contains(out, "deconturi")) << out;
}

// ---------------------------------------------------------------------------------------------------
// Under systemd: readiness, status and watchdog

TEST(ServiceManager, WatchModeReportsReadinessStatusAndKeepsTheWatchdog) {
  TempDir dir;
  const std::string socketPath = dir.path() + "notify";
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::filesystem::create_directory(dir.path() + "work");
  Program program({"--work-dir", dir.path() + "work", "--watch", "0.5"},
                  {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=400000"});
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) messages.emplace_back(buf, static_cast<std::size_t>(n));
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitFor(60s), 0);
  pollfd p{s, POLLIN, 0};
  while (::poll(&p, 1, 500) > 0) {
    char buf[4096];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    messages.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(s);

  std::string all;
  for (const std::string& m : messages) all += m + "\n--\n";
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().rfind("READY=1", 0), 0u) << all;
  EXPECT_TRUE(contains(all, "STATUS=Ultima rulare: ")) << all;
  std::size_t pings = 0;
  for (const std::string& m : messages) pings += m == "WATCHDOG=1" ? 1 : 0;
  // At least one ping per 200 ms over the three seconds.
  EXPECT_GE(pings, 10u) << all;
  EXPECT_EQ(messages.back().rfind("STOPPING=1", 0), 0u) << all;
}

// ---------------------------------------------------------------------------------------------------
// Metrics and report

using Samples = std::map<std::string, std::string>;

Samples samples(const std::string& text) {
  Samples out;
  for (const std::string& line : lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// What breaks the Prometheus text format (version 0.0.4) in `text`, one line per fault: what promtool's
// check finds too, so that the format is checked where promtool is not installed. Every family has
// its HELP and then its TYPE (gauge) before its samples, which come together; names and label names are
// well formed, label values quoted with \\, \" and \n escaped; every value is a number; no series twice.
std::vector<std::string> expositionFaults(const std::string& text) {
  static const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+");
  static const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|untyped)");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? (\S+))");
  std::vector<std::string> faults;
  std::set<std::string> helped, typed, closed, series;
  std::string current;  // the family whose samples may follow
  if (text.empty() || text.back() != '\n') faults.push_back("the text does not end with a line break");
  for (const std::string& line : lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      if (!helped.insert(m[1]).second) faults.push_back("HELP twice: " + line);
    } else if (std::regex_match(line, m, type)) {
      if (!typed.insert(m[1]).second) faults.push_back("TYPE twice: " + line);
      if (!helped.count(m[1])) faults.push_back("TYPE before HELP: " + line);
      if (!current.empty()) closed.insert(current);
      current = m[1];
    } else if (std::regex_match(line, m, sample)) {
      if (m[1] != current) faults.push_back("a sample outside its family's block: " + line);
      if (closed.count(m[1])) faults.push_back("a family in two blocks: " + line);
      if (!series.insert(line.substr(0, line.rfind(' '))).second) faults.push_back("a series twice: " + line);
      const std::string value = m[5];
      char* end = nullptr;
      std::strtod(value.c_str(), &end);
      if (value != "NaN" && value != "+Inf" && value != "-Inf" && *end != '\0')
        faults.push_back("not a number: " + line);
    } else if (!line.empty()) {
      faults.push_back("not a line of the format: " + line);
    }
  }
  return faults;
}

TEST(MetricsFormat, TheCheckFindsWhatBreaksTheFormat) {
  const std::string good =
      "# HELP a_b A thing.\n# TYPE a_b gauge\na_b{k=\"v \\\"q\\\" \\\\\"} 1.5\na_b{k=\"w\"} 2\n"
      "# HELP c The other.\n# TYPE c gauge\nc 1e+09\n";
  EXPECT_EQ(expositionFaults(good), std::vector<std::string>{});
  const struct {
    const char* what;
    std::string text;
  } broken[] = {
      {"no HELP", "# TYPE a gauge\na 1\n"},
      {"a sample before its TYPE", "a 1\n# HELP a A.\n# TYPE a gauge\n"},
      {"a family split in two",
       "# HELP a A.\n# TYPE a gauge\na{k=\"1\"} 1\n# HELP b B.\n# TYPE b gauge\nb 1\na{k=\"2\"} 2\n"},
      {"a series twice", "# HELP a A.\n# TYPE a gauge\na 1\na 2\n"},
      {"a value that is no number", "# HELP a A.\n# TYPE a gauge\na one\n"},
      {"an unescaped quote", "# HELP a A.\n# TYPE a gauge\na{k=\"x\"y\"} 1\n"},
      {"a bad name", "# HELP a-b A.\n# TYPE a-b gauge\na-b 1\n"},
      {"no final line break", "# HELP a A.\n# TYPE a gauge\na 1"},
  };
  for (const auto& b : broken) EXPECT_FALSE(expositionFaults(b.text).empty()) << b.what;
}

class Monitoring : public ImportTest {
 protected:
  testing_support::ProcessResult run(Names extra = {}) {
    Names a = {"--work-dir",  work.path(), "--state-dir", state.path(), "--db",
               db.conninfo(), "--metrics", metrics,       "--report",   report};
    a.insert(a.end(), extra.begin(), extra.end());
    return runImportmivo(a);
  }
  TempDir outputs;  // the report and the metrics
  std::string metrics = outputs.path() + "importmivo.prom", report = outputs.path() + "report.json";
};

TEST_F(Monitoring, MetricsTellTheRunAndPromtoolAcceptsThem) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2", "31.06.2014"));
  drop("c_balance.xml", "<notABalance/>");
  drop("d_other.xml", "<x/>");
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(run().exitCode, 1);
  const std::string text = readFile(metrics);
  Samples m = samples(text);
  EXPECT_EQ(m["importmivo_last_real_run_files{kind=\"deconturi\",fate=\"imported\"}"], "1") << text;
  EXPECT_EQ(m["importmivo_last_real_run_files{kind=\"deconturi\",fate=\"failed\"}"], "1");
  EXPECT_EQ(m["importmivo_last_real_run_files{kind=\"deconturi\",fate=\"not_admitted\"}"], "1");
  EXPECT_EQ(m["importmivo_last_real_run_files{kind=\"netratate\",fate=\"unrecognised\"}"], "1");
  EXPECT_EQ(m["importmivo_last_real_run_files{kind=\"corporatii\",fate=\"imported\"}"], "0");
  EXPECT_EQ(m["importmivo_last_run_status{status=\"completed\"}"], "1");
  EXPECT_EQ(m["importmivo_last_run_status{status=\"locked\"}"], "0");
  EXPECT_EQ(m["importmivo_last_run_exit_status"], "1");
  EXPECT_EQ(m["importmivo_last_run_files_listed"], "4");
  EXPECT_EQ(m["importmivo_waiting_files{folder=\"work\"}"], "0");
  EXPECT_EQ(m["importmivo_waiting_files{folder=\"failed\"}"], "1");
  // Staged rows: the imported balance's row (the failed one's row was refused before posting).
  EXPECT_EQ(m["importmivo_last_real_run_staged_rows"], "1") << text;
  const double start = std::stod(m["importmivo_last_run_start_timestamp_seconds"]);
  EXPECT_NEAR(start, std::chrono::duration<double>(before.time_since_epoch()).count(), 30);
  EXPECT_EQ(m["importmivo_last_real_run_start_timestamp_seconds"], m["importmivo_last_run_start_timestamp_seconds"]);
  EXPECT_EQ(m["importmivo_last_completed_run_timestamp_seconds"], m["importmivo_last_run_end_timestamp_seconds"]);
  // No temporary file is left beside it.
  EXPECT_EQ(listFolder(outputs.path()), (Names{"importmivo.prom", "report.json"}));
  EXPECT_EQ(expositionFaults(text), std::vector<std::string>{}) << text;

  // promtool (scripts/install-deps installs it) checks the format as Prometheus reads it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string cmd = "promtool check metrics < " + metrics + " > " + outputs.path() + "promtool.out 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(outputs.path() + "promtool.out");
}

// The report and the page name files and quote documents: the owner and the group read them; the
// metrics, which node_exporter reads as a user of its own, anyone. Whatever the umask of the caller;
// --page-mode gives the page's readers.
TEST_F(Monitoring, TheFilesItWritesHaveTheProgramsModesWhateverTheUmask) {
  const std::string page = state.path() + "importmivo.html";
  struct Case {
    mode_t umask;
    Names extra;
    mode_t pageMode;
  };
  const Case cases[] = {
      {000, {}, 0640},
      {077, {}, 0640},
      {077, {"--page-mode", "0644"}, 0644},
      {000, {"--page-mode", "600"}, 0600},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("umask {:03o} {}", c.umask, fmt::join(c.extra, " "));
    drop("a_balance.xml", balance("D1"));
    Names extra = {"--page", page};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const mode_t before = ::umask(c.umask);
    const auto r = run(extra);
    ::umask(before);
    EXPECT_EQ(r.exitCode, 0) << what << r.err;
    for (const auto& [file, mode] :
         {std::pair{report, mode_t{0640}}, std::pair{metrics, mode_t{0644}}, std::pair{page, c.pageMode}}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 07777, mode) << what << ": " << file;
    }
  }
  // Write or execute for others, or a page its owner cannot read, is no mode for a page.
  for (const char* bad : {"0666", "0755", "0040", "rw-r-----", "12345", ""})
    EXPECT_EQ(runImportmivo({"page", page, "--page-mode", bad}).exitCode, 64) << bad;
}

// The units importmivo@NAME label every metric with their instance (--instance, or the key of the
// configuration file): one dashboard tells the work folders of a host apart, and Prometheus reads it.
TEST_F(Monitoring, TheInstanceLabelsEveryMetric) {
  drop("a_balance.xml", balance("D1"));
  const std::string config = outputs.path() + "firma1.conf";
  writeFile(config, "instance = firma1\n");
  ASSERT_EQ(run({"--config", config}).exitCode, 0);
  const std::string text = readFile(metrics);
  std::size_t labelled = 0;
  for (const std::string& line : lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(line.find("{importmivo_instance=\"firma1\""), std::string::npos) << line;
    ++labelled;
  }
  EXPECT_GT(labelled, 20u);
  EXPECT_EQ(samples(text)["importmivo_last_run_status{importmivo_instance=\"firma1\",status=\"completed\"}"], "1")
      << text;
  EXPECT_EQ(expositionFaults(text), std::vector<std::string>{}) << text;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string cmd = "promtool check metrics < " + metrics + " > " + outputs.path() + "promtool.out 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(outputs.path() + "promtool.out");
}

// A run that found nothing, one locked out and one that could not reach the database update their own
// fields; when files were last handled stays visible, in the metrics and in the report.
TEST_F(Monitoring, RunsWithoutFilesNeverHideTheLastRealRun) {
  drop("a_balance.xml", balance("D1"));
  ASSERT_EQ(run().exitCode, 0);
  const Samples real = samples(readFile(metrics));
  const nlohmann::json realReport = nlohmann::json::parse(readFile(report));
  ASSERT_TRUE(realReport["last_real_run"].is_object()) << realReport.dump(2);
  EXPECT_EQ(realReport["last_real_run"]["started"], realReport["started"]);
  EXPECT_EQ(realReport["last_real_run"]["files"], 1);
  std::this_thread::sleep_for(1100ms);

  struct Case {
    const char* what;
    std::function<int()> run;
    const char* status;
    bool completed;
  };
  const Case cases[] = {
      {"empty", [&] { return run().exitCode; }, "completed", true},
      {"locked",
       [&] {
         drop("b_balance.xml", balance("D2"));
         const app::WorkFolderLock held = app::WorkFolderLock::acquire(state.path(), work.path(), 0);
         return run({"--lock-wait", "0"}).exitCode;
       },
       "locked", false},
      {"outage",
       [&] {
         return runImportmivo({"--work-dir", work.path(), "--state-dir", state.path(), "--db",
                               "host=/nonexistent-socket-dir port=1", "--metrics", metrics, "--report", report})
             .exitCode;
       },
       "broke_down", false},
  };
  std::string lastCompleted = real.at("importmivo_last_completed_run_timestamp_seconds");
  std::string lastStarted = real.at("importmivo_last_started_run_timestamp_seconds");
  EXPECT_EQ(lastStarted, real.at("importmivo_last_run_end_timestamp_seconds"));
  for (const Case& c : cases) {
    c.run();
    Samples m = samples(readFile(metrics));
    // A run that got its locks started, whatever came of it; one locked out did not.
    if (std::string(c.status) == "locked") {
      EXPECT_EQ(m["importmivo_last_started_run_timestamp_seconds"], lastStarted) << c.what;
    } else {
      EXPECT_EQ(m["importmivo_last_started_run_timestamp_seconds"], m["importmivo_last_run_end_timestamp_seconds"])
          << c.what;
      lastStarted = m["importmivo_last_started_run_timestamp_seconds"];
    }
    EXPECT_EQ(m[std::string("importmivo_last_run_status{status=\"") + c.status + "\"}"], "1") << c.what;
    EXPECT_NE(m["importmivo_last_run_start_timestamp_seconds"], real.at("importmivo_last_run_start_timestamp_seconds"))
        << c.what;
    for (const char* kept : {"importmivo_last_real_run_start_timestamp_seconds",
                             "importmivo_last_real_run_end_timestamp_seconds", "importmivo_last_real_run_staged_rows",
                             "importmivo_last_real_run_files{kind=\"deconturi\",fate=\"imported\"}"})
      EXPECT_EQ(m[kept], real.at(kept)) << c.what << " " << kept;
    if (c.completed) {
      EXPECT_NE(m["importmivo_last_completed_run_timestamp_seconds"], lastCompleted) << c.what;
      lastCompleted = m["importmivo_last_completed_run_timestamp_seconds"];
    } else {
      EXPECT_EQ(m["importmivo_last_completed_run_timestamp_seconds"], lastCompleted) << c.what;
    }
    const nlohmann::json r = nlohmann::json::parse(readFile(report));
    EXPECT_EQ(r["status"], c.status) << c.what;
    EXPECT_EQ(r["last_real_run"], realReport["last_real_run"]) << c.what << "\n" << r.dump(2);
  }
  EXPECT_EQ(samples(readFile(metrics))["importmivo_waiting_files{folder=\"work\"}"], "1");
}

// ---------------------------------------------------------------------------------------------------
// The accountants' view

using Accountants = ImportTest;

TEST_F(Accountants, SummaryNamesTheFilesThatWereNotAdmitted) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", "<notABalance/>");
  drop("c_cashing_receipt.xml", "<cashing/>");
  const auto r = runImportmivo({"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto out = lines(r.out);
  const auto heading = std::find_if(out.begin(), out.end(), [](const std::string& l) {
    return l.rfind("Fisiere neadmise (2), mutate in FisiereTransferate/ fara import", 0) == 0;
  });
  ASSERT_NE(heading, out.end()) << r.out;
  ASSERT_LT(heading + 2, out.end());
  // In the order handled: cashings before balances.
  EXPECT_EQ(*(heading + 1), "  c_cashing_receipt.xml (lista incasari)");
  EXPECT_EQ(*(heading + 2), "  b_balance.xml (lista deconturi)");
  EXPECT_FALSE(contains(r.out, "a_balance.xml")) << r.out;
}

// ---------------------------------------------------------------------------------------------------
// Local time

TEST(LocalTime, TheRepeatedHourCarriesItsOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Europe/Bucharest", 1);
  ::tzset();
  struct Case {
    std::time_t utc;
    const char* shown;
  };
  const Case cases[] = {
      {1729989000, "2024-10-27 03:30:00 +03:00"},  // 00:30 UTC: summer time, the first 03:30
      {1729992600, "2024-10-27 03:30:00 +02:00"},  // 01:30 UTC: winter time, the second 03:30
      {1729981800, "2024-10-27 01:30:00"},         // before the change: once only
      {1717167600, "2024-05-31 18:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::localTime(c.utc), c.shown) << c.utc;
  // A local time read back names the earlier of the two moments; a plain one its only moment.
  EXPECT_EQ(util::fromLocal(2024, 10, 27, 3, 30, 0), std::optional<std::time_t>(1729989000));
  EXPECT_EQ(util::fromLocal(2024, 5, 31, 18, 0, 0), std::optional<std::time_t>(1717167600));
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
