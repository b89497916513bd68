// Standard error, for people and for the system's log. Every line starts with "importmivo:"; when
// standard error is a syslog stream of the systemd journal (JOURNAL_STREAM names it), every line also
// starts with its syslog priority ("<3>"), so that `journalctl -p err` shows failed files and broken
// runs. On Windows, a program without a console (under the Task Scheduler or as a service) reports every
// line to the Event Log as well, as an error, a warning or information (util/system_log.h).
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace app::log {

enum class Priority {
  Error = 3,    // a failed file, a broken run, a usage or configuration error
  Warning = 4,  // a file that could not be moved, anything else that needs a look
  Notice = 5,   // worth knowing, not worth a mail: another run held the work folder, the database is back
  Info = 6,     // what a run did
};

// While it lives, std::cerr goes through it: lines written there get the prefix and a priority of
// their own (a line that begins with white space continues the previous line and shares its priority;
// a notice of a missing output folder is Info; any other line is Warning unless it says that something
// cannot be done).
class StderrLines {
 public:
  StderrLines();
  ~StderrLines();
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;

 private:
  class Buffer;
  Buffer* buffer_;
  std::streambuf* previous_;
};

// Writes `text` (one line or several, with or without the final line break) at priority `p`.
void write(Priority p, std::string_view text);

// As write(), from a thread other than the main one: std::cerr, which belongs to the main thread, is not
// flushed first.
void writeFromThread(Priority p, std::string_view text);

// Quiet (-q): lines of priority Notice and Info are dropped.
void setQuiet(bool quiet);

// True when the lines reach the system's log: standard error is the systemd journal, or the lines go to
// the Windows Event Log.
bool toSystemLog();

// The line as it goes out: the syslog priority prefix when `syslogStream`, then "importmivo: " unless
// the line starts with it. `line` has no line break.
std::string decorate(std::string_view line, Priority p, bool syslogStream);

// The priority of a line written to std::cerr without one; `previous` is that of the line before.
Priority guess(std::string_view line, Priority previous);

}  // namespace app::log
