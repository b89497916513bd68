// Folders opened once, and the entries in them reached through the open folder: a name is looked up in
// the folder that was opened, never along a path that may lead elsewhere by the time it is used, and a
// link is never followed unless a step says so. The one place of these file-system steps; this is their
// POSIX implementation (openat and its kin), which another system replaces behind the same interface.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "util/expected.h"
#include "util/fd.h"

namespace util {

// What an entry is in itself: a symbolic link is a link, whatever it names.
enum class EntryKind { Regular, Folder, SymbolicLink, Fifo, Socket, CharacterDevice, BlockDevice, Other };

// What makes a name denote one particular file: a file replaced under the same name differs in one of
// these, even when it has the same size.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::timespec mtime{};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// An entry as it is now.
struct EntryStatus {
  EntryKind kind = EntryKind::Other;
  FileIdentity identity;
  std::timespec changed{};  // ctime: a move into its folder sets it
  std::uint32_t owner = 0;  // the user who owns it
  std::uint32_t mode = 0;   // its permission bits (07777)
  std::uint64_t names = 0;  // how many names (hard links) it has; 0 once a folder was removed
};

// One entry of a folder.
struct FolderEntry {
  std::string name;
  EntryStatus status;
};

// A symbolic link as it is: its own status, and what it says.
struct LinkEntry {
  EntryStatus status;
  std::string target;
};

// A regular file of a folder, open for reading. Its status is read from the open file itself, so that
// what was checked and what is read are the same file.
class InputFile {
 public:
  const EntryStatus& status() const { return status_; }
  // Reads up to `size` bytes into `into`: how many, 0 at the end.
  Expected<std::size_t> read(char* into, std::size_t size);
  // The system's handle, for the other steps of util/ (file_mover.cpp).
  int native() const { return fd_.get(); }

 private:
  friend class Directory;
  InputFile(Fd fd, const EntryStatus& status) : fd_(std::move(fd)), status_(status) {}
  Fd fd_;
  EntryStatus status_;
};

// An open folder. Every step on its entries takes a bare name (no '/', not "." or ".."; EINVAL
// otherwise) and reaches the entry of this very folder, even after the folder was renamed or its path
// made to lead elsewhere. A Directory that could not be opened fails every step with the reason it
// could not be opened.
class Directory {
 public:
  Directory() = default;
  // Opens the folder at `path`, following links on the way: a path the administrator gave.
  static Expected<Directory> open(const std::string& path);
  // Opens the folder at `path` as open() does, first making it and the folders above it that are missing,
  // each with the permissions `mode` (less the process's umask).
  static Expected<Directory> openMade(const std::string& path, unsigned mode);
  // A folder that could not be opened, for the reason `errnum`.
  static Directory unopened(std::string path, int errnum);
  // A second handle on the same folder.
  Directory duplicate() const;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The path it was opened as, ending in '/': to be shown, never used to reach the folder again.
  const std::string& path() const { return path_; }
  // The status of the folder itself.
  Expected<EntryStatus> status() const;
  // Whether its path still names this folder: a folder moved or removed since it was opened is no longer
  // where the administrator said (ENOENT, or what the system said of the path).
  Expected<void> stillAtItsPath() const;

  // The entry `name` itself, never what a link names: ENOENT when there is none.
  Expected<EntryStatus> entry(const std::string& name) const;
  // The link `name` itself: its status and what it says, as written in it, both read from the one link
  // (a link put in its place meanwhile cannot lend its text to the status of another). ENOENT, or
  // EINVAL when `name` is no link.
  Expected<LinkEntry> readLink(const std::string& name) const;
  // Opens the regular file `name` for reading. Never through a link (ELOOP), and never anything else
  // than a regular file (a folder: EISDIR; a FIFO, socket or device: ENODEV, and none of them is opened,
  // so that nothing blocks and no device acts).
  Expected<InputFile> openFile(const std::string& name) const;
  // Opens the regular file `name` for reading and writing, made with the permissions `mode` (less the
  // process's umask) when there is none. Never through a link (ELOOP), never anything but a regular file
  // (a folder: EISDIR; a FIFO, socket or device: ENODEV), never blocking.
  Expected<Fd> openForUpdate(const std::string& name, unsigned mode) const;
  // Opens the sub-folder `name`, never through a link (a link, like any entry that is no folder:
  // ENOTDIR). ".." opens the folder above.
  Expected<Directory> openFolder(const std::string& name) const;
  // Creates the sub-folder `name`, rwxr-xr-x less the process's umask (EEXIST when the name is taken).
  Expected<void> makeFolder(const std::string& name) const;
  // Removes the entry `name` itself, never what a link names and never a folder (EISDIR).
  Expected<void> removeEntry(const std::string& name) const;
  // Every entry but "." and "..", each as it is itself, in byte order of their names.
  Expected<std::vector<FolderEntry>> list() const;
  // Makes the folder's entries durable (a rename into or out of it survives a crash). File systems that
  // cannot flush a folder (EINVAL) count as done.
  Expected<void> sync() const;

  // The system's handle, for the other steps of util/ that work on open folders (file_mover.cpp).
  int native() const { return fd_.get(); }

 private:
  Directory(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Expected<void> usable() const;
  Fd fd_;
  std::string path_;
  int unopened_ = EBADF;
};

// Whether `name` is a bare name of an entry: not empty, no '/', not "." nor "..".
bool bareName(const std::string& name);

}  // namespace util
