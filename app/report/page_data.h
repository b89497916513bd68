// What the page of the imports shows (app/report/page.h), read from the import journal
// (mivo_import_jurnal), the error log (mivo_import_log_err), the run lock (mivo_import_blocare) and the
// work folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/journal/run_check.h"
#include "app/run/database_lock.h"
#include "pg/pg.h"

namespace app {

// A file of the failed folder not yet moved back: its last error and what the journal knows of it.
struct PendingFile {
  std::string file, document, kind, reason;
  std::optional<std::time_t> when;
};

// A file left in hand by a run that broke down, with no later journal row.
struct BrokenFile {
  std::string file, run, reason;
  std::optional<std::time_t> when;
};

// The journal's counts of one run, per fate.
struct RunCounts {
  std::string run;
  std::optional<std::time_t> started, finished;
  std::uint64_t imported = 0, notAdmitted = 0, failed = 0, alreadyImported = 0, unrecognised = 0, interrupted = 0;
  std::string interruption;  // the reason of an interrupted file, if any
};

// The files of one local day, by fate.
struct DayCounts {
  std::string day;  // YYYY-MM-DD
  std::uint64_t imported = 0, failed = 0, unrecognised = 0, alreadyImported = 0;
};

// The files of one kind (file list) over the period.
struct KindCounts {
  std::string kind;
  std::uint64_t files = 0, imported = 0, rows = 0, failed = 0;
  std::optional<std::time_t> last;
};

// An imported document, as the journal names it (its file name when the journal has no document column).
struct ImportedDocument {
  std::string document, kind, file, rows;
  std::optional<std::time_t> when;
  bool voided = false;
};

struct PageData {
  std::time_t now = 0;
  int days = 7;
  bool documentColumn = false;  // the journal keeps the document's identity
  std::vector<PendingFile> pending;
  // The work folder, and why it could not be read (missing, not a folder, no right to read it); empty when
  // it was read. The page then cannot say that nothing waits.
  std::string workDir, workFolderUnread;
  std::uint64_t waiting = 0;  // *.xml in the work folder
  std::optional<std::time_t> oldestWaiting;
  std::vector<BrokenFile> broken;
  // The last run whose postings the work folder saw durable, when the journal no longer has it: the
  // database went back in time (a restore, a failover that lost commits), and runs import nothing.
  std::optional<DurableRun> behind;
  // The run that holds the run lock of the database, when runs were turned away since it took it: the
  // last runs could not start.
  std::optional<LockHolder> lockedOut;
  std::optional<RunCounts> lastRun;
  std::vector<DayCounts> chart;  // the last 30 days, oldest first
  std::vector<KindCounts> kinds;
  std::vector<ImportedDocument> documents;  // newest first
};

// The days the chart covers.
inline constexpr int kChartDays = 30;

// Everything the page shows, at `now`, the documents of the last `days` days; the run check from the state
// folder `stateDir`. Throws pg::DbError.
PageData readPageData(pg::Connection& conn, const std::string& workDir, const std::string& stateDir, int days,
                      std::time_t now);

// The local days of the chart ending with the day of `now`, oldest first, counts at zero.
std::vector<DayCounts> chartDays(std::time_t now);

}  // namespace app
