// One batch run as the program makes it: the run itself with the progress and the --verbose lines, then
// what is told of it (the summary, the line of a run that broke down) and the files written for it
// (--report, --metrics, --page).
#pragma once

#include <functional>

#include "app/cli/options.h"
#include "app/report/report.h"
#include "pg/wait_watch.h"

namespace app {

// One batch run with its summary, progress, verbose lines, report and metrics. Returns the exit status.
int runOnce(const Options& o);

// The run itself, with the progress and the --verbose lines; nothing else is said but a wait on the server
// longer than pg::waitThreshold() (two lines on standard error, and the metrics file while it lasts).
// `heartbeat` is called at every file (the service mode keeps the watchdog with it); `onServerWait`, from
// another thread, when such a wait began, while it lasts and when it ended.
RunRecord performRun(const Options& o, const std::function<void()>& heartbeat = {},
                     const pg::WaitHook& onServerWait = {});

// The summary on standard output (when the run had files), and the line of a run that did not take
// place or broke down.
void tellRun(const Options& o, const RunRecord& record);

// The report and the metrics files, each keeping what the previous one knew of earlier runs, and the page
// of the imports (--page).
void writeRunFiles(const Options& o, const RunRecord& record);

// True when the run broke down before it handled any file, none in hand: the database could not be reached.
bool outage(const RunRecord& r);

}  // namespace app
