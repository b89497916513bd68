/*
 * Reads and writes the journal for one run over its staging session. journalLookup builds the
 * grouped query, and JournalKnowledge indexes its answer by name and digest. RunJournal uses that
 * answer in two steps: askAhead sends the query for the coming names without waiting, then
 * lookAhead takes the answer. known serves from that answer, or falls back to a query of its own.
 * posting, record and recordEarlierBreakdowns write rows, and noteDurable saves the run to the
 * state folder.
 */
#include "app/journal/run_journal.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "app/journal/run_check.h"
#include "pg/text_array.h"
#include "util/text.h"

namespace app {

// For each name and digest, ultim is the newest id of a row that is not a breakdown, or 0 when
// there is none; only breakdowns with a higher id count, and the newest of them gives the reason.
// For example, ids 4 interrupted, 7 failed, then 9 and 12 interrupted give ultim 7, two breakdowns
// and the reason of row 12. Rows without a digest are left out.
pg::Statement journalLookup(std::span<const std::string> names) {
  // A breakdown counts when no row of another fate came after it: an import, a failure or a requeue ends
  // the run of breakdowns.
  return {fmt::format("SELECT nume_fisier, sha256, bool_or({}), ", kImportedRow) +
              "count(*) FILTER (WHERE soarta = 'interrupted' AND id > ultim), "
              "(array_agg(eroare ORDER BY id DESC) FILTER (WHERE soarta = 'interrupted' AND id > ultim))[1] "
              "FROM (SELECT nume_fisier, sha256, soarta, anulat, eroare, id, COALESCE(max(id) FILTER (WHERE soarta <> "
              "'interrupted') OVER (PARTITION BY nume_fisier, sha256), 0) AS ultim FROM mivo_import_jurnal "
              "WHERE nume_fisier = ANY ($1::text[]) AND sha256 IS NOT NULL) AS j GROUP BY nume_fisier, sha256",
          {pg::textArray(names)},
          "mivo_import_jurnal"};
}

JournalKnowledge::JournalKnowledge(const pg::Result& lookup) {
  // Columns are read by position: 0 name, 1 sha256, 2 imported, 3 breakdowns and 4 last reason.
  // The reason is NULL when no breakdown counts, and it becomes empty here.
  for (int row = 0; row < pg::rowCount(lookup); ++row) {
    KnownFile known;
    known.imported = pg::value(lookup, row, 2) == "t";
    known.breakdowns = std::stoull(pg::value(lookup, row, 3).value_or("0"));
    known.lastBreakdown = pg::value(lookup, row, 4).value_or("");
    // The key holds the name as the journal stores it, which is why of() passes the name it is
    // asked about through util::storable before the lookup.
    files_.emplace(std::pair(pg::value(lookup, row, 0).value_or(""), pg::value(lookup, row, 1).value_or("")),
                   std::move(known));
  }
}

KnownFile JournalKnowledge::of(const std::string& name, const std::string& sha256) const {
  const auto it = files_.find(std::pair(util::storable(name), sha256));
  return it == files_.end() ? KnownFile{} : it->second;
}

JournalKnowledge lookUp(pg::Connection& conn, std::span<const std::string> names) {
  return JournalKnowledge(conn.run(journalLookup(names)));
}

RunJournal::RunJournal(staging::Session& session, std::string runId) : session_(session), runId_(std::move(runId)) {}

void RunJournal::askAhead(std::vector<std::string> names) {
  const pg::Statement q = journalLookup(names);
  // The query's number is kept so its answer can be taken later. The names wait in askedNames_
  // meanwhile, so known() keeps answering from the previous batch.
  asked_ = session_.ask(q.sql, q.params, q.label);
  askedNames_ = std::move(names);
}

void RunJournal::lookAhead() {
  if (!asked_) return;
  // exchange clears asked_, so an answer is taken only once; a second lookAhead without askAhead
  // returns at once.
  knowledge_ = JournalKnowledge(session_.answer(*std::exchange(asked_, std::nullopt)));
  ahead_.clear();
  // ahead_ holds string_views into aheadNames_, so it is cleared before the vector is replaced and
  // rebuilt from the new one.
  aheadNames_ = std::move(askedNames_);
  askedNames_.clear();
  for (const std::string& name : aheadNames_) ahead_.insert(name);
}

KnownFile RunJournal::known(const std::string& name, const std::string& sha256) {
  // A name outside the batch costs a synchronous query for that one name.
  if (ahead_.contains(name)) return knowledge_.of(name, sha256);
  const pg::Statement q = journalLookup(std::span(&name, 1));
  return JournalKnowledge(session_.query(q.sql, q.params, q.label)).of(name, sha256);
}

std::optional<imports::PostingRecord> RunJournal::posting(const JournalEntry& entry) {
  imports::PostingRecord record = journalPosting(entry, runId_);
  // Prepared now, before the pipeline opens, so that it can be sent later without a round trip of
  // its own.
  record.statement = session_.prepared(record.statement);
  return record;
}

void RunJournal::record(const JournalEntry& entry) { session_.write(journalInsert(entry, runId_)); }

void RunJournal::recordEarlierBreakdowns(const std::vector<JournalEntry>& breakdowns) {
  if (breakdowns.empty()) return;
  // These rows get a fresh run id, and runId_ keeps that new id for the rest of the run.
  newRun(newRunId());
  for (const JournalEntry& entry : breakdowns) record(entry);
  // Made durable before returning, so the breakdowns are on disk before the run goes on.
  session_.makeDurable();
}

util::Expected<void> RunJournal::noteDurable(const std::string& stateDir, std::uint64_t moved) {
  // ended is the time of this call, which comes after makeDurable has returned.
  return saveDurableRun(stateDir, {runId_, std::time(nullptr), moved});
}

}  // namespace app
