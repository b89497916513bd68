// The import journal mivo_import_jurnal: one row per file a run handled, looked up before a file is
// imported so that no file is posted twice, and listed by `importmivo history`.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/journal/fate.h"
#include "imports/file_in_hand.h"
#include "pg/pg.h"
#include "util/directory.h"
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
// file of the state folder (state_folder.h); the next run that reaches the database journals it, once it
// has found the file in the work folder with the same bytes. Saving raises nothing: the run goes on
// either way.
util::Expected<void> savePendingBreakdown(const std::string& stateDir, const JournalEntry& entry);
// The breakdown waiting in the state folder, if any; fails with why when the file does not hold what a
// run writes.
util::Expected<std::optional<JournalEntry>> pendingBreakdown(const std::string& stateDir);
// The breakdown an earlier version left in the work folder, taken from there (and removed), if it holds
// what a run writes.
util::Expected<std::optional<JournalEntry>> takeFormerPendingBreakdown(const util::Directory& work);
void forgetPendingBreakdown(const std::string& stateDir);

// The pending breakdown's text as a journal row (fate interrupted) when it is what a run writes: a bare
// file name, the kind of its list and an import method of that list (or none), a SHA-256 of 64 hex
// digits, its size, an error and a document of bounded length, and nothing else.
util::Expected<JournalEntry> parsePendingBreakdown(std::string_view text);

// A name that may stand for a file of the work folder: UTF-8 text without '/', NUL or control
// characters, neither "." nor "..", at most 255 bytes.
bool bareFileName(std::string_view name);
// A SHA-256 as the journal keeps it: 64 lower-case hex digits.
bool sha256Digits(std::string_view s);

}  // namespace app
