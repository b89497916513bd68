/*
 * Maps each fate to its report key, its text and its output folder through one table indexed by
 * the enum's value. It answers lookups both ways: fate to words, key to fate, and folder to the
 * keys of the fates that land there.
 */
#include "app/journal/fate.h"

#include <array>

#include "util/system_paths.h"

namespace app {

namespace {

// Indexed by Fate's underlying value, so its rows must keep the enum's order: nine enumerators,
// one row each.
constexpr std::array<FateWords, 9> kWords{{
    {"imported", "importat", Folder::Processed},               // Fate::Imported
    {"not_admitted", "neadmis", Folder::Processed},            // Fate::NotAdmitted
    {"failed", "cu eroare", Folder::Failed},                   // Fate::Failed
    {"unrecognised", "netratat", Folder::Unrecognised},        // Fate::Unrecognised
    {"already_imported", "deja importat", Folder::Processed},  // Fate::AlreadyImported
    {"vanished", "disparut", Folder::None},                    // Fate::Vanished
    {"busy", "tinut deschis", Folder::None},                   // Fate::Busy
    {"interrupted", "intrerupt", Folder::None},                // Fate::Interrupted
    {"requeued", "repus pentru reimport", Folder::None},       // Fate::Requeued
}};

}  // namespace

std::string folderPath(const std::string& workDir, Folder folder) {
  // Joins the work folder, the folder's name and a trailing separator.
  return workDir + folderName(folder) + util::kPathSeparator;
}

// at() throws std::out_of_range for a value outside the table instead of reading past it.
const FateWords& wordsOf(Fate fate) { return kWords.at(static_cast<std::size_t>(fate)); }

std::optional<Fate> fateOfKey(std::string_view key) {
  // A linear search over the table, whose index is the fate; an unknown key gives nullopt.
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (key == kWords[i].key) return static_cast<Fate>(i);
  return std::nullopt;
}

// Keys come in table order: Folder::Processed gives imported, not_admitted and already_imported,
// and Folder::None gives the four fates that leave the file in place.
std::vector<std::string> fateKeysOf(Folder folder) {
  std::vector<std::string> keys;
  for (const FateWords& w : kWords)
    if (folder == w.folder) keys.emplace_back(w.key);
  return keys;
}

}  // namespace app
