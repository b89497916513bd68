#include "util/file_readers.h"

#include <endian.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace util {
namespace {

// An entry of a POSIX ACL as Linux keeps it in the attribute system.posix_acl_access (little-endian):
// a version word, then entries of a tag, permissions and the id of a named user or group.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kRead = 4;

// The ACL entries of the file; none when it has no ACL beyond its mode.
std::vector<AclEntry> aclOf(int fd) {
  const char* name = "system.posix_acl_access";
  const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(size));
  const ssize_t n = ::fgetxattr(fd, name, buffer.data(), buffer.size());
  std::uint32_t version = 0;
  if (n < static_cast<ssize_t>(sizeof version)) return {};
  std::memcpy(&version, buffer.data(), sizeof version);
  if (le32toh(version) != kAclVersion) return {};
  std::vector<AclEntry> entries;
  for (std::size_t at = sizeof version; at + 8 <= static_cast<std::size_t>(n); at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, buffer.data() + at, 2);
    std::memcpy(&e.perm, buffer.data() + at + 2, 2);
    std::memcpy(&e.id, buffer.data() + at + 4, 4);
    entries.push_back({le16toh(e.tag), le16toh(e.perm), le32toh(e.id)});
  }
  return entries;
}

std::string groupName(gid_t gid) {
  const struct group* g = ::getgrgid(gid);
  return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

// The users the group lists, and those whose primary group it is; each once, sorted.
std::vector<std::string> membersOf(gid_t gid) {
  std::vector<std::string> members;
  if (const struct group* g = ::getgrgid(gid); g != nullptr)
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  ::setpwent();
  while (const struct passwd* p = ::getpwent())
    if (p->pw_gid == gid) members.emplace_back(p->pw_name);
  ::endpwent();
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

FileReaders::Group groupOf(gid_t gid, bool byAcl) { return {groupName(gid), membersOf(gid), byAcl}; }

}  // namespace

std::string userName(uid_t uid) {
  const struct passwd* p = ::getpwuid(uid);
  return p != nullptr ? std::string(p->pw_name) : std::to_string(uid);
}

FileReaders readersOf(int fd, const struct stat& st) {
  FileReaders readers;
  const std::vector<AclEntry> acl = aclOf(fd);
  if (acl.empty()) {
    readers.everyone = (st.st_mode & S_IROTH) != 0;
    if ((st.st_mode & S_IRGRP) != 0) readers.groups.push_back(groupOf(st.st_gid, false));
    return readers;
  }
  // With named entries, the mask bounds what they and the file's group may do.
  std::uint16_t mask = kRead;
  for (const AclEntry& e : acl)
    if (e.tag == kAclMask) mask = e.perm;
  for (const AclEntry& e : acl) {
    const bool reads = (e.perm & kRead) != 0;
    const bool masked = reads && (mask & kRead) != 0;
    if (e.tag == kAclOther && reads) readers.everyone = true;
    if (e.tag == kAclGroupObj && masked) readers.groups.push_back(groupOf(st.st_gid, false));
    if (e.tag == kAclGroup && masked) readers.groups.push_back(groupOf(e.id, true));
    if (e.tag == kAclUser && masked) readers.users.push_back(userName(e.id));
  }
  return readers;
}

}  // namespace util
