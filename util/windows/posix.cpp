// The POSIX calls of util/windows/posix/posix.h, over Win32 with UTF-16 names.
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "util/windows/posix/sys/file.h"
#include "util/windows/posix/sys/sendfile.h"
#include "util/windows/wide.h"

using util::windows::narrow;
using util::windows::widen;

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
int __real_closedir(DIR* dir);
}

namespace {

// errno for what Windows said.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return EIO;
  }
}

int fail(DWORD error) {
  errno = errnoOf(error);
  return -1;
}

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

timespec timeOf(const FILETIME& t) {
  // 100 ns since 1601-01-01.
  const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  const unsigned long long since1970 = ticks - 116444736000000000ULL;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(since1970 / 10000000ULL);
  ts.tv_nsec = static_cast<long>(since1970 % 10000000ULL * 100);
  return ts;
}

// What the handle's file is; `link`: it was opened as the reparse point itself.
int describe(HANDLE h, bool link, struct importmivo_stat* st) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // Not a file of a file system: a console, a pipe, the NUL device.
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(GetLastError());
    *st = {};
    st->st_mode = static_cast<mode_t>(type == FILE_TYPE_PIPE ? _S_IFIFO : _S_IFCHR);
    return 0;
  }
  *st = {};
  st->st_dev = info.dwVolumeSerialNumber;
  st->st_ino = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st->st_nlink = info.nNumberOfLinks;
  st->st_size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st->st_atim = timeOf(info.ftLastAccessTime);
  st->st_mtim = timeOf(info.ftLastWriteTime);
  // Windows keeps no change time: its last write stands in.
  st->st_ctim = st->st_mtim;
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    st->st_mode = static_cast<mode_t>(S_IFLNK | 0777);
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    st->st_mode = static_cast<mode_t>(_S_IFDIR | 0755);
  else
    st->st_mode = static_cast<mode_t>(_S_IFREG | (readOnly ? 0444 : 0644));
  return 0;
}

int statPath(const char* path, struct importmivo_stat* st, bool link) {
  const Handle h(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  return describe(h.h, link, st);
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The path of an open file or folder, as Windows names it now.
std::string pathOf(int fd) {
  wchar_t buffer[32768];
  const DWORD n = GetFinalPathNameByHandleW(handleOf(fd), buffer, 32768, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 32768) return {};
  return narrow(std::wstring_view(buffer, n));
}

// Lock files held by flock(), by the descriptor they lock; folders' descriptors handed out by dirfd().
std::mutex tablesMutex;
std::map<int, HANDLE> locks;
std::map<DIR*, int> folders;

bool retryable(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// MoveFileExW, tried again for up to five seconds while another program (the writer, an antivirus, a
// backup) holds either name open.
int moveFile(const char* from, const char* to, bool replace) {
  const std::wstring wfrom = widen(from), wto = widen(to);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return 0;
    const DWORD error = GetLastError();
    // A name taken without replacing can say ERROR_ACCESS_DENIED too: no need to wait for it.
    if (!retryable(error) || attempt == 50 || (!replace && GetFileAttributesW(wto.c_str()) != INVALID_FILE_ATTRIBUTES))
      return error == ERROR_ACCESS_DENIED && !replace && GetFileAttributesW(wto.c_str()) != INVALID_FILE_ATTRIBUTES
                 ? fail(ERROR_FILE_EXISTS)
                 : fail(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

extern "C" {

int importmivo_stat(const char* path, struct importmivo_stat* st) { return statPath(path, st, false); }

int importmivo_lstat(const char* path, struct importmivo_stat* st) { return statPath(path, st, true); }

int importmivo_fstat(int fd, struct importmivo_stat* st) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return describe(h, false, st);
}

int fstatat(int dirFd, const char* name, struct importmivo_stat* st, int flags) {
  const std::string path = dirFd == AT_FDCWD ? std::string(name) : pathOf(dirFd) + "\\" + name;
  return statPath(path.c_str(), st, (flags & AT_SYMLINK_NOFOLLOW) != 0);
}

int dirfd(DIR* dir) {
  const std::lock_guard<std::mutex> lock(tablesMutex);
  const auto it = folders.find(dir);
  if (it != folders.end()) return it->second;
  // dd_name is the folder's search pattern: its path and "\*".
  std::string folder = dir->dd_name;
  while (!folder.empty() && (folder.back() == '*' || folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) folders[dir] = fd;
  return fd;
}

int __wrap_closedir(DIR* dir) {
  int fd = -1;
  {
    const std::lock_guard<std::mutex> lock(tablesMutex);
    const auto it = folders.find(dir);
    if (it != folders.end()) {
      fd = it->second;
      folders.erase(it);
    }
  }
  if (fd >= 0) __real_close(fd);
  return __real_closedir(dir);
}

int __wrap_open(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  const std::wstring wide = widen(path);
  if ((flags & O_NOFOLLOW) != 0) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      errno = ELOOP;
      return -1;
    }
  }
  if ((flags & O_DIRECTORY) != 0) {
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      CloseHandle(h);
      errno = ENOTDIR;
      return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    if (fd < 0) CloseHandle(h);
    return fd;
  }
  return _wopen(wide.c_str(), (flags & ~(O_DIRECTORY | O_NOFOLLOW)) | _O_BINARY, mode);
}

int __wrap_close(int fd) {
  HANDLE lockFile = nullptr;
  {
    const std::lock_guard<std::mutex> lock(tablesMutex);
    const auto it = locks.find(fd);
    if (it != locks.end()) {
      lockFile = it->second;
      locks.erase(it);
    }
  }
  if (lockFile != nullptr) CloseHandle(lockFile);  // which releases its lock
  return __real_close(fd);
}

int __wrap_rename(const char* from, const char* to) { return moveFile(from, to, true); }

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (fromDir != AT_FDCWD || toDir != AT_FDCWD || (flags & ~RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return moveFile(from, to, (flags & RENAME_NOREPLACE) == 0);
}

int link(const char* from, const char* to) {
  if (CreateHardLinkW(widen(to).c_str(), widen(from).c_str(), nullptr)) return 0;
  return fail(GetLastError());
}

int fsync(int fd) {
  const HANDLE h = handleOf(fd);
  BY_HANDLE_FILE_INFORMATION info{};
  // A folder's entries are in the file system's journal, written through by the moves themselves.
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  if (FlushFileBuffers(h)) return 0;
  return fail(GetLastError());
}

// Windows' rights are access lists, which a copy inherits from its folder.
int fchmod(int, mode_t) { return 0; }

int mkostemp(char* pattern, int flags) {
  const std::size_t n = std::strlen(pattern);
  if (n < 6 || std::strcmp(pattern + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) pattern[i] = letters[random() % (sizeof letters - 1)];
    const int fd = open(pattern, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

ssize_t sendfile(int, int, off_t*, size_t) {
  errno = ENOSYS;
  return -1;
}

int flock(int fd, int operation) {
  if ((operation & LOCK_UN) != 0) {
    HANDLE lockFile = nullptr;
    {
      const std::lock_guard<std::mutex> lock(tablesMutex);
      const auto it = locks.find(fd);
      if (it == locks.end()) return 0;
      lockFile = it->second;
      locks.erase(it);
    }
    CloseHandle(lockFile);
    return 0;
  }
  // A folder cannot be locked itself: its lock file is, hidden, created once and left there.
  const std::string folder = pathOf(fd);
  if (folder.empty()) return fail(GetLastError());
  const HANDLE h = CreateFileW(widen(folder + "\\.importmivo.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  OVERLAPPED whole{};
  const DWORD how = ((operation & LOCK_EX) != 0 ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                    ((operation & LOCK_NB) != 0 ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (!LockFileEx(h, how, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : errnoOf(error);
    return -1;
  }
  const std::lock_guard<std::mutex> lock(tablesMutex);
  if (const auto it = locks.find(fd); it != locks.end()) CloseHandle(it->second);
  locks[fd] = h;
  return 0;
}

}  // extern "C"
