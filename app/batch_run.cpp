// The batch run: folders, scan, connection, the per-file procedure and the fate of every file.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/classify.h"
#include "app/preflight.h"
#include "app/run_faults.h"
#include "app/run_lock.h"
#include "app/signals.h"
#include "app/text.h"
#include "imports/data_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// Larger files are read at their turn only, so that two large documents are never held at once.
constexpr std::uintmax_t kReadAheadBytes = 4 << 20;

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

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
  dirLucru = withSlash(settings.workDir);
  dirFisiereTransferate = dirLucru + "FisiereTransferate/";
  dirFisiereNetratate = dirLucru + "FisiereNetratate/";
  dirFisiereCuEroare = dirLucru + "FisiereCuEroare/";
  if (settings.dryRun) staging.use(std::make_unique<staging::DryRunSink>(pgConn));
}

void TDataModule2::Connect() {
  pgConn = pg::Connection::open(settings.conninfo, {settings.statementTimeoutSeconds});
  staging.attach();
}

std::optional<std::string> TDataModule2::Import(ImportMethod method, const std::string& numeFisier) {
  staging.beginFile(numeFisier);
  std::optional<std::string> failure;
  std::optional<pg::DbError> dbFailure;  // whether the file is to blame is decided once the session is settled
  try {
    (this->*method)(numeFisier);
  } catch (const pg::DbError& e) {
    if (e.runFault()) throw;
    failure = e.what();
    dbFailure = e;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Eroare necunoscuta";
  }
  if (failure) {
    // A row posted before the failure may have been refused by the server: that came first.
    if (auto earlier = staging.settleFailure()) {
      failure = earlier->what();
      dbFailure = std::move(earlier);
    }
  }
  staging.endFile();
  // A staging table that is missing although its script ran earlier in the run: a server import
  // function dropped it. The scripts run again for the next try.
  if (dbFailure && dbFailure->sqlstate() == "42P01" && app::originOf(*dbFailure) == pg::Origin::Staging &&
      staging.forgetScripts())
    throw app::StagingTablesGone(dbFailure->what());
  // A wrong setup, passing contention or a stop is not the file's fault: it leaves the import here.
  if (dbFailure) app::raiseUnlessTheFiles(pgConn, *dbFailure);
  return failure;
}

void TDataModule2::DataModuleCreate() {
  // One run at a time in a work folder; the lock goes with the process.
  const app::WorkFolderLock folderLock = app::WorkFolderLock::acquire(dirLucru, settings.lockWaitSeconds);

  // 1. Folder check.
  checkFolder(dirFisiereTransferate, "Nu exista directorul fisierelor transferate. Se creaza.", settings.dryRun);
  checkFolder(dirFisiereNetratate, "Nu exista directorul fisierelor netratate. Se creaza.", settings.dryRun);
  checkFolder(dirFisiereCuEroare, "Nu exista directorul fisierelor cu eroare. Se creaza.", settings.dryRun);

  // 2. Scan. Nothing to do: stop before connecting.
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
    }
  } readAheadReset{*this};

  // The name after lists[l][i] among the files that are loaded (lists 1 to 8), if any.
  const auto nextLoaded = [&](std::size_t l, std::size_t i) -> const std::string* {
    for (++i; l < app::kFileLists - 1; ++l, i = 0)
      if (i < lists[l].size()) return &lists[l][i];
    return nullptr;
  };

  // 4. Lists 1 to 8, in order; 5. list 9: the unrecognised names are moved, never loaded or logged.
  for (std::size_t l = 0; l < app::kFileLists; ++l) {
    for (std::size_t i = 0; i < lists[l].size(); ++i) {
      if (stop(i, l)) {
        totals.totalTime += Clock::now() - started;
        return;
      }
      const std::string& numeFisier = lists[l][i];
      if (onFileStart) onFileStart(numeFisier);
      const auto list = static_cast<app::FileList>(l);
      FileOutcome outcome;
      if (list == app::FileList::Unrecognised) {
        const auto t0 = Clock::now();
        outcome.name = numeFisier;
        outcome.list = list;
        outcome.fate = Fate::Unrecognised;
        Settle(outcome);
        outcome.time = Clock::now() - t0;
      } else {
        try {
          outcome = ProcessFile(list, numeFisier, nextLoaded(l, i));
        } catch (const app::StoppedInFile&) {
          // The file in hand stays in the work folder with the rest.
          for (std::size_t rest = l; rest < app::kFileLists; ++rest)
            totals.leftForLater += lists[rest].size() - (rest == l ? i : 0);
          totals.totalTime += Clock::now() - started;
          return;
        }
      }
      totals.add(outcome);
      if (onFile) onFile(outcome);
    }
  }
  X.release();
  root = xml::Node();
  totals.totalTime += Clock::now() - started;
}

void TDataModule2::ReadAhead(const std::string& numeFisier) {
  ahead_.name.clear();
  ahead_.error.reset();
  ahead_.document.release();
  std::error_code ec;
  const auto size = std::filesystem::file_size(dirLucru + numeFisier, ec);
  if (!app::validUtf8(numeFisier) || ec || size > kReadAheadBytes) return;
  const auto t0 = Clock::now();
  try {
    ahead_.document.loadFile(dirLucru + numeFisier, settings.maxFileBytes);
  } catch (const std::exception& e) {
    ahead_.error = e.what();
  }
  ahead_.name = numeFisier;
  const auto spent = Clock::now() - t0;
  totals.parseTime += spent;
  totals.parseAheadTime += spent;
}

void TDataModule2::Settle(FileOutcome& outcome) {
  if (settings.dryRun) {
    outcome.moved = false;
    return;
  }
  const auto t0 = Clock::now();
  outcome.moved = MutaFisier(outcome.name, dirLucru, dirLucru + wordsOf(outcome.fate).folder + "/");
  if (!outcome.moved) ++totals.notMoved;
  totals.moveTime += Clock::now() - t0;
}

FileOutcome TDataModule2::ProcessFile(app::FileList list, const std::string& numeFisier, const std::string* next) {
  const auto t0 = Clock::now();
  FileOutcome outcome;
  outcome.name = numeFisier;
  outcome.list = list;
  const auto finish = [&](Fate fate) {
    outcome.fate = fate;
    Settle(outcome);
    outcome.time = Clock::now() - t0;
    return outcome;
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

  if (!app::validUtf8(numeFisier)) {
    // The database holds UTF-8 text only: such a name cannot be stored as it is.
    return fail("Numele fisierului nu este text UTF-8 valid; fisierul nu poate fi importat");
  }
  std::optional<std::string> loadError;
  if (!ahead_.name.empty() && ahead_.name == numeFisier) {
    // Read while the server ran the previous file's import function.
    X.swap(ahead_.document);
    loadError = std::move(ahead_.error);
    ahead_.name.clear();
    ahead_.document.release();
  } else {
    const auto parseStart = Clock::now();
    try {
      X.loadFile(dirLucru + numeFisier, settings.maxFileBytes);
    } catch (const std::exception& e) {
      loadError = e.what();
    }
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
  const std::uint64_t rowsBefore = staging.stats().rowsStaged;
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
  outcome.rows = staging.stats().rowsStaged - rowsBefore;
  if (failure) return fail(*failure);
  return finish(Fate::Imported);
}
