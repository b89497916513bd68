/*
 * Gives strerror's text for an errno, as the system words it.
 */
#include <cstring>

#include "util/expected.h"

namespace util {

std::string errorText(int errnum) { return std::strerror(errnum); }

}  // namespace util
