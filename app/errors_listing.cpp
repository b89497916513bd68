/*
 * Lists the rows of the mivo_import_log_err table, oldest first, optionally only those from a
 * --since moment on. parseSince turns the --since word into a SQL lower bound with at most one
 * parameter. listErrors builds the query around that bound and runs it on a fresh connection. For
 * each error it prints a line with its time, id and file name, then the error text indented, and
 * it ends with a count line.
 */
#include "app/errors_listing.h"

#include <fmt/format.h>

#include <charconv>

#include "app/options.h"
#include "app/text.h"
#include "staging/pg.h"
#include "staging/values.h"

namespace app {
namespace {

// YYYY-MM-DD[( |T)hh:mm[:ss]] as "YYYY-MM-DD hh:mm:ss", for a real calendar date and time.
std::optional<std::string> timestamp(std::string_view s) {
  const auto t = staging::parseDateTime(s);
  // Only a year-first value with no fractional seconds and no zone is taken; anything else falls
  // through to the other forms in parseSince.
  if (!t || t->dayFirst || t->fraction || t->zone) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute, t->second);
}

}  // namespace

std::optional<Since> parseSince(std::string_view when) {
  // The two words become server-side expressions, so the bound follows the server's current date
  // and needs no parameter.
  if (when == "azi") return Since{"current_date", std::nullopt};
  if (when == "ieri") return Since{"current_date - 1", std::nullopt};
  if (auto t = timestamp(when)) return Since{"$1::timestamp", *t};
  // This form is a count and a one-letter unit: "90m" gives the digits "90" and unit 'm', bound as
  // the parameter "90 minutes". The size check leaves at least one digit, from_chars takes no
  // leading '+', and counts of zero, below zero or over 1000000 are refused.
  if (when.size() >= 2) {
    const char unit = when.back();
    const std::string_view digits = when.substr(0, when.size() - 1);
    long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const char* name = unit == 'm' ? "minutes" : unit == 'h' ? "hours" : unit == 'd' ? "days" : nullptr;
    if (name != nullptr && ec == std::errc() && end == digits.data() + digits.size() && n > 0 && n <= 1000000)
      return Since{"localtimestamp - $1::interval", fmt::format("{} {}", n, name)};
  }
  return std::nullopt;
}

int listErrors(const std::string& conninfo, const std::string& since, std::ostream& out, std::ostream& err) {
  std::string sql =
      "SELECT id::text, to_char(COALESCE(data_log, cand), 'YYYY-MM-DD HH24:MI:SS'), nume_fisier, log_err "
      "FROM mivo_import_log_err";
  pg::Params params;
  if (!since.empty()) {
    const std::optional<Since> from = parseSince(since);
    if (!from) {
      err << "importmivo: --since: \"" << printable(since) << "\" nu este un moment de timp\n";
      return kExitUsage;
    }
    // Only the fixed bound text goes into the SQL; the user's value travels as $1.
    sql += " WHERE COALESCE(data_log, cand) >= " + from->bound;
    if (from->param) params.push_back(from->param);
  }
  sql += " ORDER BY COALESCE(data_log, cand) NULLS FIRST, id";
  pg::Result rows;
  try {
    pg::Connection conn = pg::Connection::open(conninfo);
    rows = conn.execParams(sql, params, "jurnalul de erori");
  } catch (const std::exception& e) {
    err << "importmivo: " << printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  const auto field = [&](int row, int col) -> std::string {
    return PQgetisnull(rows.get(), row, col) ? std::string() : std::string(PQgetvalue(rows.get(), row, col));
  };
  const int n = PQntuples(rows.get());
  for (int i = 0; i < n; ++i) {
    // Rows with neither date sort first (NULLS FIRST) and print as "(fara data)".
    const std::string when = field(i, 1).empty() ? std::string("(fara data)") : field(i, 1);
    out << when << "  #" << field(i, 0) << "  " << printable(field(i, 2)) << '\n';
    out << indented(field(i, 3), "    ");
  }
  const std::string range = since.empty() ? std::string() : " de la " + printable(since);
  if (n == 0)
    out << "Nicio eroare in jurnal" << range << ".\n";
  else
    out << counted(static_cast<std::uint64_t>(n), "eroare", "erori") << " in jurnal" << range << ".\n";
  return 0;
}

}  // namespace app
