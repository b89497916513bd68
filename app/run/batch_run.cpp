// The batch run: folders, scan, connection, the per-file procedure and the fate of every file.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <system_error>

#include "app/journal/journal.h"
#include "app/run/claimed_file.h"
#include "app/run/classify.h"
#include "app/run/data_module.h"
#include "app/run/preflight.h"
#include "app/run/run_faults.h"
#include "app/run/run_lock.h"
#include "app/run/signals.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Larger files are read at their turn only, so that two large documents are never held at once.
constexpr std::uintmax_t kReadAheadBytes = 4 << 20;

// Handled files are moved once what the run wrote for them is durable, made so together: after this many
// files, or once the first of them has waited this long, or before a file that vanished is told, or at
// the end.
constexpr std::size_t kAwaitingFiles = 64;
constexpr std::chrono::milliseconds kAwaitingTime{250};

// Makes sure an output folder exists; says so on standard error when it has to be created. A dry run
// creates nothing and only says what a real run would do.
void checkFolder(const std::string& folder, const char* missingMessage, bool dryRun) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  if (dryRun) {
    std::cerr << "Simulare: directorul " << folder << " lipseste; o rulare reala il creeaza." << '\n';
    return;
  }
  std::cerr << missingMessage << '\n';
  std::filesystem::create_directory(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec))
    std::cerr << "Nu se poate crea directorul " << folder << "." << '\n';
}

}  // namespace

TDataModule2::TDataModule2(RunSettings s) : settings(std::move(s)) {
  dirLucru = util::withSlash(settings.workDir);
  dirFisiereTransferate = dirLucru + "FisiereTransferate/";
  dirFisiereNetratate = dirLucru + "FisiereNetratate/";
  dirFisiereCuEroare = dirLucru + "FisiereCuEroare/";
  if (settings.dryRun) {
    staging.use(std::make_unique<staging::DryRunSink>(pgConn));
    journal = std::make_unique<app::ReadOnlyJournal>(staging, std::string());
  }
  // The journal row of the file in hand goes with its posting.
  postingRecord = [this] {
    app::JournalEntry entry = inHand_;
    entry.fate = app::JournalFate::Imported;
    entry.rows = staging.stats().rowsStaged - rowsBefore_;
    return journal->withPosting(entry);
  };
}

void TDataModule2::Connect() { ImportModule::Connect(settings.conninfo, settings.statementTimeoutSeconds); }

std::optional<std::string> TDataModule2::Import(ImportMethod method, const std::string& numeFisier) {
  Attempt attempt = ImportModule::Import(method, numeFisier);
  if (attempt.stagingTablesGone) throw app::StagingTablesGone(*attempt.failure);
  // A wrong setup, passing contention or a stop is not the file's fault: it leaves the import here.
  if (attempt.dbFailure) app::raiseUnlessTheFiles(pgConn, *attempt.dbFailure);
  return attempt.failure;
}

bool TDataModule2::MutaFisier(const std::string& numeFisier, const std::string& dirFisiereSursa,
                              const std::string& dirFisiereDest, util::DirSync* sync) {
  const int e =
      util::moveEntry(dirFisiereSursa + numeFisier, dirFisiereDest + numeFisier, util::Replace::Allowed, sync);
  if (e == 0) return true;
  if (e != ENOENT && e != EISDIR)  // a folder, or no longer there: nothing happens
    std::cerr << "importmivo: fisierul " << util::printable(dirFisiereSursa + numeFisier) << " nu a putut fi mutat in "
              << util::printable(dirFisiereDest) << ": " << std::strerror(e) << '\n';
  return false;
}

void TDataModule2::DataModuleCreate() {
  // One run at a time in a work folder; the lock goes with the process.
  const app::WorkFolderLock folderLock = app::WorkFolderLock::acquire(dirLucru, settings.lockWaitSeconds);

  // 1. Folder check.
  checkFolder(dirFisiereTransferate, "Nu exista directorul fisierelor transferate. Se creaza.", settings.dryRun);
  checkFolder(dirFisiereNetratate, "Nu exista directorul fisierelor netratate. Se creaza.", settings.dryRun);
  checkFolder(dirFisiereCuEroare, "Nu exista directorul fisierelor cu eroare. Se creaza.", settings.dryRun);

  // 2. Scan. Nothing to do: stop before connecting. A work folder that cannot be listed throws.
  const auto started = Clock::now();
  std::vector<std::string> names = app::scan(dirLucru, settings.minAgeSeconds);
  totals.scanTime += Clock::now() - started;
  if (names.empty()) return;
  const std::size_t listed = names.size();
  const auto lists = app::sortIntoLists(std::move(names));  // the names are held once, in their lists
  if (onScan) onScan(listed);

  // 3. Connect, and hold the database's run lock: the staging tables are shared by name. A stop may
  // cancel the statement the server runs for the run. A wrong setup stops the run here, before any file.
  Connect();
  const app::CancelOnStop cancelOnStop(pgConn.get());
  app::acquireDatabaseLock(pgConn, settings.lockWaitSeconds);
  app::preflight(pgConn, settings.conninfo, app::serverFunctions(lists));
  if (!settings.dryRun) {
    // A breakdown the database could not be told of (it was what broke down) counts now, under a run
    // identity of its own.
    if (auto pending = app::takePendingBreakdown(dirLucru)) {
      journal->newRun(app::newRunId());
      journal->record(*pending);
      staging.makeDurable();
      app::forgetPendingBreakdown(dirLucru);
    }
  }
  journal->newRun(app::newRunId());

  // The folders that got or lost entries are made durable before the run ends, however it ends.
  const auto syncFolders = [&] {
    if (auto failure = dirSync_.sync())
      std::cerr << "importmivo: directorul " << *failure << " nu a putut fi scris pe disc (fsync)\n";
  };

  const auto stop = [&](std::size_t from, std::size_t list) {
    if (!stopRequested || !stopRequested()) return false;
    for (std::size_t l = list; l < app::kFileLists; ++l)
      totals.leftForLater += lists[l].size() - (l == list ? from : 0);
    return true;
  };

  // Nothing read ahead outlives the run, however it ends: a later run reads its files afresh.
  struct ReadAheadReset {
    TDataModule2& dm;
    ~ReadAheadReset() {
      dm.staging.whileFunctionRuns = nullptr;
      dm.ahead_.name.clear();
      dm.ahead_.error.reset();
      dm.ahead_.document.release();
      dm.ahead_.file = app::ClaimedFile();
    }
  } readAheadReset{*this};

  // The name after lists[l][i] among the files that are loaded (lists 1 to 8), if any.
  const auto nextLoaded = [&](std::size_t l, std::size_t i) -> const std::string* {
    for (++i; l < app::kFileLists - 1; ++l, i = 0)
      if (i < lists[l].size()) return &lists[l][i];
    return nullptr;
  };

  // Files already handled move once what the run wrote for them is durable; on the way out of a run that
  // broke down, that may no longer be known, and they stay for the next run.
  const auto settleOrLeave = [&] {
    try {
      SettleAwaiting();
    } catch (const std::exception&) {
      LeaveAwaiting();
    }
  };

  // Between files: the database that cannot make the postings durable breaks the run down, no file in
  // hand.
  const auto settleOrBreakDown = [&] {
    try {
      SettleAwaiting();
    } catch (...) {
      LeaveAwaiting();
      syncFolders();
      throw;
    }
  };

  // What the journal knows of the next names of a list, asked once for many of them. No file is in hand.
  const auto lookAhead = [&](std::size_t l, std::size_t i) {
    const std::span<const std::string> inList(lists[l]);
    try {
      journal->lookAhead(inList.subspan(i, std::min(app::kLookAheadNames, inList.size() - i)));
    } catch (const pg::DbError& e) {
      settleOrLeave();
      syncFolders();
      if (pg::classify(e, pg::Origin::Own) == pg::Fault::SetupWrong)
        throw app::setupFaultOf(pgConn, e, pg::Origin::Own);
      throw;
    } catch (...) {
      settleOrLeave();
      syncFolders();
      throw;
    }
  };

  // 4. Lists 1 to 8, in order; 5. list 9: the unrecognised names are moved, never loaded or logged.
  for (std::size_t l = 0; l < app::kFileLists; ++l) {
    for (std::size_t i = 0; i < lists[l].size(); ++i) {
      if (stop(i, l)) {
        settleOrBreakDown();
        syncFolders();
        totals.totalTime += Clock::now() - started;
        return;
      }
      const std::string& numeFisier = lists[l][i];
      if (l != static_cast<std::size_t>(app::FileList::Unrecognised) && i % app::kLookAheadNames == 0) lookAhead(l, i);
      if (onFileStart) onFileStart(numeFisier);
      const auto list = static_cast<app::FileList>(l);
      inHand_ = app::JournalEntry();
      inHand_.name = numeFisier;
      inHand_.kind = app::listName(list);
      std::optional<FileOutcome> outcome;
      try {
        if (list == app::FileList::Unrecognised) {
          const auto t0 = Clock::now();
          FileOutcome unrecognised;
          unrecognised.name = numeFisier;
          unrecognised.list = list;
          unrecognised.fate = Fate::Unrecognised;
          Jurnal(unrecognised, nullptr);
          unrecognised.time = Clock::now() - t0;
          Await(std::move(unrecognised), app::ClaimedFile());
        } else {
          outcome = ProcessFile(list, numeFisier, nextLoaded(l, i));
        }
      } catch (const app::StoppedInFile&) {
        // The file in hand stays in the work folder with the rest.
        for (std::size_t rest = l; rest < app::kFileLists; ++rest)
          totals.leftForLater += lists[rest].size() - (rest == l ? i : 0);
        settleOrLeave();
        syncFolders();
        totals.totalTime += Clock::now() - started;
        return;
      } catch (const app::SetupFault&) {
        // Not the file's doing: no attempt of it is counted.
        settleOrLeave();
        syncFolders();
        throw;
      } catch (const std::exception& e) {
        // The run breaks down with this file in hand: the journal counts the attempt where it still can.
        {
          app::JournalEntry entry = inHand_;
          entry.fate = app::JournalFate::Interrupted;
          entry.error = e.what();
          try {
            journal->record(entry);
            staging.makeDurable();
          } catch (const std::exception&) {
            // The database is what broke down: the next run that reaches it records the attempt.
            if (auto failure = app::savePendingBreakdown(dirLucru, entry))
              std::cerr << "importmivo: intreruperea nu a putut fi notata: " << util::printable(*failure) << '\n';
          }
        }
        settleOrLeave();
        syncFolders();
        throw;
      }
      // A file that vanished is told after those handled before it.
      if (outcome || awaiting_.size() >= kAwaitingFiles || Clock::now() - awaitingSince_ >= kAwaitingTime)
        settleOrBreakDown();
      if (outcome) {
        totals.add(*outcome);
        if (onFile) onFile(*outcome);
      }
    }
  }
  settleOrBreakDown();
  syncFolders();
  X.release();
  root = xml::Node();
  totals.totalTime += Clock::now() - started;
}

void TDataModule2::SettleAwaiting() {
  if (awaiting_.empty()) return;
  staging.makeDurable();
  std::size_t done = 0;
  try {
    for (; done < awaiting_.size(); ++done) {
      Awaiting& a = awaiting_[done];
      const auto t0 = Clock::now();
      Settle(a.outcome, &a.claimed);
      a.outcome.time += Clock::now() - t0;
      totals.add(a.outcome);
      if (onFile) onFile(a.outcome);
    }
  } catch (...) {
    awaiting_.erase(awaiting_.begin(), awaiting_.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  awaiting_.clear();
}

void TDataModule2::LeaveAwaiting() {
  totals.leftForLater += awaiting_.size();
  awaiting_.clear();
}

void TDataModule2::ReadAhead(const std::string& numeFisier) {
  ahead_.name.clear();
  ahead_.error.reset();
  ahead_.document.release();
  ahead_.file = app::ClaimedFile();
  const auto identity = app::identityOf(dirLucru + numeFisier);
  if (!util::validUtf8(numeFisier) || !identity || identity->size > kReadAheadBytes) return;
  const auto t0 = Clock::now();
  ahead_.file = app::ClaimedFile::claim(dirLucru + numeFisier, settings.maxFileBytes);
  if (ahead_.file.outcome() == app::ClaimedFile::Outcome::Claimed) {
    try {
      ahead_.document.loadMemory(ahead_.file.bytes(), dirLucru + numeFisier);
    } catch (const std::exception& e) {
      ahead_.error = e.what();
    }
    ahead_.file.dropBytes();
  }
  ahead_.name = numeFisier;
  const auto spent = Clock::now() - t0;
  totals.parseTime += spent;
  totals.parseAheadTime += spent;
}

void TDataModule2::Jurnal(const FileOutcome& outcome, const app::ClaimedFile* claimed) {
  app::JournalEntry entry = inHand_;
  switch (outcome.fate) {
    case Fate::Imported: return;  // its row went with the server import function
    case Fate::NotAdmitted: entry.fate = app::JournalFate::NotAdmitted; break;
    case Fate::Failed: entry.fate = app::JournalFate::Failed; break;
    case Fate::Unrecognised: entry.fate = app::JournalFate::Unrecognised; break;
    case Fate::AlreadyImported: entry.fate = app::JournalFate::AlreadyImported; break;
    case Fate::Vanished: return;
  }
  if (claimed != nullptr && claimed->outcome() == app::ClaimedFile::Outcome::Claimed) {
    entry.sha256 = claimed->sha256();
    entry.size = claimed->size();
  }
  entry.method = outcome.method;
  if (outcome.fate == Fate::Failed) entry.rows = outcome.rows;
  entry.error = outcome.error;
  journal->record(entry);
}

void TDataModule2::Settle(FileOutcome& outcome, const app::ClaimedFile* claimed) {
  if (settings.dryRun) {
    outcome.moved = false;
    return;
  }
  const auto t0 = Clock::now();
  if (claimed != nullptr && claimed->outcome() == app::ClaimedFile::Outcome::Claimed) {
    // The file read is the file moved: one replaced meanwhile under the same name stays for the next run.
    switch (claimed->check()) {
      case app::ClaimedFile::Still::Same: break;
      case app::ClaimedFile::Still::Replaced:
        std::cerr << "importmivo: fisierul " << util::printable(dirLucru + outcome.name)
                  << " a fost inlocuit cat timp era tratat; noul fisier ramane in directorul de lucru pentru "
                     "rularea urmatoare\n";
        outcome.moved = false;
        outcome.replaced = true;
        ++totals.replaced;
        totals.moveTime += Clock::now() - t0;
        return;
      case app::ClaimedFile::Still::Vanished:
        app::checkWorkFolder(dirLucru);
        std::cerr << "importmivo: fisierul " << util::printable(dirLucru + outcome.name)
                  << " a disparut din directorul de lucru inainte de a fi mutat\n";
        outcome.moved = false;
        totals.moveTime += Clock::now() - t0;
        return;
    }
  }
  outcome.moved = MutaFisier(outcome.name, dirLucru, dirLucru + wordsOf(outcome.fate).folder + "/", &dirSync_);
  if (!outcome.moved) {
    app::checkWorkFolder(dirLucru);  // a work folder that vanished is the run's failure, not the file's
    ++totals.notMoved;
  }
  totals.moveTime += Clock::now() - t0;
}

std::optional<FileOutcome> TDataModule2::ProcessFile(app::FileList list, const std::string& numeFisier,
                                                     const std::string* next) {
  const auto t0 = Clock::now();
  FileOutcome outcome;
  outcome.name = numeFisier;
  outcome.list = list;
  app::ClaimedFile claimed;
  const auto finish = [&](Fate fate) -> std::optional<FileOutcome> {
    outcome.fate = fate;
    Jurnal(outcome, &claimed);
    outcome.time = Clock::now() - t0;
    Await(std::move(outcome), std::move(claimed));
    return std::nullopt;
  };
  const auto fail = [&](const std::string& error) {
    // The row is committed before the file leaves the work folder. An error log that cannot be written
    // for a reason of the setup stops the run with its fix.
    try {
      ScrieLogErr(numeFisier, error);
    } catch (const pg::DbError& e) {
      if (pg::classify(e, pg::Origin::Own) == pg::Fault::SetupWrong)
        throw app::setupFaultOf(pgConn, e, pg::Origin::Own);
      throw;
    }
    outcome.error = error;
    return finish(Fate::Failed);
  };

  if (!util::validUtf8(numeFisier)) {
    // The database holds UTF-8 text only: such a name cannot be stored as it is.
    return fail("Numele fisierului nu este text UTF-8 valid; fisierul nu poate fi importat");
  }

  // The file is read once: what is hashed, parsed and imported are the same bytes.
  std::optional<std::string> loadError;
  const bool readAhead = !ahead_.name.empty() && ahead_.name == numeFisier;
  if (readAhead) {
    // Read while the server ran the previous file's import function.
    claimed = std::move(ahead_.file);
    ahead_.file = app::ClaimedFile();
    ahead_.name.clear();
  } else {
    const auto readStart = Clock::now();
    claimed = app::ClaimedFile::claim(dirLucru + numeFisier, settings.maxFileBytes);
    totals.parseTime += Clock::now() - readStart;
  }
  switch (claimed.outcome()) {
    case app::ClaimedFile::Outcome::Vanished:
      // Taken by another process before its turn: nothing to do, unless the whole folder went.
      app::checkWorkFolder(dirLucru);
      std::cerr << "importmivo: fisierul " << util::printable(dirLucru + numeFisier)
                << " nu mai este in directorul de lucru; se trece peste el\n";
      outcome.fate = Fate::Vanished;
      outcome.moved = false;
      outcome.time = Clock::now() - t0;
      return outcome;
    case app::ClaimedFile::Outcome::Failed: app::checkWorkFolder(dirLucru); return fail(claimed.error());
    case app::ClaimedFile::Outcome::Claimed: break;
  }
  inHand_.sha256 = claimed.sha256();
  inHand_.size = claimed.size();

  // Imported before, with these very bytes: never handed to the server import function again. A
  // document that was in hand when several runs in a row broke down fails with the last reason, so that
  // no single document can stop the queue for ever.
  const app::KnownFile known = journal->known(numeFisier, claimed.sha256());
  // The journal row that goes with the posting is prepared while no pipeline is open.
  journal->prepare(inHand_);
  if (known.imported) {
    if (readAhead) ahead_.document.release();
    return finish(Fate::AlreadyImported);
  }
  if (known.breakdowns >= app::kMaxBreakdowns) {
    if (readAhead) ahead_.document.release();
    return fail(
        fmt::format("Rularea s-a intrerupt de {} ori la rand cu acest fisier in lucru; nu se mai "
                    "incearca. Ultima cauza: {}",
                    known.breakdowns, known.lastBreakdown));
  }

  if (readAhead) {
    X.swap(ahead_.document);
    loadError = std::move(ahead_.error);
    ahead_.error.reset();
    ahead_.document.release();
  } else {
    const auto parseStart = Clock::now();
    try {
      X.loadMemory(claimed.bytes(), dirLucru + numeFisier);
    } catch (const std::exception& e) {
      loadError = e.what();
    }
    claimed.dropBytes();
    totals.parseTime += Clock::now() - parseStart;
  }
  if (loadError) {
    root = xml::Node();
    return fail(*loadError);
  }
  root = X.documentElement();
  const ImportMethod method = app::admit(list, root);
  if (method == nullptr) return finish(Fate::NotAdmitted);
  outcome.method = app::methodName(method);
  inHand_.method = outcome.method;
  rowsBefore_ = staging.stats().rowsStaged;
  if (next != nullptr) staging.whileFunctionRuns = [this, next] { ReadAhead(*next); };
  std::optional<std::string> failure;
  bool scriptsRunAgain = false;
  for (int attempt = 1;; ++attempt) {
    try {
      failure = Import(method, numeFisier);
      break;
    } catch (const app::StagingTablesGone& e) {
      if (scriptsRunAgain) {
        failure = e.what();
        break;
      }
      scriptsRunAgain = true;
      --attempt;
    } catch (const app::Contention&) {
      // Passing contention: the same document again after a pause, a few times; then the run breaks down
      // and leaves the file for the next run.
      if (attempt >= app::kContentionTries || (stopRequested && stopRequested())) throw;
      app::sleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         app::kContentionPauseSeconds * (1 << (attempt - 1)))));
    }
  }
  staging.whileFunctionRuns = nullptr;
  outcome.rows = staging.stats().rowsStaged - rowsBefore_;
  if (failure) return fail(*failure);
  // Posted, with its journal row.
  return finish(Fate::Imported);
}

void TDataModule2::Await(FileOutcome outcome, app::ClaimedFile claimed) {
  if (awaiting_.empty()) awaitingSince_ = Clock::now();
  awaiting_.push_back({std::move(outcome), std::move(claimed)});
}
