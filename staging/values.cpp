/*
 * Turns raw element or attribute text into the canonical text of a staging column, or nothing when
 * the text does not fit the column type. convert picks the parser by type, and integer columns
 * reuse the bigint parse followed by a 32-bit range check. Dates go through parseDateTime, whose
 * helpers digits, time and zone share one position index that each advances as it reads, while
 * realDate rejects days the calendar lacks. Every parser fails on any leftover or malformed
 * character instead of stopping early.
 */
#include "staging/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace staging {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly n digits at s[pos..]; advances pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // The length check comes before any indexing, so short input fails; on failure neither pos nor
  // out is changed.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool realDate(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  // Example: 2014-02-30 gives days[1] = 28, 2014 is not leap, 30 > 28, so the date fails.
  const int last = days[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
  return d <= last;
}

// "hh:mm[:ss[.fff]]" at pos into `t`; advances pos.
bool time(std::string_view s, std::size_t& pos, DateTime& t) {
  if (!digits(s, pos, 2, t.hour) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!digits(s, pos, 2, t.minute)) return false;
  if (t.hour > 23 || t.minute > 59) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, t.second) || t.second > 59) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      const std::size_t start = pos;
      while (pos < s.size() && digit(s[pos])) ++pos;
      // A '.' with no digits after it fails; the fraction digits themselves are skipped and only
      // flagged.
      if (pos == start) return false;
      t.fraction = true;
    }
  }
  return true;
}

// "Z", "+hh:mm" or "-hh:mm" at pos; advances pos.
bool zone(std::string_view s, std::size_t& pos) {
  // Only called with pos inside the text, so this first read is in range.
  if (s[pos] == 'Z') {
    ++pos;
    return true;
  }
  if (s[pos] != '+' && s[pos] != '-') return false;
  ++pos;
  int h = 0, mi = 0;
  if (!digits(s, pos, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  return digits(s, pos, 2, mi) && h <= 14 && mi <= 59;
}

}  // namespace

const char* typeName(ColumnType t) {
  switch (t) {
    case ColumnType::Text: return "text";
    case ColumnType::Bigint: return "bigint";
    case ColumnType::Double: return "double precision";
    case ColumnType::Date: return "date";
    case ColumnType::Integer: return "integer";
  }
  return "text";
}

std::optional<std::int64_t> parseBigint(std::string_view text) {
  std::string_view s = trimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t v = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const char c : s) {
    if (!digit(c)) return std::nullopt;
    const int d = c - '0';
    // v stays at or below zero, so the next step v*10 - d must not fall below min; division
    // truncating toward zero makes this bound exact. "-9223372036854775808" lands exactly on min.
    if (v < (min + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The negation of min does not fit in 64 bits, so "9223372036854775808" without a minus fails
    // here.
    if (v == min) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::string> parseDouble(std::string_view text) {
  const std::string_view s = trimBlanks(text);
  std::string normal;
  normal.reserve(s.size());
  std::size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    if (s[pos] == '-') normal += '-';
    ++pos;
  }
  std::size_t mantissaDigits = 0;
  bool separator = false;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (digit(c)) {
      normal += c;
      ++mantissaDigits;
    } else if ((c == '.' || c == ',') && !separator) {
      separator = true;
      normal += '.';
    } else {
      break;
    }
  }
  // Only digits count, so "-" or "." alone fails.
  if (mantissaDigits == 0) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    normal += 'e';
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) normal += s[pos++];
    const std::size_t start = pos;
    while (pos < s.size() && digit(s[pos])) normal += s[pos++];
    // An 'e' with no exponent digits fails.
    if (pos == start) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), v);
  // An exponent out of range, such as 1e999, fails here.
  if (ec != std::errc() || end != normal.data() + normal.size() || !std::isfinite(v)) return std::nullopt;
  // -0 compares equal to 0, so "-0" is stored as positive zero and formats as "0".
  if (v == 0) v = 0;  // no negative zero
  // fmt's default double formatting gives the shortest round-trip text: "12,50" becomes "12.5".
  return fmt::format("{}", v);
}

std::optional<DateTime> parseDateTime(std::string_view s) {
  std::size_t pos = 0;
  DateTime t;
  // The separator position picks the form, and the 10-character minimum keeps every fixed-position
  // read in range.
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(s, pos, 4, t.year) || s[pos++] != '-' || !digits(s, pos, 2, t.month) || s[pos++] != '-' ||
        !digits(s, pos, 2, t.day))
      return std::nullopt;
  } else if (s.size() >= 10 && s[2] == '.') {
    if (!digits(s, pos, 2, t.day) || s[pos++] != '.' || !digits(s, pos, 2, t.month) || s[pos++] != '.' ||
        !digits(s, pos, 4, t.year))
      return std::nullopt;
    // The day-first form allows neither a 'T' before the time nor a zone after it.
    t.dayFirst = true;
  } else {
    return std::nullopt;
  }
  if (!realDate(t.year, t.month, t.day)) return std::nullopt;
  if (pos < s.size() && (s[pos] == ' ' || (!t.dayFirst && s[pos] == 'T'))) {
    ++pos;
    if (!time(s, pos, t)) return std::nullopt;
  }
  // In the day-first form any leftover character fails at the end check.
  if (!t.dayFirst && pos < s.size()) {
    if (!zone(s, pos)) return std::nullopt;
    t.zone = true;
  }
  if (pos != s.size()) return std::nullopt;
  return t;
}

std::optional<std::string> parseDate(std::string_view text) {
  // Trimming happens here because parseDateTime does not trim; the time and zone are dropped, so
  // "02.06.2014 10:00" gives "2014-06-02".
  const auto t = parseDateTime(trimBlanks(text));
  if (!t) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", t->year, t->month, t->day);
}

std::optional<std::string> convert(ColumnType t, std::string_view text) {
  switch (t) {
    // Text is kept exactly as given, blanks included.
    case ColumnType::Text: return std::string(text);
    case ColumnType::Bigint:
    case ColumnType::Integer: {
      const auto v = parseBigint(text);
      if (!v) return std::nullopt;
      // Example: 3000000000 parses as a bigint but fails for an integer column.
      if (t == ColumnType::Integer &&
          (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
      // The sign and leading zeros are dropped: "+007" becomes "7".
      return std::to_string(*v);
    }
    case ColumnType::Double: return parseDouble(text);
    case ColumnType::Date: return parseDate(text);
  }
  return std::nullopt;
}

}  // namespace staging
