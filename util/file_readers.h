// Who may read a file: a configuration that holds a password must be readable by its owner (and those
// the administrator chose) only.
#pragma once

#include <optional>
#include <string>

namespace util {

// How a file is open to anyone on the host, and how to close it.
struct OpenToAnyone {
  std::string how;           // "mod 0644"; on Windows "Users pot citi"
  std::string fix;           // "chmod o-rwx FILE"; on Windows an icacls command line
  std::string passwordFile;  // where libpq reads passwords instead: ~/.pgpass, %APPDATA%\postgresql\pgpass.conf
};

// Set when every user of the host may read `path`: its mode lets others read it (POSIX), or its access
// list lets Everyone, Authenticated Users or Users read it (Windows). Nothing when it cannot be told.
std::optional<OpenToAnyone> openToAnyone(const std::string& path);

}  // namespace util
