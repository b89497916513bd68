// A wait on the server that lasts (pg/wait_watch.h) as the program tells it: its lines on standard
// error and the service's status line (its metrics family is in app/report/metrics.h).
#pragma once

#include <string>

#include "pg/wait_watch.h"

namespace app {

// The line when the wait passed the threshold: what is awaited, since when, the backend's wait event
// and, for the waits that have one, their likely cause and fix.
std::string waitBeganLine(const pg::ServerWait& w);
// The line when the wait ended, with its length.
std::string waitEndedLine(const pg::ServerWait& w);
// The service's status line in `phase`.
std::string waitStatus(const pg::ServerWait& w, pg::WaitPhase phase);

}  // namespace app
