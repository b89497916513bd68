#include "app/run/mover.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/run/classify.h"
#include "app/run/data_module.h"
#include "util/system_paths.h"
#include "util/text.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

struct OutputFolder {
  std::string RunFolders::*folder;
  const char* missing;  // said when the folder has to be created
};

constexpr OutputFolder kOutputFolders[] = {
    {&RunFolders::dirFisiereTransferate, "Nu exista directorul fisierelor transferate. Se creaza."},
    {&RunFolders::dirFisiereNetratate, "Nu exista directorul fisierelor netratate. Se creaza."},
    {&RunFolders::dirFisiereCuEroare, "Nu exista directorul fisierelor cu eroare. Se creaza."},
};

}  // namespace

RunFolders::RunFolders(const std::string& workDir)
    : dirLucru(util::withSlash(workDir)),
      dirFisiereTransferate(folderPath(dirLucru, Folder::Processed)),
      dirFisiereNetratate(folderPath(dirLucru, Folder::Unrecognised)),
      dirFisiereCuEroare(folderPath(dirLucru, Folder::Failed)) {}

void Mover::prepareFolders() {
  for (const OutputFolder& o : kOutputFolders) {
    const std::string& folder = folders_.*o.folder;
    std::error_code ec;
    if (std::filesystem::is_directory(util::fsPath(folder), ec)) continue;
    std::cerr << o.missing << '\n';
    std::filesystem::create_directory(util::fsPath(folder), ec);
    if (ec || !std::filesystem::is_directory(util::fsPath(folder), ec))
      std::cerr << "Nu se poate crea directorul " << folder << "." << '\n';
  }
}

void DryRunMover::prepareFolders() {
  for (const OutputFolder& o : kOutputFolders) {
    const std::string& folder = folders_.*o.folder;
    std::error_code ec;
    if (!std::filesystem::is_directory(util::fsPath(folder), ec))
      std::cerr << "Simulare: directorul " << folder << " lipseste; o rulare reala il creeaza." << '\n';
  }
}

void Mover::move(FileOutcome& outcome, const ClaimedFile* claimed) {
  const auto t0 = Clock::now();
  if (claimed != nullptr && claimed->outcome() == ClaimedFile::Outcome::Claimed &&
      !stillTheFileRead(outcome, *claimed)) {
    totals_.moveTime += Clock::now() - t0;
    return;
  }
  outcome.moved = TDataModule2::MutaFisier(outcome.name, folders_.dirLucru,
                                           folderPath(folders_.dirLucru, wordsOf(outcome.fate).folder), &dirSync_);
  if (!outcome.moved) {
    checkWorkFolder(folders_.dirLucru);  // a work folder that vanished is the run's failure, not the file's
    ++totals_.notMoved;
  }
  totals_.moveTime += Clock::now() - t0;
}

// The file read is the file moved: one replaced meanwhile under the same name stays for the next run.
bool Mover::stillTheFileRead(FileOutcome& outcome, const ClaimedFile& claimed) {
  switch (claimed.check()) {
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
      checkWorkFolder(folders_.dirLucru);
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
