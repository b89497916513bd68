/*
 * Keeps the regular files of one listing, with size and the whole seconds of mtime and ctime.
 */
#include "util/folder.h"

namespace util {

std::vector<FolderFile> regularFiles(const Directory& folder) {
  std::vector<FolderFile> files;
  const auto entries = folder.list();
  // A listing that fails gives no files.
  if (!entries) return files;
  for (const FolderEntry& e : *entries)
    if (e.status.kind == EntryKind::Regular)
      files.push_back({e.name, e.status.identity.size, e.status.identity.mtime.tv_sec, e.status.changed.tv_sec});
  return files;
}

}  // namespace util
