// The service manager the program may run under in service mode: systemd (readiness, status lines and
// its watchdog, through sd_notify) or Windows' service control manager (running, stopping, stopped and
// the exit status; its stop and shutdown controls arrive as stop requests, util/stop_requests.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace util {

// Runs `body` and returns what it returned. On Windows, when the service control manager started the
// program as a service, `body` runs as that service (its stop is told to take `stopWithin` and a few
// seconds more, and a status other than 0 is the service's exit code, which its failure actions act on).
int runAsService(const std::function<int()>& body, std::chrono::seconds stopWithin);

// The service is up and doing its work; `status` says what it does.
void serviceReady(const std::string& status);
void serviceStatus(const std::string& status);
// The service is stopping.
void serviceStopping(const std::string& status);

// The period within which the service manager's watchdog wants a sign of life; zero when none watches.
std::chrono::microseconds watchdogPeriod();
// A sign of life for the watchdog, with a status line when `status` is not empty.
void watchdogPing(const std::string& status = {});

}  // namespace util
