// The import journal as a run reads and writes it. Before a file is handed to its server import
// function the run asks what the journal knows of it (its name and the SHA-256 of its bytes); the row of
// an imported file goes in the function's own transaction; every other fate gets a row of its own, on
// disk before the file moves.
//
// The run looks ahead: one query answers for the next names it will handle (at most kLookAheadNames,
// across the lists), so that a file costs no round trip of its own; it is sent while the files before
// them are in flight, and its answer is read with theirs. That is sound because a run holds the
// database's run lock (app/run_lock.h) for the schema the journal is in: no other run can import a name
// of this run's listing between the query and the file's turn, and a run handles each name once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/journal/journal.h"
#include "imports/file_in_hand.h"
#include "pg/pg.h"
#include "staging/staging.h"
#include "util/expected.h"

namespace app {

// What the journal knows of one file (name and content).
struct KnownFile {
  bool imported = false;  // imported, and not requeued since
  // Runs in a row that broke down with it in hand (counted back to its newest row of another fate).
  std::uint64_t breakdowns = 0;
  std::string lastBreakdown;  // the newest breakdown's reason
};

// The SQL condition on a journal row that makes its name and content known as imported: an imported row
// that no requeue has voided since (KnownFile::imported).
inline constexpr const char* kImportedRow = "soarta = 'imported' AND anulat IS NULL";

// The query that tells, in one round trip, what the journal knows of every file of these names: a row
// per name and content that the journal has (name, sha256, imported "t"/"f", breakdowns, last reason).
pg::Statement journalLookup(std::span<const std::string> names);

// What journalLookup answered, by name and content. A file of which the journal has no row is known as
// nothing (KnownFile{}).
class JournalKnowledge {
 public:
  JournalKnowledge() = default;
  explicit JournalKnowledge(const pg::Result& lookup);
  KnownFile of(const std::string& name, const std::string& sha256) const;

 private:
  std::map<std::pair<std::string, std::string>, KnownFile> files_;  // (name as stored, sha256)
};

// Asks the journal about these names now.
JournalKnowledge lookUp(pg::Connection& conn, std::span<const std::string> names);

inline constexpr std::size_t kLookAheadNames = 500;

// The journal of one run, on the run's staging session.
class RunJournal {
 public:
  RunJournal(staging::Session& session, std::string runId);
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;
  virtual ~RunJournal() = default;

  const std::string& runId() const { return runId_; }
  void newRun(std::string runId) { runId_ = std::move(runId); }

  // Asks, in one query, what the journal knows of these names: the next ones the run will handle. The
  // answer comes behind the files in flight; nothing waits for it until lookAhead().
  virtual void askAhead(std::vector<std::string> names);
  // Takes the answer to the last askAhead(): known() answers for those names from it.
  virtual void lookAhead();
  // What the journal knows of this file: from the names looked ahead, or else asked on its own.
  virtual KnownFile known(const std::string& name, const std::string& sha256);
  // The row that goes in the transaction of the server import function that posts `entry`, its rows and
  // document filled in then. Called before the file's statements are sent (no pipeline open): it is
  // prepared, to be sent without a round trip of its own.
  virtual std::optional<imports::PostingRecord> posting(const JournalEntry& entry);
  // Records a fate other than imported; it is on disk once the session's makeDurable() returns (before the
  // file moves).
  virtual void record(const JournalEntry& entry);
  // Records, under a run identity of its own, the breakdowns an earlier run could not journal (the
  // database broke down, or the program was killed with a file in hand), and makes them durable.
  virtual void recordEarlierBreakdowns(const std::vector<JournalEntry>& breakdowns);
  // Called once the session's makeDurable() has returned with rows of this run: names this run, with the
  // files it moved to FisiereTransferate/ (`moved`), as the work folder's last durable run, in the state
  // folder `stateDir` (app/journal/run_check.h).
  virtual util::Expected<void> noteDurable(const std::string& stateDir, std::uint64_t moved);

 protected:
  staging::Session& session_;

 private:
  std::string runId_;
  std::vector<std::string> askedNames_;         // asked ahead, the answer not taken yet
  std::optional<std::uint64_t> asked_;          // the number of that query (staging::Session::ask)
  std::vector<std::string> aheadNames_;         // the names looked ahead,
  std::unordered_set<std::string_view> ahead_;  // as a set,
  JournalKnowledge knowledge_;                  // and what the journal knows of them
};

// A dry run's journal: it reads the journal (a dry run tells which files were imported before) and
// writes nothing, neither to the database nor to the state folder.
class ReadOnlyJournal : public RunJournal {
 public:
  using RunJournal::RunJournal;
  std::optional<imports::PostingRecord> posting(const JournalEntry&) override { return std::nullopt; }
  void record(const JournalEntry&) override {}
  void recordEarlierBreakdowns(const std::vector<JournalEntry>&) override {}
  util::Expected<void> noteDurable(const std::string&, std::uint64_t) override { return {}; }
};

}  // namespace app
