// Local time as the system keeps it: how far it is ahead of UTC at a moment (for util/clock.cpp), and the
// time zone the C library reads it in.
#pragma once

#include <ctime>

namespace util {

// The offset from UTC, in seconds, of local time at `t`, whose local calendar time is `local`.
long utcOffset(std::time_t t, const std::tm& local);

// Once, before local time is read: on Windows a TZ that the C library cannot read (the IANA name that a
// Unix-like shell sets, "Europe/Bucharest", which it would take for UTC) is set aside, so that local time
// is the system's time zone; a TZ of its own form ("EET-2EEST", "UTC") is kept. Elsewhere nothing to do: the C
// library reads IANA names.
void setUpLocalTime();

}  // namespace util
