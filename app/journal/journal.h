// The import journal mivo_import_jurnal: one row per file a run handled, looked up before a file is
// imported so that no file is posted twice, and listed by `importmivo history`.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/journal/fate.h"
#include "imports/file_in_hand.h"
#include "pg/pg.h"
#include "util/expected.h"

namespace app {

// One row of the journal.
struct JournalEntry {
  std::string name;                   // bare file name
  std::optional<std::string> sha256;  // of the bytes read; none when they were never read
  std::optional<std::uint64_t> size;  // bytes read
  std::string kind;                   // its file list
  std::string method;                 // the import method that took it, if any
  std::optional<std::uint64_t> rows;  // staging rows posted
  Fate fate = Fate::Imported;
  std::string error;  // why it failed
  // The document's identity as the accountant knows it ("MVC 4417 din 2014-06-30"), as its import method
  // read it; empty when the document was never read that far.
  std::string document;
};

// An identifier for one run: its start in UTC, the process and a random part.
std::string newRunId();

// The INSERT that records `entry` for the run `runId`, to be run where its caller decides (in the
// transaction of a server import function, or on its own). Names and messages that are not UTF-8 are stored
// escaped (bytes as \xNN), as in the error log.
pg::Statement journalInsert(const JournalEntry& entry, const std::string& runId);
// The same INSERT for a file posted (fate imported), its rows and document left to fill in.
imports::PostingRecord journalPosting(JournalEntry entry, const std::string& runId);

// After this many breakdowns in a row with a file in hand (app/run_journal.h), the file fails with the last reason
// instead of stopping the queue for ever.
inline constexpr std::uint64_t kMaxBreakdowns = 3;

// A breakdown whose journal row could not be written (the database is what broke down) waits in a small
// file of the work folder; the next run that reaches the database journals it. Neither raises: the run
// goes on either way (a file that cannot be read counts as none).
util::Expected<void> savePendingBreakdown(const std::string& workDir, const JournalEntry& entry);
std::optional<JournalEntry> takePendingBreakdown(const std::string& workDir);
void forgetPendingBreakdown(const std::string& workDir);

}  // namespace app
