/*
 * Keeps the last durable run in a JSON state file and checks it against the journal.
 * saveDurableRun writes the run id, end time and moved count atomically. lastDurableRun and
 * takeFormerDurableRun read the file back through parseDurableRun, which accepts only that exact
 * three-key shape. findInJournal then asks the database, in one query, whether every row that run
 * should have left is still there.
 */
#include "app/journal/run_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/journal/fate.h"
#include "app/journal/state_folder.h"
#include "pg/text_array.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace app {

std::string runCheckPath(const std::string& stateDir) { return statePath(stateDir, StateFile::RunCheck); }

util::Expected<void> saveDurableRun(const std::string& stateDir, const DurableRun& run) {
  const nlohmann::json j = {{"run", run.runId}, {"ended", static_cast<std::int64_t>(run.ended)}, {"moved", run.moved}};
  try {
    // Writes compact JSON followed by a newline; the try turns anything thrown by dump or the
    // write into a Failure.
    return util::writeAtomically(runCheckPath(stateDir), j.dump() + "\n");
  } catch (const std::exception& e) {
    return util::Failure{e.what()};
  }
}

namespace {

// A run id as newRunId() makes them ("20240531T160005Z-4242-0badcafe"), or one of the same characters.
bool runIdShape(const std::string& id) {
  // Allows at most 100 characters of letters, digits and - _ . :. isalnum is given the byte as
  // unsigned char, because a negative char is undefined for it.
  return !id.empty() && id.size() <= 100 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

}  // namespace

util::Expected<DurableRun> parseDurableRun(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  const auto is = [&](const char* key, auto check) { return j.contains(key) && check(j[key]); };
  const auto count = [](const nlohmann::json& v) { return v.is_number_unsigned(); };
  // Unparseable text, a fourth key, a run id of another shape, or a negative or non-integer count
  // all fail here.
  if (!j.is_object() || j.size() != 3 || !is("run", [](const nlohmann::json& v) { return v.is_string(); }) ||
      !runIdShape(j["run"].get<std::string>()) || !is("ended", count) || !is("moved", count))
    return util::Failure{"nu are forma pe care o scrie o rulare (run, ended, moved)"};
  DurableRun run;
  run.runId = j["run"].get<std::string>();
  run.ended = static_cast<std::time_t>(j["ended"].get<std::uint64_t>());
  run.moved = j["moved"].get<std::uint64_t>();
  return run;
}

util::Expected<std::optional<DurableRun>> lastDurableRun(const std::string& stateDir) {
  return parsedStateFile(readStateFile(stateDir, StateFile::RunCheck), &parseDurableRun);
}

util::Expected<std::optional<DurableRun>> takeFormerDurableRun(const util::Directory& work) {
  return parsedStateFile(takeFormerStateFile(work, StateFile::RunCheck), &parseDurableRun);
}

RunInJournal findInJournal(pg::Connection& conn, const DurableRun& run) {
  // One round trip returns three columns: whether any row carries this run id, how many of its
  // rows have a fate whose files go to FisiereTransferate, and whether the journal is empty
  // altogether.
  const pg::Result r =
      conn.run({"SELECT EXISTS (SELECT 1 FROM mivo_import_jurnal WHERE id_rulare = $1), "
                "(SELECT count(*) FROM mivo_import_jurnal WHERE id_rulare = $1 AND soarta = ANY ($2::text[])), "
                "NOT EXISTS (SELECT 1 FROM mivo_import_jurnal)",
                {run.runId, pg::textArray(fateKeysOf(Folder::Processed))},
                "mivo_import_jurnal"});
  RunInJournal in;
  in.runFound = pg::value(r, 0, 0) == "t";
  // count(*) is never NULL; the fallback only guards a missing value.
  in.processedRows = std::stoull(pg::value(r, 0, 1).value_or("0"));
  in.journalEmpty = pg::value(r, 0, 2) == "t";
  // The run needs at least as many processed rows as files moved. A run that moved 3 files but
  // shows 2 such rows after a restore is not found, while extra rows do no harm.
  in.found = in.runFound && in.processedRows >= run.moved;
  return in;
}

void forgetDurableRun(const std::string& stateDir) {
  std::error_code ec;
  std::filesystem::remove(runCheckPath(stateDir), ec);
}

}  // namespace app
