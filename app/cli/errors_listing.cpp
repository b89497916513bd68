#include "app/cli/errors_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/journal/text_array.h"
#include "pg/pg.h"
#include "staging/values.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

// YYYY-MM-DD[( |T)hh:mm[:ss]], a real calendar date and time, as a local moment.
std::optional<std::time_t> timestamp(std::string_view s) {
  const auto t = staging::parseDateTime(s);
  if (!t || t->dayFirst || t->fraction || t->zone) return std::nullopt;
  return util::fromLocal(t->year, t->month, t->day, t->hour, t->minute, t->second);
}

std::time_t midnight(std::time_t t, int daysBack) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return util::fromLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday - daysBack, 0, 0, 0).value_or(t);
}

struct Row {
  std::optional<std::time_t> when;
  std::string id, file, error;
};

std::string timeText(const Row& r) { return r.when ? util::localTime(*r.when) : std::string(); }

void writeRows(const std::vector<Row>& rows, const Options& o, std::ostream& out, const std::string& failedDir) {
  switch (o.format) {
    case Format::Csv:
      out << "time,id,file,error\r\n";
      for (const Row& r : rows)
        out << util::csvField(timeText(r)) << ',' << r.id << ',' << util::csvField(util::storable(r.file)) << ','
            << util::csvField(util::storable(r.error)) << "\r\n";
      return;
    case Format::Json: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const Row& r : rows)
        list.push_back(
            {{"time", r.when ? nlohmann::ordered_json(timeText(r)) : nlohmann::ordered_json(nullptr)},
             {"id", r.id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::stoll(r.id))},
             {"file", util::storable(r.file)},
             {"error",
              r.id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(util::storable(r.error))}});
      out << list.dump(2) << '\n';
      return;
    }
    case Format::Text: break;
  }
  for (const Row& r : rows) {
    if (r.id.empty()) {
      out << "(fara rand in jurnal)  " << util::printable(r.file) << "\n";
      continue;
    }
    out << (r.when ? timeText(r) : std::string("(fara data)")) << "  #" << r.id << "  " << util::printable(r.file)
        << '\n';
    out << util::indented(r.error, "    ");
  }
  const auto n = static_cast<std::uint64_t>(rows.size());
  if (o.pending) {
    if (n == 0)
      out << "Niciun fisier in " << util::printable(failedDir) << ".\n";
    else
      out << util::counted(n, "fisier", "fisiere") << " in " << util::printable(failedDir) << ".\n";
    return;
  }
  const std::string range = o.since.empty() ? std::string() : " de la " + util::printable(o.since);
  if (n == 0)
    out << "Nicio eroare in jurnal" << range << ".\n";
  else
    out << util::counted(n, "eroare", "erori") << " in jurnal" << range << ".\n";
}

}  // namespace

std::optional<std::time_t> parseSince(std::string_view when, std::time_t now) {
  if (when == "azi") return midnight(now, 0);
  if (when == "ieri") return midnight(now, 1);
  if (auto t = timestamp(when)) return t;
  if (when.size() >= 2) {
    const char unit = when.back();
    const std::string_view digits = when.substr(0, when.size() - 1);
    long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const long scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    if (scale != 0 && ec == std::errc() && end == digits.data() + digits.size() && n > 0 && n <= 1000000)
      return now - n * scale;
  }
  return std::nullopt;
}

int listErrors(const Options& o, std::ostream& out, std::ostream& err) {
  // The log's times are the server's local times; as moments, they are shown in the local time here.
  const std::string moment = "(COALESCE(data_log, cand) AT TIME ZONE current_setting('TimeZone'))";
  std::string sql = "SELECT id::text, floor(extract(epoch FROM " + moment +
                    "))::bigint::text, nume_fisier, log_err FROM mivo_import_log_err";
  pg::Params params;
  std::vector<std::string> files;  // --pending: the files of the failed folder, in byte order
  const std::string failedDir = workFolder(o) + "FisiereCuEroare/";
  if (o.pending) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(failedDir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path().filename().native());
    std::sort(files.begin(), files.end());
    sql = "SELECT DISTINCT ON (nume_fisier) id::text, floor(extract(epoch FROM " + moment +
          "))::bigint::text, nume_fisier, log_err FROM mivo_import_log_err "
          "WHERE nume_fisier = ANY ($1::text[]) ORDER BY nume_fisier, id DESC";
    params.push_back(textArray(files));
  } else {
    if (!o.since.empty()) {
      const std::optional<std::time_t> from = parseSince(o.since);
      if (!from) {
        err << "importmivo: --since: \"" << util::printable(o.since) << "\" nu este un moment de timp\n";
        return kExitUsage;
      }
      sql += " WHERE " + moment + " >= to_timestamp($1::bigint)";
      params.push_back(std::to_string(*from));
    }
    sql += " ORDER BY COALESCE(data_log, cand) NULLS FIRST, id";
  }
  pg::Result result;
  try {
    pg::Connection conn = pg::Connection::open(o.db);
    result = conn.execParams(sql, params, "jurnalul de erori");
  } catch (const std::exception& e) {
    err << "importmivo: " << util::printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  const auto field = [&](int row, int col) -> std::string { return pg::value(result, row, col).value_or(""); };
  std::vector<Row> rows;
  for (int i = 0, n = pg::rowCount(result); i < n; ++i) {
    Row r;
    r.id = field(i, 0);
    if (const std::string t = field(i, 1); !t.empty()) r.when = static_cast<std::time_t>(std::stoll(t));
    r.file = field(i, 2);
    r.error = field(i, 3);
    rows.push_back(std::move(r));
  }
  if (o.pending) {
    // Every file of the folder, with its last row when it has one, oldest error first.
    std::vector<Row> pending;
    for (const std::string& f : files) {
      const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.file == util::storable(f); });
      Row r = it != rows.end() ? *it : Row{};
      r.file = f;
      pending.push_back(std::move(r));
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Row& a, const Row& b) {
      return a.when.value_or(std::numeric_limits<std::time_t>::max()) <
             b.when.value_or(std::numeric_limits<std::time_t>::max());
    });
    rows = std::move(pending);
  }
  writeRows(rows, o, out, failedDir);
  return 0;
}

}  // namespace app
