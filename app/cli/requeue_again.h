// importmivo requeue --again: files imported before, put back to be imported once more.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace app {

// importmivo requeue --again: moves the named files from the processed folder of `workDir` back into the
// work folder so that the next run imports them once more, and records that in the journal (their
// imported rows are voided; a row "requeued" says when and by whom). A name taken in the work folder is
// never replaced. Returns the exit status (as requeue does; 2 when the database cannot be reached).
int requeueAgain(const std::string& conninfo, const std::string& workDir, const std::vector<std::string>& names,
                 double lockWaitSeconds, std::ostream& out, std::ostream& err);

}  // namespace app
