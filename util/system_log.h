// The system's log, beside standard error. The systemd journal reads standard error itself: its lines
// then start with their syslog priority ("<3>"). The Windows Event Log takes each line as an event of
// the source "ImportMivo", which the installer registers (with the program as its message file).
#pragma once

#include <string_view>

namespace util {

// Syslog's numbers, which the journal reads and the Event Log's types follow.
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when standard error is the systemd journal's stream (JOURNAL_STREAM names it).
bool standardErrorIsJournal();

// True when lines also go to the system's log as events of their own: on Windows when the program has
// no console of its own to show them (the Task Scheduler, the service control manager), or
// IMPORTMIVO_EVENT_LOG=1 asks for it; never elsewhere (the journal reads standard error).
bool systemLogTakesEvents();

// Reports one line as an event of the system's log (see systemLogTakesEvents).
void reportEvent(LogPriority priority, std::string_view line);

}  // namespace util
