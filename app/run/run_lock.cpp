#include "app/run/run_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/journal/state_folder.h"
#include "util/text.h"

namespace app {
namespace {

// Tries `attempt` until it succeeds or `waitSeconds` have passed.
template <typename F>
bool retry(double waitSeconds, F attempt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  for (;;) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::optional<WorkFolderLock> lockForCommand(const std::string& stateDir, const std::string& workDir,
                                             double waitSeconds, std::ostream& err, bool& busy) {
  try {
    return WorkFolderLock::acquire(stateDir, workDir, waitSeconds);
  } catch (const RunLocked& e) {
    busy = true;
    err << "importmivo: " << e.what() << '\n';
  } catch (const SetupFault& e) {
    busy = false;
    err << "importmivo: " << e.what() << '\n';
  }
  return std::nullopt;
}

WorkFolderLock WorkFolderLock::acquire(const std::string& stateDir, const std::string& workDir, double waitSeconds) {
  if (const auto prepared = prepareStateFolder(stateDir); !prepared) throw SetupFault(prepared.error().message);
  const std::string path = statePath(stateDir, StateFile::Lock);
  WorkFolderLock lock;
  lock.fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock.fd_)
    throw SetupFault(
        fmt::format("fisierul de blocare {} nu poate fi deschis: {}; directorul de stare trebuie sa "
                    "fie al utilizatorului care ruleaza importul",
                    util::printable(path), std::strerror(errno)));
  if (!retry(waitSeconds, [&] { return ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0; }))
    throw RunLocked(
        fmt::format("o alta rulare importmivo lucreaza in directorul {}; fisierele raman pentru "
                    "rularea urmatoare",
                    util::printable(workDir)));
  return lock;
}

}  // namespace app
