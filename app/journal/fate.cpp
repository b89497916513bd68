#include "app/journal/fate.h"

#include <array>

namespace {

constexpr std::array<FateWords, 8> kWords{{
    {"imported", "importat", "FisiereTransferate"},               // Fate::Imported
    {"not_admitted", "neadmis", "FisiereTransferate"},            // Fate::NotAdmitted
    {"failed", "cu eroare", "FisiereCuEroare"},                   // Fate::Failed
    {"unrecognised", "netratat", "FisiereNetratate"},             // Fate::Unrecognised
    {"already_imported", "deja importat", "FisiereTransferate"},  // Fate::AlreadyImported
    {"vanished", "disparut", ""},                                 // Fate::Vanished
    {"interrupted", "intrerupt", ""},                             // Fate::Interrupted
    {"requeued", "repus pentru reimport", ""},                    // Fate::Requeued
}};

}  // namespace

const FateWords& wordsOf(Fate fate) { return kWords.at(static_cast<std::size_t>(fate)); }

std::optional<Fate> fateOfKey(std::string_view key) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (key == kWords[i].key) return static_cast<Fate>(i);
  return std::nullopt;
}

std::vector<std::string> fateKeysOf(std::string_view folder) {
  std::vector<std::string> keys;
  for (const FateWords& w : kWords)
    if (folder == w.folder) keys.emplace_back(w.key);
  return keys;
}
