// The file mover: settles the fate of a file by moving it to its output folder.
#include "util/file_mover.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "util/fd.h"
#include "util/text.h"

namespace util {
namespace {

// A folder whose entries changed: noted in `sync`, or, without it, fsynced now at best effort (a
// caller that gives no `sync` asks for no report).
void noteChanged(DirSync* sync, const std::string& folder) {
  if (sync != nullptr)
    sync->changed(folder);
  else
    static_cast<void>(fsyncFolder(folder));
}

// rename() that never replaces: fails with EEXIST when `to` is taken.
Expected<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return systemFailure(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails just as atomically on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) return systemFailure(errno);
  ::unlink(from.c_str());
  return {};
}

Expected<void> renameInto(const std::string& from, const std::string& to, Replace replace) {
  if (replace == Replace::Never) return renameNoReplace(from, to);
  if (std::rename(from.c_str(), to.c_str()) != 0) return systemFailure(errno);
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

// The copy `temp` of the file `in` made whole: its bytes and `mode`, on disk, then renamed to `to`.
Expected<void> placeCopy(int in, Fd& out, mode_t mode, const std::string& temp, const std::string& to,
                         Replace replace) {
  if (auto copied = copyBytes(in, out.get()); !copied) return copied;
  if (::fchmod(out.get(), mode & 07777) != 0) return systemFailure(errno);
  if (::fsync(out.get()) != 0) return systemFailure(errno);
  if (!out.close()) return systemFailure(errno);  // a delayed write error shows here
  return renameInto(temp, to, replace);
}

}  // namespace

Expected<void> copyAcross(const std::string& from, const std::string& to, Replace replace, DirSync* sync) {
  const util::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!in) return systemFailure(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return systemFailure(errno);
  if (!S_ISREG(st.st_mode)) return systemFailure(EXDEV);  // only a regular file's bytes can be carried over
  if (replace == Replace::Never && ::access(to.c_str(), F_OK) == 0) return systemFailure(EEXIST);

  const std::string targetFolder = folderOf(to);
  std::string temp = targetFolder + ".importmivo-XXXXXX";
  util::Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return systemFailure(errno);
  if (auto placed = placeCopy(in.get(), out, st.st_mode, temp, to, replace); !placed) {
    ::unlink(temp.c_str());  // nothing partial stays behind; the source is untouched
    return placed;
  }
  // The copy's name must be on disk before the source's removal can be.
  if (auto synced = fsyncFolder(targetFolder); !synced) return synced;
  if (::unlink(from.c_str()) != 0) return systemFailure(errno);  // two copies are better than none
  noteChanged(sync, folderOf(from));
  return {};
}

Expected<void> fsyncFolder(const std::string& folder) {
  const util::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return systemFailure(errno);
  if (::fsync(dir.get()) != 0) return systemFailure(errno);
  return {};
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

void DirSync::changed(const std::string& folder) {
  folders_.insert(folder);
  // Best effort: a failure of this sync along the way is not told.
  if (std::chrono::steady_clock::now() - last_ >= every_) static_cast<void>(sync());
}

Expected<void> DirSync::sync() {
  Expected<void> synced;
  for (const std::string& folder : folders_)
    if (const auto done = fsyncFolder(folder); !done && synced)
      synced = systemFailure(done.error().errnum, printable(folder));
  folders_.clear();
  last_ = std::chrono::steady_clock::now();
  return synced;
}

Expected<void> moveEntry(const std::string& from, const std::string& to, Replace replace, DirSync* sync) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return systemFailure(errno);
  if (S_ISDIR(st.st_mode)) return systemFailure(EISDIR);
  struct stat target {};
  if (S_ISLNK(st.st_mode) && ::stat(from.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
    return systemFailure(EISDIR);
  const auto renamed = renameInto(from, to, replace);
  if (renamed) {
    noteChanged(sync, folderOf(from));
    noteChanged(sync, folderOf(to));
    return renamed;
  }
  if (renamed.error().errnum != EXDEV) return renamed;
  return copyAcross(from, to, replace, sync);
}

}  // namespace util
