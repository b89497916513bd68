/*
 * Reports the service's state to systemd through sd_notify: readiness, status lines, stopping and
 * watchdog pings, each message being newline-separated KEY=value lines.
 */
#include "util/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace util {
namespace {

// The 0 keeps NOTIFY_SOCKET in the environment, so each later call can still reach the service
// manager.
void notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

// systemd starts the program as it starts any other: nothing to connect to.
int runAsService(const std::function<int()>& body, std::chrono::seconds) { return body(); }

void serviceReady(const std::string& status) { notify("READY=1\nSTATUS=" + status); }

void serviceStatus(const std::string& status) { notify("STATUS=" + status); }

void serviceStopping(const std::string& status) { notify("STOPPING=1\nSTATUS=" + status); }

std::chrono::microseconds watchdogPeriod() {
  std::uint64_t usec = 0;
  // Gives the watchdog period only when sd_watchdog_enabled says it is on and gives a non-zero
  // period; otherwise zero.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
  return std::chrono::microseconds(0);
}

void watchdogPing(const std::string& status) {
  notify(status.empty() ? std::string("WATCHDOG=1") : "WATCHDOG=1\nSTATUS=" + status);
}

}  // namespace util
