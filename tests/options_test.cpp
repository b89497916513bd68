// Parsing what the program is asked to do: the command line (what each command accepts, the help, the
// usage errors that end with status 64), the configuration file (where it is looked for, what it may
// set, the command line winning over it, its mistakes that end with status 78), the WHEN of --since, and
// the program passing on what parsing says.
#include "app/cli/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <endian.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#endif

#include <cstring>
#include <filesystem>
#include <optional>

#include "app/cli/config_file.h"
#include "app/cli/listing.h"
#include "support/process.h"
#include "util/clock.h"

namespace {

using Names = std::vector<std::string>;
using testing_support::TempDir;
using testing_support::writeFile;

// The work folder when none is given: the back office's own on Windows.
#ifdef _WIN32
const std::string kDefaultWorkDir = "D:\\ZEK\\";
#else
const std::string kDefaultWorkDir = "/srv/zek/";
#endif

// A path as the program shows it once made absolute: "/data/zek" is itself on Linux, and "Z:\data\zek" on
// wine's drive of the host's root.
std::string absolutePath(std::string given) {
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  std::filesystem::path path = std::filesystem::absolute(given);
  return path.make_preferred().string();
}

// A folder as the program holds it: absolute, with the system's separator at its end.
std::string fullFolder(const std::string& given) {
  return absolutePath(given) + static_cast<char>(std::filesystem::path::preferred_separator);
}

// No configuration file anywhere: the command line alone.
app::ParseOutcome parse(const Names& args) {
  return app::parseOptions(
      args, app::Environment{"/nonexistent/importmivo.conf", "", "", "/nonexistent/state", "/nonexistent/home"});
}

TEST(CommandLine, HelpAndVersion) {
  struct Case {
    Names args;
    const char* shown;  // a text the help shows
  };
  const Case cases[] = {
      {{"--help"}, "--work-dir"},
      {{"--help"}, "PGSERVICE"},
      {{"--help"}, "Exit status"},
      {{"--help"}, "--dry-run"},
      {{"--help"}, "--report FILE"},
      {{"--help"}, "--watch SECONDS"},
      {{"--help"}, "--max-file-size"},
      {{"--help"}, "--instance NAME"},
      {{"--help"}, "requeue"},
      {{"--help"}, "errors"},
      {{"-h"}, "--work-dir"},
      {{"requeue", "--help"}, "NAME"},
      {{"requeue", "--help"}, "--work-dir"},
      {{"errors", "--help"}, "--since WHEN"},
      {{"errors", "--help"}, "7d"},
      {{"requeue", "--help"}, "--again"},
      {{"history", "--help"}, "--since WHEN"},
      {{"history", "--help"}, "NAME"},
      {{"--version"}, "importmivo " IMPORTMIVO_VERSION},
  };
  for (const Case& c : cases) {
    const app::ParseOutcome p = parse(c.args);
    EXPECT_FALSE(p.options.has_value()) << c.args[0];
    EXPECT_EQ(p.exitCode, app::kExitOk) << c.args[0];
    EXPECT_EQ(p.error, "") << c.args[0];
    EXPECT_NE(p.output.find(c.shown), std::string::npos) << c.shown << "\n" << p.output;
  }
}

TEST(CommandLine, UsageErrorsExit64WithAPointerToTheHelp) {
  struct Case {
    Names args;
    std::string says;  // a part of the message
  };
  const Case cases[] = {
      {{"--no-such-option"}, "--no-such-option"},
      {{"stray-argument"}, "stray-argument"},
      {{"frobnicate"}, "frobnicate"},
      {{"--work-dir"}, "--work-dir"},
      {{"--work-dir", ""}, "--work-dir: folderul nu poate fi gol"},
      {{"requeue", "--dry-run"}, "--dry-run"},
      {{"--dry-run", "requeue"}, "optiunea --dry-run nu se foloseste cu requeue"},
      {{"--db", "dbname=x", "requeue"}, "requeue: --db se foloseste doar cu --again"},
      {{"requeue", "--db", "x"}, "--db"},
      {{"errors", "--since"}, "--since"},
      {{"errors", "extra"}, "extra"},
      {{"--report", "/nonexistent-dir/r.json"},
       "--report: directorul " + absolutePath("/nonexistent-dir") + " nu exista"},
      {{"--report", "/tmp"}, "--report: /tmp este un director"},
      {{"--watch", "0"}, "--watch: \"0\" nu este un numar de secunde intre 0.05 si 1000000"},
      {{"--watch", "0.01"}, "--watch: \"0.01\" nu este un numar de secunde"},
      {{"--watch", "-1"}, "--watch"},
      {{"--watch", "abc"}, "--watch"},
      {{"--watch", "1", "--dry-run"}, "--dry-run si --watch nu se folosesc impreuna"},
      {{"--verbose", "--quiet"}, "--verbose si --quiet nu se folosesc impreuna"},
      {{"--max-file-size", "0"}, "--max-file-size: \"0\" nu este un numar de MB intre 1 si 1048576"},
      {{"--max-file-size", "2000000"}, "--max-file-size: \"2000000\" nu este un numar de MB"},
      {{"--min-age", "-1"}, "--min-age: \"-1\" nu este un numar de secunde"},
      {{"--lock-wait", "-1"}, "--lock-wait: \"-1\" nu este un numar de secunde"},
      {{"--statement-timeout", "-1"}, "--statement-timeout: \"-1\" nu este un numar de secunde"},
      {{"check", "--dry-run"}, "--dry-run"},
      {{"--statement-timeout", "5", "check"}, "optiunea --statement-timeout nu se foloseste cu check"},
      {{"requeue", "../escape.xml"}, "\"../escape.xml\" nu este un nume de fisier din FisiereCuEroare/"},
      {{"requeue", "sub/a.xml"}, "\"sub/a.xml\" nu este un nume de fisier din FisiereCuEroare/"},
      {{"requeue", ".."}, "\"..\" nu este un nume de fisier din FisiereCuEroare/"},
      {{"errors", "--since", "yesterday"}, "--since: \"yesterday\" nu este o data"},
      {{"errors", "--since", ""}, "--since: \"\" nu este o data"},
      {{"requeue", "--again"}, "requeue --again: numiti fisierele"},
      {{"requeue", "--again", "../a.xml"}, "\"../a.xml\" nu este un nume de fisier din FisiereTransferate/"},
      {{"history", "--work-dir", "/tmp"}, "--work-dir"},
      {{"history", "--since", "yesterday"}, "--since: \"yesterday\" nu este o data"},
      {{"history", "sub/a.xml"}, "history: \"sub/a.xml\" nu este un nume de fisier simplu"},
  };
  for (const Case& c : cases) {
    const app::ParseOutcome p = parse(c.args);
    EXPECT_FALSE(p.options.has_value()) << c.args[0];
    EXPECT_EQ(p.exitCode, app::kExitUsage) << c.args[0];
    EXPECT_EQ(p.output, "") << c.args[0];
    EXPECT_EQ(p.error.rfind("importmivo: ", 0), 0u) << p.error;
    EXPECT_NE(p.error.find(c.says), std::string::npos) << c.says << "\n" << p.error;
    EXPECT_NE(p.error.find("vezi 'importmivo --help'"), std::string::npos) << p.error;
  }
}

TEST(CommandLine, EachCommandGetsItsOptions) {
  auto p = parse({});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Run);
  EXPECT_EQ(p.options->workDir, kDefaultWorkDir);
  EXPECT_EQ(p.options->lockWait, 10);
  EXPECT_EQ(p.options->maxFileMB, 128);

  p = parse({"--work-dir", "/data/zek", "--db", "dbname=contab", "--dry-run", "-v", "--min-age", "30",
             "--max-file-size", "2", "--lock-wait", "0", "--report", "/tmp/r.json"});
  ASSERT_TRUE(p.options) << p.error;
  const app::Options& run = *p.options;
  EXPECT_EQ(run.command, app::Command::Run);
  EXPECT_TRUE(run.dryRun);
  EXPECT_TRUE(run.verbose);
  EXPECT_EQ(run.report, "/tmp/r.json");
  const app::RunSettings s = app::toSettings(run);
  EXPECT_EQ(s.workDir, fullFolder("/data/zek"));
  EXPECT_EQ(s.conninfo, "dbname=contab");
  EXPECT_EQ(s.minAgeSeconds, 30);
  EXPECT_EQ(s.maxFileBytes, 2u << 20);
  EXPECT_EQ(s.lockWaitSeconds, 0);
  EXPECT_TRUE(s.dryRun);

  p = parse({"requeue", "--work-dir", "/data/zek/", "a_balance.xml", "b_balance.xml"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Requeue);
  EXPECT_EQ(p.options->names, (Names{"a_balance.xml", "b_balance.xml"}));
  EXPECT_EQ(app::workFolder(*p.options), fullFolder("/data/zek"));

  p = parse({"errors", "--db", "dbname=contab", "--since", "2024-05-31 18:00"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Errors);
  EXPECT_EQ(p.options->since, "2024-05-31 18:00");
  EXPECT_EQ(p.options->db, "dbname=contab");

  p = parse({"--watch", "0.05", "-q"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->watch, 0.05);
  EXPECT_TRUE(p.options->quiet);

  p = parse({"--statement-timeout", "2.5"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(app::toSettings(*p.options).statementTimeoutSeconds, 2.5);

  p = parse({"check", "--work-dir", "/data/zek", "--db", "dbname=contab"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Check);
  EXPECT_EQ(app::workFolder(*p.options), fullFolder("/data/zek"));
  EXPECT_EQ(p.options->db, "dbname=contab");
}

TEST(CommandLine, RelativeWorkFolderBecomesAFullPath) {
  const auto p = parse({"--work-dir", "zek"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(app::workFolder(*p.options), fullFolder((std::filesystem::current_path() / "zek").string()));
}

// Configuration files in a folder of their own: the default one, and others to name.
class Configuration : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string path = etc.path() + name;
    writeFile(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  app::Environment environment(const std::string& variable = "") const {
    return app::Environment{etc.path() + "importmivo.conf", variable, "", etc.path() + "state", etc.path()};
  }
  TempDir etc;
};

// --config, else IMPORTMIVO_CONFIG, else the default file when it exists; a file named either way must
// exist.
TEST_F(Configuration, WhereTheFileIsLookedFor) {
  const std::string named = file("named.conf", "work-dir = /from/named\n");
  const std::string variable = file("variable.conf", "work-dir = /from/variable\n");
  const std::string missing = etc.path() + "missing.conf";
  struct Case {
    const char* what;
    bool defaultExists;
    std::string variable;
    Names args;
    std::string workDir, config;  // what parsing gives
    std::string error;            // or the configuration error (status 78)
  };
  const std::string byDefault = etc.path() + "importmivo.conf";
  const Case cases[] = {
      {"the default file", true, "", {}, "/from/default", byDefault, ""},
      {"no default file", false, "", {}, kDefaultWorkDir, "", ""},
      {"IMPORTMIVO_CONFIG over the default", true, variable, {}, "/from/variable", variable, ""},
      {"--config over IMPORTMIVO_CONFIG", true, variable, {"--config", named}, "/from/named", named, ""},
      {"IMPORTMIVO_CONFIG missing", true, missing, {}, "", "", "fisierul de configurare " + missing + " nu exista"},
      {"--config missing",
       true,
       "",
       {"--config", missing},
       "",
       "",
       "fisierul de configurare " + missing + " nu exista"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(byDefault);
    if (c.defaultExists) file("importmivo.conf", "work-dir = /from/default\n");
    const app::ParseOutcome p = app::parseOptions(c.args, environment(c.variable));
    if (!c.error.empty()) {
      EXPECT_FALSE(p.options.has_value());
      EXPECT_EQ(p.exitCode, app::kExitConfig);
      EXPECT_EQ(p.error, "importmivo: " + c.error + "\n");
      continue;
    }
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_EQ(p.options->workDir, c.workDir);
    EXPECT_EQ(p.options->config, c.config);
  }
}

// What the command line gives wins over the file, and a flag over the file's opposite flag; the rest of
// the file holds. A key of another command's option is accepted and left alone.
TEST_F(Configuration, TheCommandLineWinsOverTheFile) {
  file("importmivo.conf",
       "# the service's settings\n"
       "\n"
       "  ; an older comment\n"
       "work-dir = /from/file\n"
       "lock-wait = 3\n"
       "verbose = da\n"
       "db = \"dbname=contab user=importmivo\"\n"
       "report = '/tmp/r.json'\n"
       "since = 7d\n");
  auto p = app::parseOptions({"--work-dir", "/from/command/line", "-q"}, environment());
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->workDir, "/from/command/line");
  EXPECT_TRUE(p.options->quiet);
  EXPECT_FALSE(p.options->verbose);
  EXPECT_EQ(p.options->lockWait, 3);
  EXPECT_EQ(p.options->db, "dbname=contab user=importmivo");
  EXPECT_EQ(p.options->report, "/tmp/r.json");
  EXPECT_EQ(p.options->since, "");  // an option of errors and history

  p = app::parseOptions({"errors", "--db", "dbname=other"}, environment());
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->db, "dbname=other");
  EXPECT_EQ(p.options->since, "7d");
  EXPECT_EQ(p.options->workDir, "/from/file");
  EXPECT_EQ(p.options->report, "");  // an option of the run
}

// A mistake in the file ends the program with status 78 and names the file and the line; a line that is
// no setting is never quoted (it may be a password that lost its key).
TEST_F(Configuration, MistakesNameTheFileAndTheLine) {
  struct Case {
    std::string text;
    std::string error;  // after "PATH, linia "
  };
  const Case cases[] = {
      {"# ok\nwork-dir = /tmp\nS3cret-pass\n",
       "3: linia nu este de forma cheie = valoare (textul ei nu se arata: ar putea contine o parola)"},
      {"db host=db1 password=S3cret\n",
       "1: linia nu este de forma cheie = valoare (textul ei nu se arata: ar putea contine o parola); incepe cu "
       "cheia db"},
      {"db password S3cret\n",
       "1: linia nu este de forma cheie = valoare (textul ei nu se arata: ar putea contine o parola); incepe cu "
       "cheia db"},
      {"= S3cret\n", "1: linia nu este de forma cheie = valoare"},
      {"wrok-dir = /srv\n", "1: cheia \"wrok-dir\" nu exista; poate work-dir?"},
      {"config = /etc/other.conf\n", "1: cheia \"config\" nu exista"},
      {"min-age = 1\n\nmin-age = 2\n", "3: cheia min-age apare a doua oara"},
      {"min-age = soon\n", "1: min-age: \"soon\" nu este un numar de secunde intre 0 si 1000000000"},
      // libpq quotes the words it cannot read; none of them is shown.
      {"db = host=db1 S3cret\n",
       "1: db: sirul de conexiune nu poate fi citit (missing \"=\" after \"...\" in connection info string); "
       "scrie-l ca \"host=... dbname=... user=...\" sau ca URI postgresql://user@host/baza"},
      {"db = postgresql://u:S3cret@[db1/x\n", "1: db: sirul de conexiune nu poate fi citit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = file("importmivo.conf", c.text);
    const app::ParseOutcome p = app::parseOptions({}, environment());
    EXPECT_FALSE(p.options.has_value());
    EXPECT_EQ(p.exitCode, app::kExitConfig);
    EXPECT_EQ(p.error.rfind("importmivo: " + path + ", linia " + c.error, 0), 0u) << p.error;
    EXPECT_EQ(p.error.find("S3cret"), std::string::npos) << p.error;
  }
}

// Users, groups, modes and POSIX ACLs: who else may read a file on Windows is its access list, which
// wine cannot set; tested where it can be, in windows_test.cpp.
#ifndef _WIN32
// The user of the test's choice that is none of root, the user the tests run as and the importer's user,
// with its primary group: a group with a member who may not read the password.
struct Outsider {
  uid_t uid;
  gid_t gid;
  std::string name, group;
};
std::optional<Outsider> outsider() {
  ::setpwent();
  std::optional<Outsider> found;
  while (const struct passwd* p = ::getpwent()) {
    const std::string name = p->pw_name;
    if (p->pw_uid == 0 || p->pw_uid == ::geteuid() || p->pw_gid == 0 || p->pw_gid == ::getegid() ||
        name == app::kImporterUser)
      continue;
    const struct group* g = ::getgrgid(p->pw_gid);
    if (g == nullptr) continue;
    found = Outsider{p->pw_uid, p->pw_gid, name, g->gr_name};
    break;
  }
  ::endpwent();
  return found;
}

// An ACL that lets `uid` read the file (owner rw, the named user r, the group and others nothing).
bool letRead(const std::string& path, uid_t uid) {
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    const std::uint16_t t = htole16(tag), pm = htole16(perm);
    const std::uint32_t i = htole32(id);
    std::memcpy(e.data(), &t, 2);
    std::memcpy(e.data() + 2, &pm, 2);
    std::memcpy(e.data() + 4, &i, 4);
    return e;
  };
  const std::uint32_t version = htole32(2);
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, 6, 0xFFFFFFFF) + entry(0x02, 4, uid) + entry(0x04, 0, 0xFFFFFFFF) + entry(0x10, 4, 0xFFFFFFFF) +
         entry(0x20, 0, 0xFFFFFFFF);
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// A password in the file may stay only where no one but its owner, root and the importer may read it; the
// refusal says who else may, and how to take their right away.
TEST_F(Configuration, APasswordOthersMayReadIsRefusedNamingThem) {
  const std::string text = "db = host=db1 password=S3cret\n";
  const auto refusal = [&](const std::string& path) {
    const app::ParseOutcome p = app::parseOptions({}, environment());
    EXPECT_FALSE(p.options.has_value()) << path;
    EXPECT_EQ(p.exitCode, app::kExitConfig);
    EXPECT_EQ(p.error.find("S3cret"), std::string::npos) << p.error;
    return p.error;
  };
  std::string path = file("importmivo.conf", text, 0644);
  EXPECT_EQ(refusal(path), "importmivo: " + path +
                               ", linia 1: db contine o parola, dar fisierul poate fi citit si de toti utilizatorii "
                               "(mod 0644); mutati parola in ~/.pgpass al utilizatorului care ruleaza importul (libpq "
                               "il citeste doar cu modul 0600), sau lasati fisierul doar proprietarului si importului: "
                               "chmod o-rwx " +
                               path + "\n");
  // A URI with a password likewise.
  file("importmivo.conf", "db = postgresql://u:S3cret@db1/contab\n", 0604);
  EXPECT_NE(refusal(path).find("toti utilizatorii (mod 0604)"), std::string::npos);

  const std::optional<Outsider> other = outsider();
  if (!other || ::geteuid() != 0) GTEST_SKIP() << "no other user, or not root to hand the file to its group";
  path = file("importmivo.conf", text, 0640);
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), other->gid), 0);
  const std::string byGroup = refusal(path);
  EXPECT_NE(byGroup.find("poate fi citit si de grupul " + other->group + " (membri: "), std::string::npos) << byGroup;
  EXPECT_NE(byGroup.find(other->name), std::string::npos) << byGroup;
  EXPECT_NE(byGroup.find("chmod g-rwx " + path), std::string::npos) << byGroup;

  // A user an access control list names.
  path = file("importmivo.conf", text, 0600);
  if (!letRead(path, other->uid)) GTEST_SKIP() << "the file system keeps no ACL";
  const std::string byAcl = refusal(path);
  EXPECT_NE(byAcl.find("poate fi citit si de utilizatorul " + other->name + " (lista de acces ACL)"), std::string::npos)
      << byAcl;
  EXPECT_NE(byAcl.find("setfacl -x u:" + other->name + " " + path), std::string::npos) << byAcl;
}

// A password that only the owner, root and the importer may read is accepted, and so is a file anyone may
// read without one, or with one that the command line replaces.
TEST_F(Configuration, APasswordNobodyElseMayReadIsAccepted) {
  for (const auto& [text, mode, args] :
       {std::tuple{"db = host=db1 password=secret\n", 0600, Names{}},
        // The group of the tests' own user has no other member.
        std::tuple{"db = host=db1 password=secret\n", 0640, Names{}}, std::tuple{"db = host=db1\n", 0644, Names{}},
        std::tuple{"db = host=db1 password=secret\n", 0644, Names{"--db", "host=db2"}}}) {
    file("importmivo.conf", text, static_cast<mode_t>(mode));
    const app::ParseOutcome p = app::parseOptions(args, environment());
    EXPECT_TRUE(p.options.has_value()) << text << p.error;
  }
}

#endif  // _WIN32

// --since WHEN: the local moment it names, for a fixed "now" (2024-06-15 12:00:00 local time).
TEST(Since, DatesSpansAndDays) {
  const std::time_t now = *util::fromLocal(2024, 6, 15, 12, 0, 0);
  struct Case {
    const char* when;
    std::optional<std::time_t> moment;  // none: WHEN is refused
  };
  const Case cases[] = {
      {"azi", util::fromLocal(2024, 6, 15, 0, 0, 0)},
      {"ieri", util::fromLocal(2024, 6, 14, 0, 0, 0)},
      {"2024-05-31", util::fromLocal(2024, 5, 31, 0, 0, 0)},
      {"2024-05-31 18:00", util::fromLocal(2024, 5, 31, 18, 0, 0)},
      {"2024-05-31T18:00:30", util::fromLocal(2024, 5, 31, 18, 0, 30)},
      {"30m", now - 30 * 60},
      {"12h", now - 12 * 3600},
      {"7d", now - 7 * 86400},
      {"1000000d", now - 1000000LL * 86400},
      // Refused: what would be read otherwise or not at all, and what is not a moment.
      {"31.05.2024", std::nullopt},
      {"2024-05-31 18:00:30.5", std::nullopt},
      {"2024-05-31T18:00+03:00", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-01-01 25:00", std::nullopt},
      {" 2024-05-31", std::nullopt},
      {"0h", std::nullopt},
      {"-3d", std::nullopt},
      {"5w", std::nullopt},
      {"1000001d", std::nullopt},
      {"d", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(app::parseSince(c.when, now), c.moment) << c.when;
}

// The program itself prints what parsing says where it belongs and ends with its status.
TEST(CommandLine, TheProgramPassesOnWhatParsingSays) {
  auto r = testing_support::runProgram({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "importmivo " IMPORTMIVO_VERSION "\n");
  EXPECT_EQ(r.err, "");
  r = testing_support::runProgram({"--verbose", "--quiet"});
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, parse({"--verbose", "--quiet"}).error);
}

}  // namespace
