// The error log: one row of mivo_import_log_err per failed file and run.
#include "imports/import_module.h"
#include "util/text.h"

namespace imports {

// The row is committed at once and is on disk before the file is moved to the failed folder (the run
// makes it durable with the other files' work before any of them moves). A name or message that is not
// UTF-8 is stored in an escaped rendering (bytes as \xNN), since the database holds text only. A dry run
// writes no row (the staging layer runs nothing durable then).
void ImportModule::ScrieLogErr(const std::string& numeFisier, const std::string& eroare) {
  staging.write({"INSERT INTO mivo_import_log_err (nume_fisier, log_err) VALUES ($1, $2)",
                 {util::storable(numeFisier), util::storable(eroare)},
                 "dsmivo_import_log_err"});
}

}  // namespace imports
