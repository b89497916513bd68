#include "app/cli/run_once.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "app/report/log.h"
#include "app/report/metrics.h"
#include "app/report/page.h"
#include "app/report/progress.h"
#include "app/report/server_wait.h"
#include "app/run/data_module.h"
#include "app/run/preflight.h"
#include "app/run/run_faults.h"
#include "app/run/run_lock.h"
#include "app/run/signals.h"
#include "pg/pg.h"
#include "util/text.h"

namespace app {
namespace {

// What the program follows of a run while it runs: the progress, the --verbose lines, the file in hand.
class RunFollower {
 public:
  RunFollower(const Options& o, const std::function<void()>& heartbeat) : o_(o), heartbeat_(heartbeat) {}
  RunFollower(const RunFollower&) = delete;
  RunFollower& operator=(const RunFollower&) = delete;

  // Hands the run the callbacks; `this` must outlive the run.
  void follow(TDataModule2& dm) {
    dm.onScan = [this](std::size_t files) { scanned(files); };
    dm.onFileStart = [this](const std::string& name) { began(name); };
    dm.onFile = [this](const FileOutcome& f) { handled(f); };
    dm.stopRequested = [] { return stopRequested(); };
  }
  void clearProgress() { progress_.clear(); }

  RunRecord record;
  std::string inHand;  // the file begun and not yet told

 private:
  void scanned(std::size_t files) {
    record.listed = files;
    progress_.start(files);
  }
  void began(const std::string& name) {
    inHand = name;
    progress_.begin(name);
    beat();
  }
  void handled(const FileOutcome& f) {
    if (f.name == inHand) inHand.clear();  // posted files are told after a later one has begun
    record.files.push_back(f);
    progress_.done();
    tellFile(f);
    beat();
  }
  // With --verbose every file has its line; in the systemd journal a failed file or one not moved is
  // said at once, at its priority, even without --verbose.
  void tellFile(const FileOutcome& f) {
    if (!o_.verbose && !(log::toSystemdJournal() && (f.fate == Fate::Failed || !f.moved))) return;
    progress_.clear();
    const log::Priority p = f.fate == Fate::Failed   ? log::Priority::Error
                            : !f.moved && !o_.dryRun ? log::Priority::Warning
                                                     : log::Priority::Info;
    log::write(p, verboseLine(f, o_.dryRun));
  }
  void beat() const {
    if (heartbeat_) heartbeat_();
  }

  const Options& o_;
  const std::function<void()>& heartbeat_;
  Progress progress_{STDERR_FILENO};
};

void endedBy(RunRecord& r, RunEnd end, const char* error, int exitStatus) {
  r.end = end;
  r.error = error;
  r.exitStatus = exitStatus;
}

// Runs the data module; how the run ended and its exit status go into the record.
void runModule(TDataModule2& dm, RunRecord& record, const std::string& inHand) {
  try {
    dm.DataModuleCreate();
    record.end = dm.totals.leftForLater > 0 ? RunEnd::Stopped : RunEnd::Completed;
    // A file that could not be moved is not settled: the run says so (the import journal keeps it from being
    // posted again, and a later run moves it).
    record.exitStatus = dm.totals.failed > 0 || dm.totals.notMoved > 0 ? kExitFilesFailed : kExitOk;
  } catch (const SetupFault& e) {
    // No file is to blame: none is named, none failed.
    endedBy(record, RunEnd::BrokeDown, e.what(), kExitConfig);
  } catch (const DatabaseBehind& e) {
    // The database lost postings whose files were moved: nothing is done until the operator acts.
    endedBy(record, RunEnd::DatabaseBehind, e.what(), kExitConfig);
  } catch (const RunLocked& e) {
    endedBy(record, RunEnd::Locked, e.what(), kExitLocked);
  } catch (const pg::DbError& e) {
    endedBy(record, RunEnd::BrokeDown, e.what(), kExitBrokeDown);
    if (!e.unreachable()) record.errorFile = dm.totals.brokeDownAt.empty() ? inHand : dm.totals.brokeDownAt;
    record.databaseLost = true;
  } catch (const std::exception& e) {
    endedBy(record, RunEnd::BrokeDown, e.what(), kExitBrokeDown);
    record.errorFile = dm.totals.brokeDownAt.empty() ? inHand : dm.totals.brokeDownAt;
  }
}

// The line of a run that did not take place or broke down: the file in hand, the error, and what stays
// for the next run when the database could not be reached.
std::string breakdownLine(const RunRecord& record) {
  std::string line;
  if (!record.errorFile.empty()) line += "fisierul " + util::printable(record.errorFile) + ": ";
  line += util::printable(record.error, true);
  if (outage(record) && record.listed > 0)
    line += fmt::format("\n{} in directorul de lucru pentru rularea urmatoare.", filesStaying(record.listed));
  return line;
}

// Tells a wait on the server that lasts: its two lines on standard error and, with --metrics, the metrics
// file with the wait in hand while it lasts; then `also`. Runs on the watcher's thread.
pg::WaitHook serverWaitTeller(const std::string& metricsPath, const std::string& instance, const pg::WaitHook& also) {
  return [metricsPath, instance, also](const pg::ServerWait& w, pg::WaitPhase phase) {
    if (phase == pg::WaitPhase::Began) log::writeFromThread(log::Priority::Warning, waitBeganLine(w));
    if (phase == pg::WaitPhase::Ended) log::writeFromThread(log::Priority::Warning, waitEndedLine(w));
    // A file that cannot be written now is said at the end of the run, which writes it again.
    if (!metricsPath.empty())
      static_cast<void>(
          writeMetrics(metricsPath, withServerWait(readSmallFile(metricsPath).value_or(""),
                                                   phase == pg::WaitPhase::Ended ? nullptr : &w, instance)));
    if (also) also(w, phase);
  };
}

}  // namespace

bool outage(const RunRecord& r) { return r.databaseLost && r.files.empty() && r.errorFile.empty(); }

RunRecord performRun(const Options& o, const std::function<void()>& heartbeat, const pg::WaitHook& onServerWait) {
  TDataModule2 dm(toSettings(o));
  pg::WaitWatcher waits(dm.settings.conninfo, pg::waitThreshold(),
                        serverWaitTeller(o.metrics, o.instance, onServerWait));
  RunFollower follower(o, heartbeat);
  RunRecord& record = follower.record;
  record.workDir = dm.folders.dirLucru;
  record.dryRun = o.dryRun;
  record.started = std::chrono::system_clock::now();
  follower.follow(dm);
  runModule(dm, record, follower.inHand);
  waits.stop();
  follower.clearProgress();
  record.finished = std::chrono::system_clock::now();
  record.totals = dm.totals;
  record.staging = dm.staging.stats();
  return std::move(record);
}

void tellRun(const Options& o, const RunRecord& record) {
  if (record.end == RunEnd::BrokeDown || record.end == RunEnd::Locked || record.end == RunEnd::DatabaseBehind)
    log::write(record.end == RunEnd::Locked ? log::Priority::Notice : log::Priority::Error, breakdownLine(record));
  // A run that found nothing says nothing, so that a scheduler sends no mail for it; nor does one that
  // could not reach the database (its line says all there is).
  const bool worthTelling = record.exitStatus != kExitOk || record.totals.notMoved > 0;
  if (record.listed > 0 && record.end != RunEnd::Locked && !outage(record) && (!o.quiet || worthTelling))
    std::cout << summaryText(record) << std::flush;
}

void writeRunFiles(const Options& o, const RunRecord& record) {
  if (!o.report.empty()) {
    const std::string text = reportWithHistory(record, readSmallFile(o.report).value_or(""));
    if (const auto written = writeReport(o.report, text); !written)
      log::write(log::Priority::Error, "raportul nu a putut fi scris: " + util::printable(written.error().message));
  }
  if (!o.metrics.empty()) {
    const std::string text =
        metricsText(record, countWaiting(record.workDir), readSmallFile(o.metrics).value_or(""), o.instance);
    if (const auto written = writeMetrics(o.metrics, text); !written)
      log::write(log::Priority::Error,
                 "fisierul de metrici nu a putut fi scris: " + util::printable(written.error().message));
  }
  // The page reads the journal the run has just written; without it, the run is no worse. After a forced
  // stop it is left as it was: reading the database again could hold up the end the stop asked for.
  if (!o.page.empty() && !stopForced()) {
    const auto written = writePage(o.page, o.db, workFolder(o), stateFolder(o), o.days, o.pageMode);
    if (!written)
      log::write(log::Priority::Error, "pagina nu a putut fi scrisa: " + util::printable(written.error().message));
    else if (!written->workFolderUnread.empty())
      log::write(log::Priority::Error, workFolderUnreadLine(workFolder(o), written->workFolderUnread));
  }
}

int runOnce(const Options& o) {
  const RunRecord record = performRun(o);
  tellRun(o, record);
  writeRunFiles(o, record);
  return record.exitStatus;
}

}  // namespace app
