// The run's own types: how a run is set up, the fate of a file, what became of the files
// and the callbacks through which the program follows a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/journal/fate.h"
#include "imports/kinds.h"
#include "util/system_paths.h"
#include "xml/xml.h"

namespace app {

// The file lists and their names come with the document kinds.
using imports::FileList;
using imports::kFileLists;
using imports::listName;

// The defaults of a run, which the options start from too (app/cli/options.h).
inline constexpr const char* kDefaultWorkDir = util::kDefaultWorkFolder;
inline constexpr double kDefaultLockWaitSeconds = 10;
inline constexpr double kDefaultMinAgeSeconds = 0;
inline constexpr double kDefaultStatementTimeoutSeconds = 0;  // the server's
inline constexpr std::uint64_t kDefaultMaxFileMB = 128;
inline constexpr std::uint64_t kDefaultXmlMemoryMB = xml::kDefaultMemoryBudget >> 20;

// How a run is set up: where the files are, how to reach the database.
struct RunSettings {
  std::string workDir = kDefaultWorkDir;  // ends with '/'
  // Where the importer keeps what it knows of the work folder between runs (app/journal/state_folder.h);
  // ends with '/'.
  std::string stateDir;
  std::string conninfo;                              // empty: libpq's defaults
  double lockWaitSeconds = kDefaultLockWaitSeconds;  // how long to wait for another run to finish before giving up
  double minAgeSeconds = kDefaultMinAgeSeconds;      // files modified more recently are left for the next run
  // A longer statement is cancelled and its file fails; 0: the server's.
  double statementTimeoutSeconds = kDefaultStatementTimeoutSeconds;
  std::uint64_t maxFileBytes = kDefaultMaxFileMB << 20;  // larger files fail without being read
  // What the XML parser may hold at once (xml::setMemoryBudget): a document that needs more fails.
  std::uint64_t xmlMemoryBytes = kDefaultXmlMemoryMB << 20;
  // Dry run: every file is loaded, staged and posted inside a transaction that is rolled back; no
  // file is moved, no folder created and no error-log row written.
  bool dryRun = false;
};

// What became of one file.
struct FileOutcome {
  std::string name;
  app::FileList list = app::FileList::Corporations;
  std::string method;  // the import method that took it, if any
  Fate fate = Fate::Imported;
  std::string error;       // why it failed
  std::uint64_t rows = 0;  // staging rows it posted
  std::chrono::nanoseconds time{0};
  bool moved = true;      // false: still in the work folder (the move failed, or a dry run)
  bool replaced = false;  // its name denotes another file now, which stays for the next run
};

// Files counted by fate, with their staging rows and time.
struct FileTally {
  std::uint64_t imported = 0, notAdmitted = 0, failed = 0, unrecognised = 0, alreadyImported = 0, vanished = 0,
                busy = 0, rows = 0;
  std::chrono::nanoseconds time{0};
  std::uint64_t files() const {
    return imported + notAdmitted + failed + unrecognised + alreadyImported + vanished + busy;
  }
  void add(const FileOutcome& f);
};

// What became of the files of one run, and where the time went.
struct RunTotals : FileTally {
  std::uint64_t notMoved = 0;  // moves that did not take place (those files stay in the work folder)
  // Files replaced under their name while they were imported: the new file stays for the next run.
  std::uint64_t replaced = 0;
  std::uint64_t leftForLater = 0;  // files not handled because a stop was requested
  std::string brokeDownAt;         // the file in hand when the run broke down, if any
  std::chrono::nanoseconds scanTime{0}, parseTime{0}, moveTime{0}, totalTime{0};
};

// The callbacks through which the program follows a run: after the scan with the number of names listed,
// before each file with its name, after each file with its outcome; and the question asked before each
// file, whose true answer stops the run and leaves the rest for the next one.
using ScanCallback = std::function<void(std::size_t files)>;
using FileStartCallback = std::function<void(const std::string& numeFisier)>;
using FileCallback = std::function<void(const FileOutcome&)>;
using StopQuestion = std::function<bool()>;

}  // namespace app
