/*
 * Runs the chosen command: requeue, errors and check go to their own functions, and a run goes to
 * runOnce, or to watch when --watch is set. runOnce builds the run's module from the settings and
 * attaches callbacks that fill a RunRecord and the progress display as files are handled. It turns
 * the outcome or exception into an end and an exit status, prints the error and summary, and
 * writes the JSON report. watch repeats runOnce until a stop is requested.
 */
#include "app/program.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "app/errors_listing.h"
#include "app/preflight.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/requeue.h"
#include "app/run_lock.h"
#include "app/signals.h"
#include "app/text.h"

namespace app {

int runOnce(const Options& o) {
  TDataModule2 dm(toSettings(o));
  RunRecord record;
  record.workDir = dm.dirLucru;
  record.dryRun = o.dryRun;
  record.started = std::chrono::system_clock::now();
  Progress progress(STDERR_FILENO);
  // Name of the file being handled, set when it starts and cleared when its outcome arrives, so a
  // breakdown between the two is reported against that file.
  std::string inHand;

  dm.onScan = [&](std::size_t files) {
    record.listed = files;
    progress.start(files);
  };
  dm.onFileStart = [&](const std::string& name) {
    inHand = name;
    progress.begin(name);
  };
  dm.onFile = [&](const FileOutcome& f) {
    inHand.clear();
    record.files.push_back(f);
    progress.done();
    if (o.verbose) {
      progress.clear();
      std::cerr << verboseLine(f, o.dryRun) << std::flush;
    }
  };
  dm.stopRequested = [] { return stopRequested(); };

  try {
    dm.DataModuleCreate();
    // Files left for later mean a stop request cut the run short. Any failed file still gives the
    // files-failed status, even for a stopped run.
    record.end = dm.totals.leftForLater > 0 ? RunEnd::Stopped : RunEnd::Completed;
    record.exitStatus = dm.totals.failed > 0 ? kExitFilesFailed : kExitOk;
  } catch (const SetupFault& e) {
    // No file is to blame: none is named, none failed.
    record.end = RunEnd::BrokeDown;
    record.error = e.what();
    record.exitStatus = kExitSetup;
  } catch (const RunLocked& e) {
    record.end = RunEnd::Locked;
    record.error = e.what();
    record.exitStatus = kExitLocked;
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

  if (record.end == RunEnd::BrokeDown || record.end == RunEnd::Locked) {
    std::cerr << "importmivo: ";
    if (!record.errorFile.empty()) std::cerr << "fisierul " << printable(record.errorFile) << ": ";
    std::cerr << printable(record.error, true) << '\n';
  }
  // A run that found nothing says nothing, so that a scheduler sends no mail for it.
  const bool worthTelling = record.exitStatus != kExitOk || record.totals.notMoved > 0;
  // Nothing is printed when no file was listed or the run was locked; --quiet keeps the summary
  // only when worthTelling holds.
  if (record.listed > 0 && record.end != RunEnd::Locked && (!o.quiet || worthTelling))
    std::cout << summaryText(record) << std::flush;
  if (!o.report.empty()) {
    if (auto failure = writeReport(o.report, reportJson(record)))
      std::cerr << "importmivo: raportul nu a putut fi scris: " << printable(*failure) << '\n';
  }
  return record.exitStatus;
}

int watch(const Options& o) {
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.watch));
  std::cerr << fmt::format("importmivo: mod serviciu, o rulare la fiecare {:g} s in {}; SIGTERM, SIGINT sau SIGHUP opreste.\n",
                           o.watch, printable(workFolder(o)));
  while (!stopRequested()) {
    const auto started = std::chrono::steady_clock::now();
    const int status = runOnce(o);
    // Checked again after the run, so a stop during the run ends the loop without the retry
    // message or the wait.
    if (stopRequested()) break;
    if (status == kExitBrokeDown || status == kExitLocked || status == kExitSetup)
      std::cerr << fmt::format("importmivo: rularea {}; se reincearca peste {:g} s.\n",
                               status == kExitBrokeDown ? "s-a intrerupt"
                               : status == kExitSetup   ? "s-a oprit (instalarea nu este gata)"
                                                        : "nu a avut loc",
                               o.watch);
    // The deadline is measured from the run's start, not its end: started + interval.
    sleepUntil(started + interval);
  }
  std::cerr << "importmivo: oprit la cerere.\n";
  return kExitOk;
}

int runProgram(const Options& o) {
  switch (o.command) {
    case Command::Requeue: return requeue(workFolder(o), o.names, o.lockWait, std::cout, std::cerr);
    case Command::Errors: return listErrors(o.db, o.since, std::cout, std::cerr);
    case Command::Check: return check(workFolder(o), o.db, std::cout);
    case Command::Run: break;
  }
  // Stop handlers are installed only for runs; the other commands have already returned.
  installStopHandlers();
  return o.watch > 0 ? watch(o) : runOnce(o);
}

}  // namespace app
