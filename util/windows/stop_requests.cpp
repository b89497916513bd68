#include "util/stop_requests.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "util/windows/stop_requests.h"

namespace util {
namespace {

std::atomic<StopCallback> onRequest{nullptr};

std::mutex timerMutex;
HANDLE timer = nullptr;  // the pending callAfter, under timerMutex

void CALLBACK onTimer(void* callback, BOOLEAN) { reinterpret_cast<StopCallback>(callback)(); }

}  // namespace

namespace windows {

BOOL WINAPI onConsoleEvent(DWORD event) {
  const StopCallback callback = onRequest.load();
  if (callback == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: callback(); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the program as soon as this returns: the run is given until the system's own
      // deadline (a few seconds) to end by itself, which ends the program and this thread with it.
      callback();
      Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace windows

void onStopRequests(StopCallback callback) {
  onRequest.store(callback);
  SetConsoleCtrlHandler(windows::onConsoleEvent, TRUE);
}

void defaultStopRequests() {
  onRequest.store(nullptr);
  SetConsoleCtrlHandler(windows::onConsoleEvent, FALSE);
}

void callAfter(unsigned seconds, StopCallback callback) {
  HANDLE previous = nullptr;
  {
    const std::lock_guard<std::mutex> lock(timerMutex);
    previous = timer;
    timer = nullptr;
    if (seconds != 0)
      CreateTimerQueueTimer(&timer, nullptr, onTimer, reinterpret_cast<void*>(callback), seconds * 1000, 0,
                            WT_EXECUTEONLYONCE);
  }
  // Not waited for: the callback of the timer replaced may be the caller.
  if (previous != nullptr) DeleteTimerQueueTimer(nullptr, previous, nullptr);
}

void requestStop() {
  if (const StopCallback callback = onRequest.load()) callback();
}

}  // namespace util
