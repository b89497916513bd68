/*
 * Turns the WHEN of --since into a local moment and holds what the database listings share.
 * parseSince tries the words azi and ieri, then a calendar date and time, then a span back from
 * now; sinceMoment says a refusal on the error stream. A moment leaves SQL as whole epoch seconds
 * in text (epochSeconds), returns through momentAt and is shown in this machine's local time.
 * readListing turns any exception from opening or running its one query into a message and
 * nothing.
 */
#include "app/cli/listing.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "app/journal/fate.h"
#include "staging/values.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

// YYYY-MM-DD[( |T)hh:mm[:ss]], a real calendar date and time, as a local moment.
std::optional<std::time_t> timestamp(std::string_view s) {
  // parseDateTime may read more shapes than WHEN allows; a day-first date, a fractional second or
  // a time zone makes the text no timestamp here, so an accepted WHEN names local wall time.
  const auto t = staging::parseDateTime(s);
  if (!t || t->dayFirst || t->fraction || t->zone) return std::nullopt;
  return util::fromLocal(t->year, t->month, t->day, t->hour, t->minute, t->second);
}

std::time_t midnight(std::time_t t, int daysBack) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // Midnight at the start of the local day daysBack days before t's; when fromLocal gives nothing,
  // t itself is the answer.
  return util::fromLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday - daysBack, 0, 0, 0).value_or(t);
}

// 30m, 12h, 7d: that long before `now`.
std::optional<std::time_t> spanBack(std::string_view when, std::time_t now) {
  if (when.size() < 2) return std::nullopt;
  const char unit = when.back();
  const std::string_view digits = when.substr(0, when.size() - 1);
  std::int64_t n = 0;  // long has 32 bits on Windows: a million days of seconds need more
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // An unknown unit gives scale 0, which the check below refuses; "7d" is 7 × 86400 = 604800
  // seconds before now.
  const std::int64_t scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  // n is capped at 1000000, so n * scale is at most 86,400,000,000 and fits int64; "0d", "-5h",
  // "5.5h" and "xh" are all refused.
  if (scale == 0 || ec != std::errc() || end != digits.data() + digits.size() || n <= 0 || n > 1000000)
    return std::nullopt;
  return now - n * scale;
}

}  // namespace

std::optional<std::time_t> parseSince(std::string_view when, std::time_t now) {
  if (when == "azi") return midnight(now, 0);
  if (when == "ieri") return midnight(now, 1);
  if (auto t = timestamp(when)) return t;
  return spanBack(when, now);
}

std::optional<std::time_t> sinceMoment(const std::string& since, std::ostream& err) {
  const std::optional<std::time_t> from = parseSince(since);
  if (!from) err << "importmivo: --since: \"" << util::printable(since) << "\" nu este un moment de timp\n";
  return from;
}

std::string sinceRange(const std::string& since) {
  return since.empty() ? std::string() : " de la " + util::printable(since);
}

std::string epochSeconds(std::string_view moment) {
  return fmt::format("floor(extract(epoch FROM {}))::bigint::text", moment);
}

std::optional<std::time_t> momentAt(const pg::Result& r, int row, int column) {
  const std::optional<std::string> text = pg::value(r, row, column);
  if (!text) return std::nullopt;
  // The text is the whole number epochSeconds writes; std::stoll throws on anything else.
  return static_cast<std::time_t>(std::stoll(*text));
}

std::string shownTime(std::optional<std::time_t> moment) { return moment ? util::localTime(*moment) : std::string(); }

std::string fateShown(const std::string& token) {
  const std::optional<Fate> fate = fateOfKey(token);
  return fate ? wordsOf(*fate).text : token;
}

std::string fieldAt(const pg::Result& r, int row, int column) {
  return pg::value(r, row, column).value_or(std::string());
}

std::optional<pg::Result> readListing(const std::string& conninfo, const pg::Statement& query, std::ostream& err) {
  try {
    pg::Connection conn = pg::Connection::open(conninfo);
    return conn.run(query);
  } catch (const std::exception& e) {
    err << "importmivo: " << util::printable(e.what(), true) << '\n';
    return std::nullopt;
  }
}

}  // namespace app
