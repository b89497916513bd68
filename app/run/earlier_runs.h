// What earlier runs left in the state folder for this one, read once connected: the last run whose
// postings the work folder saw durable (app/journal/run_check.h), and the breakdowns they could not
// journal: the one the database could not be told of (app/journal/journal.h) and the file a run was
// reading when the program was killed (app/run/in_hand_note.h). The state files that an earlier version
// kept in the work folder are taken over once, checked like any content of the work folder. Nothing of it
// becomes a journal row without the work folder's bytes or the journal to match; what does not hold what
// a run writes is said on standard error and left out, and the run goes on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/journal/journal.h"
#include "app/journal/run_check.h"
#include "app/run/run.h"
#include "pg/pg.h"
#include "util/directory.h"

namespace app {

// The last durable run to check the journal against: the state folder's, or, when it has none, the one an
// earlier version named in the work folder if the journal has that run whole (it is then the state
// folder's). Nothing when there is none to check, said when the state folder has none while the journal
// has rows (a first run with this state folder: the check starts with it). A dry run takes nothing over.
std::optional<DurableRun> durableRunToCheck(pg::Connection& conn, const RunSettings& settings,
                                            const util::Directory& work);

// The breakdowns earlier runs could not journal, each with the file of the work folder that has the same
// name and bytes, one a file at most; `killedIn`: the names of the files the program was killed while
// reading.
struct EarlierBreakdowns {
  std::vector<JournalEntry> entries;
  std::vector<std::string> killedIn;
};
EarlierBreakdowns earlierBreakdowns(const RunSettings& settings, const util::Directory& work);

// Once they are journalled: the state file that held the breakdown the database could not be told of is
// removed (the note of the file in hand is blanked when the run opens it). A dry run changes nothing.
void forgetEarlierBreakdowns(const RunSettings& settings);

// The reason journalled for a file the program was killed while reading, with the limits that bound a
// document's memory.
std::string killedWhileReading(const RunSettings& settings);

}  // namespace app
