// The file mover: settles the fate of a file by moving it to its output folder.
#include "util/file_mover.h"

#include <cerrno>
#include <random>

#include "util/system_paths.h"
#include "util/text.h"

namespace util {
namespace {

// A folder whose entries changed: noted in `sync`, or, without it, fsynced now at best effort (a
// caller that gives no `sync` asks for no report).
void noteChanged(DirSync* sync, const Directory& folder) {
  if (sync != nullptr)
    sync->changed(folder);
  else
    static_cast<void>(folder.sync());
}

// A folder that was not opened fails with the reason it was not.
Expected<void> usable(const Directory& folder) {
  if (folder) return {};
  return folder.status().error();
}

Expected<void> renameInto(const Directory& from, const std::string& name, const Directory& to,
                          const std::string& target, Replace replace) {
  return from.rename(name, to, target, replace == Replace::Allowed);
}

// A new empty file of `folder` with a name of its own, for writing: the copy before it is complete.
Expected<std::pair<std::string, OutputFile>> temporaryIn(const Directory& folder) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".importmivo-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    auto file = folder.createFile(name);
    if (file) return std::make_pair(std::move(name), std::move(*file));
    if (file.error().errnum != EEXIST) return file.error();
  }
  return systemFailure(EEXIST);
}

// The copy `temp` of the file `in` made whole: its bytes and its mode, on disk, then renamed to `name`.
Expected<void> placeCopy(InputFile& in, OutputFile& out, const Directory& to, const std::string& temp,
                         const std::string& name, Replace replace) {
  if (auto copied = out.copyFrom(in); !copied) return copied;
  if (auto moded = out.setMode(in.status().mode); !moded) return moded;
  if (auto flushed = out.flush(); !flushed) return flushed;
  if (auto closed = out.close(); !closed) return closed;  // a delayed write error shows here
  return renameInto(to, temp, to, name, replace);
}

bool sameFile(const Expected<EntryStatus>& now, const EntryStatus& copied) {
  return now && now->identity.device == copied.identity.device && now->identity.inode == copied.identity.inode;
}

}  // namespace

Expected<void> copyAcross(const Directory& from, const std::string& name, const Directory& to, Replace replace,
                          DirSync* sync) {
  if (auto ok = usable(to); !ok) return ok;
  auto in = from.openFile(name);
  if (!in) {
    const int e = in.error().errnum;
    return systemFailure(e == ENODEV ? EXDEV : e);  // only a regular file's bytes can be carried over
  }
  if (replace == Replace::Never && to.entry(name)) return systemFailure(EEXIST);

  auto temp = temporaryIn(to);
  if (!temp) return temp.error();
  if (auto placed = placeCopy(*in, temp->second, to, temp->first, name, replace); !placed) {
    static_cast<void>(to.removeEntry(temp->first));  // nothing partial stays behind; the source is untouched
    return placed;
  }
  // The copy's name must be on disk before the source's removal can be.
  if (auto synced = to.sync(); !synced) return synced;
  // A file put in the source's place meanwhile is not the one copied: it stays.
  if (!sameFile(from.entry(name), in->status())) return {};
  if (auto removed = from.removeEntry(name); !removed) return removed;  // two copies are better than none
  noteChanged(sync, from);
  return {};
}

Expected<void> fsyncFolder(const std::string& folder) {
  const auto dir = Directory::open(folder);
  if (!dir) return dir.error();
  return dir->sync();
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? std::string(".") + kPathSeparator : path.substr(0, slash + 1);
}

void DirSync::changed(const Directory& folder) {
  if (const auto st = folder.status()) {
    const auto key = std::make_pair(st->identity.device, st->identity.inode);
    if (!folders_.contains(key)) folders_.emplace(key, folder.duplicate());
  }
  // Best effort: a failure of this sync along the way is not told.
  if (std::chrono::steady_clock::now() - last_ >= every_) static_cast<void>(sync());
}

Expected<void> DirSync::sync() {
  Expected<void> synced;
  for (const auto& [key, folder] : folders_)
    if (const auto done = folder.sync(); !done && synced)
      synced = systemFailure(done.error().errnum, printable(folder.path()));
  folders_.clear();
  last_ = std::chrono::steady_clock::now();
  return synced;
}

Expected<void> moveEntry(const Directory& from, const std::string& name, const Directory& to, Replace replace,
                         DirSync* sync) {
  const auto st = from.entry(name);
  if (!st) return st.error();
  if (st->kind == EntryKind::Folder) return systemFailure(EISDIR);
  if (auto ok = usable(to); !ok) return ok;
  const auto renamed = renameInto(from, name, to, name, replace);
  if (renamed) {
    noteChanged(sync, from);
    noteChanged(sync, to);
    return renamed;
  }
  if (renamed.error().errnum != EXDEV) return renamed;
  return copyAcross(from, name, to, replace, sync);
}

}  // namespace util
