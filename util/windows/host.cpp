/*
 * The computer's DNS host name and the process's id, from Win32.
 */
#include "util/host.h"

#include <windows.h>

#include "util/windows/wide.h"

namespace util {

std::string hostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  // On success size holds the name's length without its terminating zero.
  return windows::narrow(std::wstring_view(name, size));
}

std::uint64_t processId() { return GetCurrentProcessId(); }

}  // namespace util
