// The file mover: settles the fate of a file by moving it to its output folder.
#include "util/file_mover.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "util/fd.h"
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

// renameat() that never replaces: fails with EEXIST when the target name is taken.
Expected<void> renameNoReplace(const Directory& from, const std::string& name, const Directory& to,
                               const std::string& target) {
  if (::renameat2(from.native(), name.c_str(), to.native(), target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return systemFailure(errno);
  // A file system without RENAME_NOREPLACE: a hard link (of a link itself, never what it names) fails
  // just as atomically on a taken name.
  if (::linkat(from.native(), name.c_str(), to.native(), target.c_str(), 0) != 0) return systemFailure(errno);
  ::unlinkat(from.native(), name.c_str(), 0);
  return {};
}

Expected<void> renameInto(const Directory& from, const std::string& name, const Directory& to,
                          const std::string& target, Replace replace) {
  if (replace == Replace::Never) return renameNoReplace(from, name, to, target);
  if (::renameat(from.native(), name.c_str(), to.native(), target.c_str()) != 0) return systemFailure(errno);
  return {};
}

// Copies every byte of `in` to `out`.
Expected<void> copyBytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return systemFailure(errno);
    break;  // sendfile does not apply here: read and write
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure(errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return systemFailure(errno);
      }
      done += w;
    }
  }
}

// A new empty file of `folder` with a name of its own, for writing: the copy before it is complete.
Expected<std::pair<std::string, Fd>> temporaryIn(const Directory& folder) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".importmivo-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    Fd fd(::openat(folder.native(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::make_pair(std::move(name), std::move(fd));
    if (errno != EEXIST) return systemFailure(errno);
  }
  return systemFailure(EEXIST);
}

// The copy `temp` of the file `in` made whole: its bytes and `mode`, on disk, then renamed to `name`.
Expected<void> placeCopy(const InputFile& in, Fd& out, const Directory& to, const std::string& temp,
                         const std::string& name, Replace replace) {
  if (auto copied = copyBytes(in.native(), out.get()); !copied) return copied;
  if (::fchmod(out.get(), static_cast<mode_t>(in.status().mode)) != 0) return systemFailure(errno);
  if (::fsync(out.get()) != 0) return systemFailure(errno);
  if (!out.close()) return systemFailure(errno);  // a delayed write error shows here
  return renameInto(to, temp, to, name, replace);
}

bool sameFile(const Expected<EntryStatus>& now, const EntryStatus& copied) {
  return now && now->identity.device == copied.identity.device && now->identity.inode == copied.identity.inode;
}

}  // namespace

Expected<void> copyAcross(const Directory& from, const std::string& name, const Directory& to, Replace replace,
                          DirSync* sync) {
  if (auto ok = usable(to); !ok) return ok;
  const auto in = from.openFile(name);
  if (!in) {
    const int e = in.error().errnum;
    return systemFailure(e == ENODEV ? EXDEV : e);  // only a regular file's bytes can be carried over
  }
  if (replace == Replace::Never && to.entry(name)) return systemFailure(EEXIST);

  auto temp = temporaryIn(to);
  if (!temp) return temp.error();
  if (auto placed = placeCopy(*in, temp->second, to, temp->first, name, replace); !placed) {
    ::unlinkat(to.native(), temp->first.c_str(), 0);  // nothing partial stays behind; the source is untouched
    return placed;
  }
  // The copy's name must be on disk before the source's removal can be.
  if (auto synced = to.sync(); !synced) return synced;
  // A file put in the source's place meanwhile is not the one copied: it stays.
  if (!sameFile(from.entry(name), in->status())) return {};
  if (::unlinkat(from.native(), name.c_str(), 0) != 0) return systemFailure(errno);  // two copies are better than none
  noteChanged(sync, from);
  return {};
}

Expected<void> fsyncFolder(const std::string& folder) {
  const auto dir = Directory::open(folder);
  if (!dir) return dir.error();
  return dir->sync();
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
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
