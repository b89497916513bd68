// TDataModule2: the one data module of a run. The import methods and their components are its
// ImportModule (imports/import_module.h); what it adds is the run put together once: the staging sink,
// the journal and the mover that a real run or a dry run uses (app/run/batch_run.h), and DataModuleCreate,
// the whole run.
#pragma once

#include <memory>
#include <string>

#include "app/journal/run_journal.h"
#include "app/run/mover.h"
#include "app/run/run.h"
#include "imports/import_module.h"
#include "util/file_mover.h"

class TDataModule2 : public imports::ImportModule {
 public:
  // A real run, or, with settings.dryRun, one whose sink rolls every file back, whose journal only reads
  // and whose mover leaves every file where it is.
  explicit TDataModule2(app::RunSettings settings);

  // The whole run: folders, scan, connection, the eight lists, the unrecognised files (app::BatchRun).
  // Exceptions that leave it (the connection cannot be made or is lost, the setup is wrong) end the run;
  // files not handled stay in place.
  void DataModuleCreate();

  // Connects pgConn (settings.conninfo over libpq's defaults) and prepares the staging session.
  void Connect();

  // Moves a file between folders, open once for the run (a link is moved itself, never what it names),
  // replacing a file of the same name in the target. Raises nothing: returns false when the file was not
  // moved. The folders whose entries changed are noted in `sync` (without it they are fsynced at once).
  static bool MutaFisier(const std::string& numeFisier, const util::Directory& dirFisiereSursa,
                         const util::Directory& dirFisiereDest, util::DirSync* sync = nullptr);

  app::RunSettings settings;
  app::RunFolders folders;
  app::RunTotals totals;
  // The program's view of the run (app/run/run.h).
  app::ScanCallback onScan;
  app::FileStartCallback onFileStart;
  app::FileCallback onFile;
  app::StopQuestion stopRequested;
  // The import journal of the run, on the staging session, and where handled files go.
  std::unique_ptr<app::RunJournal> journal;
  std::unique_ptr<app::Mover> mover;
};
