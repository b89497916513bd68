#include "app/cli/program.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "app/cli/errors_listing.h"
#include "app/cli/history.h"
#include "app/cli/requeue.h"
#include "app/cli/requeue_again.h"
#include "app/journal/journal.h"
#include "app/run/data_module.h"
#include "app/run/preflight.h"
#include "app/run/run_lock.h"
#include "app/run/signals.h"
#include "app/tells/log.h"
#include "app/tells/metrics.h"
#include "app/tells/progress.h"
#include "pg/pg.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// The watchdog of the service manager, when it keeps one (WatchdogSec=): pinged at every file and
// while waiting, at least twice per period.
class Watchdog {
 public:
  Watchdog() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) period_ = std::chrono::microseconds(usec / 2);
  }
  void ping() {
    if (period_.count() == 0) return;
    const auto now = Clock::now();
    if (now - last_ < period_ / 2) return;
    last_ = now;
    sd_notify(0, "WATCHDOG=1");
  }
  // Sleeps until `deadline` or a stop request, pinging on the way.
  void sleepUntil(Clock::time_point deadline) {
    while (!stopRequested() && Clock::now() < deadline) {
      ping();
      const auto step = period_.count() == 0 ? deadline : std::min(deadline, Clock::now() + period_ / 2);
      app::sleepUntil(step);
    }
  }

 private:
  std::chrono::microseconds period_{0};
  Clock::time_point last_{};
};

Watchdog* activeWatchdog = nullptr;

// The error on one line: its lines joined.
std::string oneLine(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string part = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const std::size_t b = part.find_first_not_of(" \t");
    if (b != std::string::npos) {
      part = part.substr(b, part.find_last_not_of(" \t") - b + 1);
      if (!out.empty()) out += " / ";
      out += part;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return util::printable(out);
}

// The run itself, with the progress and the --verbose lines; nothing else is said.
RunRecord perform(const Options& o) {
  TDataModule2 dm(toSettings(o));
  RunRecord record;
  record.workDir = dm.folders.dirLucru;
  record.dryRun = o.dryRun;
  record.started = std::chrono::system_clock::now();
  Progress progress(STDERR_FILENO);
  std::string inHand;

  dm.onScan = [&](std::size_t files) {
    record.listed = files;
    progress.start(files);
  };
  dm.onFileStart = [&](const std::string& name) {
    inHand = name;
    progress.begin(name);
    if (activeWatchdog != nullptr) activeWatchdog->ping();
  };
  dm.onFile = [&](const FileOutcome& f) {
    if (f.name == inHand) inHand.clear();  // posted files are told after a later one has begun
    record.files.push_back(f);
    progress.done();
    // In the journal, a failed file is said at once, at the error priority, even without --verbose.
    if (o.verbose || (log::toJournal() && (f.fate == Fate::Failed || !f.moved))) {
      progress.clear();
      const log::Priority p = f.fate == Fate::Failed  ? log::Priority::Error
                              : !f.moved && !o.dryRun ? log::Priority::Warning
                                                      : log::Priority::Info;
      log::write(p, verboseLine(f, o.dryRun));
    }
    if (activeWatchdog != nullptr) activeWatchdog->ping();
  };
  dm.stopRequested = [] { return stopRequested(); };

  try {
    dm.DataModuleCreate();
    record.end = dm.totals.leftForLater > 0 ? RunEnd::Stopped : RunEnd::Completed;
    // A file that could not be moved is not settled: the run says so (the journal keeps it from being
    // posted again, and a later run moves it).
    record.exitStatus = dm.totals.failed > 0 || dm.totals.notMoved > 0 ? kExitFilesFailed : kExitOk;
  } catch (const SetupFault& e) {
    // No file is to blame: none is named, none failed.
    record.end = RunEnd::BrokeDown;
    record.error = e.what();
    record.exitStatus = kExitConfig;
  } catch (const RunLocked& e) {
    record.end = RunEnd::Locked;
    record.error = e.what();
    record.exitStatus = kExitLocked;
  } catch (const pg::DbError& e) {
    record.end = RunEnd::BrokeDown;
    record.error = e.what();
    record.errorFile = inHand;
    record.exitStatus = kExitBrokeDown;
    record.databaseLost = true;
  } catch (const std::exception& e) {
    record.end = RunEnd::BrokeDown;
    record.error = e.what();
    record.errorFile = inHand;
    record.exitStatus = kExitBrokeDown;
  }
  progress.clear();
  record.finished = std::chrono::system_clock::now();
  record.totals = dm.totals;
  record.staging = dm.staging.stats();
  return record;
}

// The report and the metrics files, each keeping what the previous one knew of earlier runs.
void writeFiles(const Options& o, const RunRecord& record) {
  if (!o.report.empty()) {
    const std::string text = reportWithHistory(reportJson(record), record, readSmallFile(o.report).value_or(""));
    if (auto failure = writeReport(o.report, text))
      log::write(log::Priority::Error, "raportul nu a putut fi scris: " + util::printable(*failure));
  }
  if (!o.metrics.empty()) {
    const std::string text = metricsText(record, countWaiting(record.workDir), readSmallFile(o.metrics).value_or(""));
    if (auto failure = writeReport(o.metrics, text))
      log::write(log::Priority::Error, "fisierul de metrici nu a putut fi scris: " + util::printable(*failure));
  }
}

// The summary and the line of a run that did not take place or broke down.
void tell(const Options& o, const RunRecord& record) {
  if (record.end == RunEnd::BrokeDown || record.end == RunEnd::Locked) {
    std::string line;
    if (!record.errorFile.empty()) line += "fisierul " + util::printable(record.errorFile) + ": ";
    line += util::printable(record.error, true);
    if (outage(record) && record.listed > 0)
      line += fmt::format("\n{} in directorul de lucru pentru rularea urmatoare.",
                          record.listed == 1 ? std::string("1 fisier ramane")
                                             : util::counted(record.listed, "fisier", "fisiere") + " raman");
    log::write(record.end == RunEnd::Locked ? log::Priority::Notice : log::Priority::Error, line);
  }
  // A run that found nothing says nothing, so that a scheduler sends no mail for it; nor does one that
  // could not reach the database (its line says all there is).
  const bool worthTelling = record.exitStatus != kExitOk || record.totals.notMoved > 0;
  if (record.listed > 0 && record.end != RunEnd::Locked && !outage(record) && (!o.quiet || worthTelling))
    std::cout << summaryText(record) << std::flush;
}

std::string statusLine(const RunRecord& r) {
  return fmt::format("Ultima rulare: {}, {} importate, {} cu eroare, {} neadmise, {} netratate",
                     util::localTime(r.started), r.totals.imported, r.totals.failed, r.totals.notAdmitted,
                     r.totals.unrecognised);
}

}  // namespace

// The database could not be reached before any file was handled: tried again sooner than the interval.
bool outage(const RunRecord& r) { return r.databaseLost && r.files.empty() && r.errorFile.empty(); }

std::chrono::duration<double> retryPause(int tries, double interval) {
  const double pause = std::ldexp(1.0, std::clamp(tries - 1, 0, 40));
  return std::chrono::duration<double>(std::min(pause, interval));
}

int runOnce(const Options& o) {
  const RunRecord record = perform(o);
  tell(o, record);
  writeFiles(o, record);
  return record.exitStatus;
}

int watch(const Options& o) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.watch));
  Watchdog watchdog;
  activeWatchdog = &watchdog;
  log::write(log::Priority::Info,
             fmt::format("mod serviciu, o rulare la fiecare {:g} s in {}; SIGTERM, SIGINT sau SIGHUP opreste.", o.watch,
                         util::printable(workFolder(o))));
  sd_notify(0, "READY=1\nSTATUS=Prima rulare");
  int failedTries = 0;
  auto outageSince = std::chrono::system_clock::now();
  while (!stopRequested()) {
    const auto started = Clock::now();
    const RunRecord record = perform(o);
    writeFiles(o, record);
    if (outage(record)) {
      // One line per try, and a shorter pause than the interval while the database is away.
      if (failedTries == 0) outageSince = record.started;
      ++failedTries;
      const auto pause = retryPause(failedTries, o.watch);
      log::write(log::Priority::Error, fmt::format("{}incercarea {}: {}; se reincearca peste {:g} s.",
                                                   failedTries == 1 ? "baza de date nu poate fi folosita, " : "",
                                                   failedTries, oneLine(record.error), pause.count()));
      sd_notify(0, fmt::format("STATUS=Baza de date nu poate fi folosita din {} ({} incercari)",
                               util::localTime(outageSince), failedTries)
                       .c_str());
      if (stopRequested()) break;
      watchdog.sleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(pause));
      continue;
    }
    if (failedTries > 0) {
      log::write(log::Priority::Warning,
                 fmt::format("baza de date raspunde din nou, dupa {} incercari nereusite (din {}).", failedTries,
                             util::localTime(outageSince)));
      failedTries = 0;
    }
    tell(o, record);
    sd_notify(0, ("STATUS=" + statusLine(record)).c_str());
    if (stopRequested()) break;
    if (record.end == RunEnd::BrokeDown || record.end == RunEnd::Locked)
      log::write(record.end == RunEnd::Locked ? log::Priority::Notice : log::Priority::Error,
                 fmt::format("rularea {}; se reincearca peste {:g} s.",
                             record.end == RunEnd::BrokeDown ? "s-a intrerupt" : "nu a avut loc", o.watch));
    watchdog.sleepUntil(started + interval);
  }
  sd_notify(0, "STOPPING=1\nSTATUS=Oprit la cerere");
  activeWatchdog = nullptr;
  log::write(log::Priority::Info, "oprit la cerere.");
  return kExitOk;
}

int runProgram(const Options& o) {
  switch (o.command) {
    case Command::Requeue:
      if (o.again) return requeueAgain(o.db, workFolder(o), o.names, o.lockWait, std::cout, std::cerr);
      return requeue(workFolder(o), o.names, o.lockWait, std::cout, std::cerr);
    case Command::History: return listHistory(o.db, o.since, o.names, o.format, std::cout, std::cerr);
    case Command::Errors: return listErrors(o, std::cout, std::cerr);
    case Command::Check: return check(workFolder(o), o.db, std::cout);
    case Command::Run: break;
  }
  installStopHandlers();
  return o.watch > 0 ? watch(o) : runOnce(o);
}

}  // namespace app
