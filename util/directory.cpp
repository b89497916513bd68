// What Directory and its files do alike on every system; the rest is in util/posix/directory.cpp and
// util/windows/directory.cpp.
#include "util/directory.h"

#include <vector>

#include "util/text.h"

namespace util {

Directory Directory::unopened(std::string path, int errnum) {
  Directory d;
  d.path_ = withSlash(std::move(path));
  d.unopened_ = errnum;
  return d;
}

Expected<void> Directory::usable() const {
  if (!fd_) return systemFailure(unopened_);
  return {};
}

Expected<void> OutputFile::copyByReading(InputFile& in) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto n = in.read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto written = write(buffer.data(), *n); !written) return written;
  }
}

}  // namespace util
