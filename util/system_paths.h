// Where this platform keeps things by default, and how it writes a path: the one place that knows.
#pragma once

#include <string>

namespace util {

#ifdef _WIN32
// Windows takes '/' as well, but shows and expects '\'.
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kPathSeparators = "\\/";
inline constexpr const char* kDefaultWorkFolder = "D:\\ZEK\\";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparators = "/";
inline constexpr const char* kDefaultWorkFolder = "/srv/zek/";
#endif

// True for a character that separates the parts of a path here.
bool isPathSeparator(char c);

// The configuration file read when none is named and the environment names none:
// /etc/importmivo/importmivo.conf; on Windows %ProgramData%\ImportMivo\importmivo.conf.
std::string defaultConfigFile();

}  // namespace util
