// One batch run over the work folder, as a sequence of steps. The run: scan the work folder, connect and
// check the setup and that the database still has the work folder's last durable run, then every name of
// the lists in their order. A file's road: claim it (read it once and hash it), look it up in the journal,
// parse it, admit it, import it, await the durability of what the run wrote for it, move it. Outcomes
// that are not breakdowns come back as values; a breakdown (the connection lost, contention that outlasts
// its tries), a wrong setup, a database that went back in time and a work folder that cannot be listed
// leave as exceptions and end the run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/journal/journal.h"
#include "app/run/claimed_file.h"
#include "app/run/data_module.h"
#include "app/run/in_hand_note.h"
#include "app/run/run_faults.h"
#include "app/run/signals.h"
#include "app/run/window.h"
#include "imports/kinds.h"

namespace app {

class BatchRun {
 public:
  explicit BatchRun(TDataModule2& dm);
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  void run();

 private:
  using Lists = std::array<std::vector<std::string>, kFileLists>;
  enum class Next { File, Stop };  // whether the run goes on after a step

  // ---- The run's steps.
  std::optional<Lists> scanWorkFolder();
  std::vector<std::string> connectAndCheck(const Lists& lists);
  static void deferToEndOfRun(Lists& lists, const std::vector<std::string>& names);
  void openInHandNote();
  void checkLastDurableRun();
  Next handleLists(const Lists& lists);
  void handleName(const Lists& lists, std::size_t l, std::size_t i);
  void lookAhead(const Lists& lists, std::size_t at);
  void askAhead(const Lists& lists, std::size_t from);
  bool stopAsked(const Lists& lists, std::size_t l, std::size_t i);
  void leaveForLater(const Lists& lists, std::size_t l, std::size_t i);
  void breakDown(const std::exception& e);
  std::optional<JournalEntry> chargedWithBreakdown(const std::exception& e);
  void endForcedStop();
  void end();

  // ---- The file in hand: one value from its claim to its move, in the window (app/run/window.h), which
  // holds its state. What the import module sees of it (its name, kind, document, rows, the journal row of
  // its posting) and what only the run needs.
  struct FileInHand : imports::FileInHand {
    FileOutcome outcome;                     // what the run tells of it: its list, method, fate, error, rows, time
    ClaimedFile claimed;                     // its bytes until it is concluded (a try again parses them again)
    imports::ImportModule::Attempt attempt;  // what its import came to, under its ticket
    int tries = 1;                           // tries that met passing contention, and this one
    bool scriptsRunAgain = false;
    std::chrono::steady_clock::time_point started;
  };
  FileInHand newFile(const std::string& name, FileList list) const;

  // ---- A file's steps up to the window: it is sent, or its fate is known sooner. Each returns the
  // file's fate when its road ends there.
  void handleUnrecognised(FileInHand& file);
  void processFile(FileInHand& file);
  std::optional<Fate> claim(FileInHand& file);
  std::optional<Fate> lookUp(FileInHand& file);
  void holdInHand(const FileInHand& file);
  std::optional<Fate> parse(FileInHand& file);
  std::optional<Fate> admit(FileInHand& file);
  // Sends the document in X to its import method; the window keeps the file until its answer is read.
  bool send(FileInHand& file);
  void importFile(FileInHand& file);
  void pauseBeforeTry(int attempt) const;
  Fate fail(FileInHand& file, const std::string& error);
  JournalEntry entryOf(const FileInHand& file, Fate fate) const;
  void record(const FileInHand& file);
  void writeErrorLog(const FileOutcome& outcome);

  // ---- What the window asks, done: read the server's answers, conclude the files in order (imported,
  // failed or tried again), make what the run wrote for them durable, move and tell them in order.
  void pump(WindowGoal goal);
  void readAnswer();
  void concludeHead();
  void judgeAndFinish(FileInHand& file);
  void tryAgain(FileInHand& file);
  void finish(FileInHand& file, Fate fate);
  void moveDurable();
  void noteDurable(std::size_t count);
  void tellWrites(std::uint64_t writesBefore);
  // A statement the run wrote alone (the error log, the journal), or a durability point, failed.
  [[noreturn]] void ownWriteFailed(const pg::DbError& e);
  // Empties the window between files or at the end: a failure leaves what is not known durable.
  void emptyOrBreakDown();
  // On the way out of a run that breaks down or stops by force: what was concluded moves if its durability
  // can still be known, every other file stays in the work folder.
  void moveConcludedOrLeave();
  void leaveEverything();
  // Runs a step of the run; a breakdown or a wrong setup is handled as handleName does.
  template <class Step>
  void guarded(Step step);
  void tell(const FileOutcome& outcome);

  TDataModule2& dm_;
  const RunFolders& folders_;
  RunTotals& totals_;
  std::chrono::steady_clock::time_point started_;

  Window<FileInHand> window_;
  std::optional<SeverOnForcedStop> severOnStop_;  // from the connection on
  InHandNote inHand_;       // the file whose document is being read, for the next run to find should this one die
  std::size_t listed_ = 0;  // names the scan found
  // The journal's look-ahead over the names of documents, counted across their lists in order: where each
  // list begins, the first name not looked ahead, and the first not asked about.
  std::array<std::size_t, kFileLists> listStart_{};
  std::size_t aheadEnd_ = 0;
  std::size_t askedEnd_ = 0;
  std::size_t told_ = 0;                // files told (every fate, moved or not)
  std::uint64_t movedToProcessed_ = 0;  // files this run moved to FisiereTransferate/
  bool runCheckUnwritten_ = false;      // the state file could not be written (said once)
};

}  // namespace app
