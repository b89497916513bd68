#include "app/run/run.h"

#include <array>

const FateWords& wordsOf(Fate fate) {
  static constexpr std::array<FateWords, 6> words{{
      {"imported", "importat", "FisiereTransferate"},               // Fate::Imported
      {"not_admitted", "neadmis", "FisiereTransferate"},            // Fate::NotAdmitted
      {"failed", "cu eroare", "FisiereCuEroare"},                   // Fate::Failed
      {"unrecognised", "netratat", "FisiereNetratate"},             // Fate::Unrecognised
      {"already_imported", "deja importat", "FisiereTransferate"},  // Fate::AlreadyImported
      {"vanished", "disparut", ""},                                 // Fate::Vanished
  }};
  return words.at(static_cast<std::size_t>(fate));
}

void FileTally::add(const FileOutcome& f) {
  std::uint64_t* const counts[] = {&imported, &notAdmitted, &failed, &unrecognised, &alreadyImported, &vanished};
  ++*counts[static_cast<std::size_t>(f.fate)];
  rows += f.rows;
  time += f.time;
}
