#include "util/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace util {

Expected<std::string> readBoundedFile(const std::string& path, std::uint64_t maxBytes) {
  // O_NONBLOCK: a FIFO put in the file's place would otherwise wait for a writer for ever.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return systemFailure(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemFailure(errno, path);
  if (!S_ISREG(st.st_mode)) return systemFailure(EINVAL, path);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure(errno, path);
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) return systemFailure(EFBIG, path);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace util
