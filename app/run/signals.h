// Stopping on request: SIGTERM, SIGINT and SIGHUP (on Windows Ctrl+C, Ctrl+Break, closing the console,
// logoff, shutdown and the service's stop: util/stop_requests.h) ask the run to stop after the files in
// flight; when they take longer than a grace, or at once on a second request, the stop is forced: the
// run's connection is severed and the run ends with what it has concluded.
#pragma once

#include <chrono>

#include "pg/interrupt.h"
#include "pg/pg.h"

namespace app {

// How long after the first stop signal the files in flight may take to finish.
inline constexpr unsigned kStopGraceSeconds = 10;

// Installs the handlers. The first SIGTERM, SIGINT or SIGHUP sets a flag: the run sends no new file and
// finishes the files in flight. kStopGraceSeconds later, or at once on a second signal, the stop is
// forced. A third signal ends the program at once. The handlers only set flags and shut a socket down:
// nothing in them waits.
void installStopHandlers();

// True once a stop was requested.
bool stopRequested();

// True once the stop was forced: the run's connection is severed (or will be as soon as it is made).
bool stopForced();

// While it lives, a forced stop severs the run's connection: whatever the run waits for on it ends at
// once, as a connection lost. The server rolls back what it had not committed; the journal tells the next
// run which files it posted.
class SeverOnForcedStop {
 public:
  explicit SeverOnForcedStop(const pg::Connection& conn);
  ~SeverOnForcedStop();
  SeverOnForcedStop(const SeverOnForcedStop&) = delete;
  SeverOnForcedStop& operator=(const SeverOnForcedStop&) = delete;

  // Once the run has let go of the connection: the server is asked, in the background, to cancel the
  // statement it still runs for it, so that the backend ends now rather than when it notices its client
  // gone.
  void cancelServerStatement() const { handle_.cancelInBackground(); }

 private:
  pg::CancelHandle handle_;
};

// Sleeps until `deadline` or until a stop is requested, whichever comes first.
void sleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace app
