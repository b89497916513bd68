#include "util/utc_offset.h"

#include <time.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace util {

// No tm_gmtoff here: the local calendar time read as UTC, less the moment itself.
long utcOffset(std::time_t t, const std::tm& local) {
  std::tm copy = local;
  return static_cast<long>(_mkgmtime(&copy) - t);
}

namespace {

// The C library's own form: a name of three letters or more, then the hours to add to local time for UTC
// ("EET-2EEST", "EST5EDT"); or UTC itself. Any other name it would take for UTC.
bool readableTz(const std::string& tz) {
  if (tz == "UTC" || tz == "GMT") return true;
  std::size_t i = 0;
  while (i < tz.size() && std::isalpha(static_cast<unsigned char>(tz[i])) != 0) ++i;
  if (i < 3) return false;
  if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
  return i < tz.size() && std::isdigit(static_cast<unsigned char>(tz[i])) != 0;
}

}  // namespace

void setUpLocalTime() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && !readableTz(tz)) _putenv("TZ=");
  _tzset();
}

}  // namespace util
