/*
 * The UTC offset is read from tm_gmtoff; no setup is needed.
 */
#include "util/utc_offset.h"

namespace util {

long utcOffset(std::time_t, const std::tm& local) { return local.tm_gmtoff; }

void setUpLocalTime() {}

}  // namespace util
