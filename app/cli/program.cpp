/*
 * Hands valid options to one command. Each subcommand returns its own exit status at once. Only
 * Command::Run leaves the switch, installs the stop handlers, and then either runs once or keeps
 * watching.
 */
#include "app/cli/program.h"

#include <iostream>

#include "app/cli/check.h"
#include "app/cli/errors_listing.h"
#include "app/cli/history.h"
#include "app/cli/page.h"
#include "app/cli/reconcile.h"
#include "app/cli/requeue.h"
#include "app/cli/requeue_again.h"
#include "app/cli/run_once.h"
#include "app/cli/service.h"
#include "app/run/signals.h"

namespace app {

int runProgram(const Options& o) {
  switch (o.command) {
    case Command::Requeue:
      // With --again the requeue takes processed files and journals them, so it needs the database
      // connection. Plain requeue only moves failed files.
      if (o.again) return requeueAgain(o.db, workFolder(o), stateFolder(o), o.names, o.lockWait, std::cout, std::cerr);
      return requeue(workFolder(o), stateFolder(o), o.names, o.lockWait, std::cout, std::cerr);
    case Command::History: return listHistory(o, std::cout, std::cerr);
    case Command::Errors: return listErrors(o, std::cout, std::cerr);
    case Command::Check: return runCheck(o, std::cout);
    case Command::Page: return makePage(o, std::cout, std::cerr);
    case Command::Reconcile: return reconcile(o, std::cout, std::cerr);
    case Command::Run: break;
  }
  // Reached only for Command::Run, so no subcommand installs these handlers.
  installStopHandlers();
  // A watch value above zero picks the repeating service mode; zero or less runs once.
  return o.watch > 0 ? watch(o) : runOnce(o);
}

}  // namespace app
