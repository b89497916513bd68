// TDataModule2: the one data module of a run. The import methods and their components are its
// ImportModule (imports/import_module.h); here are the run itself (DataModuleCreate, app/run/batch_run.cpp),
// the file mover (MutaFisier) and what the program follows the run by.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/journal/journal.h"
#include "app/journal/run_journal.h"
#include "app/run/claimed_file.h"
#include "app/run/run.h"
#include "imports/import_module.h"
#include "util/file_mover.h"

class TDataModule2 : public ImportModule {
 public:
  explicit TDataModule2(RunSettings settings);

  // The whole run: folders, scan, connection, the eight lists, the unrecognised files. Exceptions that
  // leave it (the connection cannot be made or is lost) end the run; files not handled stay in place.
  void DataModuleCreate();

  // Connects pgConn (settings.conninfo over libpq's defaults) and prepares the staging session.
  void Connect();

  // Runs one import method on the document loaded in X for the file numeFisier. Returns the message
  // that fails the file, or nothing when the import succeeded. Errors of the run itself (the database
  // connection is lost, a wrong setup, passing contention, a stop) are thrown.
  std::optional<std::string> Import(ImportMethod method, const std::string& numeFisier);

  // Moves a file between folders (full paths ending in '/'), replacing a file of the same name in the
  // target. Raises nothing: returns false when the file was not moved. The folders whose entries changed
  // are noted in `sync` (without it they are fsynced at once).
  static bool MutaFisier(const std::string& numeFisier, const std::string& dirFisiereSursa,
                         const std::string& dirFisiereDest, util::DirSync* sync = nullptr);

  RunSettings settings;
  RunTotals totals;

  // The program's view of the run (app/run/run.h).
  ScanCallback onScan;
  FileStartCallback onFileStart;
  FileCallback onFile;
  StopQuestion stopRequested;

  // The folders of the run (full paths ending in '/').
  std::string dirLucru;               // work folder
  std::string dirFisiereTransferate;  // processed
  std::string dirFisiereNetratate;    // unrecognised
  std::string dirFisiereCuEroare;     // failed

  // The import journal of the run, on the staging session; a dry run's only reads.
  std::unique_ptr<app::RunJournal> journal = std::make_unique<app::RunJournal>(staging, std::string());

 private:
  // The per-file procedure for one name of lists 1 to 8; `next` is the name that comes after it (of lists
  // 1 to 8), if any, which is read while the server runs this file's import function. The file waits in
  // `awaiting_` for its move; only the outcome of a file that vanished before its turn is returned.
  std::optional<FileOutcome> ProcessFile(app::FileList list, const std::string& numeFisier, const std::string* next);
  // The files handled and not moved yet: imported (their server import function committed), failed (their
  // error-log row written), and the rest, each with its journal row. What they wrote becomes durable
  // together (staging.makeDurable()), then they move in the order they came.
  struct Awaiting {
    FileOutcome outcome;
    app::ClaimedFile claimed;
  };
  std::vector<Awaiting> awaiting_;
  std::chrono::steady_clock::time_point awaitingSince_;  // when the first of them came
  void Await(FileOutcome outcome, app::ClaimedFile claimed);
  // Waits until the postings of the awaiting files are durable, then moves and counts them.
  void SettleAwaiting();
  // What is still awaiting when the run breaks down stays in the work folder, for the next run (which
  // finds the postings that became durable in the journal and only moves those files).
  void LeaveAwaiting();
  // Reads the document of the next file ahead of its turn; what it finds (or the error) waits in `ahead_`.
  void ReadAhead(const std::string& numeFisier);
  struct ReadAheadDocument {
    std::string name;  // empty: nothing read ahead
    app::ClaimedFile file;
    xml::Document document;
    std::optional<std::string> error;
  };
  ReadAheadDocument ahead_;
  // Moves the file to the folder of its fate, once `claimed` (if given) shows that its name still
  // denotes the file that was read.
  void Settle(FileOutcome& outcome, const app::ClaimedFile* claimed = nullptr);
  // Records the file's fate in the import journal (durable with the next staging.makeDurable()).
  void Jurnal(const FileOutcome& outcome, const app::ClaimedFile* claimed);

  // The file in hand as the journal knows it.
  app::JournalEntry inHand_;
  std::uint64_t rowsBefore_ = 0;  // staging rows posted before the file in hand
  util::DirSync dirSync_;         // the output and work folders whose entries changed
};
