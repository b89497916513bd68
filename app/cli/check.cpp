#include "app/cli/check.h"

#include "app/run/preflight.h"

namespace app {

int runCheck(const Options& o, std::ostream& out) { return check(workFolder(o), o.db, out); }

}  // namespace app
