// A file replaced as a whole: a reader sees the old content or the new, never a part, even after a crash.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/directory.h"
#include "util/expected.h"

namespace util {

// The new content goes into a temporary file beside the target (same folder, so the same file system),
// made in the open folder (util::Directory); commit() flushes it to disk, renames it over the target and
// flushes the folder. Without a commit, the
// temporary file is removed and the target stays as it was. The new file gets the permissions `mode`
// whatever the umask of the caller (0600 unless the file is meant for other readers).
class AtomicFile {
 public:
  explicit AtomicFile(std::string path, mode_t mode = 0600);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::string& path() const { return path_; }
  // Appends to the new content. An error is kept for commit() to return.
  void write(std::string_view data);
  // Puts the new content in place. Fails with the first error of the whole write ("FILE: reason"); the
  // target is then unchanged.
  Expected<void> commit();

 private:
  void fail(const std::string& file, int error);

  std::string path_, name_, temporary_;  // the target, its name in its folder, the temporary file's name
  Directory folder_;
  std::optional<OutputFile> file_;
  Expected<void> written_;  // the first failure, if any
};

// Replaces the file at `path` with `content` through an AtomicFile of that mode.
Expected<void> writeAtomically(const std::string& path, std::string_view content, mode_t mode = 0600);

}  // namespace util
