// importmivo check: whether everything a run needs is in place, as a checklist.
#pragma once

#include <ostream>

#include "app/cli/options.h"

namespace app {

// Prints the checklist for the work folder and the database of `o` to `out`, with the fix of every
// failing item. Returns the exit status: 0 when every item holds, 1 otherwise.
int runCheck(const Options& o, std::ostream& out);

}  // namespace app
