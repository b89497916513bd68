#include "util/fix_commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "util/file_readers.h"
#include "util/text.h"

namespace util {
namespace {

// A path as the shell takes it: without a slash at its end, which would make chown -h or rm act on what a
// link names rather than on the link, and in single quotes when it holds more than plain characters.
std::string bare(const std::string& path) {
  std::string p = printable(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const bool plain = std::all_of(p.begin(), p.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return p;
  std::string quoted = "'";
  for (const char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string accountText(std::uint32_t owner) { return fmt::format("{} (uid {})", printable(userName(owner)), owner); }

std::string othersRightsText(std::uint32_t mode) { return fmt::format("mod {:04o}", mode); }

const char* systemAccount() { return "lui root"; }

std::string othersMayNotWriteCommand(const std::string& path) { return "chmod go-w " + bare(path); }

std::string giveToProgramUserCommand(const std::string& path) {
  const std::string user = printable(userName(::geteuid()));
  return fmt::format("chown {0} {1} && chmod u+rwx {1}", user, bare(path));
}

std::string letProgramUserWriteCommand(const std::string& path) {
  return fmt::format("setfacl -m u:{}:rwx {}", printable(userName(::geteuid())), bare(path));
}

std::string giveLinkToSystemCommand(const std::string& path) { return "chown -h root " + bare(path); }

std::string removeLinkCommand(const std::string& path) { return "rm " + bare(path); }

std::string makeFolderCommand(const std::string& path, bool ownersOnly) {
  return (ownersOnly ? "mkdir -m 0700 -p " : "mkdir -p ") + bare(path);
}

}  // namespace util
