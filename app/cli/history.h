// importmivo history: the import journal mivo_import_jurnal listed for its users.
#pragma once

#include <ostream>

#include "app/cli/options.h"

namespace app {

// importmivo history: the journal's rows (all, or those since o.since; of the files o.names when any; of
// the documents whose identity contains o.document, in any letter case, when given), oldest first, in
// local time, in o.format. Returns the exit status: 0, 64 for a bad WHEN, or 2 when the database cannot
// be reached or read.
int listHistory(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace app
