// The command line and the configuration file: parsed into a plain struct. Every option is one row of
// the table in options.cpp (name, value, help, commands, how its value is read); the configuration
// file takes the same names as keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/report/page.h"
#include "app/run/run.h"
#include "util/expected.h"

namespace app {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;           // the run completed and no file failed
inline constexpr int kExitFilesFailed = 1;  // the run completed and some file failed
inline constexpr int kExitBrokeDown = 2;    // the run broke down (database unreachable or lost, ...)
inline constexpr int kExitUsage = 64;       // bad command line
inline constexpr int kExitLocked = 75;      // another run holds the work folder or the database
inline constexpr int kExitConfig = 78;      // bad configuration file, or a wrong setup that stopped the run
                                            // before any file was blamed (EX_CONFIG)

// The configuration file read when --config is not given (when it exists); IMPORTMIVO_CONFIG in the
// environment names another one.
inline constexpr const char* kDefaultConfig = "/etc/importmivo/importmivo.conf";

// What parsing takes from outside the command line: where the configuration file is looked for when
// --config is not given.
struct Environment {
  std::string defaultConfig = kDefaultConfig;  // read when it exists
  std::string configVariable;                  // IMPORTMIVO_CONFIG; empty when not set
  // Where the state folder is when --state-dir does not say (defaultStateFolder); empty when not set.
  std::string stateDirectory;  // STATE_DIRECTORY, which systemd sets for a unit with StateDirectory=
  std::string xdgStateHome;    // XDG_STATE_HOME
  std::string home;            // HOME
};

// The environment of this process.
Environment processEnvironment();

// What the program is asked to do: the batch run (no subcommand), or one of the subcommands.
enum class Command {
  Run,      // importmivo [options]
  Requeue,  // importmivo requeue [NAME...]: failed files back into the work folder
  Errors,   // importmivo errors [--since WHEN] [--pending]: the error log
  History,  // importmivo history [--since WHEN] [NAME...]: the import journal
  Check,    // importmivo check: whether everything a run needs is in place
  Page,     // importmivo page FILE [--days N]: the page of the imports
  // importmivo reconcile [--requeue]: the processed files the journal does not know as imported
  Reconcile,
};

// How a listing is written.
enum class Format { Text, Csv, Json };

struct Options {
  Command command = Command::Run;
  std::string config;  // the configuration file read, if any
  std::string workDir = kDefaultWorkDir;
  std::string db;  // libpq connection string or URI; empty: libpq's defaults
  // The state folder (app/journal/state_folder.h); parsing fills in defaultStateFolder when none is given.
  std::string stateDir;
  double minAge = kDefaultMinAgeSeconds;
  double maxFileMB = kDefaultMaxFileMB;
  double xmlMemoryMB = kDefaultXmlMemoryMB;
  double lockWait = kDefaultLockWaitSeconds;
  double statementTimeout = kDefaultStatementTimeoutSeconds;  // seconds; 0: the server's setting

  // The run.
  bool dryRun = false;
  bool verbose = false;
  bool quiet = false;
  std::string report;                  // path of the JSON report; empty: none
  std::string metrics;                 // path of the Prometheus text file; empty: none
  std::string instance;                // the label importmivo_instance of every metric; empty: none
  double watch = 0;                    // seconds from the start of one run to the start of the next; 0: one run only
  std::string page;                    // path of the page of the imports (app/report/page.h); empty: none
  int days = 7;                        // the page: the documents imported in the last `days` days
  mode_t pageMode = kDefaultPageMode;  // the page's permissions

  // requeue: the names to move back (none: every file of the failed folder); history: the files listed
  // (none: all).
  std::vector<std::string> names;
  // requeue --again: processed files back into the work folder, to be imported once more.
  bool again = false;
  // reconcile --requeue: the processed files the journal does not know as imported back into the work
  // folder.
  bool requeue = false;
  // errors, history: the earliest time of the rows listed (reconcile: of the files moved; empty: all);
  // errors: only the files of the failed folder; how the list is written.
  std::string since;
  bool pending = false;
  Format format = Format::Text;
  // history: only the rows whose document contains this text, in any letter case (empty: all rows).
  std::string document;

  // The options that the command line gave (long names, "--dry-run"), whatever the command.
  std::vector<std::string> given;
};

// Parsing either yields options or ends the program with `exitCode` after `output` (help, version) or
// `error` (a usage or configuration error) has been printed. The command line is read first, then the
// configuration file (app/cli/config_file.h) that --config or `env` names, for what the command line
// did not set.
struct ParseOutcome {
  std::optional<Options> options;
  int exitCode = kExitOk;
  std::string output;  // for standard output (help, version)
  std::string error;   // for standard error
};

ParseOutcome parseOptions(const std::vector<std::string>& args, const Environment& env);

// Checks the values; fails with the error to report.
util::Expected<void> validate(const Options& o);

// The settings of a run from valid options.
RunSettings toSettings(const Options& o);

// The work folder of valid options as a full path ending in '/'.
std::string workFolder(const Options& o);

// The state folder of valid options as a full path ending in '/'.
std::string stateFolder(const Options& o);

// The state folder of the work folder `workFolder` (a full path) when --state-dir does not name one: the
// unit's state folder when systemd gives one (StateDirectory=, as the package's units do), else the
// user's own, one for each work folder: $XDG_STATE_HOME/importmivo/NAME (~/.local/state without
// XDG_STATE_HOME), NAME being the work folder's path made readable ("srv-zek") and the start of its
// SHA-256, so that two work folders never share one.
std::string defaultStateFolder(const std::string& workFolder, const Environment& env);

}  // namespace app
