// A thread that never takes the process's signals: they are the main thread's, so that a stop signal
// always interrupts the run's waits and never lands on a helper.
#pragma once

#include <functional>
#include <thread>

namespace util {

// Starts `body` on a new thread with every signal blocked (the thread inherits its creator's mask, set
// to all blocked for the moment of the start).
std::thread threadWithoutSignals(std::function<void()> body);

}  // namespace util
