#include "util/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace util {
namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The console's own code page, given back when the program ends: the console outlives it.
UINT consoleCodePage = 0;

extern "C" void restoreConsoleCodePage() { SetConsoleOutputCP(consoleCodePage); }

}  // namespace

void setUpStandardStreams() {
  // The same bytes as on Linux: "\n" stays "\n" in files and pipes (a console shows it as a new line).
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  // The console shows the UTF-8 that the program writes (Romanian letters, and names in any script).
  consoleCodePage = GetConsoleOutputCP();
  if (consoleCodePage != 0 && consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit(restoreConsoleCodePage);
}

bool isTerminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(handleOf(fd), &mode) != 0;
}

std::size_t terminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(handleOf(fd), &info) && info.srWindow.Right >= info.srWindow.Left)
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return 80;
}

}  // namespace util
