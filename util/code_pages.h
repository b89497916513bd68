// The characters of a single-byte code page (windows-1250 and its kind), for a document that declares
// one where no converter of the system's is at hand.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace util {

// The character each byte stands for in code page `codePage` (1250 for windows-1250), as UTF-8; an
// empty string for a byte the code page leaves undefined (a C1 control character is never defined). Nothing for a code page the system does not
// know or one that is not single-byte.
std::optional<std::array<std::string, 256>> singleByteCodePage(unsigned codePage);

}  // namespace util
