// What the program does with valid options: one run, the service mode, or a subcommand.
#pragma once

#include <chrono>

#include "app/cli/options.h"
#include "app/tells/report.h"

namespace app {

// Does what the options ask and returns the exit status.
int runProgram(const Options& o);

// One batch run with its summary, progress, verbose lines, report and metrics. Returns the exit status.
int runOnce(const Options& o);

// Service mode: runs every o.watch seconds until a stop is requested; returns 0 then. While the database
// cannot be reached it tries again sooner (1 s, 2 s, 4 s ... up to the interval), one line per try.
int watch(const Options& o);

// True when the run broke down before it handled any file, none in hand: the database could not be reached.
bool outage(const RunRecord& r);

// The pause before try number `tries` + 1 after `tries` failed tries: 1 s doubled at every try, never
// more than the interval.
std::chrono::duration<double> retryPause(int tries, double interval);

}  // namespace app
