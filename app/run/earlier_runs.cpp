/*
 * Gathers what earlier runs left once the connection is up: the last durable run to check the
 * journal against, and the breakdowns still to journal. A state file that cannot be read or does
 * not match is reported on standard error through sayIgnored and dropped, so none of it stops the
 * run. Breakdowns come from three sources in a fixed order: the pending breakdown, an earlier
 * version's pending breakdown in the work folder, and the in-hand note. Each is kept only when the
 * work folder's file of that name claims with the same hash and size.
 */
#include "app/run/earlier_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string_view>

#include "app/journal/state_folder.h"
#include "app/run/claimed_file.h"
#include "app/run/in_hand_note.h"
#include "app/run/run_faults.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

void sayIgnored(const std::string& path, const std::string& why, std::string_view consequence) {
  std::cerr << "importmivo: fisierul de stare " << util::printable(path) << ' ' << util::printable(why) << "; "
            << consequence << '\n';
}

// Used only to decide whether to print the first-run notice.
bool journalHasRows(pg::Connection& conn) {
  return pg::value(conn.run({"SELECT EXISTS (SELECT 1 FROM mivo_import_jurnal)", {}, "mivo_import_jurnal"}), 0, 0) ==
         "t";
}

// The run check of the state folder; said when it cannot be read (the next durable files write it
// afresh).
std::optional<DurableRun> recordedDurableRun(const RunSettings& settings) {
  const auto recorded = lastDurableRun(settings.stateDir);
  if (!recorded)
    sayIgnored(runCheckPath(settings.stateDir), "nu poate fi citit: " + recorded.error().message,
               "nu se poate verifica daca baza de date a revenit in timp");
  // An unreadable record is reported and then treated like no record at all.
  return recorded.value_or(std::nullopt);
}

// The run check an earlier version kept in the work folder, taken over when the journal has that run
// whole; otherwise said and left out: whoever drops the files could have written it.
std::optional<DurableRun> formerDurableRun(pg::Connection& conn, const RunSettings& settings,
                                           const util::Directory& work, bool stateHasOne) {
  // When formerPath gives nothing, the messages below show an empty path.
  const std::string path = formerPath(settings.workDir, StateFile::RunCheck).value_or("");
  const auto former = takeFormerDurableRun(work);
  if (!former) {
    sayIgnored(path, former.error().message, "nu a fost preluat");
    return std::nullopt;
  }
  if (!*former) return std::nullopt;
  // The state folder's own record wins, so the work folder's copy is only reported.
  if (stateHasOne) {
    sayIgnored(path, "a fost sters", fmt::format("starea rularilor este in {}", util::printable(settings.stateDir)));
    return std::nullopt;
  }
  const DurableRun& run = **former;
  // Taken over only when findInJournal finds that run whole in the journal.
  if (!findInJournal(conn, run).found) {
    sayIgnored(path,
               fmt::format("numea rularea din {} (id {}), pe care jurnalul de import nu o are intreaga",
                           util::localTime(run.ended), run.runId),
               "nu a fost preluat. Daca baza de date a fost restaurata, importmivo reconcile listeaza fisierele "
               "ale caror postari s-au pierdut");
    return std::nullopt;
  }
  // A failed save is only reported: the run is still returned and checked this time, and the next
  // run retries the save.
  if (const auto saved = saveDurableRun(settings.stateDir, run); !saved)
    sayIgnored(runCheckPath(settings.stateDir), "nu a putut fi scris: " + saved.error().message,
               "verificarea se reia la rularea urmatoare");
  return run;
}

// One breakdown a file at most, whatever the state files that tell of it: a run breaks down once.
void add(EarlierBreakdowns& found, JournalEntry entry) {
  // Duplicates are matched by name and sha256. If the pending breakdown and the in-hand note both
  // name a.xml with the same hash, the entry added first is kept with its reason.
  const bool counted = std::any_of(found.entries.begin(), found.entries.end(), [&](const JournalEntry& e) {
    return e.name == entry.name && e.sha256 == entry.sha256;
  });
  if (!counted) found.entries.push_back(std::move(entry));
}

// The entry, when the work folder holds its file with the same bytes.
std::optional<JournalEntry> matchedInWorkFolder(JournalEntry entry, const RunSettings& settings,
                                                const util::Directory& work) {
  const ClaimedFile file = ClaimedFile::claim(work, entry.name, settings.maxFileBytes);
  // The claim reads the whole file within the run's size limit. A vanished or failed claim, or a
  // differing hash or size, drops the entry, and the bytes read are freed when file goes out of
  // scope.
  if (file.outcome() != ClaimedFile::Outcome::Claimed || file.sha256() != entry.sha256 || file.size() != entry.size)
    return std::nullopt;
  return entry;
}

void addPending(EarlierBreakdowns& found, const RunSettings& settings, const util::Directory& work) {
  const auto pending = pendingBreakdown(settings.stateDir);
  if (!pending) {
    sayIgnored(statePath(settings.stateDir, StateFile::PendingBreakdown), pending.error().message,
               "intreruperea din el nu se numara");
    return;
  }
  // The outer optional holds a read error, the inner one whether a pending breakdown exists.
  if (*pending)
    if (auto matched = matchedInWorkFolder(**pending, settings, work)) add(found, std::move(*matched));
}

// An earlier version's pending breakdown counts as a breakdown of that file, with a reason of this run's:
// whoever drops the files could have written the one it holds.
void addFormerPending(EarlierBreakdowns& found, const RunSettings& settings, const util::Directory& work) {
  const auto former = takeFormerPendingBreakdown(work);
  if (!former) {
    sayIgnored(formerPath(settings.workDir, StateFile::PendingBreakdown).value_or(""), former.error().message,
               "nu a fost preluat");
    return;
  }
  if (!*former) return;
  JournalEntry entry = **former;
  // The earlier version's reason is replaced and its document cleared, so nothing written by
  // whoever drops the files is journalled as it was.
  entry.error = "Rularea s-a intrerupt cu acest fisier in lucru (notat de o versiune anterioara a programului)";
  entry.document.clear();
  if (auto matched = matchedInWorkFolder(std::move(entry), settings, work)) add(found, std::move(*matched));
}

void addKilled(EarlierBreakdowns& found, const RunSettings& settings, const util::Directory& work) {
  const auto last = lastInHand(settings.stateDir);
  if (!last) {
    sayIgnored(statePath(settings.stateDir, StateFile::InHand), last.error().message, "nu se numara nicio intrerupere");
    return;
  }
  if (!*last) return;
  const InHand& in = **last;
  JournalEntry entry;
  entry.name = in.name;
  entry.sha256 = in.sha256;
  entry.size = in.size;
  // The in-hand note carries no kind, so it is derived from the name, as sortIntoLists does.
  entry.kind = listName(imports::listOf(in.name));
  entry.fate = Fate::Interrupted;
  entry.error = killedWhileReading(settings);
  if (auto matched = matchedInWorkFolder(std::move(entry), settings, work)) {
    // The name is listed in killedIn even when add drops the entry as a duplicate of an earlier
    // source.
    found.killedIn.push_back(matched->name);
    add(found, std::move(*matched));
  }
}

}  // namespace

std::optional<DurableRun> durableRunToCheck(pg::Connection& conn, const RunSettings& settings,
                                            const util::Directory& work) {
  std::optional<DurableRun> last = recordedDurableRun(settings);
  // A dry run uses the state folder's record as is, without touching the work folder or the
  // journal.
  if (settings.dryRun) return last;
  try {
    // The earlier version's run is returned only when the state folder had none; database errors
    // from these checks are passed to raiseOwn.
    if (std::optional<DurableRun> former = formerDurableRun(conn, settings, work, last.has_value())) return former;
    if (!last && journalHasRows(conn))
      std::cerr << "importmivo: directorul de stare " << util::printable(settings.stateDir)
                << " nu are inca starea rularilor, desi jurnalul de import are randuri (prima rulare cu acest "
                   "director de stare); verificarea unei baze de date revenite in timp porneste de la aceasta "
                   "rulare\n";
  } catch (const pg::DbError& e) {
    raiseOwn(conn, e);
  }
  return last;
}

EarlierBreakdowns earlierBreakdowns(const RunSettings& settings, const util::Directory& work) {
  EarlierBreakdowns found;
  if (settings.dryRun) return found;
  // The order decides which reason survives deduplication: a pending breakdown's comes before the
  // in-hand note's.
  addPending(found, settings, work);
  addFormerPending(found, settings, work);
  addKilled(found, settings, work);
  return found;
}

void forgetEarlierBreakdowns(const RunSettings& settings) {
  // Only the pending-breakdown file is removed here.
  if (!settings.dryRun) forgetPendingBreakdown(settings.stateDir);
}

std::string killedWhileReading(const RunSettings& settings) {
  // Both limits are shown in MiB, rounded down by the shift: 1610612736 bytes shows as 1536.
  return fmt::format(
      "Programul a fost oprit fortat in timp ce citea acest fisier (de sistem, de exemplu pentru lipsa de memorie, "
      "sau de o cadere a programului). Limitele: analiza XML poate folosi {} MB (--xml-memory), fisierele mai mari "
      "de {} MB nu se citesc (--max-file-size)",
      settings.xmlMemoryBytes >> 20, settings.maxFileBytes >> 20);
}

}  // namespace app
