/*
 * Moves files from the failed folder back into the work folder while holding the work folder's
 * lock. It takes either the names given or, when none are given, every regular file found there.
 * Each name must be a regular entry of the failed folder and is moved without replacing anything.
 * Every refusal is told on err and counted, and the exit status says whether any file stayed
 * behind.
 */
#include "app/cli/requeue.h"

#include <fmt/format.h>

#include <cerrno>

#include "app/cli/options.h"
#include "app/journal/fate.h"
#include "app/run/claimed_file.h"
#include "app/run/output_folders.h"
#include "app/run/run_lock.h"
#include "util/file_mover.h"
#include "util/folder.h"
#include "util/text.h"

namespace app {

int requeue(const std::string& workDir, const std::string& stateDir, const std::vector<std::string>& names,
            double lockWaitSeconds, std::ostream& out, std::ostream& err) {
  const std::string failedDir = folderPath(workDir, Folder::Failed);
  bool busy = false;
  const std::optional<WorkFolderLock> lock = lockForCommand(stateDir, workDir, lockWaitSeconds, err, busy);
  // busy separates a lock held by a run from a lock that could not be taken at all.
  if (!lock) return busy ? kExitLocked : kExitConfig;
  const util::Directory work = commandWorkFolder(workDir);
  const std::optional<util::Directory> opened = outputFolderForCommand(work, Folder::Failed, err);
  if (!opened) return kExitConfig;
  const util::Directory& failed = *opened;

  // Given names are used as they stand, so a name missing from the failed folder is refused below
  // rather than skipped.
  std::vector<std::string> chosen = names;
  if (chosen.empty())
    for (const util::FolderFile& f : util::regularFiles(failed)) chosen.push_back(f.name);

  std::size_t moved = 0, refused = 0;
  for (const std::string& name : chosen) {
    const auto entry = failed.entry(name);
    // A missing entry and any kind other than a regular file are refused; an entry that exists is
    // also named by its kind.
    if (!entry || entry->kind != util::EntryKind::Regular) {
      err << "importmivo: " << util::printable(name) << " nu este un fisier din " << util::printable(failedDir)
          << (entry ? " (este " + entryWords(entry->kind) + ")" : "") << '\n';
      ++refused;
      continue;
    }
    // Replace::Never makes a name already in the work folder fail with EEXIST instead of being
    // overwritten.
    const auto put = util::moveEntry(failed, name, work, util::Replace::Never);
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
  // Empty only when no names were given and the failed folder held no regular files.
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
  // Any refusal, even with other files moved, gives kExitFilesFailed.
  return refused > 0 ? kExitFilesFailed : kExitOk;
}

}  // namespace app
