#include "util/system_log.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/windows/wide.h"

namespace util {
namespace {

// The event identifiers of the program's message table (contrib/windows/messages.mc): one per
// priority, each showing the line as it is.
WORD eventType(LogPriority p) {
  switch (p) {
    case LogPriority::Error: return EVENTLOG_ERROR_TYPE;
    case LogPriority::Warning: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

DWORD eventId(LogPriority p) { return 0x1000 + static_cast<DWORD>(p); }

HANDLE eventSource() {
  static HANDLE source = RegisterEventSourceW(nullptr, L"ImportMivo");
  return source;
}

}  // namespace

bool standardErrorIsJournal() { return false; }

bool systemLogTakesEvents() {
  if (const char* asked = std::getenv("IMPORTMIVO_EVENT_LOG"); asked != nullptr && *asked != '\0')
    return std::strcmp(asked, "0") != 0;
  // Under the Task Scheduler and the service control manager the program has no console: its standard
  // error reaches no one.
  return GetConsoleWindow() == nullptr;
}

void reportEvent(LogPriority priority, std::string_view line) {
  static std::mutex m;  // the main thread and the watcher's may report at once
  const std::lock_guard<std::mutex> lock(m);
  const HANDLE source = eventSource();
  if (source == nullptr) return;
  const std::wstring text = windows::widen(line);
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(source, eventType(priority), 0, eventId(priority), nullptr, 1, 0, strings, nullptr);
}

}  // namespace util
