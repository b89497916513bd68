#include "app/run/signals.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "util/stop_requests.h"

namespace app {
namespace {

// Lock-free atomics: a signal handler may set them (on Windows a thread of the system's does).
std::atomic<bool> requested{false};
std::atomic<bool> forced{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The handle that severs the run's connection. On POSIX only the main thread takes the stop signals
// (every other thread blocks them), and it is the thread that sets and withdraws the handle.
std::atomic<pg::CancelHandle*> severTarget{nullptr};
static_assert(std::atomic<pg::CancelHandle*>::is_always_lock_free);

// Only async-signal-safe work when a request comes: flags, the grace's timer and shutdown().
void forceStop() {
  forced = true;
  if (pg::CancelHandle* target = severTarget.load()) target->sever();
}

void onGraceOver() {
  if (requested) forceStop();
}

void onStopRequest() {
  if (!requested.exchange(true)) {
    util::callAfter(kStopGraceSeconds, onGraceOver);
  } else {
    // The second request: no more waiting; a third takes the system's default action.
    util::callAfter(0, nullptr);
    forceStop();
    util::defaultStopRequests();
  }
}

}  // namespace

void installStopHandlers() { util::onStopRequests(onStopRequest); }

bool stopRequested() { return requested; }

bool stopForced() { return forced; }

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
