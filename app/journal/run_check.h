// The run check: a small file of the state folder (state_folder.h) names the last run whose postings the
// work folder saw made durable (its run id, when it ended, how many files it moved). A later run asks the
// journal whether it still has that run: a database restored from a backup, or a standby promoted without
// its last commits, no longer does, and the files of the lost postings sit in FisiereTransferate/ while
// the accounting side lacks them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "pg/pg.h"
#include "util/directory.h"
#include "util/expected.h"

namespace app {

struct DurableRun {
  std::string runId;        // the journal's id_rulare
  std::time_t ended = 0;    // when its last postings were seen durable
  std::uint64_t moved = 0;  // files it moved to FisiereTransferate/
};

// The state file's path in the state folder.
std::string runCheckPath(const std::string& stateDir);

// Records `run` as the last durable run (atomically: the old state or the new one, never half).
util::Expected<void> saveDurableRun(const std::string& stateDir, const DurableRun& run);

// The last durable run recorded, if any (none without a state file); fails with why when the state file
// cannot be read or does not hold what a run writes.
util::Expected<std::optional<DurableRun>> lastDurableRun(const std::string& stateDir);

// The run that the state file of an earlier version names, taken from the work folder (and removed from
// there), if it holds what a run writes. Anyone who can write the work folder could have written it:
// the caller takes it over only when the journal has that run whole.
util::Expected<std::optional<DurableRun>> takeFormerDurableRun(const util::Directory& work);

// The state file's text as a run, when it is what a run writes: a run id as newRunId() makes them, the
// time it ended and the files it moved, and nothing else.
util::Expected<DurableRun> parseDurableRun(std::string_view text);

// What the journal holds of a recorded run: the run as the work folder saw it durable (a row of it, and
// a row for every file it moved to FisiereTransferate/), and whether it holds any row at all. A standby
// promoted without the last commits of a run has some of its rows but not all: that run is not found.
struct RunInJournal {
  bool found = false;               // the run, with a row of every file it moved to FisiereTransferate/
  bool runFound = false;            // any row of the run
  std::uint64_t processedRows = 0;  // its rows of files it moved to FisiereTransferate/
  bool journalEmpty = false;
};

// Asks the journal, in one query, whether it still has the run `run` whole.
RunInJournal findInJournal(pg::Connection& conn, const DurableRun& run);

// Forgets the last durable run (reconcile --requeue, or an operator who starts over on purpose).
void forgetDurableRun(const std::string& stateDir);

}  // namespace app
