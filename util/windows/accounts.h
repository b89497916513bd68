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

// The permission bits that stand for `dacl` on an entry owned by `owner`: the owner's own (0700), and
// 022 when it lets any account but the owner, the system's own and this program's user write in it,
// delete in it, or change its rights (an access list that is missing lets everybody: 0777).
std::uint32_t modeOf(PSID owner, const ACL* dacl, bool present);

// Errno for what Windows said (GetLastError()); a file another program holds open without leave to
// share it (a sharing or lock violation) is EBUSY.
int errnoOf(unsigned long error);

}  // namespace util::windows
