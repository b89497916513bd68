// The fate of a file: what became of it, in one vocabulary for the run (the summary, the --verbose
// line, the report and the metrics) and for the import journal (its column soarta).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Fate {
  Imported,      // admitted and imported: processed folder
  NotAdmitted,   // loaded, but not of its list's kind: processed folder, nothing imported
  Failed,        // did not load, or its import failed: error-log row, failed folder
  Unrecognised,  // its name is of no known kind: unrecognised folder
  // The same name and bytes were imported before (the import journal says so): only moved to the
  // processed folder, never handed to its server import function again.
  AlreadyImported,
  Vanished,  // gone from the work folder before its turn (another process took it): skipped
  // Held open by another program without leave to share it (the dropper still writing it, an antivirus
  // reading it; Windows): left unread in the work folder for the next run
  Busy,
  Interrupted,  // journal only: the run broke down with the file in hand
  Requeued,     // journal only: importmivo requeue --again, to be imported once more
};

// The work folder's output folders: where the files of each fate go.
enum class Folder {
  None,          // the file stays where it is
  Processed,     // FisiereTransferate
  Failed,        // FisiereCuEroare
  Unrecognised,  // FisiereNetratate
};

// The folder's name in the work folder, without a slash ("" for none). The one place that names them.
constexpr const char* folderName(Folder folder) {
  switch (folder) {
    case Folder::None: return "";
    case Folder::Processed: return "FisiereTransferate";
    case Folder::Failed: return "FisiereCuEroare";
    case Folder::Unrecognised: return "FisiereNetratate";
  }
  return "";
}
// The folder in `workDir` (which ends with a path separator), ending with one.
std::string folderPath(const std::string& workDir, Folder folder);

// What is said of a fate, and where its files go.
struct FateWords {
  const char* key;   // in the JSON report and the journal's column soarta ("imported", "not_admitted", ...)
  const char* text;  // in the summary, the --verbose line and the history ("importat", ...)
  Folder folder;     // the output folder
};
const FateWords& wordsOf(Fate fate);

// The fate's files go to the processed folder (FisiereTransferate).
inline bool goesToProcessed(Fate fate) { return wordsOf(fate).folder == Folder::Processed; }

// The run skipped the file, leaving it where it is: it is not read, journalled, moved nor counted as
// failed (gone before its turn, or held open by another program).
inline bool skipped(Fate fate) { return fate == Fate::Vanished || fate == Fate::Busy; }

// The fate whose key this is, if any.
std::optional<Fate> fateOfKey(std::string_view key);

// The keys of the fates whose files go to `folder`.
std::vector<std::string> fateKeysOf(Folder folder);

}  // namespace app
