#include "app/journal/journal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "util/atomic_file.h"
#include "util/file_mover.h"
#include "util/system_paths.h"
#include "util/text.h"

namespace app {
namespace {

std::optional<std::string> optionalNumber(const std::optional<std::uint64_t>& n) {
  return n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt;
}

std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(util::storable(s));
}

}  // namespace

std::string newRunId() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::random_device random;
  return fmt::format("{}-{}-{:08x}", stamp, static_cast<long>(::getpid()), random());
}

pg::Statement journalInsert(const JournalEntry& e, const std::string& runId) {
  return {
      "INSERT INTO mivo_import_jurnal (nume_fisier, sha256, marime, tip, metoda, randuri, soarta, eroare, "
      "id_rulare, document) VALUES ($1, $2, $3::bigint, $4, $5, $6::bigint, $7, $8, $9, $10)",
      {util::storable(e.name), e.sha256, optionalNumber(e.size), nonEmpty(e.kind), nonEmpty(e.method),
       optionalNumber(e.rows), std::string(wordsOf(e.fate).key), nonEmpty(e.error), runId, nonEmpty(e.document)}};
}

imports::PostingRecord journalPosting(JournalEntry entry, const std::string& runId) {
  entry.fate = Fate::Imported;
  // The parameters of randuri ($6) and document ($10).
  return {journalInsert(entry, runId), 5, 9};
}

namespace {
std::string pendingPath(const std::string& workDir) {
  return util::withSlash(workDir) + ".importmivo-intrerupere.json";
}
}  // namespace

util::Expected<void> savePendingBreakdown(const std::string& workDir, const JournalEntry& e) {
  nlohmann::json j = {
      {"name", e.name}, {"kind", e.kind}, {"method", e.method}, {"error", e.error}, {"document", e.document}};
  if (e.sha256) j["sha256"] = *e.sha256;
  if (e.size) j["size"] = *e.size;
  try {
    return util::writeAtomically(pendingPath(workDir),
                                 j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& ex) {
    return util::Failure{ex.what()};
  }
}

std::optional<JournalEntry> takePendingBreakdown(const std::string& workDir) {
  std::ifstream in(pendingPath(workDir), std::ios::binary);
  if (!in) return std::nullopt;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    JournalEntry e;
    e.name = j.at("name").get<std::string>();
    e.kind = j.value("kind", std::string());
    e.method = j.value("method", std::string());
    e.error = j.value("error", std::string());
    e.document = j.value("document", std::string());
    if (j.contains("sha256")) e.sha256 = j["sha256"].get<std::string>();
    if (j.contains("size")) e.size = j["size"].get<std::uint64_t>();
    e.fate = Fate::Interrupted;
    return e;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: nothing to count
  }
}

void forgetPendingBreakdown(const std::string& workDir) {
  std::error_code ec;
  std::filesystem::remove(util::fsPath(pendingPath(workDir)), ec);
}

}  // namespace app
