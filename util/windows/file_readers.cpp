// Who besides its owner may read a file on Windows: the accounts its access list (DACL) lets read it.
#include "util/file_readers.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "util/text.h"
#include "util/windows/accounts.h"
#include "util/windows/wide.h"

namespace util {
namespace {

using windows::errnoOf;
using windows::narrow;
using windows::widen;

// Frees the block GetSecurityInfo allocates; OpenFile's owner and dacl point into that block, so
// they are good only while descriptor holds it.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The check matters because unique_ptr calls its deleter for any non-null pointer, and
// INVALID_HANDLE_VALUE, which a failed CreateFileW leaves in the handle, is not null.
struct HandleCloser {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The file open for reading, and its security descriptor read from that handle.
struct OpenFile {
  Handle handle;
  std::unique_ptr<void, LocalFreer> descriptor;
  PSID owner = nullptr;
  // nullptr when the file has no access list at all; otherReadersOf takes that as everybody may
  // read it.
  ACL* dacl = nullptr;
};

// Opens the file once, with FILE_SHARE_READ only, and takes its owner, its access list and, later,
// its text from this same handle, so the rights judged belong to the content read.
// FILE_FLAG_BACKUP_SEMANTICS lets a folder open too; it is then refused with EISDIR. READ_CONTROL
// is the right GetSecurityInfo needs to read the owner and the DACL.
Expected<OpenFile> openGuarded(const std::string& path) {
  OpenFile f;
  f.handle.reset(CreateFileW(widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.handle.get() == INVALID_HANDLE_VALUE) return systemFailure(errnoOf(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // If GetFileInformationByHandle itself fails, the folder check is skipped and the open goes on.
  if (GetFileInformationByHandle(f.handle.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return systemFailure(EISDIR);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD e =
          GetSecurityInfo(f.handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &f.owner, nullptr, &f.dacl, nullptr, &descriptor);
      e != ERROR_SUCCESS)
    return systemFailure(errnoOf(e));
  // From here the block is freed with LocalFree when the OpenFile goes.
  f.descriptor.reset(descriptor);
  return f;
}

// Reads in 8 KiB pieces until ReadFile reports 0 bytes; a 20000-byte file takes reads of 8192,
// 8192 and 3616 bytes, then 0. A failed read discards what was already read.
Expected<std::string> contentOf(const OpenFile& f) {
  std::string text;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.handle.get(), buffer, sizeof buffer, &n, nullptr)) return systemFailure(errnoOf(GetLastError()));
    if (n == 0) return text;
    text.append(buffer, n);
  }
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The SID of the account `name`, empty when there is none.
std::vector<BYTE> sidOfAccount(const std::string& name) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  wchar_t domain[256];
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, widen(name).c_str(), sid.data(), &size, domain, &domainSize, &use)) return {};
  sid.resize(size);
  return sid;
}

// A nonempty domain gives "domain\name"; with no name found, the SID's string form is used
// instead, and "?" when even that conversion fails.
std::string accountOf(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return domainSize > 0 ? narrow(domain) + "\\" + narrow(name) : narrow(name);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// Only allow entries that apply to the file itself (not inherit-only) and grant FILE_READ_DATA,
// GENERIC_READ or GENERIC_ALL count; deny entries are not weighed against them. An empty result
// means nobody else reads the file; otherwise the readers are joined with "; " and paired with an
// icacls command that leaves full control to the owner, SYSTEM and the Administrators only.
OtherReaders otherReadersOf(const OpenFile& f, const std::string& path, const std::string& serviceUser) {
  // An access list that is missing lets everybody do everything.
  if (f.dacl == nullptr)
    return {"toti utilizatorii (fisierul nu are lista de acces)",
            fmt::format("icacls \"{}\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F \"{}:F\"", printable(path),
                        printable(accountOf(f.owner)))};
  const std::vector<BYTE> service = sidOfAccount(serviceUser);
  std::vector<std::string> who;
  for (DWORD i = 0; i < f.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(f.dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
    // The SID is stored in the entry itself, starting at SidStart.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // The owner, the SIDs for which windows::ownerNumber gives 1 or less, and the service user are
    // not counted as other readers.
    if ((f.owner != nullptr && EqualSid(sid, f.owner)) || windows::ownerNumber(sid) <= 1 ||
        (!service.empty() && EqualSid(sid, const_cast<BYTE*>(service.data()))))
      continue;
    // Everyone, Authenticated Users and the built-in Users get the label for all users; any other
    // account is shown as one named in the access list.
    const bool everybody = isWellKnown(sid, WinWorldSid) || isWellKnown(sid, WinAuthenticatedUserSid) ||
                           isWellKnown(sid, WinBuiltinUsersSid);
    who.push_back(everybody ? fmt::format("toti utilizatorii ({})", printable(accountOf(sid)))
                            : fmt::format("{} (lista de acces)", printable(accountOf(sid))));
  }
  if (who.empty()) return {};
  // The access list made anew: its owner, SYSTEM and the Administrators only.
  return {fmt::format("{}", fmt::join(who, "; ")),
          fmt::format("icacls \"{}\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F \"{}:F\"", printable(path),
                      printable(accountOf(f.owner)))};
}

}  // namespace

// The other readers are judged even when readText is false; the text is then read from the same
// handle. An error from opening or reading is passed back as it is.
Expected<GuardedFile> readGuardedFile(const std::string& path, const std::string& serviceUser, bool readText) {
  const auto file = openGuarded(path);
  if (!file) return file.error();
  GuardedFile read{{}, otherReadersOf(*file, path, serviceUser)};
  if (!readText) return read;
  auto text = contentOf(*file);
  if (!text) return text.error();
  read.text = std::move(*text);
  return read;
}

std::string passwordFileAdvice() {
  return "%APPDATA%\\postgresql\\pgpass.conf al contului care ruleaza importul (libpq il citeste din profilul lui)";
}

std::string userName(std::uint32_t uid) { return windows::accountName(uid); }

}  // namespace util
