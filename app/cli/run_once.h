// One batch run as the program makes it: the run itself with the progress and the --verbose lines, then
// what is told of it (the summary, the line of a run that broke down) and the files written for it
// (--report, --metrics, --page).
#pragma once

#include <functional>

#include "app/cli/options.h"
#include "app/tells/report.h"

namespace app {

// One batch run with its summary, progress, verbose lines, report and metrics. Returns the exit status.
int runOnce(const Options& o);

// The run itself, with the progress and the --verbose lines; nothing else is said. `heartbeat` is
// called at every file (the service mode keeps the watchdog with it).
RunRecord performRun(const Options& o, const std::function<void()>& heartbeat = {});

// The summary on standard output (when the run had files), and the line of a run that did not take
// place or broke down.
void tellRun(const Options& o, const RunRecord& record);

// The report and the metrics files, each keeping what the previous one knew of earlier runs, and the page
// of the imports (--page).
void writeRunFiles(const Options& o, const RunRecord& record);

// True when the run broke down before it handled any file, none in hand: the database could not be reached.
bool outage(const RunRecord& r);

}  // namespace app
