// A wrong setup is told apart from a bad document: the server side that install.sql owns, the
// connection's defaults against a server that hangs, `importmivo check`, and the faults that fail one
// file only (a statement timeout, an internal error) or none (a lock held by another session).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/journal/run_check.h"
#include "pg/pg.h"
#include "support/testing.h"

namespace {

using testing_support::exists;
using testing_support::ImportTest;
using testing_support::listFolder;
using testing_support::ProcessResult;
using testing_support::Rows;
using testing_support::runImportmivo;
using testing_support::sourceDir;
using testing_support::TempDir;
using testing_support::TestDb;
using testing_support::TestRole;
using testing_support::writeFile;
using Names = std::vector<std::string>;

std::string balance(const std::string& number) {
  return "<invoiceBalance operation='insert'><balanceDetails><number>" + number +
         "</number><date>2014-06-30</date></balanceDetails><supplierInvoices><s idInvoice='1' id='1'>"
         "<invoiceNumber>F1</invoiceNumber></s></supplierInvoices></invoiceBalance>";
}

// Runs an SQL script of the source tree with psql in the test's schema.
void runScript(const TestDb& db, const std::string& script) {
  const std::string cmd = fmt::format("PGOPTIONS='-c search_path={}' psql -X -q -v ON_ERROR_STOP=1 -f '{}' >/dev/null",
                                      db.schema(), sourceDir() + script);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// install.sql creates and upgrades the importer's own objects only.
TEST(ServerSide, InstallScriptNeverTouchesAServerImportFunctionAndUpgradesKeepingRows) {
  TestDb db;
  // The accounting database's own posting function, and a row of the error log.
  db.countCalls("o_balance_mivo");
  db.exec("INSERT INTO mivo_import_log_err (nume_fisier, log_err) VALUES ('old_balance.xml', 'x')");
  // An installation from before the version record.
  db.exec("DROP TABLE mivo_import_versiune");
  runScript(db, "/sql/server/install.sql");
  runScript(db, "/sql/server/install.sql");
  // Still the accounting database's own function: it counts its call.
  db.exec("SELECT o_balance_mivo()");
  EXPECT_EQ(db.count("calls"), 1);
  EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_log_err"), (Rows{{"old_balance.xml"}}));
  EXPECT_EQ(db.query("SELECT versiune FROM mivo_import_versiune"), (Rows{{"4"}}));
}

TEST(ServerSide, InstallScriptAloneCreatesNoAccountingTableAndNoImportFunction) {
  TestDb db;
  db.exec(fmt::format("DROP SCHEMA {} CASCADE; CREATE SCHEMA {}", db.schema(), db.schema()));
  runScript(db, "/sql/server/install.sql");
  EXPECT_EQ(db.query("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                     "WHERE n.nspname = current_schema() AND c.relkind = 'r' ORDER BY 1"),
            (Rows{{"mivo_import_blocare"}, {"mivo_import_jurnal"}, {"mivo_import_log_err"}, {"mivo_import_versiune"}}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                      "WHERE n.nspname = current_schema()"),
            "0");
}

// A TCP port on 127.0.0.1 whose connections are accepted (by the kernel's backlog) and never answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string conninfo() const { return fmt::format("host=127.0.0.1 port={} sslmode=disable", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Connection, GivesUpOnAServerThatNeverAnswers) {
  SilentServer server;
  struct Case {
    const char* name;
    std::string extra;       // added to the connection string
    const char* envTimeout;  // PGCONNECT_TIMEOUT, or none
    double limit;            // seconds within which the attempt must have given up
  };
  const Case cases[] = {
      {"the connection string's timeout", " connect_timeout=1", nullptr, 6},
      {"PGCONNECT_TIMEOUT", "", "1", 6},
      {"the program's default", "", nullptr, pg::kConnectTimeoutSeconds + 6},
  };
  for (const Case& c : cases) {
    if (c.envTimeout != nullptr) ::setenv("PGCONNECT_TIMEOUT", c.envTimeout, 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(pg::Connection::open(server.conninfo() + c.extra), pg::DbError) << c.name;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::unsetenv("PGCONNECT_TIMEOUT");
    EXPECT_LT(took, c.limit) << c.name;
  }
}

std::string show(pg::Connection& c, const char* setting) {
  pg::Result r = c.exec(fmt::format("SHOW {}", setting), "test");
  return PQgetvalue(r.get(), 0, 0);
}

// A keyword of the connection as libpq made it ("" when not set).
std::string option(pg::Connection& c, const std::string& keyword) {
  std::string value;
  PQconninfoOption* options = PQconninfo(c.get());
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
    if (keyword == o->keyword && o->val != nullptr) value = o->val;
  PQconninfoFree(options);
  return value;
}

// TCP keepalives and tcp_user_timeout, so that the kernel finds a peer gone in a partition; what the
// connection string sets stays.
TEST(Connection, TcpSettingsHaveDefaultsThatTheConnectionStringOverrides) {
  const struct {
    std::string conninfo;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"",
       {{"keepalives", "1"},
        {"keepalives_idle", "60"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "6"},
        {"tcp_user_timeout", "120000"}}},
      {"keepalives=0 tcp_user_timeout=5000 keepalives_idle=7",
       {{"keepalives", "0"}, {"keepalives_idle", "7"}, {"tcp_user_timeout", "5000"}}},
  };
  for (const auto& c : cases) {
    pg::Connection conn = pg::Connection::open(c.conninfo);
    for (const auto& [keyword, value] : c.expected) EXPECT_EQ(option(conn, keyword), value) << c.conninfo << keyword;
  }
}

TEST(Connection, SessionGetsItsDefaultsButKeepsWhatTheServerSideSets) {
  pg::Connection plain = pg::Connection::open("");
  EXPECT_EQ(show(plain, "client_connection_check_interval"), "5s");
  EXPECT_EQ(show(plain, "lock_timeout"), "30s");
  EXPECT_EQ(show(plain, "statement_timeout"), "0");

  // A lock_timeout that the role, the database or the connection sets stays; so does a statement_timeout
  // unless --statement-timeout asks for one.
  pg::Connection configured = pg::Connection::open("options='-c lock_timeout=5s -c statement_timeout=7s'");
  EXPECT_EQ(show(configured, "lock_timeout"), "5s");
  EXPECT_EQ(show(configured, "statement_timeout"), "7s");
  pg::Connection asked = pg::Connection::open("options='-c statement_timeout=7s'", {2.5});
  EXPECT_EQ(show(asked, "statement_timeout"), "2500ms");
}

// Every item of the checklist that fails names its fix; a setup that holds passes.
TEST(Check, NamesEveryMissingPieceWithItsFix) {
  struct Case {
    const char* name;
    const char* breakIt;            // SQL that breaks the setup
    std::string settings;           // added to the connection's options
    std::vector<std::string> said;  // parts of the output
  };
  const Case cases[] = {
      {"all in place",
       "",
       "",
       {"Totul este gata pentru import.", "[ok]     o singura scriere pe disc pentru mai multe fisiere: da"}},
      {"a server import function missing",
       "DROP FUNCTION o_balance_mivo()",
       "",
       {"[EROARE] functia de import o_balance_mivo(): lipseste", "sql/reference/install.sql pentru probe",
        "[ok]     functia de import o_insert_factci_mivo()"}},
      {"an installation older than the program",
       "UPDATE mivo_import_versiune SET versiune = 1",
       "",
       {"[EROARE] versiunea instalata (install.sql): versiunea 1, mai veche", "remediere: rulati install.sql"}},
      {"install.sql never run",
       "DROP TABLE mivo_import_versiune; DROP TABLE mivo_import_log_err",
       "",
       {"[EROARE] versiunea instalata", "[EROARE] tabela de erori mivo_import_log_err: lipseste"}},
      {"a read-only database",
       "",
       " -c default_transaction_read_only=on",
       {"[EROARE] baza de date accepta scrieri: doar pentru citire", "default_transaction_read_only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    TempDir work;
    if (*c.breakIt) db.exec(c.breakIt);
    const auto r = runImportmivo({"check", "--work-dir", work.path(), "--db",
                                  fmt::format("options='-c search_path={}{}'", db.schema(), c.settings)});
    EXPECT_EQ(r.exitCode, c.said.front().rfind("Totul", 0) == 0 ? 0 : 1) << r.out;
    for (const std::string& part : c.said) EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    EXPECT_NE(r.out.find("[ok]     conexiune directa sau pooling pe sesiune"), std::string::npos) << r.out;
  }
}

// A role with no rights is told the GRANTs it lacks; with those that doc/operator.md lists, all holds.
TEST(Check, ARoleWithoutRightsIsToldItsGrants) {
  TestDb db;
  TempDir work;
  TestRole role(db);
  db.exec(fmt::format("REVOKE EXECUTE ON FUNCTION o_balance_mivo() FROM PUBLIC"));
  auto r = runImportmivo({"check", "--work-dir", work.path(), "--db", role.conninfo()});
  EXPECT_EQ(r.exitCode, 1);
  for (const std::string& part : {fmt::format("GRANT CREATE ON SCHEMA {} TO {}", db.schema(), role.name()),
                                  fmt::format("GRANT SELECT, INSERT ON mivo_import_log_err TO {}", role.name()),
                                  fmt::format("GRANT EXECUTE ON FUNCTION o_balance_mivo() TO {}", role.name()),
                                  fmt::format("GRANT SELECT, INSERT, UPDATE ON mivo_import_jurnal TO {}", role.name()),
                                  fmt::format("GRANT SELECT, UPDATE ON mivo_import_blocare TO {}", role.name()),
                                  std::string("[EROARE] versiunea instalata")})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;

  const std::string& n = role.name();
  db.exec(fmt::format(
      "GRANT USAGE, CREATE ON SCHEMA {0} TO {1}; GRANT SELECT ON mivo_import_versiune TO {1}; "
      "GRANT SELECT, INSERT ON mivo_import_log_err TO {1}; GRANT USAGE ON SEQUENCE mivo_import_log_err_id_seq TO {1}; "
      "GRANT SELECT, INSERT, UPDATE ON mivo_import_jurnal TO {1}; GRANT USAGE ON SEQUENCE mivo_import_jurnal_id_seq TO "
      "{1}; GRANT SELECT, UPDATE ON mivo_import_blocare TO {1}; "
      "GRANT EXECUTE ON FUNCTION o_insert_corporatii_mivo(), o_insert_furnizori_mivo(), o_insert_factci_mivo(), "
      "o_insert_factfi_mivo(), o_mivo_import_incas_pl(), o_mivo_import_plati(), o_balance_mivo() TO {1}",
      db.schema(), n));
  r = runImportmivo({"check", "--work-dir", work.path(), "--db", role.conninfo()});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(Check, FoldersExistAreWritableAndShareTheWorkFoldersFileSystem) {
  TestDb db;
  struct Case {
    const char* name;
    std::string sub;  // under the temporary folder: the work folder
    std::function<void(const std::string&)> prepare;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"output folders still to be created", "w/", [](const std::string& w) { std::filesystem::create_directory(w); },
       0, "FisiereCuEroare/: lipseste; rularea il creeaza"},
      {"no work folder", "none/", [](const std::string&) {}, 1, "nu exista"},
      {"an output folder that is a file", "w/",
       [](const std::string& w) {
         std::filesystem::create_directory(w);
         writeFile(w + "FisiereTransferate", "x");
       },
       1, "FisiereTransferate/: exista, dar nu este director"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const std::string w = top.path() + c.sub;
    c.prepare(w);
    const auto r = runImportmivo({"check", "--work-dir", w, "--db", db.conninfo()});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
}

// pgbouncer in front of the test cluster, in the given pool mode, for one role whose search_path is the
// test's schema (pgbouncer passes no `options` to the server). Skips the test when it is not installed.
class Pooler {
 public:
  Pooler(const TestRole& role, const std::string& mode) {
    const char* binary = "/usr/sbin/pgbouncer";
    if (::access(binary, X_OK) != 0) return;
    port_ = freePort();
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    const char* server = std::getenv("PGHOST");
    const char* serverPort = std::getenv("PGPORT");
    writeFile(dir_.path() + "users.txt", fmt::format("\"{}\" \"p\"\n", role.name()));
    writeFile(dir_.path() + "pgbouncer.ini",
              fmt::format("[databases]\n* = host={} port={}\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = {}\n"
                          "unix_socket_dir =\nauth_type = plain\nauth_file = {}users.txt\npool_mode = {}\n"
                          "default_pool_size = 4\nlogfile = {}log\nignore_startup_parameters = extra_float_digits\n",
                          server ? server : "localhost", serverPort ? serverPort : "5432", port_, dir_.path(), mode,
                          dir_.path()));
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string ini = dir_.path() + "pgbouncer.ini";
      if (::geteuid() == 0)
        ::execl(binary, binary, "-q", "-u", "nobody", ini.c_str(), static_cast<char*>(nullptr));
      else
        ::execl(binary, binary, "-q", ini.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    conninfo_ = fmt::format("host=127.0.0.1 port={} dbname={} user={} password=p", port_,
                            std::getenv("PGDATABASE") ? std::getenv("PGDATABASE") : "postgres", role.name());
    for (int i = 0; i < 100 && !ready(); ++i) ::usleep(50000);
  }
  ~Pooler() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& conninfo() const { return conninfo_; }
  std::string log() const { return testing_support::readFile(dir_.path() + "log"); }

 private:
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool ready() const {
    try {
      pg::Connection::open(conninfo_ + " connect_timeout=2");
      return true;
    } catch (const pg::DbError&) {
      return false;
    }
  }

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string conninfo_;
};

// Behind a pooler in session mode the run works; in transaction mode `check` and the run refuse it, and
// no file is touched.
TEST(Pooling, SessionPoolingWorksTransactionPoolingIsRefused) {
  if (::access("/usr/sbin/pgbouncer", X_OK) != 0)
    GTEST_SKIP() << "pgbouncer is not installed (apt-get install pgbouncer)";
  TestDb db;
  TestRole role(db);
  db.exec(
      fmt::format("GRANT CREATE ON SCHEMA {0} TO {1}; GRANT ALL ON ALL TABLES IN SCHEMA {0} TO {1}; "
                  "GRANT ALL ON ALL SEQUENCES IN SCHEMA {0} TO {1}; ALTER ROLE {1} SET search_path = {0}",
                  db.schema(), role.name()));
  for (const char* mode : {"session", "transaction"}) {
    SCOPED_TRACE(mode);
    const bool session = std::string(mode) == "session";
    Pooler pooler(role, mode);
    ASSERT_TRUE(pooler.running());
    TempDir work;
    writeFile(work.path() + "a_balance.xml", balance(std::string("A") + mode));
    writeFile(work.path() + "b_balance.xml", balance(std::string("B") + mode));
    const auto checked = runImportmivo({"check", "--work-dir", work.path(), "--db", pooler.conninfo()});
    EXPECT_EQ(checked.exitCode, session ? 0 : 1) << checked.out << pooler.log();
    EXPECT_EQ(checked.out.find("pool_mode = session") != std::string::npos, !session) << checked.out;

    const auto r = runImportmivo({"--work-dir", work.path(), "--db", pooler.conninfo()});
    if (session) {
      EXPECT_EQ(r.exitCode, 0) << r.err << pooler.log();
      EXPECT_EQ(listFolder(work.path() + "FisiereTransferate"), (Names{"a_balance.xml", "b_balance.xml"}));
    } else {
      EXPECT_EQ(r.exitCode, 78) << r.err;
      EXPECT_NE(r.err.find("pool_mode = session"), std::string::npos) << r.err;
      EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
      EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
      EXPECT_TRUE(listFolder(work.path() + "FisiereCuEroare").empty());
    }
  }
  EXPECT_EQ(db.scalar("SELECT string_agg(nr_decont, ',' ORDER BY nr_decont) FROM contab_decont"), "Asession,Bsession");
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
}

class Setup : public ImportTest {
 protected:
  ProcessResult run(std::vector<std::string> extra = {}, const std::string& conninfo = {}) {
    std::vector<std::string> args = {"--work-dir", work.path(), "--state-dir",
                                     state.path(), "--db",      conninfo.empty() ? db.conninfo() : conninfo};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
  ProcessResult check(const std::string& conninfo = {}) {
    return runImportmivo({"check", "--work-dir", work.path(), "--state-dir", state.path(), "--db",
                          conninfo.empty() ? db.conninfo() : conninfo});
  }
  std::optional<std::string> logFor(const std::string& name) {
    return db.scalar("SELECT log_err FROM mivo_import_log_err WHERE nume_fisier = $1", {name});
  }
  // o_balance_mivo does `body` for the statement numbered `number`, and posts every other one.
  void misbehaveOn(const std::string& number, const std::string& body) {
    db.wrap("o_balance_mivo", testing_support::balanceStaged(number), body);
  }
};

// A document that the server cannot post in time, or that trips an internal error, fails alone: the run
// goes on with the next file every time, so no single document stops the queue.
TEST_F(Setup, ATimeoutOrAnInternalErrorFailsOnlyTheFileInHand) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> options;
    std::string conninfo;
    const char* logged;  // part of the error-log row
  };
  const Case cases[] = {
      {"--statement-timeout", "PERFORM pg_sleep(30);", {"--statement-timeout", "1"}, "", "57014"},
      {"the role's statement_timeout",
       "PERFORM pg_sleep(30);",
       {},
       "options='-c search_path=" + db.schema() + " -c statement_timeout=1s'",
       "57014"},
      {"XX000", "RAISE EXCEPTION 'cache lookup failed' USING ERRCODE = 'XX000';", {}, "", "XX000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case imports anew: the journal emptied on purpose, with the work folder's run check forgotten.
    db.exec("DELETE FROM mivo_import_log_err; DELETE FROM mivo_import_jurnal");
    app::forgetDurableRun(state.path());
    drop("a_balance.xml", balance("BAD"));
    drop("b_balance.xml", balance("D2"));
    misbehaveOn("BAD", c.body);
    const auto r = run(c.options, c.conninfo);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(listFolder(failed()), (Names{"a_balance.xml"}));
    EXPECT_EQ(listFolder(processed()), (Names{"b_balance.xml"}));
    EXPECT_NE(logFor("a_balance.xml").value_or("").find(c.logged), std::string::npos)
        << logFor("a_balance.xml").value_or("");
    EXPECT_EQ(db.scalar("SELECT string_agg(nr_decont, ',') FROM contab_decont"), "D2");
    // Back to the start for the next case.
    std::filesystem::remove_all(failed());
    std::filesystem::remove_all(processed());
    db.unwrap("o_balance_mivo");
    db.exec("DELETE FROM contab_decont");
  }
}

// A table that another session holds is passing contention: the file is tried again a few times, and
// then left in the work folder; it is never failed for it.
TEST_F(Setup, ALockHeldByAnotherSessionFailsNoFile) {
  drop("a_balance.xml", balance("D1"));
  pg::Connection other = pg::Connection::open(db.conninfo());
  other.exec("BEGIN; LOCK TABLE contab_decont IN ACCESS EXCLUSIVE MODE", "test");
  const auto r = run({}, "options='-c search_path=" + db.schema() + " -c lock_timeout=200ms'");
  other.exec("ROLLBACK", "test");
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  EXPECT_TRUE(listFolder(failed()).empty());
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
  EXPECT_NE(r.err.find("55P03"), std::string::npos) << r.err;
}

// A lock released while the file waits for its next try: the file is imported.
TEST_F(Setup, AFileIsTriedAgainAfterPassingContention) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  pg::Connection other = pg::Connection::open(db.conninfo());
  other.exec("BEGIN; LOCK TABLE contab_decont IN ACCESS EXCLUSIVE MODE", "test");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    other.exec("ROLLBACK", "test");
  });
  const auto r = run({}, "options='-c search_path=" + db.schema() + " -c lock_timeout=200ms'");
  release.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"a_balance.xml", "b_balance.xml"}));
  EXPECT_EQ(db.scalar("SELECT string_agg(nr_decont, ',' ORDER BY nr_decont) FROM contab_decont"), "D1,D2");
}

// A wrong setup stops the run before any file is blamed: status 78, the fix in the message, no error-log
// row, nothing in the failed folder, the files still in the work folder. Found before the first file
// when it can be, otherwise at the first file that runs into it.
TEST_F(Setup, AWrongSetupStopsTheRunBeforeBlamingAnyFile) {
  struct Case {
    const char* name;
    std::function<void(TestDb&)> breakIt;  // done before the program runs
    std::string settings;                  // added to the connection's options
    const char* fix;                       // part of the message
    std::size_t imported;                  // files imported before the fault showed
  };
  const auto sql = [](std::string text) { return [text](TestDb& fresh) { fresh.exec(text); }; };
  const Case cases[] = {
      {"a server import function missing", sql("DROP FUNCTION o_balance_mivo()"), "", "o_balance_mivo()", 0},
      {"an installation older than the program", sql("UPDATE mivo_import_versiune SET versiune = 1"), "",
       "rulati install.sql", 0},
      {"a read-only database", [](TestDb&) {}, " -c default_transaction_read_only=on", "default_transaction_read_only",
       0},
      {"a privilege missing inside the server function",
       [](TestDb& fresh) {
         fresh.wrap("o_balance_mivo", testing_support::balanceStaged("D2"),
                    "RAISE EXCEPTION 'permission denied for table contab_decont' USING ERRCODE = '42501';");
       },
       "", "GRANT EXECUTE ON FUNCTION o_balance_mivo()", 1},
      {"the server's disk full",
       [](TestDb& fresh) {
         fresh.wrap("o_balance_mivo", "true", "RAISE EXCEPTION 'could not extend file' USING ERRCODE = '53100';");
       },
       "", "discul serverului este plin", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb fresh;
    TempDir folder;
    const std::vector<std::string> names = {"a_balance.xml", "b_balance.xml", "c_balance.xml"};
    for (std::size_t i = 0; i < names.size(); ++i)
      writeFile(folder.path() + names[i], balance(fmt::format("D{}", i + 1)));
    c.breakIt(fresh);
    const auto r = runImportmivo({"--work-dir", folder.path(), "--db",
                                  fmt::format("options='-c search_path={}{}'", fresh.schema(), c.settings)});
    EXPECT_EQ(r.exitCode, 78) << r.err;
    EXPECT_NE(r.err.find(c.fix), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("fisierul "), std::string::npos) << r.err;  // no file is named as the culprit
    EXPECT_EQ(fresh.count("mivo_import_log_err"), 0);
    EXPECT_TRUE(listFolder(folder.path() + "FisiereCuEroare").empty());
    EXPECT_EQ(listFolder(folder.path() + "FisiereTransferate").size(), c.imported);
    for (std::size_t i = c.imported; i < names.size(); ++i) EXPECT_TRUE(exists(folder.path() + names[i])) << names[i];
  }
}

// A role that may not create the staging tables is told the GRANT before any file is touched.
TEST_F(Setup, ARoleWithoutRightsIsStoppedWithItsGrant) {
  drop("a_balance.xml", balance("D1"));
  TestRole role(db);
  const auto r = run({}, role.conninfo());
  EXPECT_EQ(r.exitCode, 78) << r.err;
  EXPECT_NE(r.err.find(fmt::format("GRANT CREATE ON SCHEMA {} TO {}", db.schema(), role.name())), std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
}

// A server import function that drops its own staging tables: the next file of the kind runs the staging
// script again and is imported, every time. The function appends a row per call, so a file posted twice
// would show.
TEST_F(Setup, AServerFunctionThatDropsItsStagingTablesDoesNotFailTheNextFiles) {
  db.exec("CREATE TABLE posted (nr text)");
  db.wrap("o_balance_mivo", "true", "INSERT INTO posted SELECT DISTINCT nr_decont FROM mivo_import_invoice_balances;",
          "DROP TABLE mivo_import_invoice_balances;");
  for (const char* n : {"1", "2", "3"}) drop(std::string("f") + n + "_balance.xml", balance(std::string("D") + n));
  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(processed()), (Names{"f1_balance.xml", "f2_balance.xml", "f3_balance.xml"}));
  EXPECT_EQ(db.scalar("SELECT string_agg(nr, ',' ORDER BY nr) FROM posted"), "D1,D2,D3");
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
}

// The statements of a staging script take effect one by one: when a later one fails, the earlier drop and
// create are done, and the file fails with the failing statement's error.
TEST_F(Setup, AStagingScriptStatementThatFailsLeavesTheEarlierOnesDone) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, "1_suppliers.xml",
                       testing_support::example("2014-06-30_13-52-47.10226184931077_suppliers.xml")),
            std::nullopt);
  ASSERT_GT(db.count("mivo_import_supplier"), 0);
  // Something else of the name of the second table: the script's create of it fails.
  db.exec("DROP TABLE mivo_import_supplier_banci; CREATE TYPE mivo_import_supplier_banci AS (x int)");
  TDataModule2 next(settings());
  const auto failure = importText(next, &TDataModule2::Supplier, "2_suppliers.xml",
                                  testing_support::example("2014-06-30_13-52-47.10226184931077_suppliers.xml"));
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("mivo_import_supplier_banci"), std::string::npos) << *failure;
  // The first table was dropped and created again: the rows of the earlier file are gone.
  EXPECT_EQ(db.count("mivo_import_supplier"), 0);
}

// A role whose statement_timeout and lock_timeout the DBA set: both hold (the program's default lock
// timeout does not replace the role's), a document past the statement timeout fails alone, and a lock
// held by another session fails no file.
TEST_F(Setup, TheRolesOwnTimeoutsHold) {
  TestRole role(db);
  db.exec(
      fmt::format("GRANT CREATE ON SCHEMA {0} TO {1}; GRANT ALL ON ALL TABLES IN SCHEMA {0} TO {1}; "
                  "GRANT ALL ON ALL SEQUENCES IN SCHEMA {0} TO {1}; "
                  "ALTER ROLE {1} SET statement_timeout = '1s'; ALTER ROLE {1} SET lock_timeout = '300ms'",
                  db.schema(), role.name()));
  {
    pg::Connection c = pg::Connection::open(role.conninfo());
    EXPECT_EQ(show(c, "lock_timeout"), "300ms");
    EXPECT_EQ(show(c, "statement_timeout"), "1s");
  }
  misbehaveOn("SLOW", "PERFORM pg_sleep(30);");
  drop("a_balance.xml", balance("SLOW"));
  drop("b_balance.xml", balance("D2"));
  auto r = run({}, role.conninfo());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(listFolder(failed()), (Names{"a_balance.xml"}));
  EXPECT_EQ(listFolder(processed()), (Names{"b_balance.xml"}));
  EXPECT_NE(logFor("a_balance.xml").value_or("").find("57014"), std::string::npos);

  drop("c_balance.xml", balance("D3"));
  pg::Connection other = pg::Connection::open(db.conninfo());
  other.exec("BEGIN; LOCK TABLE contab_decont IN ACCESS EXCLUSIVE MODE", "test");
  r = run({}, role.conninfo());
  other.exec("ROLLBACK", "test");
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_TRUE(exists(work.path() + "c_balance.xml"));
  EXPECT_EQ(db.count("mivo_import_log_err"), 1);
}

}  // namespace
