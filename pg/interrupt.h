// Ending a connection's wait from outside the thread that waits on it: the socket shut down, so that the
// wait returns at once, and a cancel request that never holds up the caller.
#pragma once

#include <atomic>
#include <memory>

#include "pg/handles.h"

namespace pg {

class Connection;

class CancelHandle {
 public:
  // For the connection as it is now: its socket and the cancel key of its backend. The connection must
  // outlive the handle.
  explicit CancelHandle(const Connection& conn);
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;

  // Shuts the connection's socket down both ways: a read or write under way returns at once and libpq finds
  // the connection lost; the server sees its client gone (client_connection_check_interval while a
  // statement runs, at once when it next reads) and rolls back what it had not committed. Only a
  // system call: a signal handler may call it.
  void sever() noexcept;
  bool severed() const noexcept { return severed_.load(); }

  // Asks the server to cancel what the backend runs now, from a thread of its own: the caller goes on at
  // once, and a network that holds the request back holds up only that thread, which the end of the
  // process does not wait for.
  void cancelInBackground() const;

 private:
  int socket_;
  std::atomic<bool> severed_{false};
  std::shared_ptr<PGcancel> cancel_;
};

}  // namespace pg
