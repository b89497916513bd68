#include "util/code_pages.h"

#include <windows.h>

#include "util/windows/wide.h"

namespace util {

std::optional<std::array<std::string, 256>> singleByteCodePage(unsigned codePage) {
  CPINFO info{};
  if (!GetCPInfo(codePage, &info) || info.MaxCharSize != 1) return std::nullopt;
  std::array<std::string, 256> table;
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    wchar_t wide[2];
    // MB_ERR_INVALID_CHARS: a byte the code page leaves undefined fails rather than becoming a stand-in;
    // Windows reads some of them as C1 control characters, which no Windows code page defines (iconv
    // refuses them).
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &byte, 1, wide, 2);
    const bool c1 = n == 1 && wide[0] >= 0x80 && wide[0] <= 0x9F;
    if (n > 0 && !c1) table[b] = windows::narrow(std::wstring_view(wide, static_cast<std::size_t>(n)));
  }
  return table;
}

}  // namespace util
