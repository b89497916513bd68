// importmivo errors: the error log, readably, or as CSV or JSON for a spreadsheet or a script.
#pragma once

#include <ostream>

#include "app/cli/options.h"

namespace app {

// Writes the rows of mivo_import_log_err (all, those written since o.since, or with o.pending the
// last row of every file still in the failed folder), oldest first, in o.format to `out`. Returns the
// exit status: 0, or 2 when the database cannot be reached or read (said on `err`).
int listErrors(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace app
