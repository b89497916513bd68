// Where handled files go. A real run moves each into the output folder of its fate (creating the
// folders first); a dry run leaves every file where it is and only says what a real run would do. The
// choice is made once, where the run is put together (app/run/data_module.h).
#pragma once

#include <optional>
#include <string>

#include "app/run/claimed_file.h"
#include "app/run/run.h"
#include "util/directory.h"
#include "util/file_mover.h"

namespace app {

// The folders of a run (full paths ending in '/').
struct RunFolders {
  explicit RunFolders(const std::string& workDir);
  std::string dirLucru;               // work folder
  std::string dirFisiereTransferate;  // processed
  std::string dirFisiereNetratate;    // unrecognised
  std::string dirFisiereCuEroare;     // failed
};

class Mover {
 public:
  Mover(const RunFolders& folders, RunTotals& totals) : folders_(folders), totals_(totals) {}
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  virtual ~Mover() = default;

  // Opens the work folder (WorkFolderError when it cannot be) and the three output folders, once for the
  // run, creating those that are missing and saying so on standard error for each. An output folder that
  // somebody else made or can change (app/run/output_folders.h) throws UntrustedFolder, naming each such
  // folder, before anything moves.
  virtual void prepareFolders();
  // The work folder as prepareFolders() opened it: the run lists and reads its files there.
  const util::Directory& workFolder() const { return work_; }
  // Moves a handled file to the folder of its fate, once `claimed` (if given) shows that its name still
  // denotes the file that was read; counts what did not move. A work folder that vanished throws
  // WorkFolderError (the run's failure, not the file's).
  virtual void move(FileOutcome& outcome, const ClaimedFile* claimed);
  // Makes the folders whose entries changed durable; says so on standard error when it cannot.
  virtual void syncFolders();

 protected:
  const RunFolders& folders_;
  RunTotals& totals_;
  util::Directory work_;
  // The output folders as opened (FisiereTransferate, FisiereNetratate, FisiereCuEroare); one that could
  // not be opened fails every move into it with its reason.
  util::Directory processed_, unrecognised_, failed_;
  util::Directory& output(Folder folder);
  // Opens the work folder and the output folders that can be opened; throws WorkFolderError, or
  // UntrustedFolder naming every output folder not to be trusted.
  void openFolders();

 private:
  // Creates the output folder `folder` when it could not be opened because it is missing (saying
  // `missing`), and opens it.
  void createIfMissing(Folder folder, const char* missing);
  // False when the name now denotes another file, or none: the file stays, and says why.
  bool stillTheFileRead(FileOutcome& outcome, const ClaimedFile& claimed);
  util::DirSync dirSync_;  // the output and work folders whose entries changed
};

// A dry run's: creates nothing, moves nothing; an output folder not to be trusted stops it as it would
// stop a real run.
class DryRunMover final : public Mover {
 public:
  using Mover::Mover;
  void prepareFolders() override;
  void move(FileOutcome& outcome, const ClaimedFile*) override { outcome.moved = false; }
  void syncFolders() override {}
};

}  // namespace app
