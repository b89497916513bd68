/*
 * Writes a file's new content into a temporary file beside it and puts it in place by renaming.
 * The constructor opens the target's folder and makes the temporary file, write appends, and
 * commit flushes, closes, renames over the target and syncs the folder. Every step passes its
 * error to fail, which keeps only the first; once one is kept, later writes do nothing and commit
 * returns it. The destructor removes the temporary file unless commit cleared its name.
 */
#include "util/atomic_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_mover.h"

namespace util {

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)) {
  const std::string folderPath = folderOf(path_);
  name_ = path_.substr(folderPath.size());
  auto opened = Directory::open(folderPath);
  // A name of this process; one left behind by a process that had the same number is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = attempt == 0 ? fmt::format("{}.{}.tmp", name_, ::getpid())
                              : fmt::format("{}.{}.{}.tmp", name_, ::getpid(), attempt);
    // An error from opening the folder is carried in made, so it is reported like a failed create.
    auto made = opened ? opened->createFile(temporary_) : Expected<OutputFile>(opened.error());
    if (made) {
      file_.emplace(std::move(*made));
      break;
    }
    if (made.error().errnum != EEXIST || attempt == 99) {
      fail(folderPath + temporary_, made.error().errnum);
      // Cleared so the destructor removes nothing.
      temporary_.clear();
      return;
    }
  }
  folder_ = std::move(*opened);
  // Made for its owner alone; the file's readers are the program's choice.
  if (auto moded = file_->setMode(mode & 07777); !moded) fail(folderPath + temporary_, moded.error().errnum);
}

AtomicFile::~AtomicFile() {
  file_.reset();
  if (!temporary_.empty()) static_cast<void>(folder_.removeEntry(temporary_));
}

void AtomicFile::fail(const std::string& file, int error) {
  if (written_) written_ = systemFailure(error, file);
}

void AtomicFile::write(std::string_view data) {
  if (!written_ || !file_) return;
  if (auto w = file_->write(data.data(), data.size()); !w) fail(folder_.path() + temporary_, w.error().errnum);
}

Expected<void> AtomicFile::commit() {
  if (written_ && file_) {
    const std::string temporary = folder_.path() + temporary_;
    if (auto flushed = file_->flush(); !flushed) fail(temporary, flushed.error().errnum);
    if (auto closed = written_ ? file_->close() : Expected<void>{}; !closed) fail(temporary, closed.error().errnum);
    file_.reset();
  }
  if (written_) {
    if (auto renamed = folder_.rename(temporary_, folder_, name_, true); !renamed) fail(path_, renamed.error().errnum);
  }
  if (!written_) return written_;
  // Past the rename the temporary name no longer exists, so the destructor must not remove it; a
  // failed folder sync is still returned, though the target is already replaced.
  temporary_.clear();
  // The rename itself lasts once the folder's entries are on disk.
  if (auto synced = folder_.sync(); !synced) fail(folder_.path(), synced.error().errnum);
  return written_;
}

Expected<void> writeAtomically(const std::string& path, std::string_view content, mode_t mode) {
  AtomicFile file(path, mode);
  file.write(content);
  return file.commit();
}

}  // namespace util
