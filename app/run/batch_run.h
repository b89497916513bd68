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
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/journal/journal.h"
#include "app/run/claimed_file.h"
#include "app/run/data_module.h"
#include "app/run/in_hand_note.h"
#include "app/run/run_faults.h"
#include "app/run/signals.h"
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
  void lookAhead(const std::vector<std::string>& list, std::size_t from);
  bool stopAsked(const Lists& lists, std::size_t l, std::size_t i);
  void leaveForLater(const Lists& lists, std::size_t l, std::size_t i);
  void breakDown(const std::exception& e);
  std::optional<JournalEntry> chargedWithBreakdown(const std::exception& e);
  void endForcedStop();
  void end();

  // ---- The file in hand: one value from its claim to its move. What the import module sees of it
  // (its name, kind, document, rows, the journal row of its posting) and what only the run needs.
  struct FileInHand : imports::FileInHand {
    enum class State {
      Reading,     // claimed, looked up, parsed, admitted, sent
      Sent,        // in flight: the server's answer has not been read
      Parked,      // its fate was known before its turn: it waits for the files sent before it
      Concluding,  // the server's answer is being judged
    };
    State state = State::Reading;
    FileOutcome outcome;                     // what the run tells of it: its list, method, fate, error, rows, time
    ClaimedFile claimed;                     // its bytes until it is concluded (a try again parses them again)
    imports::ImportModule::Attempt attempt;  // what its import came to, under its ticket
    int tries = 1;                           // tries that met passing contention, and this one
    bool scriptsRunAgain = false;
    std::chrono::steady_clock::time_point started;
  };
  FileInHand newFile(const std::string& name, FileList list) const;

  // ---- A file's steps. Each returns the file's fate when the file's road ends there.
  void handleUnrecognised(const std::string& name);
  void processFile(FileList list, const std::string& name, std::optional<FileOutcome>& vanished);
  void processFile(FileInHand& file, std::optional<FileOutcome>& vanished);
  std::optional<Fate> claim(FileInHand& file);
  std::optional<Fate> lookUp(FileInHand& file);
  void holdInHand(const FileInHand& file);
  std::optional<Fate> parse(FileInHand& file);
  std::optional<Fate> admit(FileInHand& file);
  void pauseBeforeTry(int attempt) const;
  Fate fail(FileInHand& file, const std::string& error);
  JournalEntry entryOf(const FileInHand& file, Fate fate) const;
  void record(const FileInHand& file);
  void finish(FileInHand file, Fate fate);
  void writeErrorLog(const FileOutcome& outcome);

  // ---- Files in flight: a file's statements are sent without waiting for the server's answer, which
  // comes back later, in the order the files were sent (staging::Session::settled). A file is concluded
  // once its answer is known: imported, failed or tried again.
  void importFile(FileInHand& file, bool withinBudget);
  void conclude(FileInHand file, bool inOrder);
  void judgeAndFinish(FileInHand& file, bool inOrder);
  void tryAgain(FileInHand file);
  void finishFile(FileInHand file, Fate fate, bool inOrder);
  void finishInOrder(FileInHand file, Fate fate);
  void releaseParked();
  // Concludes the files whose answer is known; with `all`, waits for every file in flight.
  void settleInFlight(bool all);
  // Concludes the next file whose answer is known (with `wait`, reads until one is); false when none is.
  bool settleNext(bool wait);
  // The bytes of the files in flight (those sent, not those that only wait to be moved).
  std::uint64_t bytesInFlight() const;
  // A statement the run wrote alone (the error log, the journal) failed.
  [[noreturn]] void ownWriteFailed(const pg::DbError& e);
  // The run ends with files in flight: they stay in the work folder.
  void leaveInFlight();
  // Runs a step of the run; a breakdown or a wrong setup is handled as handleName does.
  template <class Step>
  void guarded(Step step);

  // ---- Awaiting durability, then moving: what the run wrote for the handled files becomes durable
  // together (staging.makeDurable()), then they move and are told in the order they came.
  void await(FileInHand file);
  bool awaitingIsDue() const;
  void moveAwaiting();
  void moveDurable(std::size_t count);
  void noteDurable(std::size_t count);
  void moveAwaitingOrBreakDown();
  void moveAwaitingOrLeave();
  void tell(const FileOutcome& outcome);

  TDataModule2& dm_;
  const RunFolders& folders_;
  RunTotals& totals_;
  std::chrono::steady_clock::time_point started_;

  // The files sent and not concluded, and those parked behind them, in the order they came.
  std::deque<FileInHand> inFlight_;
  // The file a step was working on when it threw, whether it was being concluded: a breakdown is charged
  // to it (app::BatchRun::breakDown). Set only on the way out of a step.
  struct AtFault {
    JournalEntry entry;
    bool concluding;
  };
  std::optional<AtFault> atFault_;
  std::optional<SeverOnForcedStop> severOnStop_;  // from the connection on
  InHandNote inHand_;       // the file whose document is being read, for the next run to find should this one die
  std::size_t listed_ = 0;  // names the scan found
  std::size_t told_ = 0;    // files told (every fate, moved or not)

  struct Awaiting {
    FileOutcome outcome;
    ClaimedFile claimed;
    std::uint64_t writesThrough;  // the statements written alone so far, its own among them
  };
  std::vector<Awaiting> awaiting_;
  std::chrono::steady_clock::time_point awaitingSince_;  // when the first of them came
  std::uint64_t movedToProcessed_ = 0;                   // files this run moved to FisiereTransferate/
  bool runCheckUnwritten_ = false;                       // the state file could not be written (said once)
};

}  // namespace app
