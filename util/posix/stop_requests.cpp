/*
 * Routes SIGTERM, SIGINT and SIGHUP to one stored callback, and SIGALRM to a one-shot callback
 * that callAfter arms with alarm(). The callbacks live in lock-free atomics, which a handler may
 * read.
 */
#include "util/stop_requests.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace util {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<StopCallback> onRequest{nullptr};
std::atomic<StopCallback> onAlarm{nullptr};
static_assert(std::atomic<StopCallback>::is_always_lock_free);

extern "C" void onStopSignal(int) {
  // The callback may change errno; the interrupted code gets its own value back.
  const int savedErrno = errno;
  if (const StopCallback f = onRequest.load()) f();
  errno = savedErrno;
}

extern "C" void onAlarmSignal(int) {
  const int savedErrno = errno;
  // The exchange empties the slot, so one armed callback runs at most once.
  if (const StopCallback f = onAlarm.exchange(nullptr)) f();
  errno = savedErrno;
}

void handle(int signo, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Stop signals are blocked while either handler runs, so one cannot run inside another.
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = flags;
  sigaction(signo, &sa, nullptr);
}

}  // namespace

void onStopRequests(StopCallback callback) {
  onRequest.store(callback);
  // No SA_RESTART: a wait in progress returns early and looks at the flags.
  for (int s : kStopSignals) handle(s, onStopSignal, 0);
  // SA_RESTART: calls cut by the alarm restart rather than fail with EINTR.
  handle(SIGALRM, onAlarmSignal, SA_RESTART);
}

void defaultStopRequests() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kStopSignals) sigaction(s, &dfl, nullptr);
}

void callAfter(unsigned seconds, StopCallback callback) {
  // With 0, alarm(0) cancels the pending alarm and the empty slot keeps an already raised SIGALRM
  // from calling anything.
  onAlarm.store(seconds == 0 ? nullptr : callback);
  ::alarm(seconds);
}

void requestStop() { ::raise(SIGTERM); }

}  // namespace util
