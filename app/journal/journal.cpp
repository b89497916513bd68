/*
 * Builds the journal's INSERT statements from JournalEntry values and keeps a pending breakdown in
 * a small JSON file of the state folder. savePendingBreakdown writes that file atomically,
 * pendingBreakdown and takeFormerPendingBreakdown read it back through parsePendingBreakdown, and
 * forgetPendingBreakdown removes it. Parsing checks the text against exactly the shape that saving
 * writes, so text of any other shape is refused rather than journalled. Long errors and documents
 * are cut at a UTF-8 character boundary before they are saved.
 */
#include "app/journal/journal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "app/journal/state_folder.h"
#include "imports/kinds.h"
#include "util/atomic_file.h"
#include "util/file_mover.h"
#include "util/text.h"

namespace app {
namespace {

// Optional numbers travel as text parameters that the SQL casts back with ::bigint; an absent
// value becomes a NULL parameter.
std::optional<std::string> optionalNumber(const std::optional<std::uint64_t>& n) {
  return n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt;
}

// An empty string is stored as NULL, not as empty text.
std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(util::storable(s));
}

}  // namespace

// Gives, for example, 20240531T160005Z-4242-0badcafe: the UTC second, the process id and a random
// value in at least eight hex digits. Two runs started in the same second by different processes
// still get different ids.
std::string newRunId() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r fills the caller's struct instead of shared static storage.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::random_device random;
  return fmt::format("{}-{}-{:08x}", stamp, static_cast<long>(::getpid()), random());
}

// The parameters follow the order of $1 to $10; sha256 may be absent, which gives NULL.
pg::Statement journalInsert(const JournalEntry& e, const std::string& runId) {
  return {
      "INSERT INTO mivo_import_jurnal (nume_fisier, sha256, marime, tip, metoda, randuri, soarta, eroare, "
      "id_rulare, document) VALUES ($1, $2, $3::bigint, $4, $5, $6::bigint, $7, $8, $9, $10)",
      {util::storable(e.name), e.sha256, optionalNumber(e.size), nonEmpty(e.kind), nonEmpty(e.method),
       optionalNumber(e.rows), std::string(wordsOf(e.fate).key), nonEmpty(e.error), runId, nonEmpty(e.document)}};
}

imports::PostingRecord journalPosting(JournalEntry entry, const std::string& runId) {
  // The fate is forced to Imported whatever entry held; the two numbers below are zero-based
  // indices into the parameter list.
  entry.fate = Fate::Imported;
  // The parameters of randuri ($6) and document ($10).
  return {journalInsert(entry, runId), 5, 9};
}

namespace {

std::string pendingPath(const std::string& stateDir) { return statePath(stateDir, StateFile::PendingBreakdown); }

// The same bounds are used by cut when saving and by the parser, so a saved error or document
// always passes its own length check.
constexpr std::size_t kMaxErrorBytes = 8192, kMaxDocumentBytes = 1024;

// At most `max` bytes of valid UTF-8 text, cut before a character rather than inside it.
std::string cut(const std::string& text, std::size_t max) {
  std::string s = util::storable(text);
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The import methods of the kinds of the list `list`.
bool methodOfList(const std::string& method, imports::FileList list) {
  // True when some document kind of that list carries this method name.
  return std::any_of(imports::documentKinds().begin(), imports::documentKinds().end(),
                     [&](const imports::DocumentKind& k) { return k.list == list && k.methodName == method; });
}

}  // namespace

// Upper-case hex is refused, so a digest must be lower-case to match the journal.
bool sha256Digits(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool bareFileName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && util::validUtf8(name) && util::printable(name) == name;
}

util::Expected<JournalEntry> parsePendingBreakdown(std::string_view text) {
  // With allow_exceptions false, bad JSON parses to a discarded value; that value is not an
  // object, so the first check below refuses it.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // True only when the key holds a string of at most max bytes.
  const auto string = [&](const char* key, std::size_t max) {
    return j.contains(key) && j[key].is_string() && j[key].get_ref<const std::string&>().size() <= max;
  };
  const util::Failure notOurs{
      "nu are forma pe care o scrie o rulare (name, kind, method, error, document, sha256, size)"};
  // Requiring exactly seven keys, all seven checked, means any extra key changes the size and
  // refuses the text.
  if (!j.is_object() || j.size() != 7 || !string("name", 255) || !string("kind", 64) || !string("method", 64) ||
      !string("error", kMaxErrorBytes) || !string("document", kMaxDocumentBytes) || !string("sha256", 64) ||
      !j.contains("size") || !j["size"].is_number_unsigned())
    return notOurs;
  JournalEntry e;
  e.name = j["name"].get<std::string>();
  e.kind = j["kind"].get<std::string>();
  e.method = j["method"].get<std::string>();
  e.error = j["error"].get<std::string>();
  e.document = j["document"].get<std::string>();
  e.sha256 = j["sha256"].get<std::string>();
  e.size = j["size"].get<std::uint64_t>();
  e.fate = Fate::Interrupted;
  // The fields must hang together as a run writes them: the name's list is known, kind equals that
  // list's name, and any method belongs to that list.
  const imports::FileList list = imports::listOf(e.name);
  if (!bareFileName(e.name) || list == imports::FileList::Unrecognised || e.kind != imports::listName(list) ||
      (!e.method.empty() && !methodOfList(e.method, list)) || !sha256Digits(*e.sha256) || !util::validUtf8(e.error) ||
      !util::validUtf8(e.document))
    return notOurs;
  return e;
}

util::Expected<void> savePendingBreakdown(const std::string& stateDir, const JournalEntry& e) {
  // Without a digest and size, the file was never read, so there is nothing a later run could
  // match it against.
  if (!e.sha256 || !e.size) return util::Failure{"fisierul nu a fost citit; intreruperea nu se numara"};
  const nlohmann::json j = {{"name", e.name},
                            {"kind", e.kind},
                            {"method", e.method},
                            {"error", cut(e.error, kMaxErrorBytes)},
                            {"document", cut(e.document, kMaxDocumentBytes)},
                            {"sha256", *e.sha256},
                            {"size", *e.size}};
  try {
    // The replace handler makes dump substitute invalid UTF-8 instead of throwing. Whatever is
    // still thrown becomes a Failure, so saving never raises.
    return util::writeAtomically(pendingPath(stateDir),
                                 j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& ex) {
    return util::Failure{ex.what()};
  }
}

util::Expected<std::optional<JournalEntry>> pendingBreakdown(const std::string& stateDir) {
  return parsedStateFile(readStateFile(stateDir, StateFile::PendingBreakdown), &parsePendingBreakdown);
}

util::Expected<std::optional<JournalEntry>> takeFormerPendingBreakdown(const util::Directory& work) {
  return parsedStateFile(takeFormerStateFile(work, StateFile::PendingBreakdown), &parsePendingBreakdown);
}

void forgetPendingBreakdown(const std::string& stateDir) {
  std::error_code ec;
  // The error_code overload ignores a missing file and a failed removal alike.
  std::filesystem::remove(pendingPath(stateDir), ec);
}

}  // namespace app
