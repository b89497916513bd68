/*
 * Moves each handled file from the work folder into the output folder of its fate, through folder
 * handles opened once for the run. prepareFolders() must come first: it fills the work and output
 * folder members that move() then uses. A real run creates the missing output folders; a dry run
 * only reports them. A claimed file is checked against the file read before it moves, each move
 * notes changed folders in dirSync_ for syncFolders() to make durable, and move time and files
 * left behind go to the run's totals.
 */
#include "app/run/mover.h"

#include <cerrno>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "app/run/classify.h"
#include "app/run/data_module.h"
#include "app/run/output_folders.h"
#include "util/expected.h"
#include "util/text.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

struct OutputFolder {
  Folder folder;
  const char* missing;  // said when the folder has to be created
};

// This order is the order in which the folders are opened, reported as untrusted and created.
constexpr OutputFolder kOutputFolders[] = {
    {Folder::Processed, "Nu exista directorul fisierelor transferate. Se creaza."},
    {Folder::Unrecognised, "Nu exista directorul fisierelor netratate. Se creaza."},
    {Folder::Failed, "Nu exista directorul fisierelor cu eroare. Se creaza."},
};

}  // namespace

RunFolders::RunFolders(const std::string& workDir)
    : dirLucru(util::withSlash(workDir)),
      dirFisiereTransferate(folderPath(dirLucru, Folder::Processed)),
      dirFisiereNetratate(folderPath(dirLucru, Folder::Unrecognised)),
      dirFisiereCuEroare(folderPath(dirLucru, Folder::Failed)) {}

// Failed leaves the switch and is returned below; None has no folder, so a fate without one stops
// with logic_error instead of moving.
util::Directory& Mover::output(Folder folder) {
  switch (folder) {
    case Folder::Processed: return processed_;
    case Folder::Unrecognised: return unrecognised_;
    case Folder::Failed: break;
    case Folder::None: throw std::logic_error("un fisier fara director de iesire");
  }
  return failed_;
}

// Every output folder not to be trusted is told at once, before anything is created or moved.
void Mover::openFolders() {
  work_ = openWorkFolder(folders_.dirLucru);
  std::string untrusted;
  for (const OutputFolder& o : kOutputFolders) {
    // Catching per folder lets the loop go on: with two untrusted folders, the single throw below
    // carries both messages, one per line.
    try {
      output(o.folder) = openOutputFolder(work_, o.folder);
    } catch (const UntrustedFolder& e) {
      untrusted += (untrusted.empty() ? "" : "\n") + std::string(e.what());
    }
  }
  if (!untrusted.empty()) throw UntrustedFolder(untrusted);
}

void Mover::prepareFolders() {
  openFolders();
  for (const OutputFolder& o : kOutputFolders) createIfMissing(o.folder, o.missing);
}

void Mover::createIfMissing(Folder folder, const char* missing) {
  util::Directory& dir = output(folder);
  if (dir) return;
  const int reason = dir.status().error().errnum;
  // Only a missing folder, or a path through something that is not a folder, gets created; any
  // other open error is reported and the folder stays unopened, so every move into it fails with
  // that reason.
  if (reason != ENOENT && reason != ENOTDIR) {
    std::cerr << "importmivo: directorul " << util::printable(dir.path())
              << " nu poate fi deschis: " << util::errorText(reason) << '\n';
    return;
  }
  std::cerr << missing << '\n';
  // The result of makeFolder is ignored: reopening shows whether it worked, and repeats the trust
  // check, which can still throw UntrustedFolder.
  static_cast<void>(work_.makeFolder(folderName(folder)));
  dir = openOutputFolder(work_, folder);
  if (!dir) std::cerr << "Nu se poate crea directorul " << dir.path() << "." << '\n';
}

void DryRunMover::prepareFolders() {
  openFolders();
  for (const OutputFolder& o : kOutputFolders)
    if (!output(o.folder))
      std::cerr << "Simulare: directorul " << folderPath(folders_.dirLucru, o.folder)
                << " lipseste; o rulare reala il creeaza." << '\n';
}

void Mover::move(FileOutcome& outcome, const ClaimedFile* claimed) {
  const auto t0 = Clock::now();
  // With no claim, or a claim not in the Claimed state, the file moves without the check; a
  // skipped move's time still counts.
  if (claimed != nullptr && claimed->outcome() == ClaimedFile::Outcome::Claimed &&
      !stillTheFileRead(outcome, *claimed)) {
    totals_.moveTime += Clock::now() - t0;
    return;
  }
  outcome.moved = TDataModule2::MutaFisier(outcome.name, work_, output(wordsOf(outcome.fate).folder), &dirSync_);
  if (!outcome.moved) {
    checkWorkFolder(work_);  // a work folder that vanished is the run's failure, not the file's
    ++totals_.notMoved;
  }
  totals_.moveTime += Clock::now() - t0;
}

// The file read is the file moved: one replaced meanwhile under the same name stays for the next run.
bool Mover::stillTheFileRead(FileOutcome& outcome, const ClaimedFile& claimed) {
  switch (claimed.check(work_)) {
    case ClaimedFile::Still::Same: return true;
    case ClaimedFile::Still::Replaced:
      std::cerr << "importmivo: fisierul " << util::printable(folders_.dirLucru + outcome.name)
                << " a fost inlocuit cat timp era tratat; noul fisier ramane in directorul de lucru pentru "
                   "rularea urmatoare\n";
      outcome.moved = false;
      outcome.replaced = true;
      ++totals_.replaced;
      return false;
    case ClaimedFile::Still::Vanished:
      checkWorkFolder(work_);
      std::cerr << "importmivo: fisierul " << util::printable(folders_.dirLucru + outcome.name)
                << " a disparut din directorul de lucru inainte de a fi mutat\n";
      outcome.moved = false;
      return false;
  }
  return true;
}

void Mover::syncFolders() {
  if (const auto synced = dirSync_.sync(); !synced)
    std::cerr << "importmivo: directorul " << synced.error().message << " nu a putut fi scris pe disc (fsync)\n";
}

}  // namespace app
