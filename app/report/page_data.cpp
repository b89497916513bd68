/*
 * Fills one PageData for the page of the imports from the import journal, the error log, the run
 * lock, the state folder and the work folder. readPageData first sets `now` and `days` and checks
 * once whether the journal has a document column. It then calls each reader in a fixed order on
 * the one connection, and each reader fills only its own fields. Moments come back from SQL as
 * whole epoch seconds in text, and counts as text. The small helpers below turn these into
 * `time_t` and integers, and turn NULL into an empty string, zero or no moment.
 */
#include "app/report/page_data.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "app/journal/fate.h"
#include "app/run/classify.h"
#include "app/run/output_folders.h"
#include "pg/text_array.h"
#include "util/clock.h"
#include "util/expected.h"
#include "util/folder.h"
#include "util/text.h"

namespace app {
namespace {

constexpr const char* kJournal = "mivo_import_jurnal";
constexpr const char* kLog = "mivo_import_log_err";
// The error log's times are the server's local times; as moments they are shown in the local time here.
constexpr const char* kLogMoment = "(COALESCE(data_log, cand) AT TIME ZONE current_setting('TimeZone'))";

// Gives a SQL expression for the moment's epoch seconds, rounded down, as text. For example
// 12:00:00.7 becomes the text of 12:00:00, which moment() then parses.
std::string epochOf(const std::string& moment) {
  return fmt::format("floor(extract(epoch FROM {}))::bigint::text", moment);
}

// A NULL column reads as an empty string, so callers cannot tell NULL from ''.
std::string field(const pg::Result& r, int row, int column) { return pg::value(r, row, column).value_or(""); }

// NULL gives no moment. A non-NULL value comes from epochOf, so it is integer text that stoll can
// parse.
std::optional<std::time_t> moment(const pg::Result& r, int row, int column) {
  const std::optional<std::string> text = pg::value(r, row, column);
  if (!text) return std::nullopt;
  return static_cast<std::time_t>(std::stoll(*text));
}

// A NULL count reads as 0; the queries cast their counts to text.
std::uint64_t number(const pg::Result& r, int row, int column) {
  const std::optional<std::string> text = pg::value(r, row, column);
  return text ? std::stoull(*text) : 0;
}

// Only the journal in the current schema is looked at. The answer decides, through documentSql,
// what readPending and readDocuments select as the document.
bool hasDocumentColumn(pg::Connection& conn) {
  const pg::Result r =
      conn.run({"SELECT 1 FROM information_schema.columns WHERE table_name = 'mivo_import_jurnal' AND column_name = "
                "'document' AND table_schema = current_schema()",
                {},
                kJournal});
  return pg::rowCount(r) > 0;
}

// The SQL of the document's identity: the column, or nothing where the journal has none.
std::string documentSql(bool column) { return column ? "document" : "NULL::text"; }

// Epoch seconds as decimal text, passed as $1 and read back with to_timestamp($1::bigint).
std::string since(std::time_t t) { return std::to_string(t); }

// Why the folder cannot be listed, or nothing.
std::string unreadable(const std::string& folder) {
  const auto dir = util::Directory::open(folder);
  if (dir) return {};
  // A missing folder gets its own fixed text; any other failure to open gets the system's text for
  // the errno.
  return dir.error().errnum == ENOENT ? std::string("nu exista") : util::errorText(dir.error().errnum);
}

// Counts the XML names of the work folder and keeps the earliest modification time among them as
// the oldest waiting.
void readWaiting(PageData& d, const std::string& workDir) {
  d.workDir = workDir;
  d.workFolderUnread = unreadable(workDir);
  for (const util::FolderFile& f : filesOf(workDir)) {
    if (!xmlName(f.name)) continue;
    ++d.waiting;
    if (!d.oldestWaiting || f.modified < *d.oldestWaiting) d.oldestWaiting = f.modified;
  }
}

// The failed folder's files, each with its last error-log row and its last failed journal row.
void readPending(PageData& d, pg::Connection& conn, const std::string& workDir) {
  // Each pending entry starts from the failed folder alone: its name and file time, with empty
  // document, kind and reason. The database only fills these in.
  std::vector<std::string> names;
  for (const util::FolderFile& f : filesOf(workDir, Folder::Failed)) {
    d.pending.push_back({f.name, "", "", "", f.modified});
    names.push_back(util::storable(f.name));
  }
  // With no failed files, neither query runs.
  if (names.empty()) return;
  // DISTINCT ON with ORDER BY id DESC keeps the highest-id error-log row of each name.
  const pg::Result log = conn.run({fmt::format("SELECT DISTINCT ON (nume_fisier) nume_fisier, log_err, {} FROM {} "
                                               "WHERE nume_fisier = ANY ($1::text[]) ORDER BY nume_fisier, id DESC",
                                               epochOf(kLogMoment), kLog),
                                   {pg::textArray(names)},
                                   kLog});
  // Likewise the highest-id journal row of each name, taking only failed rows.
  const pg::Result journal = conn.run(
      {fmt::format("SELECT DISTINCT ON (nume_fisier) nume_fisier, tip, {}, eroare FROM {} WHERE nume_fisier = ANY "
                   "($1::text[]) AND soarta = 'failed' ORDER BY nume_fisier, id DESC",
                   documentSql(d.documentColumn), kJournal),
       {pg::textArray(names)},
       kJournal});
  // Each query gives at most one row per name.
  std::unordered_map<std::string, int> journalRow, logRow;
  // Maps from the stored form of the name, which is the same form that is looked up below, to the
  // row index.
  for (int i = 0, n = pg::rowCount(journal); i < n; ++i) journalRow.emplace(field(journal, i, 0), i);
  for (int i = 0, n = pg::rowCount(log); i < n; ++i) logRow.emplace(field(log, i, 0), i);
  for (PendingFile& p : d.pending) {
    const std::string stored = util::storable(p.file);
    if (const auto j = journalRow.find(stored); j != journalRow.end())
      p = {p.file, field(journal, j->second, 2), field(journal, j->second, 1), field(journal, j->second, 3), p.when};
    // An error-log row, when there is one, overrides the journal's reason. Its time also replaces
    // the file's time, even when that time is NULL.
    if (const auto l = logRow.find(stored); l != logRow.end()) {
      p.reason = field(log, l->second, 1);
      p.when = moment(log, l->second, 2);
    }
  }
  // Newest first. An entry with no moment counts as 0 and sinks to the end, and the stable sort
  // keeps folder order among equal times.
  std::stable_sort(d.pending.begin(), d.pending.end(),
                   [](const PendingFile& a, const PendingFile& b) { return a.when.value_or(0) > b.when.value_or(0); });
}

// Files left in hand by a run that broke down, that no later row of the journal settled.
void readBroken(PageData& d, pg::Connection& conn) {
  // An interrupted row counts only if no later row names the same file. The newest 50 are kept.
  const pg::Result r = conn.run(
      {fmt::format("SELECT nume_fisier, id_rulare, eroare, {} FROM {} j WHERE soarta = 'interrupted' AND NOT EXISTS "
                   "(SELECT 1 FROM {} k WHERE k.nume_fisier = j.nume_fisier AND k.id > j.id) ORDER BY id DESC LIMIT 50",
                   epochOf("cand"), kJournal, kJournal),
       {},
       kJournal});
  for (int i = 0, n = pg::rowCount(r); i < n; ++i)
    d.broken.push_back({field(r, i, 0), field(r, i, 1), field(r, i, 2), moment(r, i, 3)});
}

// Keys that fateOfKey does not know are ignored, and vanished, busy and requeued rows are counted
// in no field.
void countFate(RunCounts& c, const std::string& key, std::uint64_t n) {
  const std::optional<Fate> fate = fateOfKey(key);
  if (!fate) return;
  switch (*fate) {
    case Fate::Imported: c.imported += n; break;
    case Fate::NotAdmitted: c.notAdmitted += n; break;
    case Fate::Failed: c.failed += n; break;
    case Fate::AlreadyImported: c.alreadyImported += n; break;
    case Fate::Unrecognised: c.unrecognised += n; break;
    case Fate::Interrupted: c.interrupted += n; break;
    case Fate::Vanished:
    case Fate::Busy:
    case Fate::Requeued: break;
  }
}

// The newest run of the journal (requeue rows are no run's), with its count of every fate.
void readLastRun(PageData& d, pg::Connection& conn) {
  // The run is the one of the highest-id row that has a run id and is not a requeue. Its rows are
  // grouped per fate, each group with its first and last moment and, for interrupted rows, one
  // error.
  const pg::Result r = conn.run(
      {fmt::format("WITH last AS (SELECT id_rulare FROM {0} WHERE id_rulare IS NOT NULL AND soarta <> 'requeued' "
                   "ORDER BY id DESC LIMIT 1) SELECT j.id_rulare, soarta, count(*)::text, {1}, {2}, "
                   "max(eroare) FILTER (WHERE soarta = 'interrupted') FROM {0} j JOIN last USING (id_rulare) "
                   "WHERE soarta <> 'requeued' GROUP BY j.id_rulare, soarta",
                   kJournal, epochOf("min(cand)"), epochOf("max(cand)")),
       {},
       kJournal});
  // An empty journal leaves lastRun unset.
  if (pg::rowCount(r) == 0) return;
  RunCounts c;
  c.run = field(r, 0, 0);
  for (int i = 0, n = pg::rowCount(r); i < n; ++i) {
    countFate(c, field(r, i, 1), number(r, i, 2));
    if (const auto t = moment(r, i, 3); t && (!c.started || *t < *c.started)) c.started = t;
    if (const auto t = moment(r, i, 4); t && (!c.finished || *t > *c.finished)) c.finished = t;
    // Only the interrupted group has a non-NULL error column, so at most one row sets it.
    if (!field(r, i, 5).empty()) c.interruption = field(r, i, 5);
  }
  d.lastRun = c;
}

// The local date as YYYY-MM-DD; for example 9 March 2024 gives "2024-03-09".
std::string localDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The journal counted per quarter of an hour, then per local day here (whatever the server's time zone).
void readChart(PageData& d, pg::Connection& conn) {
  d.chart = chartDays(d.now);
  // Local midnight of the first chart day, parsed from the fixed offsets of its YYYY-MM-DD text.
  // If fromLocal fails, it falls back to 30 days of seconds before now.
  const std::time_t from =
      util::fromLocal(std::stoi(d.chart.front().day.substr(0, 4)), std::stoi(d.chart.front().day.substr(5, 2)),
                      std::stoi(d.chart.front().day.substr(8, 2)), 0, 0, 0)
          .value_or(d.now - kChartDays * 86400);
  // Each row is a 900-second bucket, for example epoch 1000 falls in bucket 900. Buckets are
  // mapped to days here, so days follow this machine's local time, not the server's.
  const pg::Result r = conn.run(
      {fmt::format("SELECT (floor(extract(epoch FROM cand) / 900) * 900)::bigint::text AS q, soarta, count(*)::text "
                   "FROM {} WHERE cand >= to_timestamp($1::bigint) AND soarta IN ('imported', 'failed', "
                   "'unrecognised', 'already_imported') GROUP BY q, soarta",
                   kJournal),
       {since(from)},
       kJournal});
  for (int i = 0, n = pg::rowCount(r); i < n; ++i) {
    const std::string day = localDay(*moment(r, i, 0));
    const auto it = std::find_if(d.chart.begin(), d.chart.end(), [&](const DayCounts& c) { return c.day == day; });
    // Buckets whose local day is not one of the chart's days are dropped.
    if (it == d.chart.end()) continue;
    const std::string fate = field(r, i, 1);
    const std::uint64_t count = number(r, i, 2);
    (fate == "imported"       ? it->imported
     : fate == "failed"       ? it->failed
     : fate == "unrecognised" ? it->unrecognised
                              : it->alreadyImported) += count;
  }
}

// Per kind over the period: the files handled, those imported and their rows, those failed, the last one.
void readKinds(PageData& d, pg::Connection& conn) {
  // Kinds over the `days` period, with a NULL kind grouped as ''. Interrupted and requeued rows
  // are left out, and rows are summed only over imported rows.
  const pg::Result r = conn.run(
      {fmt::format("SELECT COALESCE(tip, ''), count(*)::text, count(*) FILTER (WHERE soarta = 'imported')::text, "
                   "COALESCE(sum(randuri) FILTER (WHERE soarta = 'imported'), 0)::text, "
                   "count(*) FILTER (WHERE soarta = 'failed')::text, {} FROM {} WHERE cand >= to_timestamp($1::bigint) "
                   "AND soarta IN ('imported', 'not_admitted', 'failed', 'already_imported', 'unrecognised') "
                   "GROUP BY 1 ORDER BY 1",
                   epochOf("max(cand)"), kJournal),
       {since(d.now - static_cast<std::time_t>(d.days) * 86400)},
       kJournal});
  for (int i = 0, n = pg::rowCount(r); i < n; ++i)
    d.kinds.push_back(
        {field(r, i, 0), number(r, i, 1), number(r, i, 2), number(r, i, 3), number(r, i, 4), moment(r, i, 5)});
}

// Imported rows of the period, newest first, with id breaking ties between equal moments. A row is
// voided when `anulat` is non-NULL, read from PostgreSQL's boolean text "t".
void readDocuments(PageData& d, pg::Connection& conn) {
  const pg::Result r =
      conn.run({fmt::format("SELECT {}, tip, nume_fisier, randuri::text, {}, anulat IS NOT NULL FROM {} WHERE soarta = "
                            "'imported' AND cand >= to_timestamp($1::bigint) ORDER BY cand DESC, id DESC",
                            documentSql(d.documentColumn), epochOf("cand"), kJournal),
                {since(d.now - static_cast<std::time_t>(d.days) * 86400)},
                kJournal});
  d.documents.reserve(static_cast<std::size_t>(pg::rowCount(r)));
  for (int i = 0, n = pg::rowCount(r); i < n; ++i)
    d.documents.push_back(
        {field(r, i, 0), field(r, i, 1), field(r, i, 2), field(r, i, 3), moment(r, i, 4), field(r, i, 5) == "t"});
}

void readBehind(PageData& d, pg::Connection& conn, const std::string& stateDir) {
  // A failure to read the state folder counts as no durable run. `behind` is set only when the
  // journal cannot find that run.
  const std::optional<DurableRun> last = lastDurableRun(stateDir).value_or(std::nullopt);
  if (last && !findInJournal(conn, *last).found) d.behind = last;
}

// Runs turned away while the run lock's holder has held it: they could not start.
void readLockedOut(PageData& d, pg::Connection& conn) {
  std::optional<LockHolder> h = readLockHolder(conn);
  // Set only while the holder holds the lock and its last refusal is not older than the moment it
  // took the lock, or that moment is unknown.
  if (h && h->holds && h->lastRefused && (!h->since || *h->lastRefused >= *h->since)) d.lockedOut = std::move(h);
}

}  // namespace

std::vector<DayCounts> chartDays(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::vector<DayCounts> days;
  for (int back = kChartDays - 1; back >= 0; --back) {
    // Noon of the day, so that a change of the clock never skips or repeats a date.
    const std::time_t noon =
        util::fromLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday - back, 12, 0, 0).value_or(now - back * 86400);
    // Only the day is set, so every count starts at zero and the last entry is today's local date.
    days.push_back({localDay(noon)});
  }
  return days;
}

PageData readPageData(pg::Connection& conn, const std::string& workDir, const std::string& stateDir, int days,
                      std::time_t now) {
  PageData d;
  d.now = now;
  d.days = days;
  // Must come before readPending and readDocuments, which select the document through
  // documentSql(d.documentColumn).
  d.documentColumn = hasDocumentColumn(conn);
  readWaiting(d, workDir);
  readPending(d, conn, workDir);
  readBroken(d, conn);
  readLockedOut(d, conn);
  readBehind(d, conn, stateDir);
  readLastRun(d, conn);
  readChart(d, conn);
  readKinds(d, conn);
  readDocuments(d, conn);
  return d;
}

}  // namespace app
