/*
 * Starts a thread with every signal blocked, masking them in the creator just around the start.
 */
#include "util/thread.h"

#include <pthread.h>
#include <signal.h>

namespace util {

std::thread threadWithoutSignals(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread t;
  try {
    t = std::thread(std::move(body));
  } catch (...) {
    // The creator's mask comes back on failure too, else it would stay fully blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

}  // namespace util
