/*
 * Builds a byte-to-UTF-8 table for a single-byte code page through iconv, converting each of the
 * 256 bytes on its own.
 */
#include "util/code_pages.h"

#include <iconv.h>

#include <string>

namespace util {

std::optional<std::array<std::string, 256>> singleByteCodePage(unsigned codePage) {
  const std::string name = "CP" + std::to_string(codePage);
  const iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  // A code page iconv does not know gives no table.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::array<std::string, 256> table;
  for (unsigned b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char out[8];
    char* inPtr = &in;
    char* outPtr = out;
    std::size_t inLeft = 1, outLeft = sizeof out;
    // A byte iconv cannot convert keeps an empty string, and the reset after each byte clears any
    // state it left.
    if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
      table[b].assign(out, static_cast<std::size_t>(outPtr - out));
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return table;
}

}  // namespace util
