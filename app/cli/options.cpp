/*
 * Defines the options and subcommands and turns a command line into Options. parseOptions first
 * scans every word, collecting the options and other words without applying them, so options may
 * stand before the subcommand; then it checks each option against the subcommand and runs its
 * setter in command-line order, takes the page file or the file names, reads the configuration
 * file, validates the whole and fills in the default state folder. Setters check a value's text
 * and fail with a Romanian message that does not name the option; applyGiven prefixes it. The rest
 * derives the work and state folders and a run's RunSettings.
 */
#include "app/cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/cli/config_file.h"
#include "app/cli/listing.h"
#include "app/cli/option_scan.h"
#include "app/cli/option_table.h"
#include "app/run/claimed_file.h"
#include "pg/pg.h"
#include "util/text.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// strtod must consume the whole text and give a finite value: "12x", "inf" and "nan" are refused,
// while leading spaces and hexadecimal forms such as "0x10" are read as strtod reads them.
std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // errno is cleared first so that only an overflow (ERANGE) of this call refuses the text.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> truth(const std::string& text) {
  std::string t = text;
  // Lower-cased byte by byte, so "YES", "Da" and "OFF" are read too.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "1" || t == "true" || t == "yes" || t == "da" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "nu" || t == "off") return false;
  return std::nullopt;
}

// A number of seconds (or MB) within [lo, hi].
util::Expected<void> setNumber(double& field, const std::string& text, double lo, double hi, const char* what) {
  const auto v = number(text);
  // Both ends are allowed: lo and hi themselves pass.
  if (!v || *v < lo || *v > hi)
    return util::Failure{
        fmt::format("\"{}\" nu este {} intre {:.10g} si {:.10g}", util::printable(text), what, lo, hi)};
  field = *v;
  return {};
}

util::Expected<void> setFlag(bool& field, const std::string& text) {
  const auto v = truth(text);
  if (!v)
    return util::Failure{fmt::format("\"{}\" nu este da sau nu (true, false, yes, no, 1, 0)", util::printable(text))};
  field = *v;
  return {};
}

// A file to be written: its folder must exist and it must not be a folder.
util::Expected<void> setOutputFile(std::string& field, const std::string& text) {
  if (text.empty()) return util::Failure{"numele fisierului lipseste"};
  std::error_code ec;
  // The parent of the absolute path must be an existing folder; a bare "report.json" is checked
  // against the current folder. The file itself need not exist yet.
  const fs::path parent = fs::absolute(util::fsPath(text), ec).parent_path();
  if (ec || !fs::is_directory(parent, ec))
    return util::Failure{fmt::format("directorul {} nu exista; creeaza-l sau alege alt fisier",
                                     util::printable(util::utf8Path(parent)))};
  // An existing folder at the path is refused; any other existing entry is accepted here.
  if (fs::is_directory(util::fsPath(text), ec))
    return util::Failure{fmt::format("{} este un director; da un nume de fisier", util::printable(text))};
  field = text;
  return {};
}

// libpq's reason why a connection string cannot be read, without the parts of the string that it quotes
// (a word, a query parameter, the whole URI): they may hold the password. A quoted character stays.
std::string withoutQuotedParts(const std::string& reason) {
  std::string out;
  std::size_t at = 0;
  // Each pair of quotes and what lies between them becomes "..." in the reason; the text outside
  // the pairs stays as it is.
  for (std::size_t open = reason.find('"'); open != std::string::npos; open = reason.find('"', at)) {
    const std::size_t close = reason.find('"', open + 1);
    if (close == std::string::npos) break;
    out += reason.substr(at, open - at);
    // close - open == 2 means one character between the quotes, kept with its quotes: "=" stays
    // "=".
    out += close - open == 2 ? reason.substr(open, 3) : std::string("\"...\"");
    at = close + 1;
  }
  // After the last pair the rest is kept as it is, including a quote left without its pair.
  return out + reason.substr(at);
}

util::Expected<void> setConninfo(Options& o, const std::string& text) {
  const pg::ConninfoParse parsed = pg::parseConninfo(text);
  // o.db changes only when libpq could read the string.
  if (!parsed.error.empty()) {
    return util::Failure{
        fmt::format("sirul de conexiune nu poate fi citit ({}); scrie-l ca \"host=... dbname=... user=...\" sau "
                    "ca URI postgresql://user@host/baza",
                    util::printable(withoutQuotedParts(parsed.error)))};
  }
  o.db = text;
  return {};
}

// Octal permissions that give nobody but the owner more than reading: 0640, 0644, 0600.
util::Expected<void> setPageMode(Options& o, const std::string& text) {
  unsigned mode = 0;
  // Base 8: "0640" is 416, "644" is 420; a digit 8 or 9 stops the parse and fails the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  // Any bit outside 0644 (execute for anyone, write for group or others, setuid, setgid, sticky)
  // is refused, and the owner must be able to read; "00640" fails by its length, 0660 by the
  // group's write bit, 0200 by the missing read bit.
  if (text.empty() || text.size() > 4 || ec != std::errc() || end != text.data() + text.size() ||
      (mode & ~0644u) != 0 || (mode & 0400u) == 0)
    return util::Failure{fmt::format(
        "\"{}\" nu este un mod in octal care lasa proprietarului citirea si celorlalti cel mult citirea (0640, 0644, "
        "0600)",
        util::printable(text))};
  o.pageMode = static_cast<mode_t>(mode);
  return {};
}

util::Expected<void> setDays(Options& o, const std::string& text) {
  double days = 0;
  // The range is checked first, then wholeness: "0" and "4000" fail the range, "7.5" is refused
  // below.
  if (auto read = setNumber(days, text, 1, 3660, "un numar de zile"); !read) return read;
  if (days != std::floor(days))
    return util::Failure{fmt::format("\"{}\" nu este un numar intreg de zile", util::printable(text))};
  // The value is whole and within 1..3660 here, so the cast loses nothing.
  o.days = static_cast<int>(days);
  return {};
}

// Short names for the command lists of the table below.
constexpr Command kRun = Command::Run, kRequeue = Command::Requeue, kErrors = Command::Errors,
                  kHistory = Command::History, kCheck = Command::Check, kPage = Command::Page,
                  kReconcile = Command::Reconcile;

}  // namespace

const std::vector<OptionSpec>& optionTable() {
  // The platform's defaults, in the help as they are.
  static const std::string configHelp = fmt::format(
      "Read the settings from FILE (key = value, the long option names as keys); the command line wins. "
      "Default: {} when it exists",
      util::defaultConfigFile());
  static const std::string workDirHelp =
      fmt::format("Work folder holding the XML files (default: {})", util::kDefaultWorkFolder);
  // The order here is the order of the help rows and of the indexes the scanner reports, since
  // optionNames builds the scanner's table from this one in the same order.
  static const std::vector<OptionSpec> table = {
      {"config",
       0,
       "FILE",
       configHelp.c_str(),
       {kRun, kRequeue, kErrors, kHistory, kCheck, kPage, kReconcile},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         // --config is set like any option but is no key of the configuration file (inConfig false
         // below).
         o.config = v;
         return {};
       },
       false},
      {"work-dir",
       0,
       "DIR",
       workDirHelp.c_str(),
       {kRun, kRequeue, kErrors, kCheck, kPage, kReconcile},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         // An empty work folder is refused at once; validate checks it again after the
         // configuration file is read.
         if (v.empty()) return util::Failure{"folderul nu poate fi gol"};
         o.workDir = v;
         return {};
       }},
      {"state-dir",
       0,
       "DIR",
       "Folder of what the importer keeps between runs (the run check, a breakdown not yet journalled, the "
       "file in hand, the lock of the work folder's runs); only the importer's user should write there. "
       "Default: the unit's StateDirectory= ($STATE_DIRECTORY), else $XDG_STATE_HOME/importmivo/ (or "
       "~/.local/state/importmivo/) and a folder named after the work folder",
       {kRun, kRequeue, kCheck, kPage, kReconcile},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         if (v.empty()) return util::Failure{"folderul nu poate fi gol"};
         o.stateDir = v;
         return {};
       }},
      {"db",
       0,
       "CONNINFO",
       "libpq connection string or URI (overrides the PG* environment)",
       {kRun, kRequeue, kErrors, kHistory, kCheck, kPage, kReconcile},
       setConninfo},
      {"min-age",
       0,
       "SECONDS",
       "Leave files modified less than SECONDS ago for the next run (default: 0)",
       {kRun},
       [](Options& o, const std::string& v) { return setNumber(o.minAge, v, 0, 1e9, "un numar de secunde"); }},
      {"max-file-size",
       0,
       "MB",
       "Fail files larger than MB megabytes without reading them (default: 128)",
       {kRun},
       [](Options& o, const std::string& v) { return setNumber(o.maxFileMB, v, 1, 1048576, "un numar de MB"); }},
      {"xml-memory",
       0,
       "MB",
       "The memory the XML parser may hold for one document (default: 768): a document that needs more "
       "fails, with this limit in its error, and the run goes on. A run's peak memory is about this plus "
       "--max-file-size plus 80 MB: under 1 GB with the defaults, whatever the documents",
       {kRun},
       [](Options& o, const std::string& v) { return setNumber(o.xmlMemoryMB, v, 16, 1048576, "un numar de MB"); }},
      {"lock-wait",
       0,
       "SECONDS",
       "How long to wait for another run on the same work folder or database (default: 10)",
       {kRun, kRequeue, kReconcile},
       [](Options& o, const std::string& v) { return setNumber(o.lockWait, v, 0, 1e6, "un numar de secunde"); }},
      {"statement-timeout",
       0,
       "SECONDS",
       "Cancel a statement (a server import function) that runs longer than SECONDS; the file fails and the "
       "run goes on (default: the server's statement_timeout)",
       {kRun},
       [](Options& o, const std::string& v) {
         return setNumber(o.statementTimeout, v, 0, 1e6, "un numar de secunde");
       }},
      {"dry-run",
       0,
       nullptr,
       "Load, stage and post every file inside transactions that are rolled back: nothing is posted, no file "
       "is moved, no error-log row is written",
       {kRun},
       [](Options& o, const std::string& v) { return setFlag(o.dryRun, v); }},
      {"report",
       0,
       "FILE",
       "Also write the run as JSON to FILE (replaced after every run), with the last run that handled files",
       {kRun},
       [](Options& o, const std::string& v) { return setOutputFile(o.report, v); }},
      {"metrics",
       0,
       "FILE",
       "Also write the run in the Prometheus text format to FILE (for node_exporter's textfile collector)",
       {kRun},
       [](Options& o, const std::string& v) { return setOutputFile(o.metrics, v); }},
      {"instance",
       0,
       "NAME",
       "Label every metric with importmivo_instance=\"NAME\", so that one dashboard tells apart the work "
       "folders of one host (the units importmivo@NAME give --instance NAME; default: no label)",
       {kRun},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         // The name must be non-empty, valid UTF-8 and left unchanged by printable(), so any
         // control character refuses it.
         if (v.empty() || !util::validUtf8(v) || util::printable(v) != v)
           return util::Failure{
               fmt::format("\"{}\" nu este un nume (text fara caractere de control)", util::printable(v))};
         o.instance = v;
         return {};
       }},
      {"page",
       0,
       "FILE",
       "Also write the page of the imports (HTML, for a browser) to FILE after every run",
       {kRun, kPage},
       [](Options& o, const std::string& v) { return setOutputFile(o.page, v); }},
      {"page-mode",
       0,
       "MODE",
       "Permissions of the page, in octal (default: 0640, the owner and the group, which a setgid folder of "
       "pages gives it; 0644: every user of the host)",
       {kRun, kPage},
       setPageMode},
      {"days",
       0,
       "N",
       "The page lists the documents imported in the last N days (default: 7)",
       {kRun, kPage},
       [](Options& o, const std::string& v) { return setDays(o, v); }},
      {"watch",
       0,
       "SECONDS",
       "Service mode: run again every SECONDS until SIGTERM, SIGINT or SIGHUP; while the database cannot be "
       "reached, try again sooner",
       {kRun},
       [](Options& o, const std::string& v) { return setNumber(o.watch, v, 0.05, 1e6, "un numar de secunde"); }},
      {"verbose",
       'v',
       nullptr,
       "One line per file on standard error: fate, rows, milliseconds",
       {kRun},
       [](Options& o, const std::string& v) { return setFlag(o.verbose, v); }},
      {"quiet",
       'q',
       nullptr,
       "Print only failed files, files not moved and runs that broke down",
       {kRun},
       [](Options& o, const std::string& v) { return setFlag(o.quiet, v); }},
      {"since",
       0,
       "WHEN",
       "List only the rows written since WHEN",
       {kErrors, kHistory, kReconcile},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         // Parsed now only to refuse a bad WHEN: Options keeps the text, and the listing parses it
         // again (sinceMoment) at its own now, so a span such as 7d is measured from when the rows
         // are read.
         if (!parseSince(v))
           return util::Failure{fmt::format(
               "\"{}\" nu este o data (2024-05-31), o data si o ora (\"2024-05-31 18:00\"), un interval (30m, "
               "12h, 7d), azi sau ieri",
               util::printable(v))};
         o.since = v;
         return {};
       }},
      {"document",
       0,
       "TEXT",
       "List only the files whose document (number, series, date, name or fiscal code, as the journal "
       "names it) contains TEXT, in any letter case",
       {kHistory},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         // An empty TEXT is refused; like --config, --again and --requeue, this option is no key
         // of the configuration file.
         if (v.empty()) return util::Failure{"textul cautat nu poate fi gol"};
         o.document = v;
         return {};
       },
       false},
      {"again",
       0,
       nullptr,
       "requeue: move the named files back from FisiereTransferate/ to be imported once more (the import "
       "journal otherwise keeps a file that was imported from being posted again)",
       {kRequeue},
       [](Options& o, const std::string& v) { return setFlag(o.again, v); },
       false},
      {"requeue",
       0,
       nullptr,
       "reconcile: move the files listed from FisiereTransferate/ back into the work folder, journalled as "
       "requeued, and clear the run check, so that the next run imports them",
       {kReconcile},
       [](Options& o, const std::string& v) { return setFlag(o.requeue, v); },
       false},
      {"pending",
       0,
       nullptr,
       "Only the files still in FisiereCuEroare/, each with its last error",
       {kErrors},
       [](Options& o, const std::string& v) { return setFlag(o.pending, v); }},
      {"format",
       0,
       "FORMAT",
       "text (default), csv (for a spreadsheet) or json",
       {kErrors, kHistory, kReconcile},
       [](Options& o, const std::string& v) -> util::Expected<void> {
         // Only these exact lower-case words: "JSON" or "Csv" is refused.
         if (v == "text")
           o.format = Format::Text;
         else if (v == "csv")
           o.format = Format::Csv;
         else if (v == "json")
           o.format = Format::Json;
         else
           return util::Failure{fmt::format("\"{}\" nu este text, csv sau json", util::printable(v))};
         return {};
       }},
  };
  return table;
}

const std::vector<CommandSpec>& commandTable() {
  // The run comes first, with an empty name; commandSpec falls back to this first entry.
  static const std::vector<CommandSpec> table = {
      {kRun, "", "importmivo [OPTIONS]",
       "Imports the XML documents of the Mivo back office into the accounting database. Every *.xml file of "
       "the work folder is classified by its name and document element, staged into the PostgreSQL staging "
       "tables and posted by its server import function, then moved to FisiereTransferate/ (processed), "
       "FisiereCuEroare/ (failed, with a row in mivo_import_log_err) or FisiereNetratate/ (unrecognised) "
       "under the work folder. A summary of the run is printed on standard output when there were files "
       "to handle; on a terminal, standard error shows the progress.\n"
       "The connection uses libpq's defaults (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD, PGSERVICE "
       "and its service file, ~/.pgpass) unless --db gives a connection string or URI.",
       "Subcommands: requeue (move failed files back into the work folder), errors (list the error log), "
       "history (list the import journal), check (verify everything a run needs), page (write the page of the "
       "imports), reconcile (the processed files the journal forgot, after a restore of the database); "
       "importmivo SUBCOMMAND --help tells more.\n"
       "Exit status: 0 all files handled and none failed; 1 some file failed; 2 the run broke down (for "
       "example the database cannot be reached, or the work folder is missing or unreadable); 64 bad command line; 75 "
       "another run holds the work folder "
       "or the database (nothing was done; try again later); 78 bad configuration file, or the setup is "
       "wrong (a server import function, a privilege or install.sql missing, a read-only database, a pooler "
       "in transaction mode): no file was failed, the message says what to fix, importmivo check lists "
       "everything; or the database went back in time (a restore, a failover that lost commits): nothing "
       "was imported, importmivo reconcile lists the files whose postings were lost. A file that could not be moved to "
       "its folder stays in the work folder, is never "
       "posted again and makes the status 1. With --watch: 0 once stopped by SIGTERM, SIGINT or SIGHUP.\n"
       "SIGTERM, SIGINT or SIGHUP: the file in hand is finished, the others stay for the next run; a "
       "statement still running 10 s later, or at a second signal, is cancelled and its file stays in the "
       "work folder; a third signal ends the program at once.\n"
       "See importmivo(1)."},
      {kRequeue, "requeue", "importmivo requeue [OPTIONS] [NAME...]",
       "Moves files from the failed folder (FisiereCuEroare/) back into the work folder, so that the next "
       "run handles them again: the named files (NAME or FisiereCuEroare/NAME), or every file there when no "
       "name is given. A file whose name is already taken in the work folder is left where it is.",
       "Exit status: 0 every file was moved back; 1 some file could not be moved (not in the failed folder, "
       "or its name is taken in the work folder); 64 bad command line; 75 a run holds the work folder; "
       "78 bad configuration file.\n"
       "With --again, the named files are taken from the processed folder (FisiereTransferate/) instead, "
       "to be imported once more: the import journal (mivo_import_jurnal) otherwise keeps a file that was "
       "imported from being posted again. Names are required; the journal records the requeue."},
      {kErrors, "errors", "importmivo errors [OPTIONS]",
       "Lists the rows of the error log mivo_import_log_err, oldest first: time (local), file and error.",
       "WHEN: a date (2024-05-31), a date and time (\"2024-05-31 18:00\"), a span back from now (30m, 12h, "
       "7d), azi (today) or ieri (since yesterday), in local time.\n"
       "Exit status: 0 listed (even when no row matched); 2 the database cannot be reached or read; 64 bad "
       "command line; 78 bad configuration file."},
      {kHistory, "history", "importmivo history [OPTIONS] [NAME...]",
       "Lists the import journal mivo_import_jurnal, oldest first, in local time: when each file was "
       "handled, its fate, kind, import method, its document as the accountant knows it (an invoice's "
       "series, number and date, a supplier invoice's number and supplier, a cashing's or a payment's number "
       "and date, a balance statement's number and date, a corporation's or a supplier's name and fiscal "
       "code), rows, size, the start of its SHA-256 and its error; with names, only those files.",
       "WHEN: as for errors.\n"
       "Exit status: 0 listed (even when no row matched); 2 the database cannot be reached or read; 64 bad "
       "command line; 78 bad configuration file."},
      {kCheck, "check", "importmivo check [OPTIONS]",
       "Checks everything a run needs and prints a checklist, with the fix of every failing item: the "
       "connection and the server's version; the server side installed at the version this program needs "
       "(install.sql); the error log; CREATE on the schema of the staging tables; a database that accepts "
       "writes; the seven server import functions and EXECUTE on them; no pooling proxy that shares the "
       "server connection between transactions; the work folder and its output folders (they exist or can "
       "be created, are writable, and lie on one file system).",
       "Exit status: 0 everything holds; 1 some item does not; 64 bad command line; 78 bad configuration "
       "file."},
      {kPage, "page", "importmivo page [OPTIONS] FILE",
       "Writes the page of the imports to FILE: one HTML file, whole in itself (no script, nothing fetched from "
       "elsewhere), for a browser, a phone or paper. At the top what needs a person: a database that "
       "went back in time, the files of FisiereCuEroare/ with their error and the command that requeues them, the "
       "files waiting in the work "
       "folder, a run that broke down; then the last run, the files of the last 30 days by fate, the kinds of "
       "files and the documents imported in the last N days (--days). The file is replaced as a whole. A run "
       "given --page FILE (or page = FILE in the configuration file) rewrites it after every run.",
       "Exit status: 0 written; 2 the database cannot be reached or read, or FILE cannot be written; 64 bad "
       "command line; 78 bad configuration file."},
      {kReconcile, "reconcile", "importmivo reconcile [OPTIONS]",
       "Lists the files of the processed folder (FisiereTransferate/) that the import journal "
       "(mivo_import_jurnal) does not know as imported under their name and bytes, as after a restore of the "
       "database from a backup or a standby promoted without its last commits: when each was moved there (the "
       "file's ctime, which the move set), its size and what the journal knows of its name (necunoscut in "
       "jurnal, alt continut importat, anulat (repus), or its last fate). A file whose name and size match an "
       "imported row is taken as known without being read; the others are read and their SHA-256 compared. "
       "The files of the failed folder (FisiereCuEroare/) of which both the error log and the journal lost "
       "every row are listed too; importmivo requeue NAME puts them back. With --requeue the processed files "
       "listed go back into the work folder (a name taken there is never replaced), each journalled as "
       "requeued, and the run check is cleared, so that the next run imports them in the usual order.",
       "--since WHEN: only the files moved since WHEN (as for errors).\n"
       "Exit status: 0 nothing to reconcile, or every file listed was requeued; 1 files listed (without "
       "--requeue), or some could not be requeued; 2 the database cannot be reached or read; 64 bad command "
       "line; 75 a run holds the work folder (--requeue); 78 bad configuration file."},
  };
  return table;
}

const OptionSpec* findOption(const std::string& name) {
  // Linear search by long name; nullptr when no option has it.
  for (const OptionSpec& s : optionTable())
    if (name == s.name) return &s;
  return nullptr;
}

bool appliesTo(const OptionSpec& opt, Command c) {
  // An option applies only to the commands its entry lists; an empty list would apply to none.
  return std::find(opt.commands.begin(), opt.commands.end(), c) != opt.commands.end();
}

std::vector<std::string> configKeys() {
  std::vector<std::string> names;
  // Keys leave out the options marked inConfig false: config, document, again and requeue.
  for (const OptionSpec& s : optionTable())
    if (s.inConfig) names.push_back(s.name);
  return names;
}

namespace {

const CommandSpec& commandSpec(Command c) {
  for (const CommandSpec& s : commandTable())
    if (s.command == c) return s;
  // A command without an entry gets the run's spec.
  return commandTable().front();
}

const char* commandName(Command c) {
  const char* name = commandSpec(c).name;
  // The run has an empty name, shown as "importmivo" in messages.
  return name[0] == '\0' ? "importmivo" : name;
}

// Only the named subcommands, against which a stray word of the run is held for a suggestion.
std::vector<std::string> subcommandNames() {
  std::vector<std::string> names;
  for (const CommandSpec& c : commandTable())
    if (c.name[0] != '\0') names.push_back(c.name);
  return names;
}

std::vector<OptionName> optionNames() {
  std::vector<OptionName> names;
  // Same order as optionTable, so the index scanArguments reports is also an index into
  // optionTable.
  for (const OptionSpec& s : optionTable()) names.push_back({s.name, s.shortName, s.value});
  return names;
}

std::string helpText(Command c) {
  const CommandSpec& cmd = commandSpec(c);
  std::vector<HelpRow> rows{{"-h, --help", "Print this help and exit"}};
  // Only the run's help lists -V, though the scanner ends on -V and --version under any
  // subcommand.
  if (c == Command::Run) rows.push_back({"-V, --version", "Print the version and exit"});
  for (const OptionSpec& s : optionTable())
    if (appliesTo(s, c)) rows.push_back({helpLeft({s.name, s.shortName, s.value}), s.help});
  return helpLayout(cmd.usage, cmd.description, rows, cmd.footer);
}

ParseOutcome usageFailure(const std::string& message) {
  ParseOutcome out;
  // Every usage error ends with a pointer to the help and exits with kExitUsage.
  out.error = fmt::format("importmivo: {}\nimportmivo: vezi 'importmivo --help'.\n", message);
  out.exitCode = kExitUsage;
  return out;
}

ParseOutcome configFailure(const std::string& message) {
  ParseOutcome out;
  // A configuration error gets no pointer to the help and exits with kExitConfig.
  out.error = fmt::format("importmivo: {}\n", message);
  out.exitCode = kExitConfig;
  return out;
}

// An option of the table as the command line gave it.
struct Given {
  // Points into optionTable's static table, so it stays valid for the whole parse.
  const OptionSpec* opt;
  std::string value;
};

// What the command line says, in its order: the command, the options and the other words.
struct CommandLine {
  // The run until a word names a subcommand.
  Command command = Command::Run;
  std::vector<Given> given;
  std::vector<std::string> positional;
};

// The first word that is not an option may name a subcommand; requeue and history take names; any
// other word is a usage error.
util::Expected<void> takeWord(CommandLine& line, const std::string& word, bool afterDashes) {
  // Only the first non-option word, not after "--", can pick a subcommand, and only while the
  // command is still the run: "importmivo --since 7d history a.xml" gives History with the name
  // a.xml, while "importmivo -- history" leaves the run with a word it refuses.
  if (line.command == Command::Run && line.positional.empty() && !afterDashes) {
    for (const CommandSpec& c : commandTable())
      if (c.name[0] != '\0' && word == c.name) {
        line.command = c.command;
        return {};
      }
  }
  // Only requeue, history and page take further words; under the run the refusal suggests the
  // nearest subcommand, so "histroy" (distance 2, allowed for 7 characters) gets "; poate
  // history?".
  if (line.command != Command::Requeue && line.command != Command::History && line.command != Command::Page)
    return util::Failure{
        fmt::format("argument neasteptat: {}{}", util::printable(word),
                    line.command == Command::Run ? suggestion(word, subcommandNames()) : std::string())};
  line.positional.push_back(word);
  return {};
}

// Reads the words into `line`; the outcome when the scan ends the program (help, version, a usage
// error).
std::optional<ParseOutcome> scanCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  const std::vector<OptionSpec>& table = optionTable();
  ScanHandlers handlers;
  handlers.option = [&](std::size_t index, const std::string& value) -> util::Expected<void> {
    // Collects without setting: setters run only in applyGiven, once the subcommand is known.
    line.given.push_back({&table[index], value});
    return {};
  };
  handlers.positional = [&](const std::string& word, bool afterDashes) { return takeWord(line, word, afterDashes); };
  const ScanOutcome scan = scanArguments(optionNames(), args, handlers);
  ParseOutcome out;
  switch (scan.end) {
    case ScanEnd::Done: return std::nullopt;
    // Help is for the command named so far: "importmivo history --help" gives the history help,
    // "importmivo --help history" the run's.
    case ScanEnd::Help: out.output = helpText(line.command); return out;
    case ScanEnd::Version: out.output = std::string("importmivo ") + IMPORTMIVO_VERSION + "\n"; return out;
    case ScanEnd::Refused: return usageFailure(scan.error);
  }
  return std::nullopt;
}

// Sets the options given, each once the command is known to take it; the usage error, if any.
util::Expected<void> applyGiven(Options& o, const std::vector<Given>& given) {
  for (const Given& g : given) {
    // The first option the command does not take refuses the whole line, before any later option
    // is set.
    if (!appliesTo(*g.opt, o.command))
      return util::Failure{fmt::format("optiunea --{} nu se foloseste cu {}", g.opt->name, commandName(o.command))};
    // o.given records each option named on the command line, in its order; validate looks for
    // "--db" in it.
    o.given.push_back(std::string("--") + g.opt->name);
    if (const auto set = g.opt->set(o, g.value); !set)
      return util::Failure{fmt::format("--{}: {}", g.opt->name, set.error().message)};
  }
  return {};
}

// A name as requeue takes it: tab completion gives FisiereCuEroare/NAME (or the full path), and the
// folder is the one the files come from (FisiereTransferate/ with --again).
std::string bareName(const Options& o, const std::string& name) {
  // Only requeue strips a folder; a history name that holds a separator is kept whole and validate
  // refuses it.
  const std::size_t slash = name.find_last_of(util::kPathSeparators);
  if (o.command != Command::Requeue || slash == std::string::npos) return name;
  // The folder part may itself hold separators, as in a full path.
  const std::string folder = name.substr(0, slash);
  const std::string from = folderName(o.again ? Folder::Processed : Folder::Failed);
  // The folder must be the source folder itself or end in it right after a separator:
  // "FisiereCuEroare/a.xml" and "/srv/x/FisiereCuEroare/a.xml" give "a.xml", while
  // "XFisiereCuEroare/a.xml" and "alt/a.xml" stay whole and validate then refuses them.
  const bool fromFolder = folder == from || (folder.ends_with(from) && folder.size() > from.size() &&
                                             util::isPathSeparator(folder[folder.size() - from.size() - 1]));
  return fromFolder ? name.substr(slash + 1) : name;
}

// importmivo page FILE: the file as --page takes it, which the configuration file then leaves alone.
util::Expected<void> takePageFile(Options& o, const std::vector<std::string>& words) {
  // More than one word is refused; none leaves --page to the configuration file, and validate
  // refuses a page still empty.
  if (words.size() > 1) return util::Failure{fmt::format("page: un singur fisier, nu {}", words.size())};
  if (words.empty()) return {};
  // "--page" is recorded before the check; a failure ends parsing anyway.
  o.given.push_back("--page");
  if (const auto set = setOutputFile(o.page, words.front()); !set) return util::Failure{"page: " + set.error().message};
  return {};
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  // An unset variable leaves its field empty.
  if (const char* v = std::getenv("IMPORTMIVO_CONFIG"); v != nullptr) env.configVariable = v;
  if (const char* v = std::getenv("STATE_DIRECTORY"); v != nullptr) env.stateDirectory = v;
  if (const char* v = std::getenv("XDG_STATE_HOME"); v != nullptr) env.xdgStateHome = v;
  if (const char* v = std::getenv("HOME"); v != nullptr) env.home = v;
  return env;
}

ParseOutcome parseOptions(const std::vector<std::string>& args, const Environment& env) {
  CommandLine line;
  // Help, version and usage errors of the scan end parsing before any option is set.
  if (std::optional<ParseOutcome> end = scanCommandLine(args, line)) return *end;
  Options o;
  o.command = line.command;
  if (const auto applied = applyGiven(o, line.given); !applied) return usageFailure(applied.error().message);
  if (o.command == Command::Page) {
    if (const auto taken = takePageFile(o, line.positional); !taken) return usageFailure(taken.error().message);
  } else {
    for (const std::string& name : line.positional) o.names.push_back(bareName(o, name));
  }
  // The configuration file is read only once the command line is applied, and validate runs after
  // it, judging the settings from both.
  if (const auto read = applyConfig(o, configSource(o, env)); !read) return configFailure(read.error().message);
  if (const auto valid = validate(o); !valid) return usageFailure(valid.error().message);
  // The default state folder comes last, from the work folder as finally set.
  if (o.stateDir.empty()) o.stateDir = defaultStateFolder(workFolder(o), env);
  ParseOutcome out;
  out.options = std::move(o);
  return out;
}

util::Expected<void> validate(const Options& o) {
  if (o.workDir.empty()) return util::Failure{"--work-dir nu poate fi gol"};
  // A NUL byte would cut the path short where the C library meets it, so it is refused here.
  if (o.workDir.find('\0') != std::string::npos) return util::Failure{"--work-dir contine un octet NUL"};
  if (o.stateDir.find('\0') != std::string::npos) return util::Failure{"--state-dir contine un octet NUL"};
  // A --watch of 0 means no service mode; only a positive one conflicts with --dry-run.
  if (o.dryRun && o.watch > 0)
    return util::Failure{
        "--dry-run si --watch nu se folosesc impreuna (simularea nu schimba nimic de la o rulare la alta)"};
  if (o.verbose && o.quiet) return util::Failure{"--verbose si --quiet nu se folosesc impreuna"};
  if (o.pending && !o.since.empty()) return util::Failure{"--pending si --since nu se folosesc impreuna"};
  // Names of history and requeue must be bare file names: not empty, not "." or "..", with no
  // separator or NUL byte; requeue's folder prefix was already removed by bareName.
  for (const std::string& name : o.names)
    if (name.empty() || name == "." || name == ".." || name.find_first_of(util::kPathSeparators) != std::string::npos ||
        name.find('\0') != std::string::npos)
      return util::Failure{
          o.command == Command::History
              ? fmt::format("history: \"{}\" nu este un nume de fisier simplu (fara director)", util::printable(name))
              : fmt::format("requeue: \"{}\" nu este un nume de fisier din {}/ (NUME sau {}/NUME)",
                            util::printable(name), folderName(o.again ? Folder::Processed : Folder::Failed),
                            folderName(o.again ? Folder::Processed : Folder::Failed))};
  if (o.command == Command::Page && o.page.empty())
    return util::Failure{"page: numiti fisierul paginii (importmivo page FISIER)"};
  // requeue --again needs at least one name.
  if (o.again && o.names.empty())
    return util::Failure{fmt::format("requeue --again: numiti fisierele din {}/ care se importa din nou",
                                     folderName(Folder::Processed))};
  // Without --again, requeue refuses a --db the command line named.
  if (o.command == Command::Requeue && !o.again && std::find(o.given.begin(), o.given.end(), "--db") != o.given.end())
    return util::Failure{"requeue: --db se foloseste doar cu --again"};
  return {};
}

std::string workFolder(const Options& o) {
  std::error_code ec;
  // On failure the folder stays as written; either way it ends with a slash.
  std::string dir = util::utf8Path(std::filesystem::absolute(util::fsPath(o.workDir), ec));
  if (ec) dir = o.workDir;
  return util::withSlash(std::move(dir));
}

namespace {

// The absolute form of `path`, ending in '/'.
std::string fullFolder(const std::string& path) {
  std::error_code ec;
  // Unlike workFolder, "." and ".." components are resolved lexically here.
  std::string dir = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) dir = path;
  return util::withSlash(std::move(dir));
}

// The work folder's path as a folder name a person can read: "/srv/zek/" is "srv-zek"; characters other
// than letters, digits, '.', '_' and '-' become '_'; at most 64 of them.
std::string readableName(const std::string& workFolder) {
  std::string name;
  for (const char c : workFolder) {
    // At most 64 characters; the cap is checked before each character of the path.
    if (name.size() == 64) break;
    if (util::isPathSeparator(c)) {
      // A run of separators gives one '-', and none at the start: "/srv//zek/" gives "srv-zek"
      // once the trailing '-' is dropped below.
      if (!name.empty() && name.back() != '-') name += '-';
    } else {
      name += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' ? c : '_';
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  // An empty name (the root folder) or one starting with '.' gets a leading '_', so the state
  // folder is never nameless or hidden.
  if (name.empty() || name.front() == '.') name.insert(0, "_");
  return name;
}

}  // namespace

std::string stateFolder(const Options& o) { return fullFolder(o.stateDir); }

std::string defaultStateFolder(const std::string& workFolder, const Environment& env) {
  if (!env.stateDirectory.empty())
    return util::withSlash(env.stateDirectory.substr(0, env.stateDirectory.find(util::kPathListSeparator)));
  std::error_code ec;
  // weakly_canonical resolves links and dots where the path exists, so two spellings of one folder
  // share a state folder; on error the given text is used.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(workFolder, ec);
  const std::string folder = util::withSlash(ec ? workFolder : resolved.string());
  // The first 16 hex characters of the folder's SHA-256 follow the readable name, so "/a b/" and
  // "/a_b/", both read as "a_b", still get different state folders.
  return util::stateFoldersRoot(env.xdgStateHome, env.home) + readableName(folder) + "." +
         sha256Hex(folder).substr(0, 16) + util::kPathSeparator;
}

RunSettings toSettings(const Options& o) {
  RunSettings s;
  s.workDir = workFolder(o);
  s.stateDir = stateFolder(o);
  s.conninfo = o.db;
  s.minAgeSeconds = o.minAge;
  // Megabytes become bytes: 128 gives 134217728; a fraction of a byte is dropped by the cast.
  s.maxFileBytes = static_cast<std::uint64_t>(o.maxFileMB * 1024 * 1024);
  s.xmlMemoryBytes = static_cast<std::uint64_t>(o.xmlMemoryMB * 1024 * 1024);
  s.lockWaitSeconds = o.lockWait;
  s.statementTimeoutSeconds = o.statementTimeout;
  s.dryRun = o.dryRun;
  return s;
}

}  // namespace app
