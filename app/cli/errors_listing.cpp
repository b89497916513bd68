#include "app/cli/errors_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "app/cli/listing.h"
#include "app/journal/fate.h"
#include "app/run/output_folders.h"
#include "pg/pg.h"
#include "pg/text_array.h"
#include "util/folder.h"
#include "util/text.h"

namespace app {
namespace {

// The log's times are the server's local times; as moments, they are shown in the local time here.
constexpr const char* kMoment = "(COALESCE(data_log, cand) AT TIME ZONE current_setting('TimeZone'))";
constexpr const char* kLabel = "jurnalul de erori";

// The id goes out as text under its own name: the orderings name the table's column, so that they sort
// numbers (999 before 1000), not that text.
std::string logColumns() { return fmt::format("id::text, {}, nume_fisier, log_err", epochSeconds(kMoment)); }

// Every row of the log, or those since `from`, oldest first (rows without a time before the others).
pg::Statement logQuery(std::optional<std::time_t> from) {
  pg::Statement q{"SELECT " + logColumns() + " FROM mivo_import_log_err", {}, kLabel};
  if (from) {
    q.sql += fmt::format(" WHERE {} >= to_timestamp($1::bigint)", kMoment);
    q.params.push_back(std::to_string(*from));
  }
  q.sql += " ORDER BY COALESCE(data_log, cand) NULLS FIRST, mivo_import_log_err.id";
  return q;
}

// The newest row of each of `files`.
pg::Statement lastRowsQuery(const std::vector<std::string>& files) {
  return {"SELECT DISTINCT ON (nume_fisier) " + logColumns() +
              " FROM mivo_import_log_err WHERE nume_fisier = ANY ($1::text[]) ORDER BY nume_fisier, "
              "mivo_import_log_err.id DESC",
          {pg::textArray(files)},
          kLabel};
}

// One row as listed; a file of the failed folder without a row in the log has no id.
struct Row {
  std::optional<std::time_t> when;
  std::string id, file, error;
};

std::vector<Row> logRows(const pg::Result& result) {
  std::vector<Row> rows;
  for (int i = 0, n = pg::rowCount(result); i < n; ++i)
    rows.push_back({momentAt(result, i, 1), fieldAt(result, i, 0), fieldAt(result, i, 2), fieldAt(result, i, 3)});
  return rows;
}

// The files of the failed folder of `workDir`, in byte order.
std::vector<std::string> failedFiles(const std::string& workDir) {
  std::vector<std::string> files;
  for (const util::FolderFile& f : filesOf(workDir, Folder::Failed)) files.push_back(f.name);
  return files;
}

// Every file of the failed folder, with its last row when it has one, oldest error first: each file's row
// found by its name in one pass, so that thousands of failed files cost no more than a sort.
std::vector<Row> pendingRows(const std::vector<std::string>& files, const std::vector<Row>& lastRows) {
  std::unordered_map<std::string, const Row*> byName;
  byName.reserve(lastRows.size());
  for (const Row& r : lastRows) byName.emplace(r.file, &r);
  std::vector<Row> pending;
  pending.reserve(files.size());
  for (const std::string& f : files) {
    const auto it = byName.find(util::storable(f));
    Row r = it != byName.end() ? *it->second : Row{};
    r.file = f;
    pending.push_back(std::move(r));
  }
  std::stable_sort(pending.begin(), pending.end(), [](const Row& a, const Row& b) {
    return a.when.value_or(std::numeric_limits<std::time_t>::max()) <
           b.when.value_or(std::numeric_limits<std::time_t>::max());
  });
  return pending;
}

void writeCsv(const std::vector<Row>& rows, std::ostream& out) {
  out << "time,id,file,error\r\n";
  for (const Row& r : rows)
    out << util::csvField(shownTime(r.when)) << ',' << r.id << ',' << util::csvField(util::storable(r.file)) << ','
        << util::csvField(util::storable(r.error)) << "\r\n";
}

void writeJson(const std::vector<Row>& rows, std::ostream& out) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  for (const Row& r : rows)
    list.push_back({{"time", r.when ? Json(shownTime(r.when)) : Json(nullptr)},
                    {"id", r.id.empty() ? Json(nullptr) : Json(std::stoll(r.id))},
                    {"file", util::storable(r.file)},
                    {"error", r.id.empty() ? Json(nullptr) : Json(util::storable(r.error))}});
  out << list.dump(2) << '\n';
}

// The count that ends the text: of the files of the failed folder (--pending), or of the log's rows.
std::string textTotal(std::uint64_t n, const Options& o, const std::string& failedDir) {
  if (o.pending)
    return n == 0 ? "Niciun fisier in " + util::printable(failedDir) + ".\n"
                  : util::counted(n, "fisier", "fisiere") + " in " + util::printable(failedDir) + ".\n";
  return (n == 0 ? std::string("Nicio eroare") : util::counted(n, "eroare", "erori")) + " in jurnal" +
         sinceRange(o.since) + ".\n";
}

void writeText(const std::vector<Row>& rows, const Options& o, const std::string& failedDir, std::ostream& out) {
  for (const Row& r : rows) {
    if (r.id.empty()) {
      out << "(fara rand in jurnal)  " << util::printable(r.file) << "\n";
      continue;
    }
    out << (r.when ? shownTime(r.when) : std::string("(fara data)")) << "  #" << r.id << "  " << util::printable(r.file)
        << '\n';
    out << util::indented(r.error, "    ");
  }
  out << textTotal(rows.size(), o, failedDir);
}

void writeRows(const std::vector<Row>& rows, const Options& o, const std::string& failedDir, std::ostream& out) {
  switch (o.format) {
    case Format::Csv: writeCsv(rows, out); return;
    case Format::Json: writeJson(rows, out); return;
    case Format::Text: writeText(rows, o, failedDir, out); return;
  }
}

}  // namespace

int listErrors(const Options& o, std::ostream& out, std::ostream& err) {
  const std::string failedDir = folderPath(workFolder(o), Folder::Failed);
  if (o.pending) {
    const std::vector<std::string> files = failedFiles(workFolder(o));
    const std::optional<pg::Result> result = readListing(o.db, lastRowsQuery(files), err);
    if (!result) return kExitBrokeDown;
    writeRows(pendingRows(files, logRows(*result)), o, failedDir, out);
    return kExitOk;
  }
  std::optional<std::time_t> from;
  if (!o.since.empty()) {
    from = sinceMoment(o.since, err);
    if (!from) return kExitUsage;
  }
  const std::optional<pg::Result> result = readListing(o.db, logQuery(from), err);
  if (!result) return kExitBrokeDown;
  writeRows(logRows(*result), o, failedDir, out);
  return kExitOk;
}

}  // namespace app
