// What the operator is told about a run: the summary (standard output), the JSON report (--report, with
// the last run that handled files carried from one report to the next) and the per-file log line
// (--verbose). All of it is built from the run's record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/run/run.h"
#include "staging/staging.h"
#include "util/expected.h"

namespace app {

// How a run ended.
enum class RunEnd {
  Completed,  // every listed file was handled
  Stopped,    // a stop was requested (SIGTERM, SIGINT): the files not handled stay for the next run
  BrokeDown,  // the connection failed or was lost: the file in hand and the rest stay in the work folder
  Locked,     // another run held the work folder or the database: nothing was done
  // The database went back in time (it lacks the work folder's last durable run): nothing was done.
  DatabaseBehind,
};

// How a run ended, as the report and the metrics name it ("completed", "broke_down", ...).
const char* endKey(RunEnd end);

// One run as it is reported.
struct RunRecord {
  std::string workDir;
  bool dryRun = false;
  std::chrono::system_clock::time_point started, finished;
  std::size_t listed = 0;          // names found by the scan
  std::vector<FileOutcome> files;  // in the order handled
  RunTotals totals;
  staging::StagingStats staging;
  RunEnd end = RunEnd::Completed;
  int exitStatus = 0;
  std::string error;          // why the run broke down or was not done
  std::string errorFile;      // the file in hand when it broke down, if any
  bool databaseLost = false;  // it broke down because the database could not be reached or was lost
};

// A file that should have been moved and was not (the move failed): neither replaced meanwhile nor
// skipped by the run.
bool moveFailed(const FileOutcome& f);

// The fate of a file in the words of the summary ("importat", "cu eroare", ...).
const char* fateText(Fate fate);

// The summary: one line per file list with files, totals, the time spent, then every failed file with
// its error, and what stays in the work folder. Plain text, 80 columns where names allow.
std::string summaryText(const RunRecord& r);

// True when the run handled at least one file.
bool realRun(const RunRecord& r);

// "1 fisier ramane", "3 fisiere raman": what stays in the work folder for the next run.
std::string filesStaying(std::size_t n);

// The same as a JSON document, one object per file.
std::string reportJson(const RunRecord& r);

// The JSON report of run `r` with "last_real_run" (the last run that handled files) and
// "last_completed_run" added: this run's own when it is one, else what `previous` (the text of the last
// report, empty when there is none) said, or null.
std::string reportWithHistory(const RunRecord& r, const std::string& previous);

// The report names files and quotes their errors (values of the documents): readable by the importer's
// group, like the page, not by everyone.
inline constexpr mode_t kReportMode = 0640;

// Writes the report to `path` as a whole (util/atomic_file.h), so that a reader never sees half a
// report, with the mode kReportMode.
util::Expected<void> writeReport(const std::string& path, const std::string& json);

// The --verbose line of one file: name, fate, rows and milliseconds, and the error of a failed file.
std::string verboseLine(const FileOutcome& f, bool dryRun);

}  // namespace app
