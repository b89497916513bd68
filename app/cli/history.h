// importmivo history: the import journal mivo_import_jurnal listed for its users.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/cli/options.h"

namespace app {

// importmivo history: the journal's rows (all, or those since `since`; of the named files only when
// `names` is not empty), oldest first, in local time. Returns the exit status: 0, 64 for a bad WHEN,
// or 2 when the database cannot be reached or read.
int listHistory(const std::string& conninfo, const std::string& since, const std::vector<std::string>& names,
                Format format, std::ostream& out, std::ostream& err);

}  // namespace app
