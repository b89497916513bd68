#include "app/cli/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/cli/run_once.h"
#include "app/report/log.h"
#include "app/report/server_wait.h"
#include "app/run/signals.h"
#include "util/clock.h"
#include "util/service_manager.h"
#include "util/stop_requests.h"
#include "util/text.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// The watchdog of the service manager, when it keeps one (WatchdogSec=): pinged at every file and
// while waiting, at least twice per period.
class Watchdog {
 public:
  Watchdog() : period_(util::watchdogPeriod() / 2) {}
  void ping() {
    if (period_.count() == 0) return;
    const auto now = Clock::now();
    if (now - last_ < period_ / 2) return;
    last_ = now;
    util::watchdogPing();
  }
  // Sleeps until `deadline` or a stop request, pinging on the way.
  void sleepUntil(Clock::time_point deadline) {
    while (!stopRequested() && Clock::now() < deadline) {
      ping();
      const auto step = period_.count() == 0 ? deadline : std::min(deadline, Clock::now() + period_ / 2);
      app::sleepUntil(step);
    }
  }

 private:
  std::chrono::microseconds period_{0};
  Clock::time_point last_{};
};

// The error on one line: its lines joined.
std::string oneLine(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string part = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const std::size_t b = part.find_first_not_of(" \t");
    if (b != std::string::npos) {
      part = part.substr(b, part.find_last_not_of(" \t") - b + 1);
      if (!out.empty()) out += " / ";
      out += part;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return util::printable(out);
}

std::string statusLine(const RunRecord& r) {
  return fmt::format("Ultima rulare: {}, {} importate, {} cu eroare, {} neadmise, {} netratate",
                     util::localTime(r.started), r.totals.imported, r.totals.failed, r.totals.notAdmitted,
                     r.totals.unrecognised);
}

// The database unreachable run after run: one line per try, the status for systemd, and pauses shorter
// than the interval; one line when it is back.
class OutageTries {
 public:
  // A run that could not reach the database: says so; the pause before the next try.
  Clock::duration failed(const RunRecord& record, double interval) {
    if (tries_ == 0) since_ = record.started;
    ++tries_;
    const auto pause = retryPause(tries_, interval);
    log::write(log::Priority::Error, fmt::format("{}incercarea {}: {}; se reincearca peste {:g} s.",
                                                 tries_ == 1 ? "baza de date nu poate fi folosita, " : "", tries_,
                                                 oneLine(record.error), pause.count()));
    util::serviceStatus(
        fmt::format("Baza de date nu poate fi folosita din {} ({} incercari)", util::localTime(since_), tries_));
    return std::chrono::duration_cast<Clock::duration>(pause);
  }
  // A run that reached the database: after failed tries, says that it is back.
  void reached() {
    if (tries_ == 0) return;
    log::write(log::Priority::Warning,
               fmt::format("baza de date raspunde din nou, dupa {} incercari nereusite (din {}).", tries_,
                           util::localTime(since_)));
    tries_ = 0;
  }

 private:
  int tries_ = 0;
  std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
};

// A wait on the server that lasts, in the status line. The run's thread, blocked in that wait, pings the
// watchdog no more: the watcher's thread pings it while the wait lasts, which has been told.
void showServerWait(const pg::ServerWait& w, pg::WaitPhase phase) { util::watchdogPing(waitStatus(w, phase)); }

}  // namespace

std::chrono::duration<double> retryPause(int tries, double interval) {
  const double pause = std::ldexp(1.0, std::clamp(tries - 1, 0, 40));
  return std::chrono::duration<double>(std::min(pause, interval));
}

int watch(const Options& o) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.watch));
  Watchdog watchdog;
  log::write(log::Priority::Info, fmt::format("mod serviciu, o rulare la fiecare {:g} s in {}; {} opreste.", o.watch,
                                              util::printable(workFolder(o)), util::kStopRequestWords));
  util::serviceReady("Prima rulare");
  OutageTries outageTries;
  while (!stopRequested()) {
    const auto started = Clock::now();
    const RunRecord record = performRun(
        o, [&watchdog] { watchdog.ping(); }, showServerWait);
    writeRunFiles(o, record);
    if (outage(record)) {
      const Clock::duration pause = outageTries.failed(record, o.watch);
      if (stopRequested()) break;
      watchdog.sleepUntil(Clock::now() + pause);
      continue;
    }
    outageTries.reached();
    tellRun(o, record);
    util::serviceStatus(statusLine(record));
    if (stopRequested()) break;
    if (record.end == RunEnd::BrokeDown || record.end == RunEnd::Locked)
      log::write(record.end == RunEnd::Locked ? log::Priority::Notice : log::Priority::Error,
                 fmt::format("rularea {}; se reincearca peste {:g} s.",
                             record.end == RunEnd::BrokeDown ? "s-a intrerupt" : "nu a avut loc", o.watch));
    watchdog.sleepUntil(started + interval);
  }
  util::serviceStopping("Oprit la cerere");
  log::write(log::Priority::Info, "oprit la cerere.");
  return kExitOk;
}

}  // namespace app
