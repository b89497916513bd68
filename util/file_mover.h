// Moving files between folders without losing them: one atomic rename where possible, a copy that is
// complete and durable before the source goes where not, and the folders' entries made durable.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "util/expected.h"

namespace util {

// Folders whose entries changed (a file arrived or left) and are not yet known to be on disk. A folder
// is fsynced at the latest `every` after its change was noted, and by sync() when the run ends.
class DirSync {
 public:
  explicit DirSync(std::chrono::steady_clock::duration every = std::chrono::seconds(1)) : every_(every) {}

  // Notes a folder (a full path ending in '/') whose entries changed; syncs every noted folder when the
  // last sync is `every` ago or more.
  void changed(const std::string& folder);
  // Syncs every noted folder now. Fails with the first failure ("folder: reason").
  Expected<void> sync();
  bool pending() const { return !folders_.empty(); }

 private:
  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::set<std::string> folders_;
};

// Whether a move may replace an entry of the same name in the target folder.
enum class Replace { Allowed, Never };

// Moves the entry `from` (a file, or any entry that is not a folder nor a link to one) to `to` in
// another folder. A failure holds the errno and what the system says of it: ENOENT (no such entry),
// EISDIR (a folder: folders are never moved), EEXIST (Replace::Never and the name is taken), or what
// the system said.
//
// On one file system the entry is renamed: a file of the same name in the target is replaced in that
// one step, never deleted first. Across file systems a regular file is copied to a temporary name in the
// target folder, fsynced, renamed into place and the folder fsynced, and only then is the source
// removed; a copy that fails leaves nothing behind in the target and the source where it was.
// The folders whose entries changed are noted in `sync`, or, without it, fsynced before returning.
Expected<void> moveEntry(const std::string& from, const std::string& to, Replace replace, DirSync* sync = nullptr);

// The move of a regular file to another file system, the step moveEntry takes where a rename cannot
// cross: `from` is copied to a temporary name in the target folder, fsynced, renamed into place (over a
// file of the same name only with Replace::Allowed) and the target folder fsynced; only then is `from`
// removed, and its folder noted in `sync` (or fsynced without it). A failure holds the errno: EXDEV when
// `from` is not a regular file, ELOOP when it is a link (never followed), EEXIST (Replace::Never and the
// name is taken), or what the system said. A copy that fails leaves nothing behind in the target folder
// and `from` where it was; a source that cannot be removed after the copy is in place stays too.
Expected<void> copyAcross(const std::string& from, const std::string& to, Replace replace, DirSync* sync = nullptr);

// The folder part of a path, with its trailing '/' ("./" for a bare name).
std::string folderOf(const std::string& path);

// Makes a folder's entries durable (fsync of the folder); a failure holds the errno.
Expected<void> fsyncFolder(const std::string& folder);

}  // namespace util
