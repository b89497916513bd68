// UTF-8 inside, UTF-16 at every Windows call: the two conversions, for util/windows/ only.
#pragma once

#include <string>
#include <string_view>

namespace util::windows {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// What Windows says of error `code` (GetLastError()), on one line.
std::string systemMessage(unsigned long code);

}  // namespace util::windows
