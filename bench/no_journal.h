// The run without its import journal: nothing is looked up, nothing recorded, and every file is handed
// to its server import function. Only the benchmark uses it, to measure side by side what the journal
// costs the program as users run it.
#pragma once

#include "app/journal/run_journal.h"

namespace bench {

class NoJournal : public app::RunJournal {
 public:
  using RunJournal::RunJournal;
  void askAhead(std::vector<std::string>) override {}
  void lookAhead() override {}
  app::KnownFile known(const std::string&, const std::string&) override { return {}; }
  std::optional<imports::PostingRecord> posting(const app::JournalEntry&) override { return std::nullopt; }
  void record(const app::JournalEntry&) override {}
};

}  // namespace bench
