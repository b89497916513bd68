/*
 * Host name and process id, from gethostname and getpid.
 */
#include "util/host.h"

#include <unistd.h>

namespace util {

std::string hostName() {
  char name[256] = {};
  // The last byte stays zero, so a truncated name still ends in NUL; on failure the name is empty.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::uint64_t processId() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace util
