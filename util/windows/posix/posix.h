// What is left of POSIX for MinGW, included in every source before anything else (CMakeLists.txt): the
// names and types the common code uses where Windows has others. The file-system steps themselves are
// util/directory.h's, over Win32 in util/windows/directory.cpp; here only
//   stat, fstat, lstat   a file's identity (the volume's serial and the file's index), kind, size and times,
//                        through GetFileInformationByHandle (the setup check's look at a path)
//   read, write          a count of any integer type, as POSIX's size_t takes it
//   O_CLOEXEC and the other flags MinGW lacks, 64-bit dev_t and ino_t, std::timespec
#pragma once
// A struct and a function of one name (stat), as POSIX has them: no warning of this header's own.
#pragma GCC system_header

// A file's identity in 64 bits, as the volume's serial and the file's index need it (MinGW's dev_t and
// ino_t have 32 and 16); its own stat structures keep their types.
#define _INO_T_DEFINED
typedef unsigned short _ino_t;
typedef unsigned long long ino_t;
#define _DEV_T_DEFINED
typedef unsigned int _dev_t;
typedef unsigned long long dev_t;

#include <dirent.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define O_CLOEXEC _O_NOINHERIT
#define O_NONBLOCK 0
#define O_NOCTTY 0
#define O_DIRECTORY 0x01000000
#define O_NOFOLLOW 0x02000000

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define RENAME_NOREPLACE 1u

#undef stat
#undef fstat
#define stat importmivo_stat
#define fstat importmivo_fstat
#define lstat importmivo_lstat
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)

#ifdef __cplusplus
extern "C" {
#endif

struct importmivo_stat {
  unsigned long long st_dev;  // the volume's serial number
  unsigned long long st_ino;  // the file's index on the volume
  mode_t st_mode;
  unsigned int st_nlink;
  long long st_size;
  struct timespec st_atim, st_mtim, st_ctim;
};

int importmivo_stat(const char* path, struct importmivo_stat* st);
int importmivo_fstat(int fd, struct importmivo_stat* st);
int importmivo_lstat(const char* path, struct importmivo_stat* st);

#ifdef __cplusplus
}

#include <ctime>
#include <type_traits>

namespace std {
using ::timespec;  // C++17's, which MinGW's <ctime> does not name
}

// read() and write() with a count of any integer type, as POSIX's size_t takes it (MinGW's take an
// unsigned int; at most 1 GiB at a time, as Linux's do at most 2 GiB).
template <typename N>
requires std::is_integral_v<N>
inline ssize_t read(int fd, void* buffer, N n) {
  const unsigned long long count = static_cast<unsigned long long>(n);
  return _read(fd, buffer, static_cast<unsigned int>(count > 0x40000000 ? 0x40000000 : count));
}
template <typename N>
requires std::is_integral_v<N>
inline ssize_t write(int fd, const void* buffer, N n) {
  const unsigned long long count = static_cast<unsigned long long>(n);
  return _write(fd, buffer, static_cast<unsigned int>(count > 0x40000000 ? 0x40000000 : count));
}
#endif
