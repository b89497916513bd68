/*
 * Reads a named file of an opened folder whole, failing with EFBIG past a size limit.
 */
#include "util/small_file.h"

#include <cerrno>

namespace util {

Expected<std::string> readBoundedFile(const Directory& folder, const std::string& name, std::uint64_t maxBytes) {
  auto opened = folder.openFile(name);
  if (!opened) return opened.error();
  InputFile& file = *opened;
  // Checked up front and again while reading, since the file may grow after its status was taken.
  if (file.status().identity.size > maxBytes) return systemFailure(EFBIG, folder.path() + name);
  std::string text;
  char buffer[8192];
  for (;;) {
    const auto n = file.read(buffer, sizeof buffer);
    if (!n) return n.error();
    // A read of zero bytes is the end of the file.
    if (*n == 0) return text;
    if (text.size() + *n > maxBytes) return systemFailure(EFBIG, folder.path() + name);
    text.append(buffer, *n);
  }
}

}  // namespace util
