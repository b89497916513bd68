// importmivo history: the import journal listed, oldest first, in local time.
#include "app/cli/history.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/cli/errors_listing.h"
#include "app/cli/options.h"
#include "app/journal/journal.h"
#include "app/journal/text_array.h"
#include "pg/pg.h"
#include "util/text.h"

namespace app {
namespace {

// The time zone of this machine, as PostgreSQL names it, so that the server shows and reads times as
// the user's clock does: TZ when set, else the zone /etc/localtime links to.
std::optional<std::string> localZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return std::string(*tz == ':' ? tz + 1 : tz);
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  const std::size_t at = target.find("zoneinfo/");
  if (ec || at == std::string::npos) return std::nullopt;
  return target.substr(at + 9);
}

void useLocalTime(pg::Connection& conn) {
  const auto zone = localZone();
  if (!zone) return;
  try {
    conn.execParams("SELECT set_config('TimeZone', $1, false)", {*zone}, "fusul orar");
  } catch (const pg::DbError&) {
    // A zone the server does not know: its own zone stays.
  }
}

// One column of a result row, empty for NULL.
std::string field(const pg::Result& r, int row, int col) { return pg::value(r, row, col).value_or(std::string()); }

const char* labelOfToken(const std::string& token) {
  for (const JournalFate f :
       {JournalFate::Imported, JournalFate::NotAdmitted, JournalFate::Failed, JournalFate::AlreadyImported,
        JournalFate::Unrecognised, JournalFate::Interrupted, JournalFate::Requeued})
    if (token == fateToken(f)) return fateLabel(f);
  return nullptr;
}

}  // namespace

int listHistory(const std::string& conninfo, const std::string& since, const std::vector<std::string>& names,
                Format format, std::ostream& out, std::ostream& err) {
  std::string sql =
      "SELECT to_char(cand, 'YYYY-MM-DD HH24:MI:SS'), soarta, nume_fisier, tip, metoda, randuri::text, "
      "marime::text, sha256, eroare, anulat IS NOT NULL FROM mivo_import_jurnal";
  pg::Params params;
  std::vector<std::string> where;
  if (!since.empty()) {
    const std::optional<std::time_t> from = parseSince(since);
    if (!from) {
      err << "importmivo: --since: \"" << util::printable(since) << "\" nu este un moment de timp\n";
      return kExitUsage;
    }
    params.push_back(std::to_string(*from));
    where.push_back(fmt::format("cand >= to_timestamp(${}::bigint)", params.size()));
  }
  if (!names.empty()) {
    params.push_back(textArray(names));
    where.push_back(fmt::format("nume_fisier = ANY (${}::text[])", params.size()));
  }
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY cand, id";
  pg::Result rows;
  try {
    pg::Connection conn = pg::Connection::open(conninfo);
    useLocalTime(conn);
    rows = conn.execParams(sql, params, "mivo_import_jurnal");
  } catch (const std::exception& e) {
    err << "importmivo: " << util::printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  const int n = pg::rowCount(rows);
  if (format == Format::Csv) {
    out << "time,fate,file,kind,method,rows,size,sha256,error,voided\r\n";
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 9; ++c) out << util::csvField(util::storable(field(rows, i, c))) << ',';
      out << (field(rows, i, 9) == "t" ? "true" : "false") << "\r\n";
    }
    return kExitOk;
  }
  if (format == Format::Json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const auto orNull = [&](const std::string& v) {
      return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(util::storable(v));
    };
    const auto numberOrNull = [&](const std::string& v) {
      return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::stoull(v));
    };
    for (int i = 0; i < n; ++i)
      list.push_back({{"time", field(rows, i, 0)},
                      {"fate", field(rows, i, 1)},
                      {"file", util::storable(field(rows, i, 2))},
                      {"kind", orNull(field(rows, i, 3))},
                      {"method", orNull(field(rows, i, 4))},
                      {"rows", numberOrNull(field(rows, i, 5))},
                      {"size", numberOrNull(field(rows, i, 6))},
                      {"sha256", orNull(field(rows, i, 7))},
                      {"error", orNull(field(rows, i, 8))},
                      {"voided", field(rows, i, 9) == "t"}});
    out << list.dump(2) << '\n';
    return kExitOk;
  }
  for (int i = 0; i < n; ++i) {
    const std::string token = field(rows, i, 1);
    const char* label = labelOfToken(token);
    std::string line = fmt::format("{}  {:<13}  {}", field(rows, i, 0), label ? label : token.c_str(),
                                   util::printable(field(rows, i, 2)));
    if (const std::string kind = field(rows, i, 3); !kind.empty()) line += "  " + kind;
    if (const std::string method = field(rows, i, 4); !method.empty()) line += " (" + method + ")";
    if (const std::string r = field(rows, i, 5); !r.empty()) line += ", " + r + " randuri";
    if (const std::string size = field(rows, i, 6); !size.empty()) line += ", " + size + " octeti";
    if (const std::string sha = field(rows, i, 7); !sha.empty()) line += ", sha256 " + sha.substr(0, 12);
    if (field(rows, i, 9) == "t") line += "  [anulat: repus pentru reimport]";
    out << line << '\n';
    if (const std::string error = field(rows, i, 8); !error.empty()) out << util::indented(error, "    ");
  }
  const std::string range = since.empty() ? std::string() : " de la " + util::printable(since);
  if (n == 0)
    out << "Niciun fisier in jurnal" << range << ".\n";
  else
    out << util::counted(static_cast<std::uint64_t>(n), "rand", "randuri") << " in jurnal" << range << ".\n";
  return kExitOk;
}

}  // namespace app
