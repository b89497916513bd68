/*
 * Converts between UTF-8 text and filesystem paths through u8string, and tests characters against
 * this platform's separators.
 */
#include "util/system_paths.h"

#include <string_view>

namespace util {

std::filesystem::path fsPath(std::string_view utf8) { return std::u8string(utf8.begin(), utf8.end()); }

std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool isPathSeparator(char c) { return std::string_view(kPathSeparators).find(c) != std::string_view::npos; }

}  // namespace util
