// The batch run: folders, scan, connection, the road of every file and its fate.
#include "app/run/batch_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/journal/run_check.h"
#include "app/run/classify.h"
#include "app/run/database_lock.h"
#include "app/run/earlier_runs.h"
#include "app/run/preflight.h"
#include "app/run/run_lock.h"
#include "app/run/signals.h"
#include "imports/kinds.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

// How many names before the end of the names looked ahead the next ones are asked about.
constexpr std::size_t kAskAheadNames = 100;

using Clock = std::chrono::steady_clock;

// The line of a run that found the journal without the work folder's last durable run, or without some of
// its rows of the files it moved to FisiereTransferate/.
std::string databaseBehindMessage(const DurableRun& last, const RunInJournal& found, const std::string& statePath) {
  const std::string run = fmt::format("rularea din {} (id {})", util::localTime(last.ended), last.runId);
  const std::string movedFiles =
      fmt::format("{} in {}/", util::counted(last.moved, "fisier", "fisiere"), folderName(Folder::Processed));
  std::string what;
  if (found.journalEmpty) {
    what = fmt::format(
        "jurnalul de import este gol, dar {} a mutat {} (o baza de date restaurata, noua sau alta decat cea de "
        "pana acum)",
        run, movedFiles);
  } else if (found.runFound) {
    what = fmt::format(
        "jurnalul de import mai are randuri pentru doar {} din cele {} pe care {} le-a mutat in {}/ (o replica "
        "promovata fara ultimele tranzactii sau o restaurare)",
        found.processedRows, util::counted(last.moved, "fisier", "fisiere"), run, folderName(Folder::Processed));
  } else {
    what = fmt::format(
        "jurnalul de import nu mai are {}, care a mutat {} (o restaurare dintr-o copie de siguranta sau o replica "
        "promovata fara ultimele tranzactii)",
        run, movedFiles);
  }
  return fmt::format(
      "baza de date a revenit in timp: {}; nu s-a importat si nu s-a mutat nimic. Fisierele ale caror postari s-au "
      "pierdut se readuc in directorul de lucru cu: importmivo reconcile --requeue (pentru a porni de la capat "
      "intentionat, stergeti {})",
      what, util::printable(statePath));
}

}  // namespace

BatchRun::BatchRun(TDataModule2& dm) : dm_(dm), folders_(dm.folders), totals_(dm.totals) {}

void BatchRun::run() {
  // One run at a time in a work folder; the lock goes with the process.
  const WorkFolderLock folderLock =
      WorkFolderLock::acquire(dm_.settings.stateDir, folders_.dirLucru, dm_.settings.lockWaitSeconds);
  dm_.mover->prepareFolders();
  started_ = Clock::now();
  std::optional<Lists> lists = scanWorkFolder();
  if (!lists) return;
  try {
    deferToEndOfRun(*lists, connectAndCheck(*lists));
    if (handleLists(*lists) == Next::File) {
      emptyOrBreakDown();
      dm_.X.release();
      dm_.root = xml::Node();
    }
  } catch (const pg::DbError& e) {
    if (!e.connectionLost() || !stopForced()) throw;
    endForcedStop();
  }
  end();
}

// Nothing to do: the run stops before connecting. A work folder that cannot be listed throws.
std::optional<BatchRun::Lists> BatchRun::scanWorkFolder() {
  std::vector<std::string> names = scan(dm_.mover->workFolder(), dm_.settings.minAgeSeconds);
  totals_.scanTime += Clock::now() - started_;
  if (names.empty()) return std::nullopt;
  const std::size_t listed = names.size();
  Lists lists = sortIntoLists(std::move(names));  // the names are held once, in their lists
  listed_ = listed;
  if (dm_.onScan) dm_.onScan(listed);
  return lists;
}

// Connects and holds the database's run lock (the staging tables are shared by name); a wrong setup
// stops the run here, before any file. The breakdowns earlier runs could not journal (the database was
// what broke down, or the program was killed with a file in hand) count now, under a run identity of
// their own; the names of the files the program was killed while reading come back.
std::vector<std::string> BatchRun::connectAndCheck(const Lists& lists) {
  dm_.Connect();
  severOnStop_.emplace(dm_.pgConn);
  // A wrong setup says its fix even while another run holds the lock.
  preflight(dm_.pgConn, dm_.settings.conninfo, imports::serverFunctions(&lists));
  acquireDatabaseLock(dm_.pgConn, dm_.settings.lockWaitSeconds, folders_.dirLucru);
  checkLastDurableRun();
  const EarlierBreakdowns earlier = earlierBreakdowns(dm_.settings, dm_.mover->workFolder());
  const std::uint64_t writesBefore = dm_.staging.writes();
  dm_.journal->recordEarlierBreakdowns(earlier.entries);
  tellWrites(writesBefore);
  forgetEarlierBreakdowns(dm_.settings);
  openInHandNote();
  dm_.journal->newRun(newRunId());
  return earlier.killedIn;
}

// A file the program was killed while reading is tried again last, after the last list of documents: the
// other files are imported before it, whatever their lists, and it keeps its own list (handleName).
void BatchRun::deferToEndOfRun(Lists& lists, const std::vector<std::string>& names) {
  std::vector<std::string>& last = lists[static_cast<std::size_t>(FileList::Unrecognised) - 1];
  for (const std::string& name : names) {
    std::vector<std::string>& list = lists[static_cast<std::size_t>(imports::listOf(name))];
    const auto at = std::find(list.begin(), list.end(), name);
    if (at == list.end()) continue;
    list.erase(at);
    last.push_back(name);
  }
}

// The note of the file in hand (none in a dry run); a note that cannot be written is said, and the run
// goes on without it.
void BatchRun::openInHandNote() {
  if (dm_.settings.dryRun) return;
  if (const auto opened = inHand_.open(dm_.settings.stateDir); !opened)
    std::cerr << "importmivo: nota fisierului in lucru nu poate fi scrisa: " << util::printable(opened.error().message)
              << '\n';
}

// A database that went back in time (restored from a backup, a standby promoted without its last commits)
// no longer has the last run whose postings this work folder saw durable: the files of the lost postings
// sit in FisiereTransferate/. The run stops before any file. A state file that cannot be read is said and
// the run goes on (its next durable files write it afresh).
void BatchRun::checkLastDurableRun() {
  const std::optional<DurableRun> last = durableRunToCheck(dm_.pgConn, dm_.settings, dm_.mover->workFolder());
  if (!last) return;
  RunInJournal found;
  try {
    found = findInJournal(dm_.pgConn, *last);
  } catch (const pg::DbError& e) {
    raiseOwn(dm_.pgConn, e);
  }
  if (!found.found) throw DatabaseBehind(databaseBehindMessage(*last, found, runCheckPath(dm_.settings.stateDir)));
}

// Lists 1 to 8, in order, then list 9: the unrecognised names are moved, never loaded or logged. The
// files of a list are settled before the next list begins, so that a file tried again still comes before
// the next list's files.
BatchRun::Next BatchRun::handleLists(const Lists& lists) {
  for (std::size_t l = 1; l < kFileLists; ++l) listStart_[l] = listStart_[l - 1] + lists[l - 1].size();
  for (std::size_t l = 0; l < kFileLists; ++l) {
    for (std::size_t i = 0; i < lists[l].size(); ++i) {
      if (stopAsked(lists, l, i)) {
        // The files in flight finish; no new one is sent.
        guarded([this] { pump(WindowGoal::Settle); });
        emptyOrBreakDown();
        return Next::Stop;
      }
      handleName(lists, l, i);
    }
    guarded([this] { pump(WindowGoal::Settle); });
  }
  return Next::File;
}

void BatchRun::handleName(const Lists& lists, std::size_t l, std::size_t i) {
  const std::string& name = lists[l][i];
  // The list its name puts it in: a file deferred to the end of the run keeps its own.
  const FileList list =
      static_cast<FileList>(l) == FileList::Unrecognised ? FileList::Unrecognised : imports::listOf(name);
  if (list != FileList::Unrecognised) lookAhead(lists, listStart_[l] + i);
  if (dm_.onFileStart) dm_.onFileStart(name);
  guarded([&] {
    FileInHand& file = window_.enter(newFile(name, list));
    if (list == FileList::Unrecognised) {
      handleUnrecognised(file);
    } else {
      processFile(file);
    }
    pump(WindowGoal::Keep);
  });
}

// A breakdown or a wrong setup met in a step: the files in flight stay in the work folder (the next run
// finds in the journal those that were posted), what was handled before moves if its durability can
// still be known. A connection that a forced stop severed is no breakdown: run() ends the run. The note of
// the file in hand goes either way: a breakdown is charged by its own road.
template <class Step>
void BatchRun::guarded(Step step) {
  try {
    step();
  } catch (const SetupFault&) {
    // Not the file's doing: no attempt of it is counted.
    inHand_.clear();
    leaveEverything();
    throw;
  } catch (const std::exception& e) {
    inHand_.clear();
    if (!stopForced()) breakDown(e);
    throw;
  }
}

// The journal is asked about the names of documents the run will handle, across the lists, up to
// kLookAheadNames at a time. The next ones are asked about before they are needed (kAskAheadNames, more
// than the files the window keeps in flight): that query goes behind the files in flight and its answer
// comes with theirs, so that nothing waits for it. No file is in hand.
void BatchRun::lookAhead(const Lists& lists, std::size_t at) {
  try {
    if (at >= aheadEnd_) {
      if (at >= askedEnd_) askAhead(lists, at);
      dm_.journal->lookAhead();
      aheadEnd_ = askedEnd_;
    }
    const std::size_t documents = listStart_[static_cast<std::size_t>(FileList::Unrecognised)];
    if (askedEnd_ == aheadEnd_ && aheadEnd_ < documents && at + kAskAheadNames >= aheadEnd_) askAhead(lists, aheadEnd_);
  } catch (const pg::DbError& e) {
    leaveEverything();
    raiseOwn(dm_.pgConn, e);
  } catch (...) {
    leaveEverything();
    throw;
  }
}

void BatchRun::askAhead(const Lists& lists, std::size_t from) {
  const std::size_t documentLists = static_cast<std::size_t>(FileList::Unrecognised);
  std::size_t l = 0;
  while (l + 1 < documentLists && listStart_[l + 1] <= from) ++l;
  std::vector<std::string> names;
  for (std::size_t i = from - listStart_[l]; l < documentLists && names.size() < kLookAheadNames; ++l, i = 0)
    for (; i < lists[l].size() && names.size() < kLookAheadNames; ++i) names.push_back(lists[l][i]);
  askedEnd_ = from + names.size();
  dm_.journal->askAhead(std::move(names));
}

bool BatchRun::stopAsked(const Lists& lists, std::size_t l, std::size_t i) {
  if (!dm_.stopRequested || !dm_.stopRequested()) return false;
  leaveForLater(lists, l, i);
  return true;
}

void BatchRun::leaveForLater(const Lists& lists, std::size_t l, std::size_t i) {
  for (std::size_t rest = l; rest < kFileLists; ++rest)
    totals_.leftForLater += lists[rest].size() - (rest == l ? i : 0);
}

// The run breaks down with a file in hand: the oldest file in flight, which the server was running, or the
// file being concluded or read. The journal counts the attempt where it still can, and what was handled
// before moves if its durability can still be known.
void BatchRun::breakDown(const std::exception& e) {
  std::optional<JournalEntry> charged = chargedWithBreakdown(e);
  totals_.leftForLater += window_.leaveUnconcluded();
  if (charged) {
    totals_.brokeDownAt = charged->name;
    charged->error = e.what();
    try {
      dm_.journal->record(*charged);
      dm_.staging.makeDurable();
    } catch (const std::exception&) {
      // The database is what broke down: the next run that reaches it records the attempt.
      if (const auto saved = savePendingBreakdown(dm_.settings.stateDir, *charged); !saved)
        std::cerr << "importmivo: intreruperea nu a putut fi notata: " << util::printable(saved.error().message)
                  << '\n';
    }
  }
  leaveEverything();
}

// The file a breakdown is charged to: the one being concluded, else the oldest in flight (the server was
// running it), else the one being read; none between files, and none when the server could not be
// reached at all (no document is to blame).
std::optional<JournalEntry> BatchRun::chargedWithBreakdown(const std::exception& e) {
  if (const auto* db = dynamic_cast<const pg::DbError*>(&e); db != nullptr && db->unreachable()) return std::nullopt;
  const FileInHand* charged = window_.charged();
  if (charged == nullptr) return std::nullopt;
  return entryOf(*charged, Fate::Interrupted);
}

// The folders that got or lost entries are made durable before the run ends.
void BatchRun::end() {
  dm_.mover->syncFolders();
  totals_.totalTime += Clock::now() - started_;
}

void BatchRun::handleUnrecognised(FileInHand& file) {
  file.outcome.fate = Fate::Unrecognised;
  file.outcome.time = Clock::now() - file.started;
  window_.known();
}

BatchRun::FileInHand BatchRun::newFile(const std::string& name, FileList list) const {
  FileInHand file;
  file.name = name;
  file.outcome.name = name;
  file.outcome.list = list;
  file.started = Clock::now();
  return file;
}

// The road of one file of lists 1 to 8, in the window from its claim on: it is sent to its import method,
// or its fate is known sooner and it waits for the files before it (one skipped, gone or held open by
// another program, is told in its turn as well).
void BatchRun::processFile(FileInHand& file) {
  std::optional<Fate> fate = claim(file);
  if (fate && skipped(*fate)) file.outcome.moved = false;
  window_.holdsBytes(file.claimed.size());
  if (!fate) fate = lookUp(file);
  if (!fate) {
    holdInHand(file);
    fate = parse(file);
  }
  if (!fate) fate = admit(file);
  if (!fate) {
    // The journal row that goes with the posting is prepared before any of the file's statements is sent.
    file.posting = dm_.journal->posting(entryOf(file, Fate::Imported));
    importFile(file);
    return;
  }
  inHand_.clear();
  file.outcome.fate = *fate;
  file.outcome.time = Clock::now() - file.started;
  file.claimed.dropBytes();
  window_.known();
}

// From here to its sending the file's document is read: should the program die meanwhile, the next run
// charges the file with a breakdown.
void BatchRun::holdInHand(const FileInHand& file) {
  inHand_.hold({file.name, file.claimed.size(), file.claimed.sha256()});
}

// The file is read once: what is hashed, parsed and imported are the same bytes. A name that is not
// UTF-8 cannot be stored as it is (the database holds UTF-8 text only): the file fails.
std::optional<Fate> BatchRun::claim(FileInHand& file) {
  if (!util::validUtf8(file.name))
    return fail(file, "Numele fisierului nu este text UTF-8 valid; fisierul nu poate fi importat");
  const auto readStart = Clock::now();
  file.claimed = ClaimedFile::claim(dm_.mover->workFolder(), file.name, dm_.settings.maxFileBytes);
  totals_.parseTime += Clock::now() - readStart;
  // Read from the folder opened for the run: the run goes on only while that folder is still the work folder.
  checkWorkFolder(dm_.mover->workFolder());
  switch (file.claimed.outcome()) {
    case ClaimedFile::Outcome::Vanished:
      // Taken by another process before its turn: nothing to do.
      std::cerr << "importmivo: fisierul " << util::printable(folders_.dirLucru + file.name)
                << " nu mai este in directorul de lucru; se trece peste el\n";
      return Fate::Vanished;
    case ClaimedFile::Outcome::Busy:
      // The dropper still writes it, or an antivirus reads it: not failed, only left where it is.
      std::cerr << "importmivo: fisierul " << util::printable(folders_.dirLucru + file.name)
                << " este tinut deschis de alt program; ramane in directorul de lucru pentru rularea urmatoare\n";
      return Fate::Busy;
    case ClaimedFile::Outcome::Failed: return fail(file, file.claimed.error());
    case ClaimedFile::Outcome::Claimed: break;
  }
  return std::nullopt;
}

// Imported before, with these very bytes: never handed to the server import function again. A document
// that was in hand when several runs in a row broke down fails with the last reason, so that no single
// document can stop the queue for ever.
std::optional<Fate> BatchRun::lookUp(FileInHand& file) {
  const KnownFile known = dm_.journal->known(file.name, file.claimed.sha256());
  if (known.imported) return Fate::AlreadyImported;
  if (known.breakdowns >= kMaxBreakdowns) {
    return fail(file, fmt::format("Rularea s-a intrerupt de {} ori la rand cu acest fisier in lucru; nu se mai "
                                  "incearca. Ultima cauza: {}",
                                  known.breakdowns, known.lastBreakdown));
  }
  return std::nullopt;
}

// The document in X, its document element in root: the import methods read it there.
std::optional<Fate> BatchRun::parse(FileInHand& file) {
  std::optional<std::string> loadError;
  const auto parseStart = Clock::now();
  try {
    dm_.X.loadMemory(file.claimed.bytes(), folders_.dirLucru + file.name);
  } catch (const std::exception& e) {
    loadError = e.what();
  }
  totals_.parseTime += Clock::now() - parseStart;
  if (loadError) {
    dm_.root = xml::Node();
    return fail(file, *loadError);
  }
  dm_.root = dm_.X.documentElement();
  return std::nullopt;
}

std::optional<Fate> BatchRun::admit(FileInHand& file) {
  file.kind = imports::admit(file.outcome.list, dm_.root);
  if (file.kind == nullptr) return Fate::NotAdmitted;
  file.outcome.method = std::string(file.kind->methodName);
  return std::nullopt;
}

// Sends the document in X to its import method. Where the sink keeps files in flight the server answers
// later (true) and the file waits in the window with its bytes (a try again parses them again: the parsed
// document is many times their size); otherwise it is answered at once.
bool BatchRun::send(FileInHand& file) {
  file.attempt = dm_.Send(file.kind->method, file);
  inHand_.clear();
  file.outcome.rows = file.rows;
  dm_.X.release();
  dm_.root = xml::Node();
  return file.attempt.inFlight;
}

void BatchRun::importFile(FileInHand& file) {
  if (send(file)) {
    window_.sent(file.attempt.ticket, file.attempt.cost.statements, file.attempt.cost.bytes);
  } else {
    window_.answeredAtOnce();
  }
}

// Does what the window asks until it asks for nothing more.
void BatchRun::pump(WindowGoal goal) {
  for (;;) {
    switch (window_.next(goal, Clock::now())) {
      case WindowStep::Nothing: return;
      case WindowStep::Conclude: concludeHead(); break;
      case WindowStep::Read: readAnswer(); break;
      case WindowStep::Flush: window_.flushSent(dm_.staging.requestDurable(), Clock::now()); break;
      case WindowStep::Move: moveDurable(); break;
    }
  }
}

// The server's next answer, in the order the commands were sent: a file's completes its attempt; a
// statement written alone or a durability point that failed ends the run (what was concluded before it
// still moves: moveConcludedOrLeave).
void BatchRun::readAnswer() {
  std::optional<staging::Settled> answer = dm_.staging.settled(true);
  if (!answer) throw std::logic_error("niciun raspuns al serverului nu era asteptat");
  switch (answer->of) {
    case staging::Settled::Of::File: {
      FileInHand& file = window_.answered(answer->number);
      file.attempt = imports::ImportModule::completed(std::move(file.attempt), std::move(*answer));
      return;
    }
    case staging::Settled::Of::Write:
      window_.written(answer->number, answer->error.has_value());
      if (answer->error) ownWriteFailed(*answer->error);
      return;
    case staging::Settled::Of::Flush:
      // The wait for the disk failed: nothing is known durable.
      if (answer->error) ownWriteFailed(*answer->error);
      window_.flushed(answer->number);
      return;
  }
}

// The file at the head of the window: one whose fate was known sooner is finished; one whose import's
// outcome is known is posted with its journal row, failed, or tried again where that can help: once with
// the staging scripts run afresh when a server import function dropped its staging tables, and after a
// pause when it met passing contention (a few times; then the run breaks down and leaves the file for the
// next run). A try again comes after the files already in flight: documents of a list do not depend on
// each other, and the lists keep their order (handleLists). A breakdown meanwhile is charged to it.
void BatchRun::concludeHead() {
  const bool parked = window_.head()->state == FileState::Parked;
  window_.concluding();
  FileInHand& file = window_.head()->file;
  if (parked) {
    finish(file, file.outcome.fate);
  } else {
    judgeAndFinish(file);
  }
}

void BatchRun::judgeAndFinish(FileInHand& file) {
  if (file.attempt.failure) file.outcome.error = *file.attempt.failure;
  // A wrong setup is told with the role and schema, read on a connection with nothing in flight.
  if (file.attempt.dbFailure &&
      pg::classify(*file.attempt.dbFailure, file.attempt.dbFailure->origin()) == pg::Fault::SetupWrong)
    dm_.staging.quiesce();
  const auto finishJudged = [&](Fate fate) {
    file.claimed.dropBytes();
    file.outcome.time = Clock::now() - file.started;
    finish(file, fate);
  };
  switch (judge(dm_.pgConn, file.attempt)) {
    case Verdict::Imported: finishJudged(Fate::Imported); return;
    case Verdict::FileFails: break;
    case Verdict::StagingTablesGone:
      if (file.scriptsRunAgain) break;
      file.scriptsRunAgain = true;
      // Its try runs the script itself: a file tried again before it may have dropped the tables again.
      dm_.staging.forgetScripts();
      tryAgain(file);
      return;
    case Verdict::Contention:
      if (file.tries >= kContentionTries || (dm_.stopRequested && dm_.stopRequested()))
        throw Contention(file.outcome.error);
      pauseBeforeTry(file.tries++);
      tryAgain(file);
      return;
  }
  finishJudged(Fate::Failed);
}

// The file goes after the files already sent; `file` is not to be used afterwards.
void BatchRun::tryAgain(FileInHand& file) {
  // The same bytes, read once: they parsed before.
  holdInHand(file);
  dm_.X.loadMemory(file.claimed.bytes(), folders_.dirLucru + file.name);
  dm_.root = dm_.X.documentElement();
  if (send(file)) {
    window_.sentAgain(file.attempt.ticket, file.attempt.cost.statements, file.attempt.cost.bytes);
  } else {
    window_.answeredAgainAtOnce();
  }
}

void BatchRun::pauseBeforeTry(int attempt) const {
  sleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(kContentionPauseSeconds * (1 << (attempt - 1)))));
}

// The file fails with `error`: its error-log row is written when it is finished (in order).
Fate BatchRun::fail(FileInHand& file, const std::string& error) {
  file.outcome.error = error;
  return Fate::Failed;
}

// The file's row of the import journal with this fate: what the run knows of it so far.
JournalEntry BatchRun::entryOf(const FileInHand& file, Fate fate) const {
  JournalEntry entry;
  entry.name = file.name;
  entry.kind = listName(file.outcome.list);
  if (file.outcome.list != FileList::Unrecognised && file.claimed.outcome() == ClaimedFile::Outcome::Claimed) {
    entry.sha256 = file.claimed.sha256();
    entry.size = file.claimed.size();
  }
  entry.method = file.outcome.method;
  entry.fate = fate;
  if (fate == Fate::Failed) entry.rows = file.outcome.rows;
  // Read before it failed or broke down, if that far.
  if (!entry.method.empty()) entry.document = file.document;
  entry.error = file.outcome.error;
  return entry;
}

// Records the file's fate in the import journal (durable with the next durability point); an imported
// file's row went with its server import function.
void BatchRun::record(const FileInHand& file) {
  if (file.outcome.fate == Fate::Imported || skipped(file.outcome.fate)) return;
  dm_.journal->record(entryOf(file, file.outcome.fate));
}

// The file's fate is known, in its turn: a failed file's error-log row and every file's journal row are
// written, and the file waits for them to be durable before it moves. One skipped has nothing to wait for
// but the files before it.
void BatchRun::finish(FileInHand& file, Fate fate) {
  const std::uint64_t writesBefore = dm_.staging.writes();
  file.outcome.fate = fate;
  if (fate == Fate::Failed) writeErrorLog(file.outcome);
  record(file);
  tellWrites(writesBefore);
  window_.concluded(dm_.staging.writes(), !skipped(fate), Clock::now());
}

// The error-log row, committed before the file leaves the work folder. An error log that cannot be
// written for a reason of the setup stops the run with its fix.
void BatchRun::writeErrorLog(const FileOutcome& outcome) {
  try {
    dm_.ScrieLogErr(outcome.name, outcome.error);
  } catch (const pg::DbError& e) {
    raiseOwn(dm_.pgConn, e);
  }
}

// The statements written alone since `writesBefore`, each answered in its turn where the sink answers later.
void BatchRun::tellWrites(std::uint64_t writesBefore) {
  if (dm_.staging.answersLater()) window_.wrote(dm_.staging.writes() - writesBefore);
}

void BatchRun::ownWriteFailed(const pg::DbError& e) {
  dm_.staging.quiesce();
  raiseOwn(dm_.pgConn, e);
}

// Moves and tells the durable files at the front of the window, in the order they came.
void BatchRun::moveDurable() {
  const std::size_t count = window_.movable();
  if (count == 0) return;
  noteDurable(count);
  for (std::size_t done = 0; done < count; ++done) {
    FileInHand& file = window_.front().file;
    FileOutcome& outcome = file.outcome;
    if (!skipped(outcome.fate)) {
      const auto t0 = Clock::now();
      dm_.mover->move(outcome, &file.claimed);
      outcome.time += Clock::now() - t0;
      if (outcome.moved && goesToProcessed(outcome.fate)) ++movedToProcessed_;
    }
    totals_.add(outcome);
    tell(outcome);
    window_.moved();
  }
}

// The first `count` files of the window have their journal rows, now durable: before they move, this run
// becomes the work folder's last durable run, counted with the files it sends to FisiereTransferate/ now
// (the next write counts only those that went). The state file not written is said once and the run goes
// on.
void BatchRun::noteDurable(std::size_t count) {
  std::uint64_t toProcessed = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (goesToProcessed(window_.at(i).file.outcome.fate)) ++toProcessed;
  const auto noted = dm_.journal->noteDurable(dm_.settings.stateDir, movedToProcessed_ + toProcessed);
  if (noted || runCheckUnwritten_) return;
  runCheckUnwritten_ = true;
  std::cerr << "importmivo: fisierul de stare " << util::printable(runCheckPath(dm_.settings.stateDir))
            << " nu a putut fi scris: " << util::printable(noted.error().message) << '\n';
}

// Between files and at the end: a database that cannot make the postings durable breaks the run down, no
// file in hand; what was concluded before a refused statement written alone still moves.
void BatchRun::emptyOrBreakDown() {
  try {
    pump(WindowGoal::Empty);
  } catch (...) {
    leaveEverything();
    throw;
  }
}

// A statement written alone that the server refused (an error-log or journal row) keeps its file and those
// after it in the work folder: the files concluded before it move, their durability made sure at once. Where
// even that cannot be known, those files stay for the next run too, which finds the postings that became
// durable in the journal and only moves those files.
void BatchRun::moveConcludedOrLeave() {
  try {
    dm_.staging.makeDurable();
    window_.madeDurable(std::nullopt);
  } catch (const staging::WriteFailed& e) {
    window_.madeDurable(e.write());
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing is known durable, nothing moves
  }
  try {
    moveDurable();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): what did not move stays
  }
}

// The run ends here: the files not concluded and those whose durability cannot be known stay in the work
// folder; the folders that changed are made durable.
void BatchRun::leaveEverything() {
  totals_.leftForLater += window_.leaveUnconcluded();
  moveConcludedOrLeave();
  totals_.leftForLater += window_.leaveAll();
  dm_.mover->syncFolders();
}

void BatchRun::tell(const FileOutcome& outcome) {
  ++told_;
  if (dm_.onFile) dm_.onFile(outcome);
}

// A forced stop severed the connection: the files in flight stay in the work folder (the next run finds
// in the journal those the server posted), and so do the handled files whose durability can no longer be
// known. No file is blamed; the server is asked to cancel what it still runs for the run.
void BatchRun::endForcedStop() {
  leaveEverything();
  if (severOnStop_) severOnStop_->cancelServerStatement();
  totals_.leftForLater = listed_ - told_;
}

}  // namespace app
