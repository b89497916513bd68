// Where this platform keeps things by default, and how it writes a path: the one place that knows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

#ifdef _WIN32
// Windows takes '/' as well, but shows and expects '\'.
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kPathSeparators = "\\/";
inline constexpr const char* kDefaultWorkFolder = "D:\\ZEK\\";
inline constexpr char kPathListSeparator = ';';  // between the paths of a list (PATH)
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparators = "/";
inline constexpr const char* kDefaultWorkFolder = "/srv/zek/";
inline constexpr char kPathListSeparator = ':';
#endif

// A path from its UTF-8 text, and its UTF-8 text: std::filesystem's own conversions of a narrow string
// follow the C library's locale on Windows, which is not UTF-8.
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& path);

// True for a character that separates the parts of a path here.
bool isPathSeparator(char c);

// Where the state folders of work folders are kept when nothing names one, ending with a separator:
// $XDG_STATE_HOME/importmivo/ when XDG_STATE_HOME is an absolute path, else $HOME/.local/state/importmivo/;
// on Windows %ProgramData%\ImportMivo\ whatever they say.
std::string stateFoldersRoot(const std::string& xdgStateHome, const std::string& home);

// The configuration file read when none is named and the environment names none:
// /etc/importmivo/importmivo.conf; on Windows %ProgramData%\ImportMivo\importmivo.conf.
std::string defaultConfigFile();

}  // namespace util
