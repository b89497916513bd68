// A connection's socket as the platform knows it (a descriptor, a Winsock SOCKET): waiting for it, and
// shutting it down so that whatever waits on it returns at once.
#pragma once

#include <chrono>

namespace util {

enum class SocketEvent { Readable, Writable };

// Waits until the socket is ready for `event` or `timeout` has passed; true when it is ready or the wait
// failed (the caller's next call on it finds the error), false at the timeout or when interrupted.
bool waitForSocket(int socket, SocketEvent event, std::chrono::milliseconds timeout);

// Shuts the socket down both ways: a read or write under way returns at once and the peer sees its
// client gone. Only a system call: a signal handler may call it.
void shutDownSocket(int socket) noexcept;

}  // namespace util
