#include "app/run/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace app {
namespace {

volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t cancelSent = 0;
// The cancel handle of the run's connection; PQcancel may be called from a signal handler.
std::atomic<PGcancel*> cancelTarget{nullptr};
static_assert(std::atomic<PGcancel*>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe work in the handlers: flags, alarm(), sigaction() and PQcancel().
void cancelRunningStatement() {
  PGcancel* target = cancelTarget.load();
  if (target == nullptr) return;
  char error[256];
  if (PQcancel(target, error, sizeof error) == 1) cancelSent = 1;
}

extern "C" void onStopSignal(int signo) {
  const int savedErrno = errno;
  if (stopSignal == 0) {
    stopSignal = signo;
    ::alarm(kCancelAfterSeconds);
  } else {
    // The second signal: no more waiting; a third takes the default action.
    ::alarm(0);
    cancelRunningStatement();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kStopSignals) sigaction(s, &dfl, nullptr);
  }
  errno = savedErrno;
}

extern "C" void onCancelDeadline(int) {
  const int savedErrno = errno;
  if (stopSignal != 0) cancelRunningStatement();
  errno = savedErrno;
}

}  // namespace

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in progress returns early and looks at the flag
  for (int s : kStopSignals) sigaction(s, &sa, nullptr);
  struct sigaction alarm {};
  alarm.sa_handler = onCancelDeadline;
  sigemptyset(&alarm.sa_mask);
  for (int s : kStopSignals) sigaddset(&alarm.sa_mask, s);
  alarm.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &alarm, nullptr);
}

bool stopRequested() { return stopSignal != 0; }

bool statementCancelledByStop() { return cancelSent != 0; }

CancelOnStop::CancelOnStop(PGconn* conn) : cancel_(conn != nullptr ? PQgetCancel(conn) : nullptr) {
  cancelTarget.store(cancel_);
}

CancelOnStop::~CancelOnStop() {
  // Withdrawn before it is freed: a handler that runs in between finds nothing to cancel.
  PGcancel* expected = cancel_;
  cancelTarget.compare_exchange_strong(expected, nullptr);
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
}

void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  // Short naps, so that a signal that arrives just before a nap still ends the wait promptly.
  constexpr auto kNap = std::chrono::milliseconds(100);
  while (!stopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kNap));
  }
}

}  // namespace app
