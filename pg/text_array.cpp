/*
 * Builds the text of a PostgreSQL text[] literal from a list of names, quoting every element; an
 * empty list gives "{}".
 */
#include "pg/text_array.h"

#include "util/text.h"

namespace pg {

std::string textArray(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char c : util::storable(items[i])) {
      // In a quoted array element, a quote or backslash is read literally only after a backslash,
      // so a"b is written "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace pg
