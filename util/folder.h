// The regular files of a folder: one listing for every part that counts, lists or reconciles the files
// of the work folder and its output folders.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "util/directory.h"

namespace util {

struct FolderFile {
  std::string name;
  std::uint64_t size = 0;
  std::time_t modified = 0;  // mtime: when its writer last wrote it
  std::time_t changed = 0;   // ctime: a move into the folder sets it
};

// The entries of `folder` that are regular files themselves (a link is none, whatever it names), in
// byte order of their names. A folder that cannot be read holds none.
std::vector<FolderFile> regularFiles(const Directory& folder);

}  // namespace util
