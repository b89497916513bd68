/*
 * Waits on a socket descriptor with poll and shuts it down with shutdown.
 */
#include "util/socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace util {

bool waitForSocket(int socket, SocketEvent event, std::chrono::milliseconds timeout) {
  pollfd fd{socket, static_cast<short>(event == SocketEvent::Readable ? POLLIN : POLLOUT), 0};
  const int n = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  // A poll error other than EINTR counts as ready, so the next call finds it; an interrupt or the
  // timeout gives false.
  return n > 0 || (n < 0 && errno != EINTR);
}

void shutDownSocket(int socket) noexcept { ::shutdown(socket, SHUT_RDWR); }

}  // namespace util
