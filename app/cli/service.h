// The service mode (--watch): a run every interval until a stop is requested, under systemd with its
// readiness, status and watchdog.
#pragma once

#include <chrono>

#include "app/cli/options.h"

namespace app {

// Service mode: runs every o.watch seconds until a stop is requested; returns 0 then. While the database
// cannot be reached it tries again sooner (1 s, 2 s, 4 s ... up to the interval), one line per try.
int watch(const Options& o);

// The pause before try number `tries` + 1 after `tries` failed tries: 1 s doubled at every try, never
// more than the interval.
std::chrono::duration<double> retryPause(int tries, double interval);

}  // namespace app
