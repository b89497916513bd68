/*
 * Tallies one file's outcome: the counter of its fate, then its staging rows and time.
 */
#include "app/run/run.h"

#include <array>

namespace app {

void FileTally::add(const FileOutcome& f) {
  switch (f.fate) {
    case Fate::Imported: ++imported; break;
    case Fate::NotAdmitted: ++notAdmitted; break;
    case Fate::Failed: ++failed; break;
    case Fate::Unrecognised: ++unrecognised; break;
    case Fate::AlreadyImported: ++alreadyImported; break;
    case Fate::Vanished: ++vanished; break;
    case Fate::Busy: ++busy; break;
    case Fate::Interrupted:
    case Fate::Requeued: break;  // the journal's only
  }
  // Added for every fate, even Interrupted and Requeued, which bump no counter and so do not count
  // in files().
  rows += f.rows;
  time += f.time;
}

}  // namespace app
