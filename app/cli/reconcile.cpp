// importmivo reconcile: the processed files the journal forgot, and the failed files that both the
// journal and the error log forgot.
#include "app/cli/reconcile.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/cli/listing.h"
#include "app/cli/requeue_again.h"
#include "app/journal/journal.h"
#include "app/journal/run_check.h"
#include "app/journal/run_journal.h"
#include "app/run/claimed_file.h"
#include "app/run/output_folders.h"
#include "app/run/run_lock.h"
#include "pg/pg.h"
#include "pg/text_array.h"
#include "util/folder.h"
#include "util/text.h"

namespace app {
namespace {

constexpr const char* kLabel = "mivo_import_jurnal";

// A file of an output folder; when it was moved there is its ctime (`changed`), which the rename into the
// folder (or the copy that stands for it across file systems) set.
using util::FolderFile;

// The regular files of `folder` moved there since `since` (all, without).
std::vector<FolderFile> folderFiles(const util::Directory& folder, std::optional<std::time_t> since) {
  std::vector<FolderFile> files = util::regularFiles(folder);
  if (since) std::erase_if(files, [&](const FolderFile& f) { return f.changed < *since; });
  return files;
}

std::vector<std::string> namesOf(const std::vector<FolderFile>& files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const FolderFile& f : files) names.push_back(f.name);
  return names;
}

// Asks `ask` about the names kReconcileNamesPerQuery at a time.
template <class Ask>
void inBatches(const std::vector<std::string>& names, Ask ask) {
  for (std::size_t at = 0; at < names.size(); at += kReconcileNamesPerQuery)
    ask(std::span(names).subspan(at, std::min(kReconcileNamesPerQuery, names.size() - at)));
}

// What the journal holds of one content of a name.
struct Version {
  std::string sha256;
  std::optional<std::uint64_t> size;
  bool imported = false;  // an imported row that no requeue voided since (kImportedRow)
  bool voided = false;    // an imported row that a requeue voided
  std::string lastFate;   // the fate of its newest row
  long long lastId = 0;
};
using Versions = std::unordered_map<std::string, std::vector<Version>>;  // by the name as stored

pg::Statement versionsQuery(std::span<const std::string> names) {
  return {fmt::format("SELECT nume_fisier, sha256, marime::text, bool_or({}), "
                      "bool_or(soarta = 'imported' AND anulat IS NOT NULL), (array_agg(soarta ORDER BY id DESC))[1], "
                      "max(id)::text FROM mivo_import_jurnal WHERE nume_fisier = ANY ($1::text[]) "
                      "GROUP BY nume_fisier, sha256, marime",
                      kImportedRow),
          {pg::textArray(names)},
          kLabel};
}

void readVersions(pg::Connection& conn, std::span<const std::string> names, Versions& into) {
  const pg::Result r = conn.run(versionsQuery(names));
  for (int i = 0, n = pg::rowCount(r); i < n; ++i) {
    Version v;
    v.sha256 = fieldAt(r, i, 1);
    if (const auto size = pg::value(r, i, 2)) v.size = std::stoull(*size);
    v.imported = fieldAt(r, i, 3) == "t";
    v.voided = fieldAt(r, i, 4) == "t";
    v.lastFate = fieldAt(r, i, 5);
    v.lastId = std::stoll(fieldAt(r, i, 6));
    into[fieldAt(r, i, 0)].push_back(std::move(v));
  }
}

// What reconcile says of a file it lists, and what became of it.
enum class State { Unknown, OtherContent, Voided, LastFate, Unreadable, FailedForgotten };
enum class Action { Listed, Requeued, NotMoved, RequeueByName };

const char* keyOf(State s) {
  switch (s) {
    case State::Unknown: return "unknown";
    case State::OtherContent: return "other_content";
    case State::Voided: return "voided";
    case State::LastFate: return "last_fate";
    case State::Unreadable: return "unreadable";
    case State::FailedForgotten: return "failed_forgotten";
  }
  return "";
}

const char* keyOf(Action a) {
  switch (a) {
    case Action::Listed: return "listed";
    case Action::Requeued: return "requeued";
    case Action::NotMoved: return "not_moved";
    case Action::RequeueByName: return "requeue_by_name";
  }
  return "";
}

struct Finding {
  Folder folder;  // Folder::Processed or Folder::Failed
  FolderFile file;
  State state = State::Unknown;
  std::string journal;                 // what the journal knows of its name, as said to the operator
  std::optional<ClaimedFile> claimed;  // a processed file read: what --requeue journals
  Action action = Action::Listed;
};

// What was looked at: files of each folder, and files read.
struct Tally {
  std::uint64_t processed = 0, failed = 0, hashed = 0;
};

// Whether an imported row of the name has this size: the file is then taken as known without being read.
bool knownBySize(const std::vector<Version>* versions, std::uint64_t size) {
  return versions != nullptr && std::any_of(versions->begin(), versions->end(),
                                            [&](const Version& v) { return v.imported && v.size == size; });
}

// What the journal knows of the name of a file whose bytes (`same`, when it has them) it does not know as
// imported.
void describe(Finding& f, const Version* same, const std::vector<Version>* versions) {
  if (versions == nullptr || versions->empty()) {
    f.state = State::Unknown;
    f.journal = "necunoscut in jurnal";
  } else if (same != nullptr && same->voided) {
    f.state = State::Voided;
    f.journal = "anulat (repus)";
  } else if (std::any_of(versions->begin(), versions->end(), [](const Version& v) { return v.imported; })) {
    f.state = State::OtherContent;
    f.journal = "alt continut importat";
  } else {
    const Version& newest = same != nullptr ? *same
                                            : *std::max_element(versions->begin(), versions->end(),
                                                                [](auto& a, auto& b) { return a.lastId < b.lastId; });
    f.state = State::LastFate;
    f.journal = (same != nullptr ? "ultima soarta: " : "alt continut, ultima soarta: ") + fateShown(newest.lastFate);
  }
}

// A processed file that must be read: listed with what the journal knows of its name, or nothing when
// its bytes are known as imported after all (or it is gone).
std::optional<Finding> judgeByContent(const util::Directory& folder, const FolderFile& file,
                                      const std::vector<Version>* versions) {
  ClaimedFile claimed = ClaimedFile::claim(folder, file.name, UINT64_MAX);
  if (claimed.outcome() == ClaimedFile::Outcome::Vanished) return std::nullopt;
  Finding f{Folder::Processed, file, State::Unreadable, claimed.error(), std::nullopt};
  if (claimed.outcome() != ClaimedFile::Outcome::Claimed) return f;
  claimed.dropBytes();
  const Version* same = nullptr;
  if (versions != nullptr)
    for (const Version& v : *versions)
      if (v.sha256 == claimed.sha256()) same = &v;
  if (same != nullptr && same->imported) return std::nullopt;
  describe(f, same, versions);
  f.claimed = std::move(claimed);
  return f;
}

void findProcessed(pg::Connection& conn, const util::Directory& folder, std::optional<std::time_t> since,
                   std::vector<Finding>& found, Tally& tally) {
  const std::vector<FolderFile> files = folderFiles(folder, since);
  tally.processed = files.size();
  Versions versions;
  inBatches(namesOf(files), [&](std::span<const std::string> names) { readVersions(conn, names, versions); });
  for (const FolderFile& file : files) {
    const auto it = versions.find(util::storable(file.name));
    const std::vector<Version>* known = it == versions.end() ? nullptr : &it->second;
    if (knownBySize(known, file.size)) continue;
    ++tally.hashed;
    if (std::optional<Finding> f = judgeByContent(folder, file, known)) found.push_back(std::move(*f));
  }
}

// The names of which the journal or the error log keeps any row.
pg::Statement rememberedQuery(std::span<const std::string> names) {
  return {
      "SELECT nume_fisier FROM mivo_import_jurnal WHERE nume_fisier = ANY ($1::text[]) UNION "
      "SELECT nume_fisier FROM mivo_import_log_err WHERE nume_fisier = ANY ($1::text[])",
      {pg::textArray(names)},
      kLabel};
}

void findFailed(pg::Connection& conn, const util::Directory& folder, std::optional<std::time_t> since,
                std::vector<Finding>& found, Tally& tally) {
  const std::vector<FolderFile> files = folderFiles(folder, since);
  tally.failed = files.size();
  std::unordered_set<std::string> remembered;
  inBatches(namesOf(files), [&](std::span<const std::string> names) {
    const pg::Result r = conn.run(rememberedQuery(names));
    for (int i = 0, n = pg::rowCount(r); i < n; ++i) remembered.insert(fieldAt(r, i, 0));
  });
  for (const FolderFile& file : files)
    if (!remembered.contains(util::storable(file.name)))
      found.push_back({Folder::Failed, file, State::FailedForgotten,
                       "esuat anterior si uitat: niciun rand in jurnal si in jurnalul de erori", std::nullopt,
                       Action::RequeueByName});
}

// The work folder and the output folders reconcile reads, opened once.
struct Folders {
  util::Directory work, processed, failed;
};

// Every file reconcile lists, oldest move first.
std::vector<Finding> findForgotten(pg::Connection& conn, const Folders& folders, std::optional<std::time_t> since,
                                   Tally& tally) {
  std::vector<Finding> found;
  findProcessed(conn, folders.processed, since, found, tally);
  findFailed(conn, folders.failed, since, found, tally);
  // Moved in the same second: the failed folder's first.
  const auto order = [](const Finding& f) {
    return std::make_tuple(f.file.changed, f.folder != Folder::Failed, std::cref(f.file.name));
  };
  std::sort(found.begin(), found.end(), [&](const Finding& a, const Finding& b) { return order(a) < order(b); });
  return found;
}

// Moves the processed files found back into the work folder, each journalled as requeued. False when the
// database broke down (said on `err`); the files not yet moved stay.
bool requeueFound(pg::Connection& conn, const Folders& folders, std::vector<Finding>& found, std::ostream& err) {
  const std::string runId = newRunId();
  for (Finding& f : found) {
    if (f.folder != Folder::Processed) continue;
    f.action = Action::NotMoved;
    if (!f.claimed) {
      err << "importmivo: " << util::printable(f.file.name) << " nu a putut fi citit; ramane in "
          << folderName(Folder::Processed) << "/\n";
      continue;
    }
    try {
      if (moveBackJournalled(conn, f.file.name, *f.claimed, folders.processed, folders.work, runId,
                             "reconcile --requeue", err))
        f.action = Action::Requeued;
    } catch (const std::exception& e) {
      err << "importmivo: " << util::printable(e.what(), true) << '\n';
      return false;
    }
  }
  return true;
}

std::uint64_t countOf(const std::vector<Finding>& found, Folder folder) {
  return std::count_if(found.begin(), found.end(), [&](const Finding& f) { return f.folder == folder; });
}

std::uint64_t countOf(const std::vector<Finding>& found, Action action) {
  return std::count_if(found.begin(), found.end(), [&](const Finding& f) { return f.action == action; });
}

void writeCsv(const std::vector<Finding>& found, std::ostream& out) {
  out << "moved,folder,file,size,state,journal,action\r\n";
  for (const Finding& f : found)
    out << util::csvField(shownTime(f.file.changed)) << ',' << folderName(f.folder) << ','
        << util::csvField(util::storable(f.file.name)) << ',' << f.file.size << ',' << keyOf(f.state) << ','
        << util::csvField(util::storable(f.journal)) << ',' << keyOf(f.action) << "\r\n";
}

void writeJson(const std::vector<Finding>& found, const Tally& tally, std::ostream& out) {
  using Json = nlohmann::ordered_json;
  Json files = Json::array();
  for (const Finding& f : found)
    files.push_back({{"moved", shownTime(f.file.changed)},
                     {"folder", folderName(f.folder)},
                     {"file", util::storable(f.file.name)},
                     {"size", f.file.size},
                     {"state", keyOf(f.state)},
                     {"journal", util::storable(f.journal)},
                     {"action", keyOf(f.action)}});
  const Json summary = {{"processed_checked", tally.processed},
                        {"failed_checked", tally.failed},
                        {"hashed", tally.hashed},
                        {"processed_listed", countOf(found, Folder::Processed)},
                        {"failed_listed", countOf(found, Folder::Failed)},
                        {"requeued", countOf(found, Action::Requeued)},
                        {"not_moved", countOf(found, Action::NotMoved)}};
  out << Json{{"files", files}, {"summary", summary}}.dump(2) << '\n';
}

// "2024-05-31 18:00:05  FisiereTransferate/a_balance.xml  1234 octeti  necunoscut in jurnal".
std::string textLine(const Finding& f) {
  std::string line = fmt::format("{}  {}/{}  {} octeti  {}", shownTime(f.file.changed), folderName(f.folder),
                                 util::printable(f.file.name), f.file.size, util::printable(f.journal));
  switch (f.action) {
    case Action::Listed: break;
    case Action::Requeued: line += "  -> repus in directorul de lucru"; break;
    case Action::NotMoved: line += "  -> nu a putut fi repus"; break;
    case Action::RequeueByName:
      line += fmt::format("  -> se repune cu: importmivo requeue {}/{}", folderName(Folder::Failed),
                          util::printable(f.file.name));
      break;
  }
  return line;
}

// What the text says after the files: how many of each folder, and what to do about them.
void writeTextTotals(const std::vector<Finding>& found, const Tally& tally, const Options& o,
                     const std::string& workDir, std::ostream& out) {
  const std::uint64_t processed = countOf(found, Folder::Processed), failed = countOf(found, Folder::Failed);
  if (found.empty()) out << "Nimic de reconciliat" << sinceRange(o.since) << ".\n";
  if (processed > 0) {
    out << util::counted(processed, "fisier din FisiereTransferate/ necunoscut jurnalului ca importat",
                         "fisiere din FisiereTransferate/ necunoscute jurnalului ca importate")
        << sinceRange(o.since) << ".\n";
    if (!o.requeue) out << "Se repun pentru import cu: importmivo reconcile --requeue\n";
  }
  if (o.requeue && processed > 0) {
    out << util::counted(countOf(found, Action::Requeued), "fisier repus", "fisiere repuse")
        << " pentru import in directorul de lucru " << util::printable(workDir) << ".\n";
    if (const std::uint64_t left = countOf(found, Action::NotMoved); left > 0)
      out << util::counted(left, "fisier nu a putut fi repus", "fisiere nu au putut fi repuse") << ".\n";
  }
  if (failed > 0)
    out << util::counted(failed, "fisier din FisiereCuEroare/ uitat", "fisiere din FisiereCuEroare/ uitate")
        << " de jurnal si de jurnalul de erori; --requeue nu le repune, importmivo requeue NUME da.\n";
  out << "Verificate: " << tally.processed << " din FisiereTransferate/, " << tally.failed
      << " din FisiereCuEroare/; citite: " << tally.hashed << ".\n";
}

void writeFindings(const std::vector<Finding>& found, const Tally& tally, const Options& o, const std::string& workDir,
                   std::ostream& out) {
  switch (o.format) {
    case Format::Csv: writeCsv(found, out); return;
    case Format::Json: writeJson(found, tally, out); return;
    case Format::Text:
      for (const Finding& f : found) out << textLine(f) << '\n';
      writeTextTotals(found, tally, o, workDir, out);
      return;
  }
}

}  // namespace

int reconcile(const Options& o, std::ostream& out, std::ostream& err) {
  std::optional<std::time_t> since;
  if (!o.since.empty() && !(since = sinceMoment(o.since, err))) return kExitUsage;
  const std::string workDir = workFolder(o);
  std::optional<WorkFolderLock> lock;
  bool busy = false;
  if (o.requeue && !(lock = lockForCommand(stateFolder(o), workDir, o.lockWait, err, busy)))
    return busy ? kExitLocked : kExitConfig;
  util::Directory work = commandWorkFolder(workDir);
  std::optional<util::Directory> processed = outputFolderForCommand(work, Folder::Processed, err);
  if (!processed) return kExitConfig;
  std::optional<util::Directory> failed = outputFolderForCommand(work, Folder::Failed, err);
  if (!failed) return kExitConfig;
  const Folders folders{std::move(work), std::move(*processed), std::move(*failed)};
  pg::Connection conn;
  Tally tally;
  std::vector<Finding> found;
  try {
    conn = pg::Connection::open(o.db);
    found = findForgotten(conn, folders, since, tally);
  } catch (const std::exception& e) {
    err << "importmivo: " << util::printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  const bool reached = !o.requeue || requeueFound(conn, folders, found, err);
  writeFindings(found, tally, o, workDir, out);
  if (!reached) return kExitBrokeDown;
  if (!o.requeue) return found.empty() ? kExitOk : kExitFilesFailed;
  if (countOf(found, Action::NotMoved) > 0) return kExitFilesFailed;
  forgetDurableRun(stateFolder(o));
  return kExitOk;
}

}  // namespace app
