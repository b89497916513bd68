#include "util/utc_offset.h"

#include <time.h>

namespace util {

// No tm_gmtoff here: the local calendar time read as UTC, less the moment itself.
long utcOffset(std::time_t t, const std::tm& local) {
  std::tm copy = local;
  return static_cast<long>(_mkgmtime(&copy) - t);
}

}  // namespace util
