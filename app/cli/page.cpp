#include "app/cli/page.h"

#include "app/tells/page.h"
#include "util/text.h"

namespace app {

int makePage(const Options& o, std::ostream& out, std::ostream& err) {
  if (const auto written = writePage(o.page, o.db, workFolder(o), o.days); !written) {
    err << "importmivo: pagina nu a putut fi scrisa: " << util::printable(written.error().message) << '\n';
    return kExitBrokeDown;
  }
  out << "Pagina importurilor scrisa in " << util::printable(o.page) << ".\n";
  return kExitOk;
}

}  // namespace app
