#include "pg/wait_watch.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pg/pg.h"
#include "util/socket.h"
#include "util/thread.h"

namespace pg {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultThreshold{30};
// The second look gives up after this long (connection and query together).
constexpr std::chrono::seconds kLookTimeout{5};
constexpr std::chrono::milliseconds kPollStep{100};
// Second looks in a row whose connection gets no answer before the run's connection is cut off.
constexpr int kUnansweredLooks = 2;

// The wait in hand, shared by the guards and the watcher. `state`: 0 while no wait is watched, kStarting
// while a guard fills in the rest, otherwise the start of the wait (steady_clock nanoseconds, never 0)
// shifted left by one, with kClaimed set once the watcher took the wait to tell it. `what`, `whatSize`,
// `pid` and `socket` are written before `state` is published; the watcher reads them only after claiming
// the wait and under `m`, and a guard whose wait was claimed takes `m` before it ends, so the label it
// points to lives while the watcher copies it, and the socket stays open while the watcher holds `m` and
// finds the wait still claimed.
struct Slot {
  static constexpr std::uint64_t kStarting = 1;
  static constexpr std::uint64_t kClaimed = 1;

  std::atomic<std::uint64_t> state{0};
  std::atomic<const char*> what{nullptr};
  std::atomic<std::size_t> whatSize{0};
  std::atomic<int> pid{0};
  std::atomic<int> socket{-1};
  std::atomic<const PGconn*> conn{nullptr};

  std::mutex m;
  std::condition_variable cv;
  // Under m: the end of a claimed wait, not yet told.
  bool endedPending = false;
  std::uint64_t endedNs = 0;
  bool stopping = false;  // the running watcher is asked to stop
};

Slot& slot() {
  static Slot s;
  return s;
}

std::atomic<bool> watcherRunning{false};

// The last connection the watcher cut off because the server could not be reached (libpq no longer gives
// the backend or the socket of a connection lost), and how long its wait had lasted.
std::atomic<const PGconn*> cutConn{nullptr};
std::atomic<std::int64_t> cutAfterSeconds{0};

std::uint64_t nowNs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(ns), 1);
}

SteadyClock::duration sinceNs(std::uint64_t fromNs, std::uint64_t toNs) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(toNs - fromNs));
}

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One look at a backend through a connection of its own, in non-blocking steps, so that it gives up at
// its deadline or as soon as the watcher is stopped.
class SecondLook {
 public:
  SecondLook(const std::atomic<bool>& stop) : stop_(stop), deadline_(SteadyClock::now() + kLookTimeout) {}

  // Fills in what the backend of `wait` does, or why it cannot be known.
  void at(const std::string& conninfo, ServerWait& wait) {
    unanswered_ = false;
    const char* keys[] = {"dbname", "application_name", "client_encoding", nullptr};
    const char* vals[] = {conninfo.empty() ? nullptr : conninfo.c_str(), "importmivo (asteptare)", "UTF8", nullptr};
    const std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectStartParams(keys, vals, /*expand_dbname=*/1));
    if (std::string why = connect(conn.get()); !why.empty()) {
      wait.lookError = "a doua conexiune nu s-a putut face: " + why;
      unanswered_ = timedOut_;
      return;
    }
    if (std::string why = read(conn.get(), wait); !why.empty()) wait.lookError = why;
  }

 private:
  // Waits until the socket is ready for `events`; false at the deadline or once stopped.
  bool ready(PGconn* c, util::SocketEvent event) {
    while (!stop_.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return false;
      }
      // Ready or failed: libpq finds the error, if any.
      if (util::waitForSocket(PQsocket(c), event, std::min(left, kPollStep))) return true;
    }
    return false;
  }
  std::string gaveUp() const {
    return stop_.load() ? std::string("oprita") : fmt::format("fara raspuns in {} s", kLookTimeout.count());
  }

  std::string connect(PGconn* c) {
    if (c == nullptr) return "memorie insuficienta";
    PostgresPollingStatusType st = PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return trimmed(PQerrorMessage(c));
      if (!ready(c, st == PGRES_POLLING_READING ? util::SocketEvent::Readable : util::SocketEvent::Writable))
        return gaveUp();
      st = PQconnectPoll(c);
    }
    return {};
  }

  std::string read(PGconn* c, ServerWait& wait) {
    const std::string pid = std::to_string(wait.backendPid);
    const char* params[] = {pid.c_str()};
    const char* sql =
        "SELECT wait_event_type, wait_event, state, query FROM pg_catalog.pg_stat_activity WHERE pid = $1::int";
    if (PQsendQueryParams(c, sql, 1, nullptr, params, nullptr, nullptr, 0) != 1)
      return "a doua conexiune: " + trimmed(PQerrorMessage(c));
    while (PQisBusy(c)) {
      if (!ready(c, util::SocketEvent::Readable)) return "a doua conexiune: " + gaveUp();
      if (PQconsumeInput(c) != 1) return "a doua conexiune: " + trimmed(PQerrorMessage(c));
    }
    const Result r(PQgetResult(c));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return "pg_stat_activity nu a putut fi citit: " + trimmed(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c));
    if (rowCount(r) == 0) return fmt::format("procesul serverului {} nu apare in pg_stat_activity", pid);
    wait.waitEventType = value(r, 0, 0).value_or("");
    wait.waitEvent = value(r, 0, 1).value_or("");
    wait.state = value(r, 0, 2).value_or("");
    wait.query = value(r, 0, 3).value_or("");
    return {};
  }

  const std::atomic<bool>& stop_;
  SteadyClock::time_point deadline_;

 public:
  // The second connection could not be made before its deadline: the server did not answer at all.
  bool unanswered() const { return unanswered_; }

 private:
  bool unanswered_ = false;
  bool timedOut_ = false;  // a wait for the socket reached the deadline
};

}  // namespace

// ---- WaitGuard ----

WaitGuard::WaitGuard(std::string_view what, PGconn* conn) noexcept {
  Slot& s = slot();
  std::uint64_t idle = 0;
  watched_ =
      s.state.compare_exchange_strong(idle, Slot::kStarting, std::memory_order_acquire, std::memory_order_relaxed);
  if (!watched_) return;
  s.what.store(what.data(), std::memory_order_relaxed);
  s.whatSize.store(what.size(), std::memory_order_relaxed);
  s.pid.store(conn != nullptr ? PQbackendPID(conn) : 0, std::memory_order_relaxed);
  s.socket.store(conn != nullptr ? PQsocket(conn) : -1, std::memory_order_relaxed);
  s.conn.store(conn, std::memory_order_relaxed);
  s.state.store(nowNs() << 1, std::memory_order_release);
}

WaitGuard::~WaitGuard() {
  if (!watched_) return;
  Slot& s = slot();
  const std::uint64_t was = s.state.exchange(0, std::memory_order_acq_rel);
  if ((was & Slot::kClaimed) == 0) return;
  // Told by the watcher: its copy of the label is done once the lock is ours.
  const std::lock_guard lock(s.m);
  s.endedNs = nowNs();
  s.endedPending = true;
  s.cv.notify_all();
}

// ---- WaitWatcher ----

class WaitWatcher::Thread {
 public:
  Thread(std::string conninfo, SteadyClock::duration threshold, WaitHook hook)
      : conninfo_(std::move(conninfo)),
        threshold_(threshold),
        tick_(std::clamp<SteadyClock::duration>(threshold / 4, std::chrono::milliseconds(50), std::chrono::seconds(1))),
        hook_(std::move(hook)) {
    {
      const std::lock_guard lock(slot().m);
      slot().stopping = false;
      slot().endedPending = false;
    }
    startWithSignalsBlocked();
  }

  void startWithSignalsBlocked() {
    thread_ = util::threadWithoutSignals([this] { loop(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(slot().m);
      slot().stopping = true;
      stopLook_.store(true);
      slot().cv.notify_all();
    }
    thread_.join();
  }

 private:
  // The wait told: its start and what was found of it.
  struct Told {
    std::uint64_t startNs;
    ServerWait wait;
    int unanswered = 0;  // second looks in a row whose connection got no answer
  };

  void loop() {
    Slot& s = slot();
    std::optional<Told> told;
    std::unique_lock lock(s.m);
    while (true) {
      s.cv.wait_for(lock, tick_, [&] { return s.stopping || s.endedPending; });
      if (s.endedPending && !told) s.endedPending = false;  // a wait a former watcher told
      if (told && s.endedPending) {
        tellEnd(lock, *told);
        told.reset();
        continue;
      }
      if (s.stopping) break;
      if (told && told->unanswered > 0) {
        lookAgain(lock, *told);
      } else if (told) {
        told->wait.lasted = sinceNs(told->startNs, nowNs());
        tell(lock, told->wait, WaitPhase::Lasting);
      } else if ((told = claim())) {
        lock.unlock();
        look(*told);
        hook_(told->wait, WaitPhase::Began);
        lock.lock();
      }
    }
  }

  // Looks at the backend through a second connection, without the slot's lock.
  void look(Told& told) {
    SecondLook second(stopLook_);
    second.at(conninfo_, told.wait);
    told.unanswered = second.unanswered() ? told.unanswered + 1 : 0;
    told.wait.lasted = sinceNs(told.startNs, nowNs());
  }

  // The second connection got no answer: a long call on a server that answers is told as it lasts, but a
  // server that answers no new connection either, twice in a row, is out of reach (a network gone silent,
  // a proxy that holds every byte): the run's connection is cut off, so that its wait ends as a
  // connection lost instead of lasting for ever.
  void lookAgain(std::unique_lock<std::mutex>& lock, Told& told) {
    lock.unlock();
    told.wait.lookError.clear();
    look(told);
    lock.lock();
    if (told.unanswered >= kUnansweredLooks) cutOff(told);
  }

  // Under the slot's lock: shuts the socket of the wait down, if the wait is still the one told.
  void cutOff(Told& told) {
    Slot& s = slot();
    const std::uint64_t state = s.state.load(std::memory_order_acquire);
    told.unanswered = 0;
    if (state != ((told.startNs << 1) | Slot::kClaimed)) return;
    const int socket = s.socket.load(std::memory_order_relaxed);
    if (socket < 0) return;
    cutAfterSeconds.store(std::chrono::duration_cast<std::chrono::seconds>(sinceNs(told.startNs, nowNs())).count());
    cutConn.store(s.conn.load(std::memory_order_relaxed));
    util::shutDownSocket(socket);
  }

  // Under the slot's lock: the wait in hand when it passed the threshold, claimed to be told.
  std::optional<Told> claim() {
    Slot& s = slot();
    std::uint64_t state = s.state.load(std::memory_order_acquire);
    if (state <= Slot::kStarting || (state & Slot::kClaimed) != 0) return std::nullopt;
    const std::uint64_t startNs = state >> 1;
    const std::uint64_t now = nowNs();
    if (sinceNs(startNs, now) < threshold_) return std::nullopt;
    if (!s.state.compare_exchange_strong(state, state | Slot::kClaimed, std::memory_order_acq_rel)) return std::nullopt;
    s.endedPending = false;
    Told told{startNs, {}};
    told.wait.what.assign(s.what.load(std::memory_order_relaxed), s.whatSize.load(std::memory_order_relaxed));
    told.wait.backendPid = s.pid.load(std::memory_order_relaxed);
    told.wait.since = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceNs(startNs, now));
    return told;
  }

  void tellEnd(std::unique_lock<std::mutex>& lock, Told& told) {
    told.wait.lasted = sinceNs(told.startNs, slot().endedNs);
    slot().endedPending = false;
    tell(lock, told.wait, WaitPhase::Ended);
  }

  // Calls the hook without the lock, which the guards may need meanwhile.
  void tell(std::unique_lock<std::mutex>& lock, const ServerWait& wait, WaitPhase phase) {
    lock.unlock();
    hook_(wait, phase);
    lock.lock();
  }

  std::string conninfo_;
  SteadyClock::duration threshold_, tick_;
  WaitHook hook_;
  std::atomic<bool> stopLook_{false};
  std::thread thread_;
};

WaitWatcher::WaitWatcher(std::string conninfo, SteadyClock::duration threshold, WaitHook hook) {
  if (watcherRunning.exchange(true)) throw std::logic_error("un singur observator al asteptarilor pe proces");
  try {
    thread_ = std::make_unique<Thread>(std::move(conninfo), threshold, std::move(hook));
  } catch (...) {
    watcherRunning.store(false);
    throw;
  }
}

WaitWatcher::~WaitWatcher() { stop(); }

void WaitWatcher::stop() {
  if (!thread_) return;
  thread_->stop();
  thread_.reset();
  watcherRunning.store(false);
}

std::optional<std::chrono::seconds> cutOffAfter(const PGconn* conn) {
  if (conn == nullptr || cutConn.load() != conn) return std::nullopt;
  return std::chrono::seconds(cutAfterSeconds.load());
}

void forgetCutOff(const PGconn* conn) {
  const PGconn* expected = conn;
  cutConn.compare_exchange_strong(expected, nullptr);
}

SteadyClock::duration waitThreshold() {
  if (const char* env = std::getenv("IMPORTMIVO_WAIT_REPORT_SECONDS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(env, &end);
    if (end != env && *end == '\0' && seconds > 0)
      return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  }
  return kDefaultThreshold;
}

}  // namespace pg
