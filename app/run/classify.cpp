/*
 * Turns the work folder into the run's input. It opens the folder once, lists it, keeps the
 * entries whose names end in .xml and are old enough, and sorts those names into per-kind lists by
 * imports::listOf. Every failure to open, list or re-find the folder becomes a WorkFolderError
 * built by one helper, so the message carries the folder path with its trailing slash and the
 * system's reason.
 */
#include "app/run/classify.h"

#include <fmt/format.h>

#include <ctime>

#include "util/text.h"

namespace app {

bool xmlName(std::string_view name) {
  // Names shorter than four bytes cannot hold the extension, and the guard keeps substr in range;
  // ".xml" itself (size 4) passes, and "a.XmL" passes since each letter is compared in either
  // case.
  if (name.size() < 4) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] == 'x' || ext[1] == 'X') && (ext[2] == 'm' || ext[2] == 'M') &&
         (ext[3] == 'l' || ext[3] == 'L');
}

namespace {

[[noreturn]] void workFolderFailure(const std::string& folder, const std::string& reason) {
  throw WorkFolderError(
      fmt::format("Directorul de lucru {} nu poate fi citit: {}. Verificati ca exista, ca este un director si ca "
                  "programul il poate citi (--work-dir).",
                  util::printable(folder), reason));
}

}  // namespace

util::Directory openWorkFolder(const std::string& path) {
  auto work = util::Directory::open(path);
  // The path gets its slash here so the message matches those built from work.path() elsewhere.
  if (!work) workFolderFailure(util::withSlash(path), work.error().message);
  return std::move(*work);
}

void checkWorkFolder(const util::Directory& work) {
  if (const auto here = work.stillAtItsPath(); !here) workFolderFailure(work.path(), here.error().message);
}

std::vector<std::string> scan(const util::Directory& work, double minAgeSeconds) {
  const auto entries = work.list();
  if (!entries) workFolderFailure(work.path(), entries.error().message);
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  // The cutoff for files still being written. With now = 1000.5 and minAgeSeconds = 30, newest is
  // 970.5: a file modified at 980 is skipped and one at 960 is kept. With 0 the test below is
  // skipped, so even a future mtime leaves the file in.
  const double newest = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - minAgeSeconds;
  std::vector<std::string> names;
  for (const util::FolderEntry& e : *entries) {
    if (!xmlName(e.name)) continue;
    const std::timespec& written = e.status.identity.mtime;
    if (minAgeSeconds > 0 && static_cast<double>(written.tv_sec) + static_cast<double>(written.tv_nsec) / 1e9 > newest)
      continue;
    names.push_back(e.name);
  }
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
