#include "app/cli/check.h"

#include <fmt/format.h>

#include "app/run/preflight.h"
#include "util/text.h"

namespace app {

int runCheck(const Options& o, std::ostream& out) {
  const std::vector<CheckItem> items = checkAll(workFolder(o), stateFolder(o), o.db);
  std::size_t failing = 0;
  for (const CheckItem& i : items) {
    out << (i.ok ? "[ok]     " : "[EROARE] ") << util::printable(i.what) << ": " << util::printable(i.detail, true)
        << '\n';
    if (!i.ok) {
      ++failing;
      if (!i.fix.empty()) out << "         remediere: " << util::printable(i.fix, true) << '\n';
    }
  }
  if (failing == 0)
    out << "Totul este gata pentru import.\n";
  else
    out << fmt::format("{} {} nu sunt in ordine.\n", failing, failing == 1 ? "verificare" : "verificari");
  return failing == 0 ? 0 : 1;
}

}  // namespace app
