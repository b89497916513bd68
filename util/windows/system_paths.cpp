#include "util/system_paths.h"

#include <shlobj.h>
#include <windows.h>

#include "util/windows/wide.h"

namespace util {

namespace {

// %ProgramData%\ImportMivo\, %ProgramData% as the system knows it (C:\ProgramData), whatever the
// environment says.
std::string programFolder() {
  std::string folder = "C:\\ProgramData";
  wchar_t* known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK) folder = windows::narrow(known);
  CoTaskMemFree(known);
  return folder + "\\ImportMivo\\";
}

}  // namespace

std::string stateFoldersRoot(const std::string&, const std::string&) { return programFolder(); }

std::string defaultConfigFile() { return programFolder() + "importmivo.conf"; }

}  // namespace util
