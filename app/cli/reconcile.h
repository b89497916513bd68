// importmivo reconcile: the files of the output folders that the database forgot. A restore of the
// database from a backup, or a standby promoted without its last commits, loses postings whose files
// already sit in FisiereTransferate/, and their journal rows with them; reconcile lists those files and,
// with --requeue, puts them back for the next run.
#pragma once

#include <ostream>

#include "app/cli/options.h"

namespace app {

// Files a query of the journal asks about at once (one text[] parameter).
inline constexpr std::size_t kReconcileNamesPerQuery = 1000;

// Lists, in o.format, the processed files of the work folder that the journal does not know as imported
// (name and bytes; a file whose name and size match an imported row is taken as known unread) and the
// failed files of which both the error log and the journal lost every row; with o.requeue, moves the
// processed ones back into the work folder (under the work folder's lock), journalled as requeued, and
// then clears the run check. Returns the exit status.
int reconcile(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace app
