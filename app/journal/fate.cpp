#include "app/journal/fate.h"

#include <array>
#include <cstring>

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

constexpr std::array<Fate, 8> kFates{Fate::Imported,        Fate::NotAdmitted, Fate::Failed,      Fate::Unrecognised,
                                     Fate::AlreadyImported, Fate::Vanished,    Fate::Interrupted, Fate::Requeued};

}  // namespace

const FateWords& wordsOf(Fate fate) { return kWords.at(static_cast<std::size_t>(fate)); }

const Fate* fateOfKey(const char* key) {
  for (const Fate& f : kFates)
    if (std::strcmp(wordsOf(f).key, key) == 0) return &f;
  return nullptr;
}
