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

using Clock = std::chrono::steady_clock;

// Handled files are moved once what the run wrote for them is durable, made so together: after this many
// files, or once the first of them has waited this long, or before a file that vanished is told, or at
// the end.
constexpr std::size_t kAwaitingFiles = 256;
constexpr std::chrono::milliseconds kAwaitingTime{250};

// Files in flight keep their bytes until they are concluded (a try again parses them again). Past this
// many bytes of them, the run waits for the oldest files' answers before it reads another file, so that
// memory stays bounded whatever the files' sizes: about ten times the largest document, plus this.
constexpr std::uint64_t kInFlightBytes = 32 << 20;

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
      moveAwaitingOrBreakDown();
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
  dm_.journal->recordEarlierBreakdowns(earlier.entries);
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
  for (std::size_t l = 0; l < kFileLists; ++l) {
    for (std::size_t i = 0; i < lists[l].size(); ++i) {
      if (stopAsked(lists, l, i)) {
        // The files in flight finish; no new one is sent.
        guarded([this] { settleInFlight(true); });
        moveAwaitingOrBreakDown();
        return Next::Stop;
      }
      handleName(lists, l, i);
    }
    guarded([this] { settleInFlight(true); });
  }
  return Next::File;
}

void BatchRun::handleName(const Lists& lists, std::size_t l, std::size_t i) {
  const std::string& name = lists[l][i];
  // The list its name puts it in: a file deferred to the end of the run keeps its own.
  const FileList list =
      static_cast<FileList>(l) == FileList::Unrecognised ? FileList::Unrecognised : imports::listOf(name);
  if (list != FileList::Unrecognised && i % kLookAheadNames == 0) lookAhead(lists[l], i);
  if (dm_.onFileStart) dm_.onFileStart(name);
  atFault_.reset();
  std::optional<FileOutcome> vanished;
  guarded([&] {
    if (list == FileList::Unrecognised) {
      handleUnrecognised(name);
      return;
    }
    processFile(list, name, vanished);
    // A file that vanished is told after those handled before it.
    settleInFlight(vanished.has_value());
  });
  if (vanished || awaitingIsDue()) moveAwaitingOrBreakDown();
  if (vanished) {
    totals_.add(*vanished);
    tell(*vanished);
  }
}

// A breakdown or a wrong setup met in a step: the files in flight stay in the work folder (the next run
// finds in the journal those that were posted), what was handled before moves if its durability can
// still be known. A connection that a forced stop severed is no breakdown: run() ends the run.
template <class Step>
void BatchRun::guarded(Step step) {
  try {
    step();
  } catch (const SetupFault&) {
    // Not the file's doing: no attempt of it is counted.
    leaveInFlight();
    moveAwaitingOrLeave();
    dm_.mover->syncFolders();
    throw;
  } catch (const std::exception& e) {
    if (!stopForced()) breakDown(e);
    throw;
  }
}

// What the journal knows of the next names of a list, asked once for many of them. No file is in hand.
void BatchRun::lookAhead(const std::vector<std::string>& list, std::size_t from) {
  const std::span<const std::string> names(list);
  try {
    dm_.journal->lookAhead(names.subspan(from, std::min(kLookAheadNames, names.size() - from)));
  } catch (const pg::DbError& e) {
    leaveInFlight();
    moveAwaitingOrLeave();
    dm_.mover->syncFolders();
    raiseOwn(dm_.pgConn, e);
  } catch (...) {
    leaveInFlight();
    moveAwaitingOrLeave();
    dm_.mover->syncFolders();
    throw;
  }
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
  leaveInFlight();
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
  moveAwaitingOrLeave();
  dm_.mover->syncFolders();
}

// The file a breakdown is charged to: the one being concluded, else the oldest in flight (the server was
// running it), else the one being read; none between files, and none when the server could not be
// reached at all (no document is to blame).
std::optional<JournalEntry> BatchRun::chargedWithBreakdown(const std::exception& e) {
  std::optional<AtFault> atFault = std::exchange(atFault_, std::nullopt);
  if (const auto* db = dynamic_cast<const pg::DbError*>(&e); db != nullptr && db->unreachable()) return std::nullopt;
  if (atFault && atFault->concluding) return std::move(atFault->entry);
  const auto oldest = std::find_if(inFlight_.begin(), inFlight_.end(),
                                   [](const FileInHand& f) { return f.state == FileInHand::State::Sent; });
  if (oldest != inFlight_.end()) return entryOf(*oldest, Fate::Interrupted);
  if (atFault) return std::move(atFault->entry);
  return std::nullopt;
}

// The folders that got or lost entries are made durable before the run ends.
void BatchRun::end() {
  dm_.mover->syncFolders();
  totals_.totalTime += Clock::now() - started_;
}

void BatchRun::handleUnrecognised(const std::string& name) {
  FileInHand file = newFile(name, FileList::Unrecognised);
  file.outcome.fate = Fate::Unrecognised;
  record(file);
  file.outcome.time = Clock::now() - file.started;
  await(std::move(file));
}

BatchRun::FileInHand BatchRun::newFile(const std::string& name, FileList list) const {
  FileInHand file;
  file.name = name;
  file.outcome.name = name;
  file.outcome.list = list;
  file.started = Clock::now();
  return file;
}

// The road of one file of lists 1 to 8. A file sent to its import method goes in flight; one whose fate is
// known sooner waits for its move in order, but for one that vanished before its turn (`vanished`).
void BatchRun::processFile(FileList list, const std::string& name, std::optional<FileOutcome>& vanished) {
  FileInHand file = newFile(name, list);
  try {
    processFile(file, vanished);
  } catch (...) {
    inHand_.clear();  // the breakdown, if any, is charged by its own road
    if (!atFault_ && file.state == FileInHand::State::Reading)
      atFault_ = AtFault{entryOf(file, Fate::Interrupted), false};
    throw;
  }
}

void BatchRun::processFile(FileInHand& file, std::optional<FileOutcome>& vanished) {
  std::optional<Fate> fate = claim(file);
  if (fate == Fate::Vanished) {
    file.outcome.fate = Fate::Vanished;
    file.outcome.moved = false;
    file.outcome.time = Clock::now() - file.started;
    vanished = std::move(file.outcome);
    return;
  }
  if (!fate) fate = lookUp(file);
  if (!fate) {
    holdInHand(file);
    fate = parse(file);
  }
  if (!fate) fate = admit(file);
  if (!fate) {
    // The journal row that goes with the posting is prepared before any of the file's transactions is open.
    file.posting = dm_.journal->posting(entryOf(file, Fate::Imported));
    importFile(file, true);
    return;
  }
  inHand_.clear();
  file.outcome.time = Clock::now() - file.started;
  file.claimed.dropBytes();
  finishInOrder(std::move(file), *fate);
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
      return Fate::Vanished;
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
// later and the file waits in `inFlight_` with its bytes (a try again parses them again: the parsed
// document is many times their size); otherwise it is concluded now. `withinBudget`: the run first waits
// for the oldest answers while the files in flight hold too many bytes (a try again puts back bytes that
// were in flight already).
void BatchRun::importFile(FileInHand& file, bool withinBudget) {
  file.attempt = dm_.Send(file.kind->method, file);
  inHand_.clear();
  file.outcome.rows = file.rows;
  dm_.X.release();
  dm_.root = xml::Node();
  const bool inFlight = file.attempt.inFlight;
  FileInHand sent = std::move(file);
  file.state = FileInHand::State::Sent;  // it went on, in flight or concluded
  if (!inFlight) {
    conclude(std::move(sent), false);
    return;
  }
  sent.state = FileInHand::State::Sent;
  inFlight_.push_back(std::move(sent));
  if (withinBudget)
    while (bytesInFlight() > kInFlightBytes && settleNext(true)) {
    }
}

std::uint64_t BatchRun::bytesInFlight() const {
  std::uint64_t bytes = 0;
  for (const FileInHand& f : inFlight_)
    if (f.state == FileInHand::State::Sent) bytes += f.claimed.size();
  return bytes;
}

// A file whose import's outcome is known: posted with its journal row, failed, or tried again where that
// can help: once with the staging scripts run afresh when a server import function dropped its staging
// tables, and after a pause when it met passing contention (a few times; then the run breaks down and
// leaves the file for the next run). A try again comes after the files already in flight: documents of a
// list do not depend on each other, and the lists keep their order (handleLists).
void BatchRun::conclude(FileInHand file, bool inOrder) {
  file.state = FileInHand::State::Concluding;
  // Taken now: the steps below hand the file on.
  JournalEntry charge = entryOf(file, Fate::Interrupted);
  try {
    judgeAndFinish(file, inOrder);
  } catch (...) {
    inHand_.clear();
    if (!atFault_) atFault_ = AtFault{std::move(charge), true};
    throw;
  }
}

void BatchRun::judgeAndFinish(FileInHand& file, bool inOrder) {
  if (file.attempt.failure) file.outcome.error = *file.attempt.failure;
  // A wrong setup is told with the role and schema, read on a connection with nothing in flight.
  if (file.attempt.dbFailure &&
      pg::classify(*file.attempt.dbFailure, file.attempt.dbFailure->origin()) == pg::Fault::SetupWrong)
    dm_.staging.quiesce();
  switch (judge(dm_.pgConn, file.attempt)) {
    case Verdict::Imported: finishFile(std::move(file), Fate::Imported, inOrder); return;
    case Verdict::FileFails: break;
    case Verdict::StagingTablesGone:
      if (file.scriptsRunAgain) break;
      file.scriptsRunAgain = true;
      // Its try runs the script itself: a file tried again before it may have dropped the tables again.
      dm_.staging.forgetScripts();
      tryAgain(std::move(file));
      return;
    case Verdict::Contention:
      if (file.tries >= kContentionTries || (dm_.stopRequested && dm_.stopRequested()))
        throw Contention(file.outcome.error);
      pauseBeforeTry(file.tries++);
      tryAgain(std::move(file));
      return;
  }
  finishFile(std::move(file), Fate::Failed, inOrder);
}

void BatchRun::tryAgain(FileInHand file) {
  // The same bytes, read once: they parsed before.
  holdInHand(file);
  dm_.X.loadMemory(file.claimed.bytes(), folders_.dirLucru + file.name);
  dm_.root = dm_.X.documentElement();
  importFile(file, false);
}

void BatchRun::finishFile(FileInHand file, Fate fate, bool inOrder) {
  file.claimed.dropBytes();
  file.outcome.time = Clock::now() - file.started;
  if (inOrder) {
    finish(std::move(file), fate);
  } else {
    finishInOrder(std::move(file), fate);
  }
}

// A file whose fate is known while files sent before it are still in flight waits for them, parked, so
// that files are logged, journalled, moved and told in the order they came.
void BatchRun::finishInOrder(FileInHand file, Fate fate) {
  if (inFlight_.empty()) {
    finish(std::move(file), fate);
    return;
  }
  file.outcome.fate = fate;
  file.state = FileInHand::State::Parked;
  inFlight_.push_back(std::move(file));
}

// The parked files at the front: their turn has come.
void BatchRun::releaseParked() {
  while (!inFlight_.empty() && inFlight_.front().state == FileInHand::State::Parked) {
    FileInHand file = std::move(inFlight_.front());
    inFlight_.pop_front();
    const Fate fate = file.outcome.fate;
    finish(std::move(file), fate);
  }
}

void BatchRun::settleInFlight(bool all) {
  releaseParked();
  while (settleNext(all)) {
  }
}

bool BatchRun::settleNext(bool wait) {
  std::optional<staging::Settled> settled = dm_.staging.settled(wait);
  if (!settled) return false;
  if (settled->ticket == 0) ownWriteFailed(*settled->error);
  if (inFlight_.empty() || inFlight_.front().attempt.ticket != settled->ticket)
    throw std::logic_error("raspunsul serverului nu corespunde niciunui fisier trimis");
  FileInHand file = std::move(inFlight_.front());
  inFlight_.pop_front();
  file.attempt = imports::ImportModule::completed(std::move(file.attempt), std::move(*settled));
  conclude(std::move(file), true);
  releaseParked();
  return true;
}

void BatchRun::ownWriteFailed(const pg::DbError& e) {
  dm_.staging.quiesce();
  raiseOwn(dm_.pgConn, e);
}

void BatchRun::leaveInFlight() {
  totals_.leftForLater += inFlight_.size();
  inFlight_.clear();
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

// Records the file's fate in the import journal (durable with the next staging.makeDurable()); an
// imported file's row went with its server import function.
void BatchRun::record(const FileInHand& file) {
  if (file.outcome.fate == Fate::Imported || file.outcome.fate == Fate::Vanished) return;
  dm_.journal->record(entryOf(file, file.outcome.fate));
}

void BatchRun::finish(FileInHand file, Fate fate) {
  file.outcome.fate = fate;
  if (fate == Fate::Failed) writeErrorLog(file.outcome);
  record(file);
  await(std::move(file));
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

void BatchRun::await(FileInHand file) {
  if (awaiting_.empty()) awaitingSince_ = Clock::now();
  awaiting_.push_back({std::move(file.outcome), std::move(file.claimed), dm_.staging.writes()});
}

bool BatchRun::awaitingIsDue() const {
  return awaiting_.size() >= kAwaitingFiles || Clock::now() - awaitingSince_ >= kAwaitingTime;
}

// Waits until the postings of the awaiting files are durable, then moves and tells them in order. A
// statement the run wrote alone that the server refused (an error-log or journal row) keeps its file and
// those after it in the work folder; the files before it move, then the failure is raised.
void BatchRun::moveAwaiting() {
  if (awaiting_.empty()) return;
  std::size_t durable = awaiting_.size();
  std::optional<staging::WriteFailed> writeFailed;
  try {
    dm_.staging.makeDurable();
  } catch (const staging::WriteFailed& e) {
    const auto firstMissing = std::find_if(awaiting_.begin(), awaiting_.end(),
                                           [&](const Awaiting& a) { return a.writesThrough >= e.write(); });
    durable = static_cast<std::size_t>(firstMissing - awaiting_.begin());
    writeFailed = e;
  } catch (const pg::DbError& e) {
    // The wait for the disk failed: nothing moves.
    raiseOwn(dm_.pgConn, e);
  }
  moveDurable(durable);
  if (writeFailed) raiseOwn(dm_.pgConn, *writeFailed);
}

// Moves and tells the first `count` awaiting files, durable now.
void BatchRun::moveDurable(std::size_t count) {
  if (count == 0) return;
  noteDurable(count);
  std::size_t done = 0;
  try {
    for (; done < count; ++done) {
      Awaiting& a = awaiting_[done];
      const auto t0 = Clock::now();
      dm_.mover->move(a.outcome, &a.claimed);
      a.outcome.time += Clock::now() - t0;
      if (a.outcome.moved && goesToProcessed(a.outcome.fate)) ++movedToProcessed_;
      totals_.add(a.outcome);
      tell(a.outcome);
    }
  } catch (...) {
    awaiting_.erase(awaiting_.begin(), awaiting_.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  awaiting_.erase(awaiting_.begin(), awaiting_.begin() + static_cast<std::ptrdiff_t>(count));
}

// The first `count` awaiting files have their journal rows, now durable: before they move, this run
// becomes the work folder's last durable run, counted with the files it sends to FisiereTransferate/ now
// (the next write counts only those that went). The state file not written is said once and the run goes
// on.
void BatchRun::noteDurable(std::size_t count) {
  const auto toProcessed = std::count_if(awaiting_.begin(), awaiting_.begin() + static_cast<std::ptrdiff_t>(count),
                                         [](const Awaiting& a) { return goesToProcessed(a.outcome.fate); });
  const auto noted =
      dm_.journal->noteDurable(dm_.settings.stateDir, movedToProcessed_ + static_cast<std::uint64_t>(toProcessed));
  if (noted || runCheckUnwritten_) return;
  runCheckUnwritten_ = true;
  std::cerr << "importmivo: fisierul de stare " << util::printable(runCheckPath(dm_.settings.stateDir))
            << " nu a putut fi scris: " << util::printable(noted.error().message) << '\n';
}

// Between files: a database that cannot make the postings durable breaks the run down, no file in hand.
void BatchRun::moveAwaitingOrBreakDown() {
  try {
    moveAwaiting();
  } catch (...) {
    totals_.leftForLater += awaiting_.size();
    awaiting_.clear();
    dm_.mover->syncFolders();
    throw;
  }
}

// On the way out of a run that broke down the durability of what is still awaiting may no longer be
// known: those files stay in the work folder for the next run, which finds the postings that became
// durable in the journal and only moves those files.
void BatchRun::moveAwaitingOrLeave() {
  try {
    moveAwaiting();
  } catch (const std::exception&) {
    totals_.leftForLater += awaiting_.size();
    awaiting_.clear();
  }
}

void BatchRun::tell(const FileOutcome& outcome) {
  ++told_;
  if (dm_.onFile) dm_.onFile(outcome);
}

// A forced stop severed the connection: the files in flight stay in the work folder (the next run finds
// in the journal those the server posted), and so do the handled files whose durability can no longer be
// known. No file is blamed; the server is asked to cancel what it still runs for the run.
void BatchRun::endForcedStop() {
  leaveInFlight();
  moveAwaitingOrLeave();
  if (severOnStop_) severOnStop_->cancelServerStatement();
  dm_.mover->syncFolders();
  totals_.leftForLater = listed_ - told_;
}

}  // namespace app
