// Who besides its owner may read a file, as this system grants it: its mode and its access control list
// (ACL) on POSIX, its access list (DACL) on Windows. A file that may hold a password is read through the
// one handle whose readers are judged, so that what was judged and what was read are the same file.
#pragma once

#include <cstdint>
#include <string>

#include "util/expected.h"

namespace util {

// Who may read a file besides its owner, root (on Windows: SYSTEM and the Administrators), the user this
// program runs as and the user `serviceUser`: a phrase ("grupul mivo (membri: mivo)", "toti utilizatorii
// (mod 0644)"), empty when nobody; and the commands that take their right away.
struct OtherReaders {
  std::string who;
  std::string fix;
};

// A small file read whole, with its other readers as they were while it was read.
struct GuardedFile {
  std::string text;
  OtherReaders others;
};

// Reads the file at `path` (never a folder: EISDIR; a FIFO or a device is not waited on), or with
// `readText` false only opens it for its other readers. A failure holds the errno and what the system
// said.
Expected<GuardedFile> readGuardedFile(const std::string& path, const std::string& serviceUser, bool readText = true);

// Where libpq reads a password when the connection string has none, and when it reads it, as advice
// says it: "~/.pgpass al utilizatorului care ruleaza importul (libpq il citeste doar cu modul 0600)"; on
// Windows %APPDATA%\postgresql\pgpass.conf of that user.
std::string passwordFileAdvice();

// The name of a user, or its number when the user database has none.
std::string userName(std::uint32_t uid);

}  // namespace util
