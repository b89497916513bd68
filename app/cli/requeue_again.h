// importmivo requeue --again: files imported before, put back to be imported once more.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/run/claimed_file.h"
#include "pg/pg.h"
#include "util/directory.h"

namespace app {

// One processed file (`file`, claimed as `name` in the folder `from`) back to the work folder `to`,
// journalled as requeued
// under `runId` by `command` ("requeue --again"): the imported rows of its bytes are voided and a row
// "requeued" says how many and by which command. The journal changes and the move succeed together: the
// transaction commits only once the file is back in the work folder, and a commit that fails puts the
// file back. False (said on `err`) when the file cannot be moved (a name taken in the work folder is never
// replaced); a database error leaves as an exception.
bool moveBackJournalled(pg::Connection& conn, const std::string& name, const ClaimedFile& file,
                        const util::Directory& from, const util::Directory& to, const std::string& runId,
                        std::string_view command, std::ostream& err);

// importmivo requeue --again: moves the named files from the processed folder of `workDir` back into the
// work folder so that the next run imports them once more, and records that in the journal (their
// imported rows are voided; a row "requeued" says when and by whom). A name taken in the work folder is
// never replaced. Returns the exit status (as requeue does; 2 when the database cannot be reached).
int requeueAgain(const std::string& conninfo, const std::string& workDir, const std::string& stateDir,
                 const std::vector<std::string>& names, double lockWaitSeconds, std::ostream& out, std::ostream& err);

}  // namespace app
