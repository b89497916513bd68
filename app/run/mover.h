// Where handled files go. A real run moves each into the output folder of its fate (creating the
// folders first); a dry run leaves every file where it is and only says what a real run would do. The
// choice is made once, where the run is put together (app/run/data_module.h).
#pragma once

#include <optional>
#include <string>

#include "app/run/claimed_file.h"
#include "app/run/run.h"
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

  // Makes sure the three output folders exist, saying so on standard error for each it creates.
  virtual void prepareFolders();
  // Moves a handled file to the folder of its fate, once `claimed` (if given) shows that its name still
  // denotes the file that was read; counts what did not move. A work folder that vanished throws
  // WorkFolderError (the run's failure, not the file's).
  virtual void move(FileOutcome& outcome, const ClaimedFile* claimed);
  // Makes the folders whose entries changed durable; says so on standard error when it cannot.
  virtual void syncFolders();

 protected:
  const RunFolders& folders_;
  RunTotals& totals_;

 private:
  // False when the name now denotes another file, or none: the file stays, and says why.
  bool stillTheFileRead(FileOutcome& outcome, const ClaimedFile& claimed);
  util::DirSync dirSync_;  // the output and work folders whose entries changed
};

// A dry run's: creates nothing, moves nothing.
class DryRunMover final : public Mover {
 public:
  using Mover::Mover;
  void prepareFolders() override;
  void move(FileOutcome& outcome, const ClaimedFile*) override { outcome.moved = false; }
  void syncFolders() override {}
};

}  // namespace app
