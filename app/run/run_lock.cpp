#include "app/run/run_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

std::optional<WorkFolderLock> lockForCommand(const std::string& folder, double waitSeconds, std::ostream& err) {
  try {
    return WorkFolderLock::acquire(folder, waitSeconds);
  } catch (const RunLocked& e) {
    err << "importmivo: " << e.what() << '\n';
    return std::nullopt;
  }
}

WorkFolderLock WorkFolderLock::acquire(const std::string& folder, double waitSeconds) {
  WorkFolderLock lock;
  lock.fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.fd_) return lock;
  if (!retry(waitSeconds, [&] { return ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0; }))
    throw RunLocked(
        fmt::format("o alta rulare importmivo lucreaza in directorul {}; fisierele raman pentru "
                    "rularea urmatoare",
                    folder));
  return lock;
}

}  // namespace app
