#include "app/cli/page.h"

#include "app/report/page.h"
#include "util/text.h"

namespace app {

// A page written over a work folder that could not be read says so first, and the command fails.
int makePage(const Options& o, std::ostream& out, std::ostream& err) {
  const auto written = writePage(o.page, o.db, workFolder(o), stateFolder(o), o.days, o.pageMode);
  if (!written) {
    err << "importmivo: pagina nu a putut fi scrisa: " << util::printable(written.error().message) << '\n';
    return kExitBrokeDown;
  }
  out << "Pagina importurilor scrisa in " << util::printable(o.page) << ".\n";
  if (written->workFolderUnread.empty()) return kExitOk;
  err << "importmivo: " << workFolderUnreadLine(workFolder(o), written->workFolderUnread) << '\n';
  return kExitBrokeDown;
}

}  // namespace app
