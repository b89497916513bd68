/*
 * Takes the work folder's run lock: an exclusive flock on the lock file in the state folder, tried
 * every 100 ms until the wait runs out. lockForCommand wraps acquire for subcommands, turning its
 * two faults into a message on err and the busy flag.
 */
#include "app/run/run_lock.h"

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
  // With waitSeconds 10 the deadline is 10 s ahead; attempt runs at least once, even with a wait
  // of 0, then every 100 ms until the deadline passes.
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
  const auto state = prepareStateFolder(stateDir);
  if (!state) throw SetupFault(state.error().message);
  auto opened = openStateFile(*state, StateFile::Lock);
  if (!opened)
    throw SetupFault(
        fmt::format("fisierul de blocare {}; directorul de stare trebuie sa fie al utilizatorului care ruleaza "
                    "importul",
                    opened.error().message));
  WorkFolderLock lock;
  lock.fd_ = std::move(*opened);
  // LOCK_NB makes each try return at once instead of blocking, so retry controls the wait; the
  // lock is held as long as fd_ stays open.
  if (!retry(waitSeconds, [&] { return ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0; }))
    throw RunLocked(
        fmt::format("o alta rulare importmivo lucreaza in directorul {}; fisierele raman pentru "
                    "rularea urmatoare",
                    util::printable(workDir)));
  return lock;
}

}  // namespace app
