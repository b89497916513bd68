// Open folders and their entries over openat and its kin.
#include "util/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace util {
namespace {

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::SymbolicLink;
  if (S_ISFIFO(mode)) return EntryKind::Fifo;
  if (S_ISSOCK(mode)) return EntryKind::Socket;
  if (S_ISCHR(mode)) return EntryKind::CharacterDevice;
  if (S_ISBLK(mode)) return EntryKind::BlockDevice;
  return EntryKind::Other;
}

// Keeps only the permission bits, the change time as changed, and the link count as names, which
// stillAtItsPath reads as 0 for a removed folder.
EntryStatus statusFrom(const struct stat& st) {
  EntryStatus s;
  s.kind = kindOf(st.st_mode);
  s.identity.device = static_cast<std::uint64_t>(st.st_dev);
  s.identity.inode = static_cast<std::uint64_t>(st.st_ino);
  s.identity.size = static_cast<std::uint64_t>(st.st_size);
  s.identity.mtime = st.st_mtim;
  s.changed = st.st_ctim;
  s.owner = static_cast<std::uint32_t>(st.st_uid);
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  s.names = static_cast<std::uint64_t>(st.st_nlink);
  return s;
}

// With an empty name and AT_EMPTY_PATH it reads the descriptor itself; AT_SYMLINK_NOFOLLOW reads a
// link rather than its target.
Expected<EntryStatus> statusAt(int dir, const char* name, int flags) {
  struct stat st {};
  if (::fstatat(dir, name, &st, flags) != 0) return systemFailure(errno);
  return statusFrom(st);
}

// Nothing when an entry of the kind `kind` may be opened as a file; else why not: a link is never
// followed, and a FIFO, socket or device never opened (nothing blocks and no device acts).
Expected<void> regularFile(EntryKind kind) {
  switch (kind) {
    case EntryKind::Regular: return {};
    case EntryKind::SymbolicLink: return systemFailure(ELOOP);
    case EntryKind::Folder: return systemFailure(EISDIR);
    // FIFOs, sockets, devices and every other kind.
    default: return systemFailure(ENODEV);
  }
}

// The path of the folder above `path` (which ends in '/'), as it is shown.
std::string pathAbove(const std::string& path) {
  // For "/a/b/" the slash before the last one is at 2, giving "/a/"; "b/" has none and becomes
  // "b/../", and "../" becomes "../../", since dropping its last part would go down instead of up.
  if (path == "/") return path;
  const std::size_t slash = path.size() < 2 ? std::string::npos : path.rfind('/', path.size() - 2);
  if (slash == std::string::npos || path.ends_with("../")) return path + "../";
  return path.substr(0, slash + 1);
}

}  // namespace

bool bareName(const std::string& name) {
  // True only for the name of one entry in this folder: not empty, not . or .., and with no slash
  // or NUL.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Expected<std::size_t> InputFile::read(char* into, std::size_t size) {
  // Retries when a signal interrupts it; returns 0 at the end of the file.
  for (;;) {
    const ssize_t n = ::read(fd_.get(), into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemFailure(errno);
  }
}

Expected<Directory> Directory::open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemFailure(errno);
  // The path is kept with a trailing slash, so an entry's path is path_ plus its name.
  return Directory(std::move(fd), path.ends_with('/') ? path : path + '/');
}

Expected<Directory> Directory::openMade(const std::string& path, unsigned mode) {
  std::string made;
  // Makes each prefix in turn: "a/b/c" makes "a", "a/b", then "a/b/c". The search starts past at,
  // so a leading slash yields no empty prefix, and a prefix ending in a slash, from doubled or
  // trailing slashes, is skipped. EEXIST is passed over, so an existing file of that name is
  // reported by the final open.
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t slash = path.find('/', at + 1);
    made = path.substr(0, slash);
    at = slash;
    if (made.empty() || made.back() == '/') continue;
    if (::mkdir(made.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return systemFailure(errno, made);
  }
  return open(path);
}

Directory Directory::unopened(std::string path, int errnum) {
  // Every operation on it returns errnum through usable(), while path_ is kept with a trailing
  // slash.
  Directory d;
  d.path_ = path.ends_with('/') ? std::move(path) : std::move(path) + '/';
  d.unopened_ = errnum;
  return d;
}

Directory Directory::duplicate() const {
  if (!fd_) return unopened(path_, unopened_);
  Fd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  // A failed duplication gives an unopened Directory carrying errno, not an error value.
  if (!copy) return unopened(path_, errno);
  return Directory(std::move(copy), path_);
}

Expected<void> Directory::usable() const {
  if (!fd_) return systemFailure(unopened_);
  return {};
}

Expected<EntryStatus> Directory::status() const {
  if (auto ok = usable(); !ok) return ok.error();
  return statusAt(fd_.get(), "", AT_EMPTY_PATH);
}

Expected<void> Directory::stillAtItsPath() const {
  const auto here = status();
  if (!here) return here.error();
  struct stat there {};
  if (::stat(path_.c_str(), &there) != 0) return systemFailure(errno);
  // Compares the open folder with whatever its path names now: a folder with no names left has
  // been removed, and another device or inode means another entry has taken the path. Both read as
  // ENOENT.
  if (here->names == 0 || static_cast<std::uint64_t>(there.st_dev) != here->identity.device ||
      static_cast<std::uint64_t>(there.st_ino) != here->identity.inode)
    return systemFailure(ENOENT);
  return {};
}

Expected<EntryStatus> Directory::entry(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  return statusAt(fd_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
}

Expected<LinkEntry> Directory::readLink(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  // The link itself, held: its owner and its text come from the same inode.
  const Fd link(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return systemFailure(errno);
  auto status = statusAt(link.get(), "", AT_EMPTY_PATH);
  if (!status) return status.error();
  if (status->kind != EntryKind::SymbolicLink) return systemFailure(EINVAL);
  // readlinkat silently cuts the text to the buffer, so a result that fills the buffer may be cut;
  // the buffer doubles and the read repeats until the text is shorter than it.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return systemFailure(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return LinkEntry{*status, std::move(target)};
    }
    target.resize(target.size() * 2);
  }
}

Expected<InputFile> Directory::openFile(const std::string& name) const {
  const auto seen = entry(name);
  if (!seen) return seen.error();
  // The kind is checked before opening, so a link, folder, FIFO or device is refused without being
  // opened.
  if (auto regular = regularFile(seen->kind); !regular) return regular.error();
  // Still never through a link, and never waiting on a FIFO, should another entry take the name meanwhile.
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return systemFailure(errno);
  // The descriptor is checked again, since the entry seen above may have been replaced before
  // openat.
  auto opened = statusAt(fd.get(), "", AT_EMPTY_PATH);
  if (!opened) return opened.error();
  if (opened->kind != EntryKind::Regular) return systemFailure(ENODEV);
  return InputFile(std::move(fd), *opened);
}

Expected<Fd> Directory::openForUpdate(const std::string& name, unsigned mode) const {
  const auto seen = entry(name);
  // A missing entry is allowed, as O_CREAT makes it with mode; an existing one must be a regular
  // file.
  if (!seen && seen.error().errnum != ENOENT) return seen.error();
  if (seen)
    if (auto regular = regularFile(seen->kind); !regular) return regular.error();
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                 static_cast<mode_t>(mode)));
  if (!fd) return systemFailure(errno);
  const auto opened = statusAt(fd.get(), "", AT_EMPTY_PATH);
  if (!opened) return opened.error();
  if (opened->kind != EntryKind::Regular) return systemFailure(ENODEV);
  return fd;
}

Expected<Directory> Directory::openFolder(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (name != ".." && !bareName(name)) return systemFailure(EINVAL);
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return systemFailure(errno);
  // The new path is path_ plus the name, or, for "..", what pathAbove makes of path_.
  return Directory(std::move(fd), name == ".." ? pathAbove(path_) : path_ + name + '/');
}

Expected<void> Directory::makeFolder(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok;
  if (!bareName(name)) return systemFailure(EINVAL);
  if (::mkdirat(fd_.get(), name.c_str(), 0755) != 0) return systemFailure(errno);
  return {};
}

Expected<void> Directory::removeEntry(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok;
  if (!bareName(name)) return systemFailure(EINVAL);
  // With flags 0, unlinkat removes no folder.
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return systemFailure(errno);
  return {};
}

Expected<std::vector<FolderEntry>> Directory::list() const {
  if (auto ok = usable(); !ok) return ok.error();
  // The listing reads a descriptor of its own (closedir closes it), from the folder's start.
  Fd own(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return systemFailure(errno);
  // own is released only once fdopendir has taken it, so a failed fdopendir still closes it, and a
  // successful one leaves closing to closedir.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), ::closedir);
  if (!dir) return systemFailure(errno);
  own.release();
  std::vector<FolderEntry> entries;
  for (;;) {
    // errno is cleared so that the null ending the listing can be told from a failed read.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return systemFailure(errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto st = statusAt(::dirfd(dir.get()), e->d_name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
      if (st.error().errnum == ENOENT) continue;  // gone since it was listed
      return st.error();
    }
    entries.push_back({name, *st});
  }
  // readdir's order is unspecified, so entries are sorted by name.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Expected<void> Directory::sync() const {
  if (auto ok = usable(); !ok) return ok;
  // EINVAL, reported where the folder's file system cannot sync it, is taken as nothing to do.
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return systemFailure(errno);
  return {};
}

}  // namespace util
