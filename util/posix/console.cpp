/*
 * Streams need no setup here; the width comes from TIOCGWINSZ, or 80 columns otherwise.
 */
#include "util/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace util {

void setUpStandardStreams() {}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::size_t terminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace util
