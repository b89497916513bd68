#include "util/trusted_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace util {
namespace {

constexpr int kMaxLinks = 40;

using Why = Untrusted::Why;

bool othersMayWrite(std::uint32_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

Untrusted untrusted(Why why, std::string path, const EntryStatus& st) {
  return Untrusted{why, std::move(path), st.kind, st.owner, st.mode};
}

// The folder a trusted name leads to: nobody but root and this program's user may have made it, or may
// change what is in it.
std::optional<Untrusted> judgeFolder(const std::string& path, const EntryStatus& folder) {
  if (!trustedOwner(folder.owner)) return untrusted(Why::Owner, path, folder);
  if (othersMayWrite(folder.mode)) return untrusted(Why::Writable, path, folder);
  return std::nullopt;
}

// The folder `folder` at `path`, in which the entry `found` was looked up: others may write in it only
// when its sticky bit keeps them from renaming or removing a trusted entry.
std::optional<Untrusted> judgeLookedIn(const std::string& path, const EntryStatus& folder, const EntryStatus& found) {
  if (!trustedOwner(folder.owner)) return untrusted(Why::Owner, path, folder);
  const bool sticky = (folder.mode & S_ISVTX) != 0;
  if (othersMayWrite(folder.mode) && !(sticky && trustedOwner(found.owner)))
    return untrusted(Why::Writable, path, folder);
  return std::nullopt;
}

// The names of a path, "." and empty ones left out, in front of `rest`.
void prepend(const std::string& path, std::deque<std::string>& rest) {
  std::deque<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = slash + 1;
  }
  rest.insert(rest.begin(), names.begin(), names.end());
}

// Where a link's text starts: the root for an absolute one, else the folder that holds the link.
Expected<Directory> startOf(const std::string& target, const Directory& holder) {
  if (target.starts_with('/')) return Directory::open("/");
  return holder.duplicate();
}

// Follows `target`, what a trusted link of `holder` says, one name at a time.
Expected<TrustedFolder> follow(const Directory& holder, const std::string& target, TrustedFolder out) {
  auto start = startOf(target, holder);
  if (!start) return start.error();
  Directory here = std::move(*start);
  std::deque<std::string> rest;
  prepend(target, rest);
  int links = kMaxLinks;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name != "..") {
      const auto folder = here.status();
      if (!folder) return folder.error();
      const auto found = here.entry(name);
      if (!found) return found.error();
      if (found->kind == EntryKind::SymbolicLink) {
        // Judged and followed as read: the link's owner and its text come from the one link.
        const auto link = here.readLink(name);
        if (!link) return link.error();
        auto why = judgeLookedIn(here.path(), *folder, link->status);
        if (!why && !trustedOwner(link->status.owner)) why = untrusted(Why::Owner, here.path() + name, link->status);
        if (why) {
          out.untrusted = std::move(why);
          return out;
        }
        if (--links < 0) return systemFailure(ELOOP);
        prepend(link->target, rest);
        auto next = startOf(link->target, here);
        if (!next) return next.error();
        here = std::move(*next);
        continue;
      }
      if (found->kind != EntryKind::Folder) return systemFailure(ENOTDIR);
      if (auto why = judgeLookedIn(here.path(), *folder, *found)) {
        out.untrusted = std::move(why);
        return out;
      }
    }
    auto next = here.openFolder(name);
    if (!next) return next.error();
    here = std::move(*next);
  }
  const auto reached = here.status();
  if (!reached) return reached.error();
  if (auto why = judgeFolder(here.path(), *reached)) {
    out.untrusted = std::move(why);
    return out;
  }
  out.folder = std::move(here);
  return out;
}

}  // namespace

std::uint32_t ownUser() { return static_cast<std::uint32_t>(::geteuid()); }

bool trustedOwner(std::uint32_t user) { return user == 0 || user == ownUser(); }

Expected<TrustedFolder> openTrustedFolder(const Directory& parent, const std::string& name) {
  const auto entry = parent.entry(name);
  if (!entry) return entry.error();
  TrustedFolder out;
  const std::string path = parent.path() + name;
  if (entry->kind == EntryKind::SymbolicLink) {
    // Judged and followed as read: the link's owner and its text come from the one link.
    const auto link = parent.readLink(name);
    if (!link) return link.error();
    out.link = link->target;
    if (!trustedOwner(link->status.owner)) {
      out.untrusted = untrusted(Why::Owner, path, link->status);
      return out;
    }
    return follow(parent, link->target, std::move(out));
  }
  if (entry->kind != EntryKind::Folder) return systemFailure(ENOTDIR);
  // Judged as opened: a link put in its place meanwhile is not followed (ELOOP).
  auto opened = parent.openFolder(name);
  if (!opened) return opened.error();
  const auto status = opened->status();
  if (!status) return status.error();
  if (auto why = judgeFolder(path + '/', *status)) {
    out.untrusted = std::move(why);
    return out;
  }
  out.folder = std::move(*opened);
  return out;
}

}  // namespace util
