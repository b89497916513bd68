#include "app/cli/requeue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/cli/options.h"
#include "app/journal/fate.h"
#include "app/run/run_lock.h"
#include "util/file_mover.h"
#include "util/folder.h"
#include "util/text.h"

namespace app {

namespace fs = std::filesystem;

int requeue(const std::string& workDir, const std::string& stateDir, const std::vector<std::string>& names,
            double lockWaitSeconds, std::ostream& out, std::ostream& err) {
  const std::string failedDir = folderPath(workDir, Folder::Failed);
  bool busy = false;
  const std::optional<WorkFolderLock> lock = lockForCommand(stateDir, workDir, lockWaitSeconds, err, busy);
  if (!lock) return busy ? kExitLocked : kExitConfig;

  std::vector<std::string> chosen = names;
  if (chosen.empty())
    for (const util::FolderFile& f : util::regularFiles(failedDir)) chosen.push_back(f.name);

  std::size_t moved = 0, refused = 0;
  for (const std::string& name : chosen) {
    const std::string from = failedDir + name;
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) {
      err << "importmivo: " << util::printable(name) << " nu este un fisier din " << util::printable(failedDir) << '\n';
      ++refused;
      continue;
    }
    const auto put = util::moveEntry(from, workDir + name, util::Replace::Never);
    if (put) {
      out << "Repus in directorul de lucru: " << util::printable(name) << '\n';
      ++moved;
    } else if (put.error().errnum == EEXIST) {
      err << "importmivo: " << util::printable(name) << " exista deja in directorul de lucru; ramane in "
          << folderName(Folder::Failed) << "/\n";
      ++refused;
    } else {
      err << "importmivo: " << util::printable(name)
          << " nu a putut fi mutat in directorul de lucru: " << put.error().message << '\n';
      ++refused;
    }
  }
  if (chosen.empty()) {
    out << "Niciun fisier in " << util::printable(failedDir) << ".\n";
    return kExitOk;
  }
  out << (moved == 1 ? std::string("1 fisier repus") : util::counted(moved, "fisier", "fisiere") + " repuse")
      << " in directorul de lucru " << util::printable(workDir) << ".\n";
  if (refused > 0)
    out << (refused == 1 ? std::string("1 fisier nu a putut fi repus")
                         : util::counted(refused, "fisier", "fisiere") + " nu au putut fi repuse")
        << ".\n";
  return refused > 0 ? kExitFilesFailed : kExitOk;
}

}  // namespace app
