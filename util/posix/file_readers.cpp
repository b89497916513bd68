#include "util/file_readers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "util/text.h"

namespace util {

std::optional<OpenToAnyone> openToAnyone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return std::nullopt;
  return OpenToAnyone{fmt::format("mod {:04o}", st.st_mode & 07777), "chmod o-rwx " + printable(path), "~/.pgpass"};
}

}  // namespace util
