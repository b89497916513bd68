// importmivo requeue --again: processed files back into the work folder, journalled as requeued.
#include "app/cli/requeue_again.h"

#include <fmt/format.h>

#include <cerrno>
#include <ostream>

#include "app/cli/options.h"
#include "app/journal/fate.h"
#include "app/journal/journal.h"
#include "app/run/claimed_file.h"
#include "app/run/output_folders.h"
#include "app/run/run_lock.h"
#include "pg/pg.h"
#include "pg/transaction.h"
#include "util/file_mover.h"
#include "util/text.h"

namespace app {
namespace {

// Label given to each statement and to the transaction of this file.
constexpr const char* kLabel = "mivo_import_jurnal";

// In the open transaction: the imported rows of these bytes voided, and a row "requeued" that says how
// many.
void journalRequeue(pg::Connection& conn, const std::string& name, const ClaimedFile& file, const std::string& runId,
                    std::string_view command) {
  // Voids only rows of this name and these bytes that still count as imported. RETURNING id lets
  // the number voided go into the text of the requeued row.
  const pg::Result voided = conn.execParams(
      "UPDATE mivo_import_jurnal SET anulat = now() WHERE nume_fisier = $1 AND sha256 = $2 "
      "AND soarta = 'imported' AND anulat IS NULL RETURNING id",
      {util::storable(name), file.sha256()}, kLabel);
  JournalEntry entry;
  entry.name = name;
  entry.sha256 = file.sha256();
  entry.size = file.size();
  entry.fate = Fate::Requeued;
  // Example: two earlier imports voided by "requeue --again" give "repus cu requeue --again; 2
  // import(uri) anulate".
  entry.error = fmt::format("repus cu {}; {} import(uri) anulate", command, pg::rowCount(voided));
  conn.run(journalInsert(entry, runId));
}

}  // namespace

bool moveBackJournalled(pg::Connection& conn, const std::string& name, const ClaimedFile& file,
                        const util::Directory& from, const util::Directory& to, const std::string& runId,
                        std::string_view command, std::ostream& err) {
  // The journal is written inside this transaction before the move, so its changes last only if
  // the move succeeds and the commit holds.
  pg::Transaction requeued(conn, kLabel);
  journalRequeue(conn, name, file, runId, command);
  if (const auto put = util::moveEntry(from, name, to, util::Replace::Never); !put) {
    // The move failed, so the rollback undoes both the voiding and the requeued row, and the file
    // stays in its folder.
    requeued.rollback();
    err << "importmivo: " << util::printable(name)
        << (put.error().errnum == EEXIST
                ? fmt::format(" exista deja in directorul de lucru; ramane in {}/", folderName(Folder::Processed))
                : " nu a putut fi mutat in directorul de lucru: " + put.error().message)
        << '\n';
    return false;
  }
  try {
    requeued.commit();
  } catch (...) {
    // The commit failed after the move, so the file is moved back to match the unchanged journal.
    // The result of that move is ignored and the commit's exception is rethrown.
    static_cast<void>(util::moveEntry(to, name, from, util::Replace::Never));  // the COMMIT's failure is the one told
    throw;
  }
  return true;
}

int requeueAgain(const std::string& conninfo, const std::string& workDir, const std::string& stateDir,
                 const std::vector<std::string>& names, double lockWaitSeconds, std::ostream& out, std::ostream& err) {
  const std::string processedDir = folderPath(workDir, Folder::Processed);
  bool busy = false;
  const std::optional<WorkFolderLock> lock = lockForCommand(stateDir, workDir, lockWaitSeconds, err, busy);
  if (!lock) return busy ? kExitLocked : kExitConfig;
  const util::Directory work = commandWorkFolder(workDir);
  const std::optional<util::Directory> opened = outputFolderForCommand(work, Folder::Processed, err);
  if (!opened) return kExitConfig;
  const util::Directory& processed = *opened;
  pg::Connection conn;
  try {
    conn = pg::Connection::open(conninfo);
  } catch (const std::exception& e) {
    err << "importmivo: " << util::printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  // One run id for every requeued row this command writes.
  const std::string runId = newRunId();
  std::size_t moved = 0, refused = 0;
  // Unlike plain requeue, an empty list of names tries no file at all and reports zero moved.
  for (const std::string& name : names) {
    // The claimed file supplies the sha256 and size that the journal rows are matched and written
    // with.
    const ClaimedFile file = ClaimedFile::claim(processed, name, UINT64_MAX);
    // Any outcome other than Claimed is refused with the same message and counted.
    if (file.outcome() != ClaimedFile::Outcome::Claimed) {
      err << "importmivo: " << util::printable(name) << " nu este un fisier din " << util::printable(processedDir)
          << '\n';
      ++refused;
      continue;
    }
    try {
      if (!moveBackJournalled(conn, name, file, processed, work, runId, "requeue --again", err)) {
        ++refused;
        continue;
      }
    } catch (const std::exception& e) {
      err << "importmivo: " << util::printable(e.what(), true) << '\n';
      return kExitBrokeDown;
    }
    out << "Repus pentru un nou import: " << util::printable(name) << '\n';
    ++moved;
  }
  out << (moved == 1 ? std::string("1 fisier repus") : util::counted(moved, "fisier", "fisiere") + " repuse")
      << " pentru un nou import in directorul de lucru " << util::printable(workDir) << ".\n";
  // Any refused name, even with others moved, gives kExitFilesFailed.
  return refused > 0 ? kExitFilesFailed : kExitOk;
}

}  // namespace app
