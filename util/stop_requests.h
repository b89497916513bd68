// The system's requests that the program stop, and the one timer that ends a stop's grace. On POSIX the
// requests are SIGTERM, SIGINT and SIGHUP; on Windows Ctrl+C, Ctrl+Break, closing the console, logging
// off, shutting down, and the service's stop (util/service_manager.h hands it on with requestStop).
#pragma once

namespace util {

// The requests as the program names them to the user ("... opreste.").
#ifdef _WIN32
inline constexpr const char* kStopRequestWords = "Ctrl+C, Ctrl+Break sau oprirea serviciului";
#else
inline constexpr const char* kStopRequestWords = "SIGTERM, SIGINT sau SIGHUP";
#endif

using StopCallback = void (*)();

// From now on every stop request calls `onRequest`: inside a signal handler on POSIX (so it does only
// async-signal-safe work: atomic flags, callAfter, shutting a socket down), on a thread of the system's
// on Windows, which for the console's closing, a logoff or a shutdown then keeps the program alive
// until it ends by itself (or the system's own deadline is over).
void onStopRequests(StopCallback onRequest);

// Gives the requests back to the system: the next one ends the program at once.
void defaultStopRequests();

// Calls `callback` once, `seconds` from now; a later call replaces the one pending, 0 cancels it.
// alarm() on POSIX (`callback` runs in a signal handler), a timer of the system's on Windows.
void callAfter(unsigned seconds, StopCallback callback);

// A stop request from inside the program, taken as the system's are.
void requestStop();

}  // namespace util
