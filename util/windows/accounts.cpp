/*
 * Maps Windows security identifiers onto the small owner numbers and permission bits that util/
 * judges entries by. ownerNumber sorts a SID into 0 for the system's accounts, 1 for this
 * process's token user, or 2 and up for any other account, recorded in a mutex-guarded list that
 * accountName reads back. modeOf folds an access list into POSIX-like bits, counting only accounts
 * other than the owner and those same system and own accounts. ownersOnlyDescriptor and errnoOf
 * serve folder creation and error reporting.
 */
#include "util/windows/accounts.h"

#include <sddl.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "util/windows/wide.h"

namespace util::windows {
namespace {

// The SIDs met so far, by their number less 2.
std::mutex accountsMutex;
// Entries are only ever appended, so the number an account gets stays the same for the whole run.
std::vector<std::vector<BYTE>> accounts;

// The bytes are copied so that the SID outlives the descriptor or buffer it was read from.
std::vector<BYTE> copyOf(PSID sid) {
  const DWORD n = GetLengthSid(sid);
  std::vector<BYTE> copy(n);
  CopySid(n, copy.data(), sid);
  return copy;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
bool isTrustedInstaller(PSID sid) {
  // Built once, on first use; if the conversion fails it stays empty and no SID matches it.
  static const std::vector<BYTE> trustedInstaller = [] {
    PSID s = nullptr;
    std::vector<BYTE> copy;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s)) {
      copy = copyOf(s);
      LocalFree(s);
    }
    return copy;
  }();
  return !trustedInstaller.empty() && EqualSid(sid, const_cast<BYTE*>(trustedInstaller.data()));
}

bool systemAccount(PSID sid) {
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) ||
         isTrustedInstaller(sid);
}

// The user of this process's token.
const std::vector<BYTE>& processUser() {
  // GetTokenInformation is called twice: first with no buffer to learn the size, then to fill the
  // buffer. Any failure leaves the copy empty, and then no SID counts as this program's own.
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> copy;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return copy;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
      copy = copyOf(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    CloseHandle(token);
    return copy;
  }();
  return user;
}

bool ownAccount(PSID sid) {
  const std::vector<BYTE>& user = processUser();
  return !user.empty() && EqualSid(sid, const_cast<BYTE*>(user.data()));
}

// Rights that let an account add entries to a folder (or write a file), and those that let it also
// remove or rename what others made there, or change who may.
constexpr ACCESS_MASK kAdds = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;
// Rights in kChanges let others undo or replace what someone else made. Rights only in kAdds are
// treated like a sticky folder.
constexpr ACCESS_MASK kChanges = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

// A null or invalid SID gets 2, which is neither 0 nor 1. A new account is appended and gets size
// + 1: the first one gets 2, the next one 3.
std::uint32_t ownerNumber(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return 2;
  if (systemAccount(sid)) return 0;
  if (ownAccount(sid)) return 1;
  const std::lock_guard<std::mutex> lock(accountsMutex);
  for (std::size_t i = 0; i < accounts.size(); ++i)
    if (EqualSid(sid, accounts[i].data())) return static_cast<std::uint32_t>(i + 2);
  accounts.push_back(copyOf(sid));
  return static_cast<std::uint32_t>(accounts.size() + 1);
}

// The SID is copied while the lock is held, so that the slow account lookup runs without the lock.
std::string accountName(std::uint32_t owner) {
  std::vector<BYTE> sid;
  if (owner == 1) {
    sid = processUser();
  } else if (owner >= 2) {
    const std::lock_guard<std::mutex> lock(accountsMutex);
    if (owner - 2 < accounts.size()) sid = accounts[owner - 2];
  }
  if (owner == 0) return "SYSTEM";
  if (sid.empty()) return std::to_string(owner);
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use{};
  // If the account cannot be looked up, its SID's text stands in for its name.
  if (!LookupAccountSidW(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use)) return sidText(sid.data());
  return domainSize > 0 ? narrow(domain) + "\\" + narrow(name) : narrow(name);
}

// Only allow entries that apply to the entry itself count. Deny entries and inherit-only ones are
// skipped. For example, if Users hold only FILE_APPEND_DATA, the result is 0700|01022 = 01722. If
// they also hold DELETE, it is 0722.
std::uint32_t modeOf(PSID owner, const ACL* dacl, bool present) {
  if (!present || dacl == nullptr) return 0777;
  std::uint32_t mode = 0700;
  bool adds = false, changes = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((owner != nullptr && EqualSid(sid, owner)) || systemAccount(sid) || ownAccount(sid)) continue;
    adds = adds || (allowed->Mask & kAdds) != 0;
    changes = changes || (allowed->Mask & kChanges) != 0;
    // Any read right for another account adds group and other read (044).
    if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0) mode |= 044;
  }
  // Others who may only add entries are held as the sticky bit holds them on POSIX: they cannot remove or
  // rename an entry they did not make.
  if (changes) mode |= 022;
  if (adds && !changes) mode |= 01022;
  return mode;
}

std::wstring ownersOnlyDescriptor() {
  const std::vector<BYTE>& user = processUser();
  // "OW" stands for the owner's rights when the token's user is not known.
  const std::wstring self = user.empty() ? L"OW" : widen(sidText(const_cast<BYTE*>(user.data())));
  // Protected (P): nothing inherited; each allowed all (FA) on the folder, its sub-folders and its files.
  return L"D:P(A;OICI;FA;;;" + self + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

// Codes not listed become EIO. Names that cannot be resolved become ELOOP, just as a loop of links
// would.
int errnoOf(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_DELETE_PENDING: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    default: return EIO;
  }
}

}  // namespace util::windows
