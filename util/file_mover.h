// Moving files between open folders without losing them: one atomic rename where possible, a copy that
// is complete and durable before the source goes where not, and the folders' entries made durable.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "util/directory.h"
#include "util/expected.h"

namespace util {

// Folders whose entries changed (a file arrived or left) and are not yet known to be on disk. A folder
// is fsynced at the latest `every` after its change was noted, and by sync() when the run ends. It keeps
// a handle of its own on each folder noted.
class DirSync {
 public:
  explicit DirSync(std::chrono::steady_clock::duration every = std::chrono::seconds(1)) : every_(every) {}

  // Notes a folder whose entries changed; syncs every noted folder when the last sync is `every` ago or
  // more.
  void changed(const Directory& folder);
  // Syncs every noted folder now. Fails with the first failure ("folder: reason").
  Expected<void> sync();
  bool pending() const { return !folders_.empty(); }

 private:
  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::map<std::pair<std::uint64_t, std::uint64_t>, Directory> folders_;  // by device and inode
};

// Whether a move may replace an entry of the same name in the target folder.
enum class Replace { Allowed, Never };

// Moves the entry `name` of the folder `from` (a file, a link or any entry that is not a folder; a link
// is moved itself, never what it names) to the same name in the folder `to`. A failure holds the errno
// and what the system says of it: ENOENT (no such entry), EISDIR (a folder: folders are never moved),
// EEXIST (Replace::Never and the name is taken), or what the system said (a folder that could not be
// opened: the reason it could not).
//
// On one file system the entry is renamed: a file of the same name in the target is replaced in that
// one step, never deleted first. Across file systems a regular file is copied (copyAcross).
// The folders whose entries changed are noted in `sync`, or, without it, fsynced before returning.
Expected<void> moveEntry(const Directory& from, const std::string& name, const Directory& to, Replace replace,
                         DirSync* sync = nullptr);

// The move of a regular file to another file system, the step moveEntry takes where a rename cannot
// cross: the file `name` of `from` is copied to a temporary name in `to`, fsynced, renamed into place
// (over a file of the same name only with Replace::Allowed) and `to` fsynced; only then is the source
// removed, if its name still denotes the file copied, and `from` noted in `sync` (or fsynced without
// it). A failure holds the errno: EXDEV when the entry is not a regular file, ELOOP when it is a link
// (never followed), EEXIST (Replace::Never and the name is taken), or what the system said. A copy that
// fails leaves nothing behind in `to` and the source where it was; a source that cannot be removed
// after the copy is in place stays too.
Expected<void> copyAcross(const Directory& from, const std::string& name, const Directory& to, Replace replace,
                          DirSync* sync = nullptr);

// The folder part of a path, with its trailing separator (on Windows '\\' or '/'); "." and the separator
// for a bare name.
std::string folderOf(const std::string& path);

// Makes the entries of the folder at `folder` durable (fsync of the folder); a failure holds the errno.
Expected<void> fsyncFolder(const std::string& folder);

}  // namespace util
