// Stopping on request: SIGTERM, SIGINT and SIGHUP ask the run to stop after the file in hand; a server
// that keeps working on that file past a deadline has its statement cancelled.
#pragma once

#include <libpq-fe.h>

#include <chrono>

namespace app {

// How long after the first stop signal a statement still running is cancelled.
inline constexpr unsigned kCancelAfterSeconds = 10;

// Installs the handlers. The first SIGTERM, SIGINT or SIGHUP sets a flag (the run finishes the file in
// hand and stops); if the server is still running a statement of the run kCancelAfterSeconds later, or
// at once on a second signal, that statement is cancelled. A third signal ends the program at once.
void installStopHandlers();

// True once a stop was requested.
bool stopRequested();

// True once a stop sent a cancel request for a statement of the run: a statement that then fails as
// cancelled (57014) was stopped, and its file is not to blame.
bool statementCancelledByStop();

// While it lives, a stop may cancel the statement that the connection is running.
class CancelOnStop {
 public:
  explicit CancelOnStop(PGconn* conn);
  ~CancelOnStop();
  CancelOnStop(const CancelOnStop&) = delete;
  CancelOnStop& operator=(const CancelOnStop&) = delete;

 private:
  PGcancel* cancel_ = nullptr;
};

// Sleeps until `deadline` or until a stop is requested, whichever comes first.
void sleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace app
