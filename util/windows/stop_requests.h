// The console's control events as the program takes them: what Windows calls, on a thread of its own, for
// Ctrl+C, Ctrl+Break, the console's closing, a logoff or a shutdown. For util/windows/ and its tests.
#pragma once

#include <windows.h>

namespace util::windows {

// A stop request for each of the events above once util::onStopRequests was called (TRUE); FALSE (the
// system's default: the program ends) otherwise, and for any other event.
BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace util::windows
