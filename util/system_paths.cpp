#include "util/system_paths.h"

#include <string_view>

namespace util {

bool isPathSeparator(char c) { return std::string_view(kPathSeparators).find(c) != std::string_view::npos; }

}  // namespace util
