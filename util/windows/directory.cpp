// Open folders and their entries on Windows. A Directory holds the folder's own handle, and every entry is
// opened relative to it (NtCreateFile with the folder as RootDirectory): a name is looked up in the folder
// that was opened, whatever its path comes to name, as openat does on POSIX. An entry is opened as itself
// (FILE_OPEN_REPARSE_POINT): a reparse point of any kind (a symbolic link, a junction, a cloud file) is a
// link and is never followed. Renames go from handle to handle too (FileRenameInfo with the target folder
// as RootDirectory). A file that another program holds open without leave to share it (the dropper still
// writing, an antivirus) fails with EBUSY, and a rename waits a few seconds for it first.
#include "util/directory.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "util/system_paths.h"
#include "util/trusted_folder.h"
#include "util/windows/accounts.h"
#include "util/windows/wide.h"

namespace util {
namespace {

using windows::errnoOf;
using windows::narrow;
using windows::widen;

// How long a rename waits for a file another program holds open, as PostgreSQL's pgrename does.
constexpr auto kShareWait = std::chrono::seconds(5);
constexpr auto kShareStep = std::chrono::milliseconds(100);

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A handle owned by a descriptor, so that util::Fd closes it.
Fd fdOf(HANDLE h, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) CloseHandle(h);
  return Fd(fd);
}

Failure lastFailure() { return systemFailure(errnoOf(GetLastError())); }

Failure statusFailure(NTSTATUS status) { return systemFailure(errnoOf(RtlNtStatusToDosError(status))); }

struct HandleCloser {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The entry `name` of the folder `dir`, opened as itself.
Expected<Handle> openIn(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options) {
  std::wstring wide = widen(name);
  UNICODE_STRING objectName;
  objectName.Buffer = wide.data();
  objectName.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return statusFailure(status);
  return Handle(h);
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::timespec timeOf(const LARGE_INTEGER& t) {
  // 100 ns since 1601-01-01.
  const long long since1970 = t.QuadPart - 116444736000000000LL;
  std::timespec ts{};
  ts.tv_sec = static_cast<time_t>(since1970 / 10000000LL);
  ts.tv_nsec = static_cast<long>(since1970 % 10000000LL * 100);
  return ts;
}

// The status of the open entry `h`: its kind (a reparse point is a link), identity, times, owner and the
// permission bits that stand for its access list.
Expected<EntryStatus> statusOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h, &info) || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return lastFailure();
  EntryStatus s;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    s.kind = EntryKind::SymbolicLink;
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    s.kind = EntryKind::Folder;
  else
    s.kind = EntryKind::Regular;
  s.identity.device = info.dwVolumeSerialNumber;
  s.identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.identity.mtime = timeOf(basic.LastWriteTime);
  s.changed = timeOf(basic.ChangeTime);
  // A folder or file removed while it is open lingers, delete pending, until its last handle is closed: it
  // has no name left, as POSIX would say.
  FILE_STANDARD_INFO standard{};
  const bool removed =
      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending;
  s.names = removed ? 0 : info.nNumberOfLinks;
  PSID owner = nullptr;
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                      nullptr, &descriptor) == ERROR_SUCCESS) {
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    s.owner = windows::ownerNumber(owner);
    s.mode = windows::modeOf(owner, dacl, (control & SE_DACL_PRESENT) != 0);
  } else {
    // Who owns it cannot be told: nobody to be trusted.
    s.owner = windows::ownerNumber(nullptr);
    s.mode = 0777;
  }
  return s;
}

// The entry itself, held for its status: no access but its attributes and its security descriptor, which
// never conflicts with another program's use of the file.
Expected<Handle> openForStatus(HANDLE dir, const std::string& name) {
  return openIn(dir, name, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, FILE_OPEN, 0);
}

// Tries `step` again while another program holds the file open without leave to share it, for a few seconds.
template <typename Step>
auto whileShared(Step step) -> decltype(step()) {
  const auto until = std::chrono::steady_clock::now() + kShareWait;
  for (;;) {
    auto done = step();
    if (done || done.error().errnum != EBUSY || std::chrono::steady_clock::now() >= until) return done;
    std::this_thread::sleep_for(kShareStep);
  }
}

// The path of the open folder as Windows names it now ("\\?\C:\work").
std::string finalPathOf(HANDLE h) {
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return narrow(buffer);
}

std::string folderPath(std::string path) {
  if (path.empty() || !isPathSeparator(path.back())) path += kPathSeparator;
  return path;
}

// The path of the folder above `path` (which ends in a separator), as it is shown.
std::string pathAbove(const std::string& path) {
  const std::string root = rootOf(path);
  if (path == root) return path;
  const std::size_t slash = path.size() < 2 ? std::string::npos : path.find_last_of(kPathSeparators, path.size() - 2);
  if (slash == std::string::npos || path.ends_with("..\\") || path.ends_with("../")) return path + "..\\";
  return path.substr(0, slash + 1);
}

// NtSetInformationFile's rename (ntifs.h's FILE_RENAME_INFORMATION): the new name relative to the folder
// `rootDirectory`.
constexpr int kFileRenameInformation = 10;
struct RenameInformation {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  ULONG fileNameLength;
  WCHAR fileName[1];
};

// A reparse point's data, as FSCTL_GET_REPARSE_POINT gives it (ntifs.h's REPARSE_DATA_BUFFER).
struct ReparseData {
  ULONG tag;
  USHORT length;
  USHORT reserved;
  USHORT substituteOffset;
  USHORT substituteLength;
  USHORT printOffset;
  USHORT printLength;
};

// What a symbolic link or a junction says, with '\' between its names: "C:\target", "..\target".
Expected<std::string> targetOf(HANDLE link) {
  std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                       &size, nullptr))
    return lastFailure();
  ReparseData head{};
  std::memcpy(&head, buffer.data(), sizeof head);
  std::size_t pathBuffer = sizeof head;
  if (head.tag == IO_REPARSE_TAG_SYMLINK)
    pathBuffer += sizeof(ULONG);  // its flags
  else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT)
    return systemFailure(EINVAL);  // a reparse point that names no path
  const auto text = [&](USHORT offset, USHORT length) {
    std::wstring w(length / sizeof(wchar_t), L'\0');
    if (pathBuffer + offset + length <= size) std::memcpy(w.data(), buffer.data() + pathBuffer + offset, length);
    return w;
  };
  std::wstring target = text(head.printOffset, head.printLength);
  if (target.empty()) target = text(head.substituteOffset, head.substituteLength);
  if (target.starts_with(L"\\??\\")) target = target.substr(4);
  return narrow(target);
}

}  // namespace

std::uint32_t ownUser() { return 1; }

bool bareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string rootOf(const std::string& path) {
  const auto separator = [&](std::size_t i) { return i < path.size() && isPathSeparator(path[i]); };
  const auto drive = [&](std::size_t i) {
    return i + 2 < path.size() && std::isalpha(static_cast<unsigned char>(path[i])) && path[i + 1] == ':' &&
           separator(i + 2);
  };
  if (path.starts_with("\\\\?\\") && drive(4)) return path.substr(0, 7);
  if (drive(0)) return path.substr(0, 3);
  if (separator(0) && separator(1)) {
    // \\server\share\: the share is its root.
    const std::size_t server = path.find_first_of(kPathSeparators, 2);
    const std::size_t share = server == std::string::npos ? server : path.find_first_of(kPathSeparators, server + 1);
    return share == std::string::npos ? path : path.substr(0, share + 1);
  }
  if (separator(0)) return path.substr(0, 1);
  return "";
}

Expected<std::size_t> InputFile::read(char* into, std::size_t size) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handleOf(fd_.get()), into, chunk, &n, nullptr)) return lastFailure();
  return static_cast<std::size_t>(n);
}

Expected<void> OutputFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handleOf(fd_.get()), data, chunk, &n, nullptr)) return lastFailure();
    data += n;
    size -= n;
  }
  return {};
}

Expected<void> OutputFile::copyFrom(InputFile& in) { return copyByReading(in); }

Expected<void> OutputFile::setMode(std::uint32_t) { return {}; }

Expected<void> OutputFile::flush() {
  if (!FlushFileBuffers(handleOf(fd_.get()))) return lastFailure();
  return {};
}

Expected<void> OutputFile::close() {
  if (!fd_.close()) return systemFailure(errno);
  return {};
}

namespace {

// True when a part of `path` (the whole of it, a final separator aside, or a folder on its way) is there and
// is no folder: Windows says only that the path was not found, where POSIX says ENOTDIR.
bool fileOnTheWay(const std::string& path) {
  for (std::size_t end = path.find_first_of(kPathSeparators, rootOf(path).size());;
       end = path.find_first_of(kPathSeparators, end + 1)) {
    const std::string part = path.substr(0, end);
    const DWORD attributes = GetFileAttributesW(widen(part).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
    if (end == std::string::npos) return false;
  }
}

}  // namespace

Expected<Directory> Directory::open(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const Failure failed = lastFailure();
    if (failed.errnum == ENOENT && fileOnTheWay(path)) return systemFailure(ENOTDIR);
    return failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return systemFailure(ENOTDIR);
  }
  Fd fd = fdOf(h, _O_RDONLY);
  if (!fd) return systemFailure(errno);
  return Directory(std::move(fd), folderPath(path));
}

Expected<Directory> Directory::openMade(const std::string& path, unsigned mode) {
  // Each folder on the way, after the path's root. A new one takes the access list its parent passes on,
  // unless `mode` lets nobody else in: then its owner, SYSTEM and the Administrators alone may reach it.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  std::unique_ptr<void, LocalFreer> descriptor;
  if ((mode & 077) == 0) {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::ownersOnlyDescriptor().c_str(), SDDL_REVISION_1,
                                                              &made, nullptr))
      return lastFailure();
    descriptor.reset(made);
    attributes.lpSecurityDescriptor = made;
  }
  const std::string root = rootOf(path);
  for (std::size_t at = path.find_first_not_of(kPathSeparators, root.size()); at != std::string::npos;) {
    const std::size_t end = path.find_first_of(kPathSeparators, at);
    const std::string made = path.substr(0, end);
    if (!CreateDirectoryW(widen(made).c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
      return systemFailure(errnoOf(GetLastError()), made);
    at = end == std::string::npos ? end : path.find_first_not_of(kPathSeparators, end);
  }
  return open(path);
}

Directory Directory::duplicate() const {
  if (!fd_) return unopened(path_, unopened_);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handleOf(fd_.get()), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return unopened(path_, errnoOf(GetLastError()));
  Fd fd = fdOf(copy, _O_RDONLY);
  if (!fd) return unopened(path_, errno);
  return Directory(std::move(fd), path_);
}

Expected<EntryStatus> Directory::status() const {
  if (auto ok = usable(); !ok) return ok.error();
  return statusOf(handleOf(fd_.get()));
}

Expected<void> Directory::stillAtItsPath() const {
  const auto here = status();
  if (!here) return here.error();
  const Handle there(CreateFileW(widen(path_).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (there.get() == INVALID_HANDLE_VALUE) return lastFailure();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(there.get(), &info)) return lastFailure();
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (here->names == 0 || info.dwVolumeSerialNumber != here->identity.device || index != here->identity.inode)
    return systemFailure(ENOENT);
  return {};
}

Expected<EntryStatus> Directory::entry(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  const auto h = openForStatus(handleOf(fd_.get()), name);
  if (!h) return h.error();
  return statusOf(h->get());
}

Expected<LinkEntry> Directory::readLink(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  // The link itself, held: its owner and its text come from the same entry.
  const auto link = openForStatus(handleOf(fd_.get()), name);
  if (!link) return link.error();
  auto status = statusOf(link->get());
  if (!status) return status.error();
  if (status->kind != EntryKind::SymbolicLink) return systemFailure(EINVAL);
  auto target = targetOf(link->get());
  if (!target) return target.error();
  return LinkEntry{*status, std::move(*target)};
}

Expected<InputFile> Directory::openFile(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  // Others may go on reading it, and it may be renamed while it is read; a file another program still
  // writes, or holds without leave to share it, is EBUSY.
  auto h =
      openIn(handleOf(fd_.get()), name, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, 0);
  if (!h) return h.error();
  auto opened = statusOf(h->get());
  if (!opened) return opened.error();
  switch (opened->kind) {
    case EntryKind::Regular: break;
    case EntryKind::SymbolicLink: return systemFailure(ELOOP);
    case EntryKind::Folder: return systemFailure(EISDIR);
    default: return systemFailure(ENODEV);
  }
  Fd fd = fdOf(h->release(), _O_RDONLY);
  if (!fd) return systemFailure(errno);
  return InputFile(std::move(fd), *opened);
}

Expected<UpdateFile> Directory::openForUpdate(const std::string& name, unsigned) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  // Others may read it (a state file is read by other commands), never write or remove it meanwhile.
  auto h = openIn(handleOf(fd_.get()), name, GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE);
  if (!h) return h.error();
  const auto opened = statusOf(h->get());
  if (!opened) return opened.error();
  if (opened->kind == EntryKind::SymbolicLink) return systemFailure(ELOOP);
  if (opened->kind != EntryKind::Regular) return systemFailure(ENODEV);
  Fd fd = fdOf(h->release(), _O_RDWR);
  if (!fd) return systemFailure(errno);
  return UpdateFile(std::move(fd));
}

Expected<void> UpdateFile::writeAt(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handleOf(fd_.get()), data.data(), chunk, &n, &at)) return lastFailure();
    data.remove_prefix(n);
    offset += n;
  }
  return {};
}

Expected<bool> UpdateFile::tryLock() {
  OVERLAPPED whole{};
  if (LockFileEx(handleOf(fd_.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &whole))
    return true;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return systemFailure(errnoOf(error));
}

bool writableFolder(const std::string& path) {
  // The folder opened with the rights to add and remove entries, which its access list grants or not.
  const Handle h(CreateFileW(widen(path).c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD, kShareAll,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    errno = errnoOf(GetLastError());
    return false;
  }
  return true;
}

Expected<Directory> Directory::openFolder(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (name == "..") {
    // Windows looks up no ".." in a folder: the folder above the one open, by the path it has now.
    const std::string here = finalPathOf(handleOf(fd_.get()));
    if (here.empty()) return lastFailure();
    auto above = Directory::open(here + "\\..");
    if (!above) return above.error();
    return Directory(std::move(above->fd_), pathAbove(path_));
  }
  if (!bareName(name)) return systemFailure(EINVAL);
  auto h = openIn(handleOf(fd_.get()), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                  kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!h) return h.error();
  const auto st = statusOf(h->get());
  if (!st) return st.error();
  if (st->kind != EntryKind::Folder) return systemFailure(ENOTDIR);  // a link is never followed
  Fd fd = fdOf(h->release(), _O_RDONLY);
  if (!fd) return systemFailure(errno);
  return Directory(std::move(fd), path_ + name + kPathSeparator);
}

Expected<void> Directory::makeFolder(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok;
  if (!bareName(name)) return systemFailure(EINVAL);
  const auto h = openIn(handleOf(fd_.get()), name, FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE, FILE_DIRECTORY_FILE);
  if (!h) return h.error();
  return {};
}

Expected<OutputFile> Directory::createFile(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok.error();
  if (!bareName(name)) return systemFailure(EINVAL);
  auto h = openIn(handleOf(fd_.get()), name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                  FILE_NON_DIRECTORY_FILE);
  if (!h) return h.error();
  Fd fd = fdOf(h->release(), _O_WRONLY);
  if (!fd) return systemFailure(errno);
  return OutputFile(std::move(fd));
}

Expected<void> Directory::rename(const std::string& name, const Directory& to, const std::string& target,
                                 bool replace) const {
  if (auto ok = usable(); !ok) return ok;
  if (auto ok = to.usable(); !ok) return ok;
  if (!bareName(name) || !bareName(target)) return systemFailure(EINVAL);
  return whileShared([&]() -> Expected<void> {
    const auto h = openIn(handleOf(fd_.get()), name, DELETE, kShareAll, FILE_OPEN, 0);
    if (!h) return h.error();
    const std::wstring wide = widen(target);
    std::vector<BYTE> buffer(sizeof(RenameInformation) + wide.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->replaceIfExists = replace ? TRUE : FALSE;
    info->rootDirectory = handleOf(to.fd_.get());
    info->fileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
    std::memcpy(info->fileName, wide.data(), info->fileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(h->get(), &io, info, static_cast<ULONG>(buffer.size()),
                                                 static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
    if (status < 0) {
      const DWORD error = RtlNtStatusToDosError(status);
      // A name taken that may not be replaced: some file systems say only that access was denied.
      if (!replace && (error == ERROR_ACCESS_DENIED || error == ERROR_ALREADY_EXISTS) && to.entry(target))
        return systemFailure(EEXIST);
      return systemFailure(errnoOf(error));
    }
    return {};
  });
}

Expected<void> Directory::removeEntry(const std::string& name) const {
  if (auto ok = usable(); !ok) return ok;
  if (!bareName(name)) return systemFailure(EINVAL);
  return whileShared([&]() -> Expected<void> {
    const auto h = openIn(handleOf(fd_.get()), name, DELETE, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!h) return h.error();
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone)) return lastFailure();
    return {};
  });
}

Expected<std::vector<FolderEntry>> Directory::list() const {
  if (auto ok = usable(); !ok) return ok.error();
  // Each listing starts again at the folder's start (the restart class).
  const HANDLE listing = handleOf(fd_.get());
  std::vector<FolderEntry> entries;
  std::vector<BYTE> buffer(64 * 1024);
  for (FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;; what = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(listing, what, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return lastFailure();
    }
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      const std::string name = narrow(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != "..") {
        auto st = entry(name);
        if (st)
          entries.push_back({name, *st});
        else if (st.error().errnum != ENOENT)  // gone since it was listed
          return st.error();
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Expected<void> Directory::sync() const { return usable(); }

}  // namespace util
