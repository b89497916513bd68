#include "util/file_readers.h"

#include <endian.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fd.h"
#include "util/text.h"

namespace util {
namespace {

struct FileReaders {
  // A group that may read the file, with its members: the users it lists and those whose primary
  // group it is.
  struct Group {
    std::string name;
    std::vector<std::string> members;
    bool byAcl = false;  // an entry of the ACL, not the file's own group
  };
  bool everyone = false;  // the permissions of others
  std::vector<Group> groups;
  std::vector<std::string> users;  // users the ACL names
};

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

std::string userNameOf(uid_t uid) {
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
    if (e.tag == kAclUser && masked) readers.users.push_back(userNameOf(e.id));
  }
  return readers;
}

// The file, open: its status and readers taken from the descriptor read.
struct OpenFile {
  Fd fd;
  struct stat st {};
};

Expected<OpenFile> openGuarded(const std::string& path) {
  OpenFile c;
  c.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!c.fd || ::fstat(c.fd.get(), &c.st) != 0) return systemFailure(errno);
  if (S_ISDIR(c.st.st_mode)) return systemFailure(EISDIR);
  return c;
}

Expected<std::string> contentOf(const OpenFile& c) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(c.fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure(errno);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Root reads any file; the owner, the user the program runs as and the service's user may read what the
// file holds for them.
bool mayRead(const std::string& user, uid_t owner, const std::string& serviceUser) {
  return user == userNameOf(0) || user == userNameOf(owner) || user == userNameOf(::geteuid()) || user == serviceUser;
}

OtherReaders otherReadersOf(const OpenFile& c, const std::string& path, const std::string& serviceUser) {
  const FileReaders readers = readersOf(c.fd.get(), c.st);
  const std::string shown = printable(path);
  std::vector<std::string> who, fixes, aclEntries;
  if (readers.everyone) {
    who.push_back(fmt::format("toti utilizatorii (mod {:04o})", c.st.st_mode & 07777));
    fixes.push_back("chmod o-rwx " + shown);
  }
  for (const FileReaders::Group& g : readers.groups) {
    std::vector<std::string> others;
    for (const std::string& m : g.members)
      if (!mayRead(m, c.st.st_uid, serviceUser)) others.push_back(m);
    if (others.empty()) continue;
    who.push_back(fmt::format("grupul {} ({}membri: {})", printable(g.name), g.byAcl ? "lista de acces ACL; " : "",
                              printable(fmt::format("{}", fmt::join(others, ", ")))));
    if (g.byAcl)
      aclEntries.push_back("g:" + g.name);
    else
      fixes.push_back(fmt::format("chmod g-rwx {0} (sau un grup fara alti membri: chgrp {1} {0})", shown, serviceUser));
  }
  for (const std::string& u : readers.users) {
    if (mayRead(u, c.st.st_uid, serviceUser)) continue;
    who.push_back(fmt::format("utilizatorul {} (lista de acces ACL)", printable(u)));
    aclEntries.push_back("u:" + u);
  }
  if (!aclEntries.empty())
    fixes.push_back(printable(fmt::format("setfacl -x {} {}", fmt::join(aclEntries, ","), path)));
  return {fmt::format("{}", fmt::join(who, "; ")), fmt::format("{}", fmt::join(fixes, "; "))};
}

}  // namespace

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
  return "~/.pgpass al utilizatorului care ruleaza importul (libpq il citeste doar cu modul 0600)";
}

std::string userName(std::uint32_t uid) { return userNameOf(static_cast<uid_t>(uid)); }

}  // namespace util
