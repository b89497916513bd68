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
#include "app/run/run_faults.h"
#include "app/run/signals.h"
#include "imports/kinds.h"

namespace app {

class BatchRun {
 public:
  explicit BatchRun(TDataModule2& dm);
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;
  ~BatchRun();

  void run();

 private:
  using Lists = std::array<std::vector<std::string>, kFileLists>;
  enum class Next { File, Stop };  // whether the run goes on after a step

  // ---- The run's steps.
  std::optional<Lists> scanWorkFolder();
  void connectAndCheck(const Lists& lists);
  void checkLastDurableRun();
  Next handleLists(const Lists& lists);
  void handleName(const Lists& lists, std::size_t l, std::size_t i);
  void lookAhead(const std::vector<std::string>& list, std::size_t from);
  bool stopAsked(const Lists& lists, std::size_t l, std::size_t i);
  void leaveForLater(const Lists& lists, std::size_t l, std::size_t i);
  void breakDown(const std::exception& e);
  void endForcedStop();
  void end();

  // ---- A file's steps. Each returns the file's fate when the file's road ends there.
  void handleUnrecognised(const std::string& name);
  void processFile(FileList list, const std::string& name, std::optional<FileOutcome>& vanished);
  std::optional<Fate> claim(const std::string& name, FileOutcome& outcome);
  std::optional<Fate> lookUp(const std::string& name, FileOutcome& outcome);
  std::optional<Fate> parse(const std::string& name, FileOutcome& outcome);
  std::optional<Fate> admit(FileList list, FileOutcome& outcome);
  void pauseBeforeTry(int attempt) const;
  Fate fail(FileOutcome& outcome, const std::string& error);
  void record(const FileOutcome& outcome);
  void finish(FileOutcome outcome, Fate fate);
  void writeErrorLog(const FileOutcome& outcome);

  // ---- Files in flight: a file's statements are sent without waiting for the server's answer, which
  // comes back later, in the order the files were sent (staging::Session::settled). A file is concluded
  // once its answer is known: imported, failed, tried again, or left by a stop.
  struct InFlight {
    ImportModule::Attempt attempt;
    FileOutcome outcome;
    JournalEntry entry;  // the file as the journal knows it
    ClaimedFile claimed;  // with its bytes until it is concluded, for a try again
    const imports::DocumentKind* kind = nullptr;
    std::string documentId;  // the document's identity as its import method read it
    int tries = 1;           // tries that met passing contention, and this one
    bool done = false;       // its fate was known before its turn: it only waits to be moved in order
    bool scriptsRunAgain = false;
    std::chrono::steady_clock::time_point started;
  };
  void importFile(InFlight file);
  void conclude(InFlight file, bool inOrder);
  void tryAgain(InFlight file);
  void finishFile(InFlight& file, Fate fate, bool inOrder);
  void finishInOrder(FileOutcome outcome, Fate fate);
  void releaseDecided();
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
  void await(FileOutcome outcome);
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

  // The file in hand: as the journal knows it, its bytes, and the staging rows posted before it.
  JournalEntry inHand_;
  ClaimedFile claimed_;
  const imports::DocumentKind* kind_ = nullptr;  // the kind that admitted it
  std::uint64_t rowsBefore_ = 0;
  std::deque<InFlight> inFlight_;
  bool concluding_ = false;  // a file in flight is being concluded: it is the one in hand
  std::optional<SeverOnForcedStop> severOnStop_;  // from the connection on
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
