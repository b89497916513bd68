#include "util/socket.h"

#include <winsock2.h>

namespace util {

// libpq started Winsock (WSAStartup) before any socket of its existed.
bool waitForSocket(int socket, SocketEvent event, std::chrono::milliseconds timeout) {
  WSAPOLLFD fd{};
  fd.fd = static_cast<SOCKET>(socket);
  fd.events = event == SocketEvent::Readable ? POLLRDNORM : POLLWRNORM;
  const int n = WSAPoll(&fd, 1, static_cast<INT>(timeout.count()));
  return n != 0;
}

void shutDownSocket(int socket) noexcept { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace util
