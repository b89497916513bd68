/*
 * Puts one run together from its settings and hands it to app::BatchRun. The choice between a dry
 * run and a real run is made once in the constructor. A dry run pairs a DryRunSink with a
 * read-only journal and a mover that leaves files in place, while a real run gets the writing
 * journal and the real mover.
 */
#include "app/run/data_module.h"

#include <cerrno>
#include <iostream>

#include "app/run/batch_run.h"
#include "staging/sinks.h"
#include "util/expected.h"
#include "util/text.h"

// folders is built from the member settings, already moved in, because settings is declared before
// folders in the class. The XML memory budget is set before anything can parse.
TDataModule2::TDataModule2(app::RunSettings s) : settings(std::move(s)), folders(settings.workDir) {
  xml::setMemoryBudget(settings.xmlMemoryBytes);
  if (settings.dryRun) {
    staging.use(std::make_unique<staging::DryRunSink>(pgConn));
    journal = std::make_unique<app::ReadOnlyJournal>(staging, std::string());
    mover = std::make_unique<app::DryRunMover>(folders, totals);
  } else {
    journal = std::make_unique<app::RunJournal>(staging, std::string());
    mover = std::make_unique<app::Mover>(folders, totals);
  }
}

void TDataModule2::DataModuleCreate() {
  app::BatchRun run(*this);
  run.run();
}

void TDataModule2::Connect() { imports::ImportModule::Connect(settings.conninfo, settings.statementTimeoutSeconds); }

bool TDataModule2::MutaFisier(const std::string& numeFisier, const util::Directory& dirFisiereSursa,
                              const util::Directory& dirFisiereDest, util::DirSync* sync) {
  const auto moved = util::moveEntry(dirFisiereSursa, numeFisier, dirFisiereDest, util::Replace::Allowed, sync);
  if (moved) return true;
  const int e = moved.error().errnum;
  // Every failure returns false. Only a vanished source or a folder with that name passes in
  // silence; any other errno is printed with both paths.
  if (e != ENOENT && e != EISDIR)  // a folder, or no longer there: nothing happens
    std::cerr << "importmivo: fisierul " << util::printable(dirFisiereSursa.path() + numeFisier)
              << " nu a putut fi mutat in " << util::printable(dirFisiereDest.path()) << ": " << util::errorText(e)
              << '\n';
  return false;
}
