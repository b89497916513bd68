#include "util/expected.h"

#include <cstring>

namespace util {

Failure systemFailure(int errnum, const std::string& about) {
  const std::string reason = std::strerror(errnum);
  return {about.empty() ? reason : about + ": " + reason, errnum};
}

}  // namespace util
