/*
 * Turns an errno into a Failure, its text after "about: " when given.
 */
#include "util/expected.h"

namespace util {

Failure systemFailure(int errnum, const std::string& about) {
  const std::string reason = errorText(errnum);
  return {about.empty() ? reason : about + ": " + reason, errnum};
}

}  // namespace util
