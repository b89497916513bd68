/*
 * Validates, escapes and formats text by UTF-8 sequence. sequence() measures one well-formed
 * sequence at a position. validUtf8, escapedUtf8, printable and quotedValue walk a string with it,
 * stepping one byte wherever it gives 0. CSV fields, indented lines and Romanian counts are
 * formatted here too.
 */
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace util {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // NUL counts as ill-formed, so validUtf8 rejects it and the escaping functions write it as \x00.
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // lo and hi bound the second byte; the later ones are always 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are rejected, since they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // 0xE0 needs a second byte of 0xA0 or more, which rules out overlong three-byte forms.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // 0xF0 needs 0x90 or more against overlong forms; 0xF4 allows at most 0x8F, keeping code
    // points at or below U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is ill-formed.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escapedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      // Backslash is doubled so input text "\xFF" (written "\\xFF") cannot be read as the escape
      // of byte 0xFF.
      if (s[i] == '\\') out += '\\';
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string printable(std::string_view s, bool lines) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    const bool layout = lines && (c == '\n' || c == '\t');
    const bool control =
        !layout && (c < 0x20 || c == 0x7F || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0));
    if (n == 0 || control) {
      // An ill-formed byte is escaped alone; a control sequence has every byte escaped, so C2 85
      // becomes \xC2\x85.
      for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
      i += std::max<std::size_t>(n, 1);
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string indented(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out += indent;
    // With nl at npos, substr takes the rest; "a\n" indented by "  " gives "  a\n  \n", and empty
    // text gives the indent and a newline.
    out += printable(text.substr(start, nl == std::string_view::npos ? nl : nl - start), true);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string storable(std::string_view s) { return validUtf8(s) ? std::string(s) : escapedUtf8(s); }

std::string quotedValue(std::string_view s, std::size_t characters) {
  std::size_t count = 0, cut = s.size();
  // cut records the byte offset where character number `characters` starts: "abcd" with 2 gives
  // cut 2, count 4, so "\"ab...\" (4 caractere)".
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (count == characters) cut = i;
    i += std::max<std::size_t>(sequence(s, i), 1);
  }
  if (count <= characters) return fmt::format("\"{}\"", s);
  return fmt::format("\"{}...\" ({})", s.substr(0, cut), counted(count, "caracter", "caractere"));
}

std::string withSlash(std::string path) {
  // An empty path becomes "/".
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  // "de" goes before the noun when the last two digits are 00 or 20 to 99: "20 de", "100 de", but
  // "101" and "0" take none.
  const std::uint64_t tail = n % 100;
  return fmt::format("{} {}{}", n, (n > 0 && (tail == 0 || tail >= 20)) ? "de " : "", many);
}

std::string csvField(std::string_view s) {
  // A spreadsheet reads a cell that starts with one of these as a formula (=HYPERLINK(...) in a company's
  // name): it gets a single quote before it, which keeps it text, and is quoted.
  const bool formula = !s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos;
  if (!formula && s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  // "=1" becomes "\"'=1\""; inside, each quote is doubled.
  std::string out = formula ? "\"'" : "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace util
