/*
 * POSIX defaults for the state folders' root and the configuration file.
 */
#include "util/system_paths.h"

namespace util {

std::string stateFoldersRoot(const std::string& xdgStateHome, const std::string& home) {
  // With xdgStateHome "state" and home "/home/a", base is "/home/a/.local/state"; with both empty,
  // "/.local/state".
  const std::string base =
      !xdgStateHome.empty() && xdgStateHome.front() == '/'
          ? xdgStateHome
          : (home.empty() ? std::string("/") : home + (home.ends_with('/') ? "" : "/")) + ".local/state";
  return base + (base.ends_with('/') ? "" : "/") + "importmivo/";
}

std::string defaultConfigFile() { return "/etc/importmivo/importmivo.conf"; }

}  // namespace util
