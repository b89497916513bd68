// Times as people read them: local time, with the UTC offset added where the local time alone names two
// moments (the hour repeated when daylight saving time ends).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace util {

// "2024-05-31 18:00:05", or "2024-10-27 03:30:00 +03:00" in the repeated hour.
std::string localTime(std::time_t t);
std::string localTime(std::chrono::system_clock::time_point t);

// The moment of a local date and time ("YYYY-MM-DD hh:mm:ss"); in the repeated hour, the earlier one.
std::optional<std::time_t> fromLocal(int year, int month, int day, int hour, int minute, int second);

}  // namespace util
