// The fate of a file: what became of it, in one vocabulary for the run (the summary, the --verbose
// line, the report and the metrics) and for the import journal (its column soarta).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Fate {
  Imported,      // admitted and imported: processed folder
  NotAdmitted,   // loaded, but not of its list's kind: processed folder, nothing imported
  Failed,        // did not load, or its import failed: error-log row, failed folder
  Unrecognised,  // its name is of no known kind: unrecognised folder
  // The same name and bytes were imported before (the import journal says so): only moved to the
  // processed folder, never handed to its server import function again.
  AlreadyImported,
  Vanished,     // gone from the work folder before its turn (another process took it): skipped
  Interrupted,  // journal only: the run broke down with the file in hand
  Requeued,     // journal only: importmivo requeue --again, to be imported once more
};

// What is said of a fate, and where its files go.
struct FateWords {
  const char* key;     // in the JSON report and the journal's column soarta ("imported", "not_admitted", ...)
  const char* text;    // in the summary, the --verbose line and the history ("importat", ...)
  const char* folder;  // the output folder, without the work folder and the slash ("" for none)
};
const FateWords& wordsOf(Fate fate);

// The fate whose key this is, if any.
std::optional<Fate> fateOfKey(std::string_view key);

// The keys of the fates whose files go to `folder` ("FisiereTransferate", ...).
std::vector<std::string> fateKeysOf(std::string_view folder);
