// importmivo history: the import journal listed, oldest first, in local time.
#include "app/cli/history.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "app/cli/listing.h"
#include "app/journal/journal.h"
#include "pg/pg.h"
#include "pg/text_array.h"
#include "util/text.h"

namespace app {
namespace {

// One row of the journal as listed; the columns the journal may leave empty are empty strings.
struct HistoryRow {
  std::string time;  // local time, empty when the row has none
  std::string fate, file, kind, method, rows, size, sha256, error;
  bool voided = false;
  std::string document;
};

// The rows since `from` (when given) of the named files (when any) whose document contains `document`
// (when given; a plain text, its % and _ included, in any letter case), oldest first.
pg::Statement historyQuery(std::optional<std::time_t> from, const Options& o) {
  pg::Statement q{"SELECT " + epochSeconds("cand") +
                      ", soarta, nume_fisier, tip, metoda, randuri::text, marime::text, sha256, eroare, "
                      "anulat IS NOT NULL, document FROM mivo_import_jurnal",
                  {},
                  "mivo_import_jurnal"};
  std::vector<std::string> where;
  if (from) {
    q.params.push_back(std::to_string(*from));
    where.push_back(fmt::format("cand >= to_timestamp(${}::bigint)", q.params.size()));
  }
  if (!o.names.empty()) {
    q.params.push_back(pg::textArray(o.names));
    where.push_back(fmt::format("nume_fisier = ANY (${}::text[])", q.params.size()));
  }
  if (!o.document.empty()) {
    q.params.push_back(util::storable(o.document));
    where.push_back(fmt::format("strpos(lower(document), lower(${})) > 0", q.params.size()));
  }
  for (std::size_t i = 0; i < where.size(); ++i) q.sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  q.sql += " ORDER BY cand, id";
  return q;
}

std::vector<HistoryRow> historyRows(const pg::Result& r) {
  std::vector<HistoryRow> rows;
  for (int i = 0, n = pg::rowCount(r); i < n; ++i)
    rows.push_back({shownTime(momentAt(r, i, 0)), fieldAt(r, i, 1), fieldAt(r, i, 2), fieldAt(r, i, 3),
                    fieldAt(r, i, 4), fieldAt(r, i, 5), fieldAt(r, i, 6), fieldAt(r, i, 7), fieldAt(r, i, 8),
                    fieldAt(r, i, 9) == "t", fieldAt(r, i, 10)});
  return rows;
}

void writeCsv(const std::vector<HistoryRow>& rows, std::ostream& out) {
  out << "time,fate,file,kind,method,rows,size,sha256,error,voided,document\r\n";
  for (const HistoryRow& r : rows) {
    for (const std::string* f : {&r.time, &r.fate, &r.file, &r.kind, &r.method, &r.rows, &r.size, &r.sha256, &r.error})
      out << util::csvField(util::storable(*f)) << ',';
    out << (r.voided ? "true" : "false") << ',' << util::csvField(util::storable(r.document)) << "\r\n";
  }
}

void writeJson(const std::vector<HistoryRow>& rows, std::ostream& out) {
  using Json = nlohmann::ordered_json;
  const auto textOrNull = [](const std::string& v) { return v.empty() ? Json(nullptr) : Json(util::storable(v)); };
  const auto numberOrNull = [](const std::string& v) { return v.empty() ? Json(nullptr) : Json(std::stoull(v)); };
  Json list = Json::array();
  for (const HistoryRow& r : rows)
    list.push_back({{"time", r.time},
                    {"fate", r.fate},
                    {"file", util::storable(r.file)},
                    {"kind", textOrNull(r.kind)},
                    {"method", textOrNull(r.method)},
                    {"rows", numberOrNull(r.rows)},
                    {"size", numberOrNull(r.size)},
                    {"sha256", textOrNull(r.sha256)},
                    {"error", textOrNull(r.error)},
                    {"voided", r.voided},
                    {"document", textOrNull(r.document)}});
  out << list.dump(2) << '\n';
}

// "2024-05-31 18:00:05  importat       a_balance.xml  deconturi (Balance), document DEC-17 din 2024-05-31,
// 2 randuri, ...". Every field is shown as text that cannot act on the terminal, whoever wrote the row.
std::string textLine(const HistoryRow& r) {
  const auto shown = [](const std::string& field) { return util::printable(field); };
  std::string line = fmt::format("{}  {:<13}  {}", shown(r.time), shown(fateShown(r.fate)), shown(r.file));
  if (!r.kind.empty()) line += "  " + shown(r.kind);
  if (!r.method.empty()) line += " (" + shown(r.method) + ")";
  if (!r.document.empty()) line += ", document " + shown(r.document);
  if (!r.rows.empty()) line += ", " + shown(r.rows) + " randuri";
  if (!r.size.empty()) line += ", " + shown(r.size) + " octeti";
  if (!r.sha256.empty()) line += ", sha256 " + shown(r.sha256.substr(0, 12));
  if (r.voided) line += "  [anulat: repus pentru reimport]";
  return line;
}

// What limits the listing, after its count: " pentru documentul "4417" de la 7d"; empty for all rows.
std::string limits(const Options& o) {
  const std::string document =
      o.document.empty() ? std::string() : " pentru documentul \"" + util::printable(o.document) + "\"";
  return document + sinceRange(o.since);
}

void writeText(const std::vector<HistoryRow>& rows, const Options& o, std::ostream& out) {
  for (const HistoryRow& r : rows) {
    out << textLine(r) << '\n';
    if (!r.error.empty()) out << util::indented(r.error, "    ");
  }
  if (rows.empty())
    out << "Niciun fisier in jurnal" << limits(o) << ".\n";
  else
    out << util::counted(rows.size(), "rand", "randuri") << " in jurnal" << limits(o) << ".\n";
}

}  // namespace

int listHistory(const Options& o, std::ostream& out, std::ostream& err) {
  std::optional<std::time_t> from;
  if (!o.since.empty()) {
    from = sinceMoment(o.since, err);
    if (!from) return kExitUsage;
  }
  const std::optional<pg::Result> result = readListing(o.db, historyQuery(from, o), err);
  if (!result) return kExitBrokeDown;
  const std::vector<HistoryRow> rows = historyRows(*result);
  switch (o.format) {
    case Format::Csv: writeCsv(rows, out); break;
    case Format::Json: writeJson(rows, out); break;
    case Format::Text: writeText(rows, o, out); break;
  }
  return kExitOk;
}

}  // namespace app
