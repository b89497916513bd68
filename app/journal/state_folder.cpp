/*
 * Names, opens and reads the files of the state folder and of the work folder's older layout. A
 * table indexed by StateFile gives each file's name and, for two of them, the name it had in the
 * work folder. prepareStateFolder makes and checks the folder, and openStateFile opens one file
 * for update. readStateFile reads one file and treats a missing one as none. takeFormerStateFile
 * reads an old-layout file and removes it, so that it is taken over only once.
 */
#include "app/journal/state_folder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/expected.h"
#include "util/small_file.h"
#include "util/text.h"

namespace app {
namespace {

struct StateFileNames {
  const char* name;    // in the state folder
  const char* former;  // in the work folder, before the state folder; nullptr for none
};

// Indexed by StateFile's value, so the rows must keep that enum's order; the comment on each row
// names its enumerator.
constexpr StateFileNames kNames[] = {
    {"rulare.json", ".importmivo-rulare.json"},            // StateFile::RunCheck
    {"intrerupere.json", ".importmivo-intrerupere.json"},  // StateFile::PendingBreakdown
    {"in-lucru.json", nullptr},                            // StateFile::InHand
    {"blocare", nullptr},                                  // StateFile::Lock
};

const StateFileNames& namesOf(StateFile file) { return kNames[static_cast<int>(file)]; }

}  // namespace

std::string statePath(const std::string& stateDir, StateFile file) {
  return util::withSlash(stateDir) + namesOf(file).name;
}

std::optional<std::string> formerPath(const std::string& workDir, StateFile file) {
  const char* former = namesOf(file).former;
  // Files that only ever lived in the state folder have no former path.
  if (former == nullptr) return std::nullopt;
  return util::withSlash(workDir) + former;
}

util::Expected<util::Directory> prepareStateFolder(const std::string& stateDir) {
  // An empty name is refused with EINVAL before anything is made.
  if (stateDir.empty()) return util::Failure{"nu s-a ales un director de stare; alegeti-l cu --state-dir", EINVAL};
  // The folder is asked for with mode 0700, owner only, when it has to be made.
  auto made = util::Directory::openMade(stateDir, 0700);
  if (!made)
    return util::Failure{fmt::format("directorul de stare {} nu poate fi folosit ({}); creati-l pentru utilizatorul "
                                     "care ruleaza importul sau alegeti altul cu --state-dir",
                                     util::printable(stateDir), util::printable(made.error().message)),
                         made.error().errnum};
  if (!util::writableFolder(stateDir)) {
    // errno is copied at once, before fmt::format or printable can change it.
    const int e = errno;
    return util::Failure{fmt::format("in directorul de stare {} nu se poate scrie ({}); dati-l utilizatorului care "
                                     "ruleaza importul sau alegeti altul cu --state-dir",
                                     util::printable(stateDir), util::errorText(e)),
                         e};
  }
  return std::move(*made);
}

util::Expected<util::UpdateFile> openStateFile(const util::Directory& state, StateFile file) {
  // Mode 0600 is asked for a file that has to be created.
  auto opened = state.openForUpdate(namesOf(file).name, 0600);
  if (!opened)
    return util::Failure{fmt::format("{}{} nu poate fi deschis: {}", util::printable(state.path()), namesOf(file).name,
                                     util::errorText(opened.error().errnum)),
                         opened.error().errnum};
  return std::move(*opened);
}

util::Expected<std::optional<std::string>> readStateFile(const std::string& stateDir, StateFile file) {
  const auto folder = util::Directory::open(stateDir);
  if (!folder) {
    // A missing state folder means there is no state file yet, not a failure; any other error is
    // reported with the folder's path.
    if (folder.error().errnum == ENOENT) return std::optional<std::string>();
    return util::Failure{util::printable(stateDir) + ": " + folder.error().message, folder.error().errnum};
  }
  // At most kMaxStateFileBytes are read; a missing file also gives none.
  const auto read = util::readBoundedFile(*folder, namesOf(file).name, kMaxStateFileBytes);
  if (read) return std::optional<std::string>(*read);
  if (read.error().errnum == ENOENT) return std::optional<std::string>();
  return util::Failure{util::printable(statePath(stateDir, file)) + ": " + util::errorText(read.error().errnum),
                       read.error().errnum};
}

util::Expected<std::optional<std::string>> takeFormerStateFile(const util::Directory& work, StateFile file) {
  const char* name = namesOf(file).former;
  if (name == nullptr) return std::optional<std::string>();
  const auto read = util::readBoundedFile(work, name, kMaxStateFileBytes);
  // No file, or a directory of that name, counts as none and is left where it is.
  if (!read && (read.error().errnum == ENOENT || read.error().errnum == EISDIR)) return std::optional<std::string>();
  // Removed whatever it held, so that it is not read again.
  if (const auto removed = work.removeEntry(name); !removed && removed.error().errnum != ENOENT)
    return util::Failure{fmt::format("{}{} nu poate fi sters: {}", util::printable(work.path()), name,
                                     util::errorText(removed.error().errnum)),
                         removed.error().errnum};
  // A read error other than absence is reported only after the entry has been removed, so an
  // unreadable old file still surfaces once but is not read again.
  if (!read)
    return util::Failure{
        fmt::format("{}{}: {}", util::printable(work.path()), name, util::errorText(read.error().errnum)),
        read.error().errnum};
  return std::optional<std::string>(*read);
}

}  // namespace app
