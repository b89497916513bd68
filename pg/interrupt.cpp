#include "pg/interrupt.h"

#include <libpq-fe.h>

#include "pg/pg.h"
#include "util/socket.h"
#include "util/thread.h"

namespace pg {

CancelHandle::CancelHandle(const Connection& conn)
    : socket_(PQsocket(conn.get())), cancel_(PQgetCancel(conn.get()), PQfreeCancel) {}

void CancelHandle::sever() noexcept {
  if (socket_ < 0 || severed_.exchange(true)) return;
  util::shutDownSocket(socket_);
}

void CancelHandle::cancelInBackground() const {
  if (!cancel_) return;
  // The thread shares the cancel key, so that it may outlive the handle.
  util::threadWithoutSignals([cancel = cancel_] {
    char error[256];
    PQcancel(cancel.get(), error, sizeof error);
  }).detach();
}

}  // namespace pg
