#include "util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_mover.h"

namespace util {

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)) {
  // A name of this process; one left behind by a process that had the same number is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = attempt == 0 ? fmt::format("{}.{}.tmp", path_, ::getpid())
                              : fmt::format("{}.{}.{}.tmp", path_, ::getpid(), attempt);
    fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd_ || errno != EEXIST) break;
  }
  if (!fd_) {
    fail(temporary_, errno);
    temporary_.clear();
    return;
  }
  // The umask took its bits from the mode open() was given; the file's readers are the program's choice.
  if (::fchmod(fd_.get(), mode & 07777) != 0) fail(temporary_, errno);
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::fail(const std::string& file, int error) {
  if (written_) written_ = systemFailure(error, file);
}

void AtomicFile::write(std::string_view data) {
  while (written_ && !data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno != EINTR) fail(temporary_, errno);
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Expected<void> AtomicFile::commit() {
  if (written_ && ::fsync(fd_.get()) != 0) fail(temporary_, errno);
  if (written_ && !fd_.close()) fail(temporary_, errno);
  if (written_ && ::rename(temporary_.c_str(), path_.c_str()) != 0) fail(path_, errno);
  if (!written_) return written_;
  temporary_.clear();
  // The rename itself lasts once the folder is on disk. File systems that cannot flush a folder say
  // EINVAL; the file is in place all the same.
  const std::string folder = folderOf(path_);
  if (const auto synced = fsyncFolder(folder); !synced && synced.error().errnum != EINVAL)
    fail(folder, synced.error().errnum);
  return written_;
}

Expected<void> writeAtomically(const std::string& path, std::string_view content, mode_t mode) {
  AtomicFile file(path, mode);
  file.write(content);
  return file.commit();
}

}  // namespace util
