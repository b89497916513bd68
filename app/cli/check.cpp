/*
 * Builds the check command's checklist: an item about the configuration file's other readers, when
 * a file is named, then the items checkAll returns for the work folder, state folder and database.
 * Each item is printed as an ok or error line, followed by its fix when it fails, and the exit
 * status is 0 only when no item fails.
 */
#include "app/cli/check.h"

#include <fmt/format.h>

#include "app/cli/config_file.h"
#include "app/run/preflight.h"
#include "util/text.h"

namespace app {

namespace {

// Who else may read the configuration file: a password may stay there only while nobody may (a run
// refuses it otherwise, before this list is made).
CheckItem configItem(const std::string& path) {
  CheckItem i;
  i.what = "fisierul de configurare " + util::printable(path);
  const auto others = otherReaders(path);
  // Only an unreadable file sets ok to false here; other readers change the detail alone.
  if (!others) {
    i.ok = false;
    i.detail = others.error().message;
  } else if (others->who.empty()) {
    i.detail = fmt::format("il pot citi doar proprietarul lui, root si utilizatorul importului ({})", kImporterUser);
  } else {
    i.detail = fmt::format(
        "il pot citi si {}: nu tineti parola bazei de date in el (~/.pgpass al utilizatorului "
        "importului o tine)",
        others->who);
  }
  return i;
}

}  // namespace

int runCheck(const Options& o, std::ostream& out) {
  std::vector<CheckItem> items;
  if (!o.config.empty()) items.push_back(configItem(o.config));
  const std::vector<CheckItem> run = checkAll(workFolder(o), stateFolder(o), o.db);
  items.insert(items.end(), run.begin(), run.end());
  std::size_t failing = 0;
  for (const CheckItem& i : items) {
    out << (i.ok ? "[ok]     " : "[EROARE] ") << util::printable(i.what) << ": " << util::printable(i.detail, true)
        << '\n';
    if (!i.ok) {
      ++failing;
      if (!i.fix.empty()) out << "         remediere: " << util::printable(i.fix, true) << '\n';
    }
  }
  // Exactly one failing check takes the singular word, e.g. 1 gives "1 verificare".
  if (failing == 0)
    out << "Totul este gata pentru import.\n";
  else
    out << fmt::format("{} {} nu sunt in ordine.\n", failing, failing == 1 ? "verificare" : "verificari");
  return failing == 0 ? 0 : 1;
}

}  // namespace app
