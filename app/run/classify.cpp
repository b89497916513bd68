#include "app/run/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "util/system_paths.h"
#include "util/text.h"

namespace app {

bool xmlName(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] == 'x' || ext[1] == 'X') && (ext[2] == 'm' || ext[2] == 'M') &&
         (ext[3] == 'l' || ext[3] == 'L');
}

namespace {

[[noreturn]] void workFolderFailure(const std::string& folder, const std::error_code& ec) {
  throw WorkFolderError(
      fmt::format("Directorul de lucru {} nu poate fi citit: {}. Verificati ca exista, ca este un director si ca "
                  "programul il poate citi (--work-dir).",
                  util::printable(folder), ec.message()));
}

}  // namespace

void checkWorkFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(util::fsPath(folder), ec);
  if (ec) workFolderFailure(folder, ec);
}

std::vector<std::string> scan(const std::string& folder, double minAgeSeconds) {
  std::vector<std::string> names;
  std::error_code ec;
  const auto newest = std::filesystem::file_time_type::clock::now() -
                      std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                          std::chrono::duration<double>(minAgeSeconds));
  std::filesystem::directory_iterator it(util::fsPath(folder), ec);
  if (ec) workFolderFailure(folder, ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) workFolderFailure(folder, ec);
    std::string name = util::utf8Path(it->path().filename());
    if (!xmlName(name)) continue;
    if (minAgeSeconds > 0) {
      std::error_code tec;
      const auto written = it->last_write_time(tec);
      if (!tec && written > newest) continue;
    }
    names.push_back(std::move(name));
  }
  if (ec) workFolderFailure(folder, ec);
  std::sort(names.begin(), names.end());
  return names;
}

std::array<std::vector<std::string>, kFileLists> sortIntoLists(std::vector<std::string> names) {
  std::array<std::vector<std::string>, kFileLists> lists;
  for (auto& name : names) {
    const auto list = static_cast<std::size_t>(imports::listOf(name));
    lists[list].push_back(std::move(name));
  }
  return lists;
}

}  // namespace app
