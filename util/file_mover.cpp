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
#include <cstring>
#include <iostream>
#include <vector>

#include "util/fd.h"
#include "util/text.h"

namespace util {
namespace {

void noteChanged(DirSync* sync, const std::string& folder) {
  if (sync != nullptr)
    sync->changed(folder);
  else
    fsyncFolder(folder);
}

// rename() that never replaces: 0, EEXIST when `to` is taken, or another errno.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without RENAME_NOREPLACE: a hard link fails just as atomically on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int renameInto(const std::string& from, const std::string& to, Replace replace) {
  if (replace == Replace::Never) return renameNoReplace(from, to);
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies every byte of `in` to `out`.
int copyBytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    break;  // sendfile does not apply here: read and write
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

}  // namespace

int copyAcross(const std::string& from, const std::string& to, Replace replace, DirSync* sync) {
  const util::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EXDEV;  // only a regular file's bytes can be carried over
  if (replace == Replace::Never && ::access(to.c_str(), F_OK) == 0) return EEXIST;

  const std::string targetFolder = folderOf(to);
  std::string temp = targetFolder + ".importmivo-XXXXXX";
  util::Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return errno;
  int e = copyBytes(in.get(), out.get());
  if (e == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) e = errno;
  if (e == 0 && ::fsync(out.get()) != 0) e = errno;
  if (e == 0 && !out.close()) e = errno;  // a delayed write error shows here
  if (e == 0) e = renameInto(temp, to, replace);
  if (e != 0) {
    ::unlink(temp.c_str());  // nothing partial stays behind; the source is untouched
    return e;
  }
  // The copy's name must be on disk before the source's removal can be.
  if ((e = fsyncFolder(targetFolder)) != 0) return e;
  if (::unlink(from.c_str()) != 0) return errno;  // two copies are better than none
  noteChanged(sync, folderOf(from));
  return 0;
}

int fsyncFolder(const std::string& folder) {
  const util::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return 0;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

void DirSync::changed(const std::string& folder) {
  folders_.insert(folder);
  if (std::chrono::steady_clock::now() - last_ >= every_) sync();
}

std::optional<std::string> DirSync::sync() {
  std::optional<std::string> failure;
  for (const std::string& folder : folders_)
    if (const int e = fsyncFolder(folder); e != 0 && !failure) failure = printable(folder) + ": " + std::strerror(e);
  folders_.clear();
  last_ = std::chrono::steady_clock::now();
  return failure;
}

int moveEntry(const std::string& from, const std::string& to, Replace replace, DirSync* sync) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  struct stat target {};
  if (S_ISLNK(st.st_mode) && ::stat(from.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return EISDIR;
  const int e = renameInto(from, to, replace);
  if (e == 0) {
    noteChanged(sync, folderOf(from));
    noteChanged(sync, folderOf(to));
    return 0;
  }
  if (e != EXDEV) return e;
  return copyAcross(from, to, replace, sync);
}

}  // namespace util
