// The stat() of util/windows/posix/posix.h, over Win32 with UTF-16 names.
#include <windows.h>

#include <cerrno>

#include "util/windows/accounts.h"
#include "util/windows/wide.h"

using util::windows::errnoOf;
using util::windows::widen;

namespace {

// Sets errno from the Win32 error through errnoOf and returns -1, the way POSIX calls report
// failure.
int fail(DWORD error) {
  errno = errnoOf(error);
  return -1;
}

// Closes the handle when it goes out of scope unless CreateFileW returned INVALID_HANDLE_VALUE; it
// cannot be copied, so the handle is closed once.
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
  // Moves the count to 1970; for example, 15000000 ticks past it give tv_sec 1 and tv_nsec
  // 500000000.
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
    // FILE_TYPE_UNKNOWN with NO_ERROR is still a valid handle and is reported as a character
    // device, as is anything that is not a pipe.
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(GetLastError());
    *st = {};
    st->st_mode = static_cast<mode_t>(type == FILE_TYPE_PIPE ? _S_IFIFO : _S_IFCHR);
    return 0;
  }
  *st = {};
  st->st_dev = info.dwVolumeSerialNumber;
  // The index's two halves make st_ino; with the volume's serial in st_dev it tells one file from
  // another.
  st->st_ino = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st->st_nlink = info.nNumberOfLinks;
  st->st_size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st->st_atim = timeOf(info.ftLastAccessTime);
  st->st_mtim = timeOf(info.ftLastWriteTime);
  // Windows keeps no change time: its last write stands in.
  st->st_ctim = st->st_mtim;
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Only lstat's handle, opened with FILE_FLAG_OPEN_REPARSE_POINT, is reported as a link; stat's
  // handle has followed it to the target. The permission bits are made up from the attributes
  // alone.
  if (link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    st->st_mode = static_cast<mode_t>(S_IFLNK | 0777);
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    st->st_mode = static_cast<mode_t>(_S_IFDIR | 0755);
  else
    st->st_mode = static_cast<mode_t>(_S_IFREG | (readOnly ? 0444 : 0644));
  return 0;
}

int statPath(const char* path, struct importmivo_stat* st, bool link) {
  // FILE_READ_ATTRIBUTES with every share mode opens files that others hold open; backup semantics
  // let folders open as well.
  const Handle h(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  return describe(h.h, link, st);
}

// _get_osfhandle gives -1, which is INVALID_HANDLE_VALUE, for a descriptor that is not open.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

extern "C" {

int importmivo_stat(const char* path, struct importmivo_stat* st) { return statPath(path, st, false); }

int importmivo_lstat(const char* path, struct importmivo_stat* st) { return statPath(path, st, true); }

// A descriptor is never reported as a link, since link is passed as false.
int importmivo_fstat(int fd, struct importmivo_stat* st) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return describe(h, false, st);
}

}  // extern "C"
