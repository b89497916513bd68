/*
 * Turns the command line into Options for one of four commands (a run, requeue, errors, check)
 * with CLI11, then checks them. parseOptions registers every option on the main command and on the
 * subcommands, with shared options bound to the same Options fields. It then parses, notes which
 * subcommand was parsed and records in o.given the long name of each option given. validate
 * rejects options the chosen command does not accept, using the lists in accepted, and values out
 * of range. workFolder and toSettings turn checked Options into an absolute work path and the
 * RunSettings a run uses.
 */
#include "app/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>

#include "app/errors_listing.h"
#include "app/text.h"

namespace app {
namespace {

// Help text of the main command, printed by --help above the option list; kFooter is printed below
// it.
constexpr const char* kDescription =
    "importmivo - imports the XML documents of the Mivo back office into the accounting database.\n\n"
    "Every *.xml file of the work folder is classified by its name and document element, staged into\n"
    "the PostgreSQL staging tables and posted by its server import function, then moved to\n"
    "FisiereTransferate/ (processed), FisiereCuEroare/ (failed, with a row in mivo_import_log_err)\n"
    "or FisiereNetratate/ (unrecognised) under the work folder. A summary of the run is printed on\n"
    "standard output when there were files to handle; on a terminal, standard error shows the progress.\n\n"
    "The connection uses libpq's defaults (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD, PGSERVICE\n"
    "and its service file, ~/.pgpass) unless --db gives a connection string or URI.";

constexpr const char* kFooter =
    "Exit status: 0 all files handled and none failed; 1 some file failed; 2 the run broke down\n"
    "(for example the database cannot be reached); 64 bad command line; 75 another run holds the\n"
    "work folder or the database (nothing was done; try again later); 78 the setup is wrong (a\n"
    "server import function, a privilege or install.sql missing, a read-only database, a pooler in\n"
    "transaction mode): no file was failed, the message says what to fix; importmivo check lists\n"
    "everything. With --watch: 0 once stopped by SIGTERM or SIGINT.\n"
    "SIGTERM, SIGINT or SIGHUP: the file in hand is finished, the others stay for the next run; a\n"
    "statement still running 10 s later, or at a second signal, is cancelled and its file stays in\n"
    "the work folder; a third signal ends the program at once.\n"
    "See importmivo(1).";

// Each subcommand text goes into that subcommand's footer, description first, because the
// subcommand itself is added with only a one-line description.
constexpr const char* kRequeueDescription =
    "Moves files from the failed folder (FisiereCuEroare/) back into the work folder, so that the next\n"
    "run handles them again: the named files, or every file there when no name is given. A file whose\n"
    "name is already taken in the work folder is left where it is.";

constexpr const char* kRequeueFooter =
    "Exit status: 0 every file was moved back; 1 some file could not be moved (not in the failed\n"
    "folder, or its name is taken in the work folder); 64 bad command line; 75 a run holds the work\n"
    "folder.";

constexpr const char* kErrorsDescription =
    "Lists the rows of the error log mivo_import_log_err, oldest first: time, file and error.";

constexpr const char* kErrorsFooter =
    "WHEN: a date (2024-05-31), a date and time (\"2024-05-31 18:00\"), a span back from now (30m, 12h,\n"
    "7d), azi (today) or ieri (since yesterday).\n"
    "Exit status: 0 listed (even when no row matched); 2 the database cannot be reached or read;\n"
    "64 bad command line.";

constexpr const char* kCheckDescription =
    "Checks everything a run needs and prints a checklist, with the fix of every failing item: the\n"
    "connection and the server's version; the server side installed at the version this program needs\n"
    "(install.sql); the error log; CREATE on the schema of the staging tables; a database that accepts\n"
    "writes; the seven server import functions and EXECUTE on them; no pooling proxy that shares the\n"
    "server connection between transactions; the work folder and its output folders (they exist or can\n"
    "be created, are writable, and lie on one file system).";

constexpr const char* kCheckFooter = "Exit status: 0 everything holds; 1 some item does not; 64 bad command line.";

// The options each command accepts, by long name.
const std::vector<std::string>& accepted(Command c) {
  // Built once and returned by reference. Each list must name every long option that its command
  // registers in parseOptions, or validate rejects that option when it is given.
  static const std::vector<std::string> run = {
      "--work-dir", "--db",      "--min-age", "--lock-wait",     "--dry-run",          "--report",
      "--watch",    "--verbose", "--quiet",   "--max-file-size", "--statement-timeout"};
  static const std::vector<std::string> requeue = {"--work-dir", "--lock-wait"};
  static const std::vector<std::string> errors = {"--db", "--since"};
  static const std::vector<std::string> check = {"--work-dir", "--db"};
  switch (c) {
    case Command::Run: return run;
    case Command::Requeue: return requeue;
    case Command::Errors: return errors;
    case Command::Check: return check;
  }
  // Reached only for a value outside the four enumerators; such a value is checked against the
  // run's list.
  return run;
}

// The name shown in validate's message about an option the command does not take; the run command
// is shown under the program's own name.
const char* commandName(Command c) {
  switch (c) {
    case Command::Run: return "importmivo";
    case Command::Requeue: return "requeue";
    case Command::Errors: return "errors";
    case Command::Check: return "check";
  }
  return "";
}

}  // namespace

// Builds a fresh parser on every call. The result is one of three: output with exit 0 (help,
// version), an error with the usage exit code, or checked options.
ParseOutcome parseOptions(const std::vector<std::string>& args) {
  Options o;
  CLI::App cli(kDescription, "importmivo");
  cli.footer(kFooter);
  // An option shared by the main command and a subcommand is bound to the same Options field, so
  // it fills one value wherever it is given; capture_default_str shows the field's starting value
  // in the help.
  cli.add_option("--work-dir", o.workDir, "Work folder holding the XML files")->type_name("DIR")->capture_default_str();
  cli.add_option("--db", o.db, "libpq connection string or URI (overrides the PG* environment)")->type_name("CONNINFO");
  cli.add_option("--min-age", o.minAge,
                 "Leave files modified less than SECONDS ago for the next run (still being written)")
      ->type_name("SECONDS")
      ->capture_default_str();
  cli.add_option("--max-file-size", o.maxFileMB,
                 "Fail files larger than MB megabytes without reading them (memory needed: about ten\n"
                 "times the size of the largest document read)")
      ->type_name("MB")
      ->capture_default_str();
  cli.add_option("--lock-wait", o.lockWait,
                 "How long to wait for another run on the same work folder or database, in SECONDS")
      ->type_name("SECONDS")
      ->capture_default_str();
  cli.add_option("--statement-timeout", o.statementTimeout,
                 "Cancel a statement (a server import function) that runs longer than SECONDS; the file\n"
                 "fails and the run goes on (default: the server's statement_timeout)")
      ->type_name("SECONDS");
  cli.add_flag("--dry-run", o.dryRun,
               "Load, stage and post every file inside transactions that are rolled back: nothing is posted,\n"
               "no file is moved, no error-log row is written; the summary tells what a run would do");
  cli.add_option("--report", o.report,
                 "Also write the run as JSON to FILE (replaced after every run): totals, and name, kind, fate,\n"
                 "rows, error and time of every file")
      ->type_name("FILE");
  cli.add_option("--watch", o.watch,
                 "Service mode: run again every SECONDS until SIGTERM or SIGINT; a run that broke down\n"
                 "(database unreachable) is retried at the next interval")
      ->type_name("SECONDS");
  cli.add_flag("-v,--verbose", o.verbose, "One line per file on standard error: fate, rows, milliseconds");
  cli.add_flag("-q,--quiet", o.quiet, "Print the summary only when some file failed or the run broke down");
  cli.set_version_flag("--version", std::string("importmivo ") + IMPORTMIVO_VERSION);

  CLI::App* requeue = cli.add_subcommand("requeue", "Move failed files back into the work folder");
  requeue->footer(std::string(kRequeueDescription) + "\n" + kRequeueFooter);
  requeue->add_option("--work-dir", o.workDir, "Work folder holding the XML files")
      ->type_name("DIR")
      ->capture_default_str();
  requeue->add_option("--lock-wait", o.lockWait, "How long to wait for a run on the work folder, in SECONDS")
      ->type_name("SECONDS")
      ->capture_default_str();
  requeue->add_option("NAME", o.names, "Bare file names in FisiereCuEroare/ (default: every file there)")
      ->type_name("");

  CLI::App* errors = cli.add_subcommand("errors", "List the error log mivo_import_log_err");
  errors->footer(std::string(kErrorsDescription) + "\n" + kErrorsFooter);
  errors->add_option("--db", o.db, "libpq connection string or URI (overrides the PG* environment)")
      ->type_name("CONNINFO");
  errors->add_option("--since", o.since, "List only the rows written since WHEN")->type_name("WHEN");
  CLI::App* check = cli.add_subcommand("check", "Check that everything a run needs is in place");
  check->footer(std::string(kCheckDescription) + "\n" + kCheckFooter);
  check->add_option("--work-dir", o.workDir, "Work folder holding the XML files")
      ->type_name("DIR")
      ->capture_default_str();
  check->add_option("--db", o.db, "libpq connection string or URI (overrides the PG* environment)")
      ->type_name("CONNINFO");
  // Allows at most one subcommand. With none, the main command's options apply and o.command keeps
  // its starting value.
  cli.require_subcommand(0, 1);

  ParseOutcome out;
  // CLI11's vector overload of parse takes the arguments in reverse order and pops them from the
  // back, so a reversed copy is passed and args is left as it was.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    cli.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out.output = cli.help();
    out.exitCode = kExitOk;
    return out;
  } catch (const CLI::CallForVersion&) {
    out.output = std::string("importmivo ") + IMPORTMIVO_VERSION + "\n";
    out.exitCode = kExitOk;
    return out;
  } catch (const CLI::ParseError& e) {
    out.error = fmt::format("importmivo: {}\nTry 'importmivo --help' for more information.\n", e.what());
    out.exitCode = kExitUsage;
    return out;
  }
  // Because of require_subcommand(0, 1), at most one of these three tests can be true.
  if (requeue->parsed()) o.command = Command::Requeue;
  if (errors->parsed()) o.command = Command::Errors;
  if (check->parsed()) o.command = Command::Check;
  // Gathers every option given, wherever it stands on the line. 'importmivo --dry-run requeue'
  // records --dry-run from the main command, and validate then rejects it because requeue does not
  // accept it. The positional NAME has no long name and is skipped.
  for (const CLI::App* app : {&cli, requeue, errors, check})
    for (const CLI::Option* opt : app->get_options())
      if (opt->count() > 0 && !opt->get_lnames().empty()) o.given.push_back("--" + opt->get_lnames().front());

  if (auto err = validate(o)) {
    out.error = fmt::format("importmivo: {}\nTry 'importmivo --help' for more information.\n", *err);
    out.exitCode = kExitUsage;
    return out;
  }
  out.options = o;
  return out;
}

// Returns the first problem found as a message, or nothing when all checks hold. The command check
// runs first, so a misplaced option is reported before any bad value.
std::optional<std::string> validate(const Options& o) {
  const auto& ok = accepted(o.command);
  for (const std::string& name : o.given)
    if (std::find(ok.begin(), ok.end(), name) == ok.end())
      return fmt::format("optiunea {} nu se foloseste cu {}", name, commandName(o.command));
  if (o.workDir.empty()) return std::string("--work-dir nu poate fi gol");
  if (o.workDir.find('\0') != std::string::npos) return std::string("--work-dir contine un octet NUL");
  // Each range is written as a negation, so a value for which both comparisons are false, such as
  // NaN in a floating field, is rejected as well.
  if (!(o.maxFileMB >= 1 && o.maxFileMB <= 1048576))
    return std::string("--max-file-size trebuie sa fie un numar de MB intre 1 si 1048576");
  if (!(o.minAge >= 0 && o.minAge <= 1e9))
    return std::string("--min-age trebuie sa fie un numar de secunde, 0 sau mai mare");
  if (!(o.lockWait >= 0 && o.lockWait <= 1e6))
    return std::string("--lock-wait trebuie sa fie un numar de secunde, 0 sau mai mare");
  if (!(o.statementTimeout >= 0 && o.statementTimeout <= 1e6))
    return std::string("--statement-timeout trebuie sa fie un numar de secunde, 0 sau mai mare");
  const auto given = [&](const char* name) { return std::find(o.given.begin(), o.given.end(), name) != o.given.end(); };
  // --watch is checked when it is given or nonzero. A given '--watch 0' or '--watch 0.01' fails,
  // while the untouched zero simply means no watch mode.
  if ((given("--watch") || o.watch != 0) && !(o.watch >= 0.05 && o.watch <= 1e6))
    return std::string("--watch trebuie sa fie un numar de secunde, cel putin 0.05");
  if (o.dryRun && o.watch > 0)
    return std::string(
        "--dry-run si --watch nu se folosesc impreuna (simularea nu schimba nimic de la o rulare la alta)");
  if (o.verbose && o.quiet) return std::string("--verbose si --quiet nu se folosesc impreuna");
  // The report's parent folder must exist at startup, so a missing folder fails now and not after
  // the run. For '--report out/run.json' without out/, the message names the absolute path of out.
  // A path that names a directory is refused too.
  if (!o.report.empty()) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::absolute(o.report, ec).parent_path();
    if (ec || !std::filesystem::is_directory(parent, ec))
      return fmt::format("--report: directorul {} nu exista", parent.string());
    if (std::filesystem::is_directory(o.report, ec)) return fmt::format("--report: {} este un director", o.report);
  }
  // Each requeue name must be a bare name in the failed folder. Empty, '.', '..', any '/' and any
  // NUL byte are refused, so a name cannot point into another folder.
  for (const std::string& name : o.names)
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      return fmt::format("requeue: \"{}\" nu este un nume de fisier simplu (fara director)", name);
  // --since is parsed here only to check it. When it is given with an empty value, that empty text
  // is still passed to parseSince.
  if ((given("--since") || !o.since.empty()) && !parseSince(o.since))
    return fmt::format(
        "--since: \"{}\" nu este o data (2024-05-31), o data si o ora (\"2024-05-31 18:00\"), un "
        "interval (30m, 12h, 7d), azi sau ieri",
        o.since);
  return std::nullopt;
}

// Makes the path absolute against the current directory. If that fails the given text is used as
// it stands, and withSlash is applied in either case.
std::string workFolder(const Options& o) {
  std::error_code ec;
  std::string dir = std::filesystem::absolute(o.workDir, ec).string();
  if (ec) dir = o.workDir;
  return withSlash(std::move(dir));
}

// Copies the checked run options into RunSettings. It expects validate to have passed, because the
// conversions here rely on its ranges.
RunSettings toSettings(const Options& o) {
  RunSettings s;
  s.workDir = workFolder(o);
  s.conninfo = o.db;
  s.minAgeSeconds = o.minAge;
  // Converts megabytes to bytes: --max-file-size 50 gives 50 * 1024 * 1024 = 52428800.
  s.maxFileBytes = static_cast<std::uint64_t>(o.maxFileMB * 1024 * 1024);
  s.lockWaitSeconds = o.lockWait;
  s.statementTimeoutSeconds = o.statementTimeout;
  s.dryRun = o.dryRun;
  return s;
}

}  // namespace app
