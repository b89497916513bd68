// The command line: what each command accepts, the help, and the usage errors that end with status 64.
#include "app/cli/options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/cli/listing.h"
#include "support/process.h"
#include "util/clock.h"

namespace {

using Names = std::vector<std::string>;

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
    const app::ParseOutcome p = app::parseOptions(c.args);
    EXPECT_FALSE(p.options.has_value()) << c.args[0];
    EXPECT_EQ(p.exitCode, app::kExitOk) << c.args[0];
    EXPECT_EQ(p.error, "") << c.args[0];
    EXPECT_NE(p.output.find(c.shown), std::string::npos) << c.shown << "\n" << p.output;
  }
}

TEST(CommandLine, UsageErrorsExit64WithAPointerToTheHelp) {
  struct Case {
    Names args;
    const char* says;  // a part of the message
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
      {{"--report", "/nonexistent-dir/r.json"}, "--report: directorul /nonexistent-dir nu exista"},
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
    const app::ParseOutcome p = app::parseOptions(c.args);
    EXPECT_FALSE(p.options.has_value()) << c.args[0];
    EXPECT_EQ(p.exitCode, app::kExitUsage) << c.args[0];
    EXPECT_EQ(p.output, "") << c.args[0];
    EXPECT_EQ(p.error.rfind("importmivo: ", 0), 0u) << p.error;
    EXPECT_NE(p.error.find(c.says), std::string::npos) << c.says << "\n" << p.error;
    EXPECT_NE(p.error.find("vezi 'importmivo --help'"), std::string::npos) << p.error;
  }
}

TEST(CommandLine, EachCommandGetsItsOptions) {
  auto p = app::parseOptions({});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Run);
  EXPECT_EQ(p.options->workDir, "/srv/zek/");
  EXPECT_EQ(p.options->lockWait, 10);
  EXPECT_EQ(p.options->maxFileMB, 128);

  p = app::parseOptions({"--work-dir", "/data/zek", "--db", "dbname=contab", "--dry-run", "-v", "--min-age", "30",
                         "--max-file-size", "2", "--lock-wait", "0", "--report", "/tmp/r.json"});
  ASSERT_TRUE(p.options) << p.error;
  const app::Options& run = *p.options;
  EXPECT_EQ(run.command, app::Command::Run);
  EXPECT_TRUE(run.dryRun);
  EXPECT_TRUE(run.verbose);
  EXPECT_EQ(run.report, "/tmp/r.json");
  const RunSettings s = app::toSettings(run);
  EXPECT_EQ(s.workDir, "/data/zek/");
  EXPECT_EQ(s.conninfo, "dbname=contab");
  EXPECT_EQ(s.minAgeSeconds, 30);
  EXPECT_EQ(s.maxFileBytes, 2u << 20);
  EXPECT_EQ(s.lockWaitSeconds, 0);
  EXPECT_TRUE(s.dryRun);

  p = app::parseOptions({"requeue", "--work-dir", "/data/zek/", "a_balance.xml", "b_balance.xml"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Requeue);
  EXPECT_EQ(p.options->names, (Names{"a_balance.xml", "b_balance.xml"}));
  EXPECT_EQ(app::workFolder(*p.options), "/data/zek/");

  p = app::parseOptions({"errors", "--db", "dbname=contab", "--since", "2024-05-31 18:00"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Errors);
  EXPECT_EQ(p.options->since, "2024-05-31 18:00");
  EXPECT_EQ(p.options->db, "dbname=contab");

  p = app::parseOptions({"--watch", "0.05", "-q"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->watch, 0.05);
  EXPECT_TRUE(p.options->quiet);

  p = app::parseOptions({"--statement-timeout", "2.5"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(app::toSettings(*p.options).statementTimeoutSeconds, 2.5);

  p = app::parseOptions({"check", "--work-dir", "/data/zek", "--db", "dbname=contab"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, app::Command::Check);
  EXPECT_EQ(app::workFolder(*p.options), "/data/zek/");
  EXPECT_EQ(p.options->db, "dbname=contab");
}

TEST(CommandLine, RelativeWorkFolderBecomesAFullPath) {
  const auto p = app::parseOptions({"--work-dir", "zek"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(app::workFolder(*p.options), (std::filesystem::current_path() / "zek").string() + "/");
}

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
      {"1000000d", now - 1000000L * 86400},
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
  EXPECT_EQ(r.err, app::parseOptions({"--verbose", "--quiet"}).error);
}

}  // namespace
