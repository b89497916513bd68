#include "app/cli/page.h"

#include "app/tells/page.h"
#include "util/text.h"

namespace app {

// A page written over a work folder that could not be read says so first, and the command fails.
int makePage(const Options& o, std::ostream& out, std::ostream& err) {
  const PageWritten written = writePage(o.page, o.db, workFolder(o), o.days);
  if (written.failure) {
    err << "importmivo: pagina nu a putut fi scrisa: " << util::printable(*written.failure) << '\n';
    return kExitBrokeDown;
  }
  out << "Pagina importurilor scrisa in " << util::printable(o.page) << ".\n";
  if (written.workFolderUnread.empty()) return kExitOk;
  err << "importmivo: " << workFolderUnreadLine(workFolder(o), written.workFolderUnread) << '\n';
  return kExitBrokeDown;
}

}  // namespace app
