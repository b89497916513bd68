#include "util/file_readers.h"

#include <aclapi.h>
#include <windows.h>

#include <array>
#include <memory>

#include "util/text.h"
#include "util/windows/wide.h"

namespace util {
namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// True when the access list lets the group `wellKnown` read the file.
bool groupMayRead(ACL* acl, WELL_KNOWN_SID_TYPE wellKnown) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(wellKnown, nullptr, sid, &size)) return false;
  TRUSTEE_W trustee{};
  BuildTrusteeWithSidW(&trustee, sid);
  ACCESS_MASK rights = 0;
  if (GetEffectiveRightsFromAclW(acl, &trustee, &rights) != ERROR_SUCCESS) return false;
  return (rights & FILE_READ_DATA) != 0;
}

}  // namespace

std::optional<OpenToAnyone> openToAnyone(const std::string& path) {
  ACL* acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(windows::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &acl, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  // No access list at all: everyone may do everything.
  const bool open = acl == nullptr || groupMayRead(acl, WinWorldSid) || groupMayRead(acl, WinAuthenticatedUserSid) ||
                    groupMayRead(acl, WinBuiltinUsersSid);
  if (!open) return std::nullopt;
  return OpenToAnyone{"Everyone, Authenticated Users sau Users il pot citi",
                      "icacls \"" + printable(path) + "\" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F",
                      "%APPDATA%\\postgresql\\pgpass.conf"};
}

}  // namespace util
