#include "util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/file_mover.h"

namespace util {

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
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
  }
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::fail(const std::string& file, int error) {
  if (!error_) error_ = fmt::format("{}: {}", file, std::strerror(error));
}

void AtomicFile::write(std::string_view data) {
  while (!error_ && !data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno != EINTR) fail(temporary_, errno);
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> AtomicFile::commit() {
  if (!error_ && ::fsync(fd_.get()) != 0) fail(temporary_, errno);
  if (!error_ && !fd_.close()) fail(temporary_, errno);
  if (!error_ && ::rename(temporary_.c_str(), path_.c_str()) != 0) fail(path_, errno);
  if (error_) return error_;
  temporary_.clear();
  // The rename itself lasts once the folder is on disk. File systems that cannot flush a folder say
  // EINVAL; the file is in place all the same.
  const std::string folder = folderOf(path_);
  if (const int e = fsyncFolder(folder); e != 0 && e != EINVAL) fail(folder, e);
  return error_;
}

std::optional<std::string> writeAtomically(const std::string& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  return file.commit();
}

}  // namespace util
