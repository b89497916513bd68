// How the operator of this system mends who owns a folder and who may change it: the accounts as the
// system names them and the commands as they are typed in its shell (util/posix/: a Unix shell;
// util/windows/: cmd.exe, with icacls for owners and rights). Messages above util/ take their fixes from
// here, so that a Windows operator is never told to chmod.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// An account as a message names it: "ion (uid 1000)"; on Windows "SERVER\ion".
std::string accountText(std::uint32_t owner);

// Who else may change an entry, as the system grants it, from the permission bits util/ gives it: "mod
// 0777"; on Windows, where those bits stand for an access list, "dupa lista sa de acces".
std::string othersRightsText(std::uint32_t mode);

// The system's own account that may own any trusted folder, as it follows "a" or "dati-o": "lui root";
// on Windows "Administratorilor".
const char* systemAccount();

// Leaves the right to change the folder at `path` to its owner, the system's own accounts and this
// program's user alone.
std::string othersMayNotWriteCommand(const std::string& path);

// Gives the folder at `path` to this program's user and lets that user write in it.
std::string giveToProgramUserCommand(const std::string& path);

// Lets this program's user write in the folder at `path`, whoever owns it (the folder that another system
// writes in too).
std::string letProgramUserWriteCommand(const std::string& path);

// Gives the link at `path` itself (not what it names) to the system's own account.
std::string giveLinkToSystemCommand(const std::string& path);

// Removes the link at `path`, leaving what it names as it is.
std::string removeLinkCommand(const std::string& path);

// Makes the folder at `path` and the folders above it that are missing; `ownersOnly`: reachable by its
// owner alone (and, on Windows, SYSTEM and the Administrators).
std::string makeFolderCommand(const std::string& path, bool ownersOnly = false);

}  // namespace util
