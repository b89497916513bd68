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
volatile std::sig_atomic_t forced = 0;
// The handle that severs the run's connection. Only the main thread takes the stop signals (every other
// thread blocks them), and it is the thread that sets and withdraws the handle.
std::atomic<pg::CancelHandle*> severTarget{nullptr};
static_assert(std::atomic<pg::CancelHandle*>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe work in the handlers: flags, alarm(), sigaction() and shutdown().
void forceStop() {
  forced = 1;
  if (pg::CancelHandle* target = severTarget.load()) target->sever();
}

extern "C" void onStopSignal(int signo) {
  const int savedErrno = errno;
  if (stopSignal == 0) {
    stopSignal = signo;
    ::alarm(kStopGraceSeconds);
  } else {
    // The second signal: no more waiting; a third takes the default action.
    ::alarm(0);
    forceStop();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kStopSignals) sigaction(s, &dfl, nullptr);
  }
  errno = savedErrno;
}

extern "C" void onGraceOver(int) {
  const int savedErrno = errno;
  if (stopSignal != 0) forceStop();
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
  alarm.sa_handler = onGraceOver;
  sigemptyset(&alarm.sa_mask);
  for (int s : kStopSignals) sigaddset(&alarm.sa_mask, s);
  alarm.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &alarm, nullptr);
}

bool stopRequested() { return stopSignal != 0; }

bool stopForced() { return forced != 0; }

SeverOnForcedStop::SeverOnForcedStop(const pg::Connection& conn) : handle_(conn) {
  severTarget.store(&handle_);
  if (stopForced()) handle_.sever();  // forced while the connection was being made
}

SeverOnForcedStop::~SeverOnForcedStop() { severTarget.store(nullptr); }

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
