// Waits on the server that last too long. Every blocking call of the program on the server holds a
// WaitGuard while it waits (one steady_clock read and a few atomic stores); a WaitWatcher thread finds a
// wait that passed its threshold, looks once at the backend through a second connection of its own
// (pg_stat_activity: the wait event, the state, the query) and tells its hook, then tells it again while
// the wait lasts and once when it ends. No thread but the caller's touches the caller's connection, except
// to shut its socket down when the server can no longer be reached (cutOffAfter).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pg/handles.h"

namespace pg {

// A wait on the server that passed the threshold.
struct ServerWait {
  std::string what;  // the label of the statement awaited ("COMMIT", "scriere pe disc", a function's name)
  int backendPid = 0;
  std::chrono::system_clock::time_point since;
  std::chrono::steady_clock::duration lasted{};  // so far, or in all once it ended
  // What the backend did at the second look (pg_stat_activity); empty when not known.
  std::string waitEventType, waitEvent, state, query;
  std::string lookError;  // why the second look found nothing (empty when it did)
};

enum class WaitPhase {
  Began,    // the wait passed the threshold; told once, after the second look
  Lasting,  // told at every tick of the watcher while the wait lasts
  Ended,    // the wait is over; `lasted` is its whole length
};

using WaitHook = std::function<void(const ServerWait&, WaitPhase)>;

// While it lives, the calling thread waits on the server for `what` over `conn`; `what` must outlive the
// guard. One wait is watched at a time: a guard made while another one lives is not watched.
class WaitGuard {
 public:
  WaitGuard(std::string_view what, PGconn* conn) noexcept;
  ~WaitGuard();
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;

 private:
  bool watched_ = false;
};

// The thread that watches the guards of the process (one watcher at a time). Its hook is called from that
// thread. Stopping never waits for the server: a second look under way is abandoned.
class WaitWatcher {
 public:
  // Starts watching; `conninfo` is the connection string of the run (as for Connection::open). Throws
  // std::logic_error when another watcher is running.
  WaitWatcher(std::string conninfo, std::chrono::steady_clock::duration threshold, WaitHook hook);
  // Stops the thread if stop() was not called.
  ~WaitWatcher();
  WaitWatcher(const WaitWatcher&) = delete;
  WaitWatcher& operator=(const WaitWatcher&) = delete;

  // Tells the end of a wait already told, then stops and joins the thread.
  void stop();

 private:
  class Thread;
  std::unique_ptr<Thread> thread_;
};

// A wait whose second connection got no answer twice in a row (each within its 5 s) has its connection cut
// off: the socket is shut down, and the wait ends as a connection lost. For a connection cut off that way,
// how long its wait had lasted.
std::optional<std::chrono::seconds> cutOffAfter(const PGconn* conn);
// A new connection, perhaps where one cut off was: it is not that one.
void forgetCutOff(const PGconn* conn);

// How long a wait lasts before it is told: 30 s, or IMPORTMIVO_WAIT_REPORT_SECONDS when set to a positive
// number (tests use a shorter one).
std::chrono::steady_clock::duration waitThreshold();

}  // namespace pg
