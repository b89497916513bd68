#include "app/journal/state_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/small_file.h"
#include "util/text.h"

namespace app {
namespace {

struct StateFileNames {
  const char* name;    // in the state folder
  const char* former;  // in the work folder, before the state folder; nullptr for none
};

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
  if (former == nullptr) return std::nullopt;
  return util::withSlash(workDir) + former;
}

util::Expected<void> prepareStateFolder(const std::string& stateDir) {
  namespace fs = std::filesystem;
  if (stateDir.empty()) return util::Failure{"nu s-a ales un director de stare; alegeti-l cu --state-dir", EINVAL};
  const fs::path dir = fs::path(stateDir).lexically_normal();
  std::error_code ec;
  // The folders above it first, each made 0700 when it is missing.
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (part.empty() || made == made.root_path()) continue;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    const int e = errno;
    return util::Failure{fmt::format("directorul de stare {} nu poate fi creat ({}: {}); creati-l pentru utilizatorul "
                                     "care ruleaza importul sau alegeti altul cu --state-dir",
                                     util::printable(dir.string()), util::printable(made.string()), std::strerror(e)),
                         e};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return util::Failure{fmt::format("{} nu este un director; alegeti directorul de stare cu --state-dir",
                                     util::printable(dir.string())),
                         ENOTDIR};
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    const int e = errno;
    return util::Failure{fmt::format("in directorul de stare {} nu se poate scrie ({}); dati-l utilizatorului care "
                                     "ruleaza importul sau alegeti altul cu --state-dir",
                                     util::printable(dir.string()), std::strerror(e)),
                         e};
  }
  return {};
}

util::Expected<std::optional<std::string>> readStateFile(const std::string& path) {
  const auto read = util::readBoundedFile(path, kMaxStateFileBytes);
  if (read) return std::optional<std::string>(*read);
  if (read.error().errnum == ENOENT) return std::optional<std::string>();
  return util::Failure{util::printable(read.error().message), read.error().errnum};
}

util::Expected<std::optional<std::string>> takeFormerStateFile(const std::string& workDir, StateFile file) {
  const std::optional<std::string> path = formerPath(workDir, file);
  if (!path) return std::optional<std::string>();
  auto content = readStateFile(*path);
  if (content && !*content) return content;
  // Removed whatever it held, so that it is not read again; a folder of that name is none of ours.
  if (::unlink(path->c_str()) != 0) {
    if (errno == EISDIR || errno == ENOENT) return std::optional<std::string>();
    return util::Failure{fmt::format("{} nu poate fi sters: {}", util::printable(*path), std::strerror(errno)), errno};
  }
  return content;
}

}  // namespace app
