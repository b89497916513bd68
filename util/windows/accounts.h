// The accounts of Windows as util/ judges them: who owns an entry, and who besides may change it, from
// its security descriptor. For util/windows/ only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace util::windows {

// The number util/ gives the owner `sid` (EntryStatus::owner): 0 for the system's own accounts (SYSTEM,
// the Administrators, TrustedInstaller), 1 for the user this program runs as, and for any other account a
// number of its own from 2 on, the same for the whole run.
std::uint32_t ownerNumber(PSID sid);

// The account's name (DOMAIN\name, or its SID's text when it has none) of an owner's number.
std::string accountName(std::uint32_t owner);

// The permission bits that stand for `dacl` on an entry owned by `owner`, for any account but the owner,
// the system's own and this program's user: the owner's own (0700); 044 when others may read; 022 when
// they may delete or rename in it or change its rights; 01022 (writable, sticky) when they may only add
// to it (an access list that is missing lets everybody: 0777).
std::uint32_t modeOf(PSID owner, const ACL* dacl, bool present);

// The text (SDDL) of a security descriptor that lets only this program's user, SYSTEM and the
// Administrators reach an entry and what it will hold, whatever the folder above passes on: POSIX's 0700.
std::wstring ownersOnlyDescriptor();

// Errno for what Windows said (GetLastError()); a file another program holds open without leave to
// share it (a sharing or lock violation) is EBUSY.
int errnoOf(unsigned long error);

}  // namespace util::windows
