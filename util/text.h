// Text checks for names and messages that go into the database, which holds UTF-8 only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// True when `s` is well-formed UTF-8 without NUL bytes.
bool validUtf8(std::string_view s);

// `s` with every byte that is not part of well-formed UTF-8 (and every NUL) written as \xNN, and every
// backslash as \\ so that the rendering stays unambiguous. Valid text without backslashes is unchanged.
std::string escapedUtf8(std::string_view s);

// `s` as the database and the JSON outputs keep it: unchanged when it is valid UTF-8, else escapedUtf8(s).
std::string storable(std::string_view s);

// `s` as it may be shown on a terminal or in a mail: control characters (C0, DEL and C1, so that a file
// name or a value cannot move the cursor or change the terminal) and bytes that are not part of
// well-formed UTF-8 are written as \xNN; other text is unchanged. A message of several lines keeps its
// line breaks and tabs when `lines` is true.
std::string printable(std::string_view s, bool lines = false);

// Text of several lines, each line made printable (keeping tabs) and written after `indent`, each
// ending with a line break: "a\nb" indented by "  " is "  a\n  b\n".
std::string indented(std::string_view text, std::string_view indent);

// A CSV field (RFC 4180): quoted when it holds a separator, a quote or a line break. A field that a
// spreadsheet would take for a formula (it starts with =, +, -, @, a tab or a carriage return) is written
// as text, as OWASP advises against CSV injection: a single quote before it, and quoted.
std::string csvField(std::string_view s);

// The characters a quoted value keeps in a message; a longer one is cut there.
inline constexpr std::size_t kQuotedCharacters = 200;

// A value of a document as a message quotes it: in double quotes, and when it is longer than
// `characters`, its start followed by "..." and its full length ("\"abc...\" (10485760 de caractere)"). A
// character is a UTF-8 sequence, or a byte that is none; the cut never splits one.
std::string quotedValue(std::string_view s, std::size_t characters = kQuotedCharacters);

// A folder's path ending with '/', as the run joins names to it.
std::string withSlash(std::string path);

// A count with its noun, as Romanian says it: "1 fisier", "2 fisiere", "20 de fisiere", "101 fisiere".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace util
