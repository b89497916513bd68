// The commands as cmd.exe takes them: icacls sets owners (/setowner, /L for a link itself) and rights; an
// account is named by its SID where its name depends on the system's language (*S-1-5-32-544, the
// Administrators; *S-1-5-18, SYSTEM).
#include "util/fix_commands.h"

#include <fmt/format.h>

#include "util/file_readers.h"
#include "util/text.h"
#include "util/trusted_folder.h"

namespace util {
namespace {

// A path as cmd.exe takes it: quoted (its names may hold spaces), without the separator at its end that
// would escape the closing quote.
std::string quoted(const std::string& path) {
  std::string p = printable(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return '"' + p + '"';
}

std::string programUser() { return printable(userName(ownUser())); }

}  // namespace

std::string accountText(std::uint32_t owner) { return printable(userName(owner)); }

std::string othersRightsText(std::uint32_t) { return "dupa lista sa de acces"; }

const char* systemAccount() { return "Administratorilor"; }

// The rights passed on from the folder above (on a data drive, Authenticated Users may change what is made
// in its root) are dropped; this program's user, SYSTEM and the Administrators get full control.
std::string othersMayNotWriteCommand(const std::string& path) {
  return fmt::format("icacls {} /inheritance:r /grant:r \"{}:(OI)(CI)F\" *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F",
                     quoted(path), programUser());
}

std::string giveToProgramUserCommand(const std::string& path) {
  return fmt::format("icacls {0} /setowner \"{1}\" && icacls {0} /grant \"{1}:(OI)(CI)F\"", quoted(path),
                     programUser());
}

std::string letProgramUserWriteCommand(const std::string& path) {
  return fmt::format("icacls {} /grant \"{}:(OI)(CI)M\"", quoted(path), programUser());
}

std::string giveLinkToSystemCommand(const std::string& path) {
  return fmt::format("icacls {} /setowner *S-1-5-32-544 /L", quoted(path));
}

// rmdir removes a link to a folder (symbolic or a junction) without entering it; del removes one to a file.
std::string removeLinkCommand(const std::string& path) { return fmt::format("rmdir {}", quoted(path)); }

std::string makeFolderCommand(const std::string& path, bool ownersOnly) {
  const std::string made = "mkdir " + quoted(path);
  return ownersOnly ? made + " && " + othersMayNotWriteCommand(path) : made;
}

}  // namespace util
