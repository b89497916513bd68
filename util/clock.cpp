#include "util/clock.h"

#include <fmt/format.h>

#include "util/utc_offset.h"

namespace util {
namespace {

std::tm local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

long offset(std::time_t t) { return utcOffset(t, local(t)); }

bool sameWallClock(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// True when another moment within a few hours shows the same wall clock.
bool ambiguous(std::time_t t, const std::tm& tm) {
  for (const long shift : {-3 * 3600L, 3 * 3600L}) {
    const long other = offset(t + shift);
    const long own = utcOffset(t, tm);
    if (other == own) continue;
    // The moment at which the other offset shows this wall clock.
    const std::time_t twin = t + own - other;
    const std::tm twinTm = local(twin);
    if (twin != t && utcOffset(twin, twinTm) == other && sameWallClock(twinTm, tm)) return true;
  }
  return false;
}

}  // namespace

std::string localTime(std::time_t t) {
  const std::tm tm = local(t);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ambiguous(t, tm)) {
    const long off = utcOffset(t, tm);
    const long a = off < 0 ? -off : off;
    text += fmt::format(" {}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return text;
}

std::string localTime(std::chrono::system_clock::time_point t) {
  return localTime(std::chrono::system_clock::to_time_t(t));
}

std::optional<std::time_t> fromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = 1;  // try summer time first: in the repeated hour it is the earlier moment
  std::tm summer = tm;
  const std::time_t s = std::mktime(&summer);
  std::tm winter = tm;
  winter.tm_isdst = 0;
  const std::time_t w = std::mktime(&winter);
  const bool sOk = s != -1 && summer.tm_isdst > 0 && summer.tm_hour == hour && summer.tm_mday == day;
  const bool wOk = w != -1 && winter.tm_isdst == 0 && winter.tm_hour == hour && winter.tm_mday == day;
  if (sOk && wOk) return std::min(s, w);
  if (sOk) return s;
  if (wOk) return w;
  // A wall clock skipped when summer time begins: what mktime makes of it.
  tm.tm_isdst = -1;
  const std::time_t any = std::mktime(&tm);
  if (any == -1) return std::nullopt;
  return any;
}

}  // namespace util
