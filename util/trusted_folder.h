// Folders that only root and this program's own user can have made what they are. A sub-folder given by
// name may be a symbolic link, which an administrator may have made: it is followed only when the link,
// every link and folder met on the way to what it names, and that folder itself belong to root or to
// this program's user and nobody else can change them, as Postfix and OpenSSH judge the files they trust.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/directory.h"
#include "util/expected.h"

namespace util {

// Why an entry met on the way to a folder is not trusted.
struct Untrusted {
  enum class Why {
    Owner,     // it belongs to another user
    Writable,  // its group or everybody may change it (mode bits 022), and nothing else stops them
  };
  Why why = Why::Owner;
  std::string path;  // the entry concerned
  EntryKind kind = EntryKind::Folder;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
};

// A folder opened after its judgement: open when trusted, else why not.
struct TrustedFolder {
  Directory folder;                    // open when `untrusted` is empty
  std::optional<Untrusted> untrusted;  // the first entry on the way that is not trusted
  std::string link;                    // what the entry says when it is a link ("" for a folder)
};

// The user this program runs as.
std::uint32_t ownUser();

// Whether `user` is root or the user this program runs as.
bool trustedOwner(std::uint32_t user);

// Opens the sub-folder `name` of `parent`, which may be a folder or a symbolic link.
// - A folder: trusted when it belongs to root or to this program's user, and neither its group nor
//   everybody may write in it.
// - A link: the link must belong to root or to this program's user; what it says is then followed one
//   name at a time from `parent` (or from "/"), never through a link that is not itself trusted: every
//   folder in which a name is looked up on the way must be trusted as above (one that others may write in
//   counts when it has the sticky bit and the entry found in it is trusted: nobody else can then rename or
//   remove it), and so must the folder reached. At most 40 links are followed (ELOOP).
// A failure holds the errno: ENOENT (no such entry, or the link leads nowhere), ENOTDIR (it is, or leads
// to, something else than a folder), ELOOP, or what the system said. The folder returned is the one that
// was judged, whatever its names become afterwards.
Expected<TrustedFolder> openTrustedFolder(const Directory& parent, const std::string& name);

}  // namespace util
