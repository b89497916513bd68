#include "app/journal/run_check.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/journal/fate.h"
#include "pg/text_array.h"
#include "util/atomic_file.h"
#include "util/system_paths.h"
#include "util/text.h"

namespace app {

std::string runCheckPath(const std::string& workDir) { return util::withSlash(workDir) + ".importmivo-rulare.json"; }

util::Expected<void> saveDurableRun(const std::string& workDir, const DurableRun& run) {
  const nlohmann::json j = {{"run", run.runId}, {"ended", static_cast<std::int64_t>(run.ended)}, {"moved", run.moved}};
  try {
    return util::writeAtomically(runCheckPath(workDir), j.dump() + "\n");
  } catch (const std::exception& e) {
    return util::Failure{e.what()};
  }
}

util::Expected<std::optional<DurableRun>> lastDurableRun(const std::string& workDir) {
  std::ifstream in(runCheckPath(workDir), std::ios::binary);
  if (!in) return std::optional<DurableRun>();
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    DurableRun run;
    run.runId = j.at("run").get<std::string>();
    run.ended = static_cast<std::time_t>(j.value("ended", std::int64_t{0}));
    run.moved = j.value("moved", std::uint64_t{0});
    return std::optional<DurableRun>(run);
  } catch (const std::exception& e) {
    return util::Failure{e.what()};  // the JSON library's text, passed on as it is
  }
}

RunInJournal findInJournal(pg::Connection& conn, const DurableRun& run) {
  const pg::Result r =
      conn.run({"SELECT EXISTS (SELECT 1 FROM mivo_import_jurnal WHERE id_rulare = $1), "
                "(SELECT count(*) FROM mivo_import_jurnal WHERE id_rulare = $1 AND soarta = ANY ($2::text[])), "
                "NOT EXISTS (SELECT 1 FROM mivo_import_jurnal)",
                {run.runId, pg::textArray(fateKeysOf(Folder::Processed))},
                "mivo_import_jurnal"});
  RunInJournal in;
  in.runFound = pg::value(r, 0, 0) == "t";
  in.processedRows = std::stoull(pg::value(r, 0, 1).value_or("0"));
  in.journalEmpty = pg::value(r, 0, 2) == "t";
  in.found = in.runFound && in.processedRows >= run.moved;
  return in;
}

void forgetDurableRun(const std::string& workDir) {
  std::error_code ec;
  std::filesystem::remove(util::fsPath(runCheckPath(workDir)), ec);
}

}  // namespace app
