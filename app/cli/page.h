// importmivo page FILE: the page of the imports (app/report/page.h) written for its readers.
#pragma once

#include <ostream>

#include "app/cli/options.h"

namespace app {

// Writes the page to o.page with the documents of the last o.days days, and says where on `out`.
// Returns the exit status: 0, or 2 when the database cannot be reached or read or the file cannot be
// written (said on `err`).
int makePage(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace app
