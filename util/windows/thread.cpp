#include "util/thread.h"

namespace util {

// Windows delivers no signals to threads: a stop request comes on a thread of its own
// (util/stop_requests.h), so any thread may be started as it is.
std::thread threadWithoutSignals(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace util
