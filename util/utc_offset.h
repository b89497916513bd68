// How far local time is ahead of UTC at a moment, for util/clock.cpp.
#pragma once

#include <ctime>

namespace util {

// The offset from UTC, in seconds, of local time at `t`, whose local calendar time is `local`.
long utcOffset(std::time_t t, const std::tm& local);

}  // namespace util
