#include "app/cli/page.h"

#include "app/tells/page.h"
#include "util/text.h"

namespace app {

int makePage(const Options& o, std::ostream& out, std::ostream& err) {
  if (auto failure = writePage(o.page, o.db, workFolder(o), o.days)) {
    err << "importmivo: pagina nu a putut fi scrisa: " << util::printable(*failure) << '\n';
    return kExitBrokeDown;
  }
  out << "Pagina importurilor scrisa in " << util::printable(o.page) << ".\n";
  return kExitOk;
}

}  // namespace app
