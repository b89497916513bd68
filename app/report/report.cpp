/*
 * Turns a RunRecord into what the operator reads: a plain-text summary, a JSON report and a
 * per-file verbose line. summaryText joins section builders in a fixed order, and the optional
 * sections return an empty string when there is nothing to say. reportDocument builds the JSON
 * from the totals, per-list tallies and one object per handled file. reportWithHistory adds the
 * last real and last completed runs, taken from this run or carried over from the previous
 * report's text. Per-list tallies are recomputed from r.files on each call, while run-wide counts
 * come from r.totals.
 */
#include "app/report/report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/run/classify.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
// Kept as a double so sub-millisecond times survive; milliseconds() below rounds them for the
// report.
double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// UTC for the report; the summary shows local time (app/clock.h).
std::string utcTime(std::chrono::system_clock::time_point t) {
  // The milliseconds that to_time_t drops: 1 700 000 000 123 ms since the epoch leaves 123 after %
  // 1000, printed as ".123".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Whole seconds formatted in UTC, then the three-digit millisecond field and "Z", giving the
  // shape YYYY-MM-DDTHH:MM:SS.mmmZ.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)), ms);
}

using Tally = FileTally;

// Adds each handled file to the slot of its list; .at() throws std::out_of_range for a list value
// not below kFileLists. Names that were listed but never handled are in no slot.
std::array<Tally, kFileLists> byList(const RunRecord& r) {
  std::array<Tally, kFileLists> lists{};
  for (const FileOutcome& f : r.files) lists.at(static_cast<std::size_t>(f.list)).add(f);
  return lists;
}

// Listed names with no outcome, which stay in the work folder. Listed 10 with 7 outcomes gives 3.
// The guard keeps the unsigned subtraction from wrapping when there are more outcomes than listed
// names.
std::size_t notHandled(const RunRecord& r) { return r.listed > r.files.size() ? r.listed - r.files.size() : 0; }

// The report keeps its fields in the order written.
using Json = nlohmann::ordered_json;

// A JSON string: the text as it is when it is UTF-8, otherwise its escaped rendering (\xNN).
Json text(std::string_view s) { return util::storable(s); }

// Empty text becomes JSON null, so a reader can test for absence instead of comparing strings.
Json textOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : text(s); }

// Milliseconds to the microsecond, as a number.
double milliseconds(std::chrono::nanoseconds d) {
  // Rounds by formatting to three decimals and parsing back, so the number carries at most
  // microsecond digits: 1.2345678 ms becomes "1.235", which becomes 1.235.
  const std::string rounded = fmt::format("{:.3f}", millis(d));
  double v = 0;
  // If parsing fails, v keeps its initial 0.
  std::from_chars(rounded.data(), rounded.data() + rounded.size(), v);
  return v;
}

// Takes the object by value with its leading field ("listed" or "kind") already set, so that field
// stays first in the ordered output, ahead of the counts.
Json tallyJson(Json object, const Tally& t) {
  object["files"] = t.files();
  object["imported"] = t.imported;
  object["not_admitted"] = t.notAdmitted;
  object["failed"] = t.failed;
  object["unrecognised"] = t.unrecognised;
  object["already_imported"] = t.alreadyImported;
  object["vanished"] = t.vanished;
  object["busy"] = t.busy;
  object["rows"] = t.rows;
  object["time_ms"] = milliseconds(t.time);
  return object;
}

// The first line: when, how many files, where; and what a dry run is.
std::string summaryHeading(const RunRecord& r) {
  std::string out = fmt::format("importmivo: rularea din {}, {} in {}", util::localTime(r.started),
                                util::counted(r.listed, "fisier", "fisiere"), util::printable(r.workDir));
  // A dry run says up front that the table shows what a real run would do.
  if (r.dryRun) {
    out +=
        "\nSimulare (--dry-run): nimic nu a fost scris in baza de date si niciun fisier nu a fost mutat;\n"
        "tabelul arata ce ar face o rulare reala.";
  }
  return out + "\n\n";
}

// A row of the table for every file list with files, then the total.
std::string listsTable(const RunRecord& r) {
  // The "{:>10.2f} s" column is 12 characters wide, matching the 12-wide "Timp" header.
  const auto row = [](std::string_view name, const Tally& t) {
    return fmt::format("{:<17}{:>10}{:>10}{:>11}{:>11}{:>9}{:>10.2f} s\n", name, t.imported, t.notAdmitted, t.failed,
                       t.unrecognised, t.rows, seconds(t.time));
  };
  std::string out = fmt::format("{:<17}{:>10}{:>10}{:>11}{:>11}{:>9}{:>12}\n", "Tip document", "Importate", "Neadmise",
                                "Cu eroare", "Netratate", "Randuri", "Timp");
  const auto lists = byList(r);
  // Only lists with at least one handled file get a row; the index is cast back to FileList to get
  // its name.
  for (std::size_t l = 0; l < kFileLists; ++l)
    if (lists[l].files() > 0) out += row(listName(static_cast<FileList>(l)), lists[l]);
  // The total row takes r.totals' counts, but its time is swapped for totalTime, the run's elapsed
  // time that BatchRun::end adds.
  Tally totalRow = r.totals;
  totalRow.time = r.totals.totalTime;
  return out + row("Total", totalRow);
}

// The files the table has no column for: already imported, vanished, held open, replaced.
std::string countNotes(const RunRecord& r) {
  std::string out;
  // Each note appears only when its count is nonzero, so a run with none of these gets an empty
  // string.
  if (r.totals.alreadyImported > 0)
    out += fmt::format(
        "Deja importate: {} (acelasi nume si acelasi continut; doar mutate in {}/, "
        "nu au fost trimise din nou la server)\n",
        r.totals.alreadyImported, folderName(Folder::Processed));
  if (r.totals.vanished > 0)
    out += fmt::format("Disparute din directorul de lucru inainte de randul lor: {} (nu au fost tratate)\n",
                       r.totals.vanished);
  if (r.totals.busy > 0)
    out += fmt::format(
        "Tinute deschise de alt program: {} (necitite; raman in directorul de lucru pentru rularea urmatoare)\n",
        r.totals.busy);
  if (r.totals.replaced > 0)
    out += fmt::format(
        "Inlocuite cat timp erau tratate: {} (fisierele noi raman in directorul de lucru pentru rularea "
        "urmatoare)\n",
        r.totals.replaced);
  return out;
}

// Where the time went.
std::string timesLine(const RunRecord& r) {
  const std::chrono::nanoseconds total = r.totals.totalTime;
  std::string out = fmt::format("Timp: total {:.2f} s", seconds(total));
  // The rate is shown only with files and a positive time, which avoids dividing by zero: 50 files
  // in 10 s gives "5.0 fisiere/s".
  if (!r.files.empty() && total.count() > 0)
    out += fmt::format(" ({:.1f} fisiere/s)", static_cast<double>(r.files.size()) / seconds(total));
  // Staging and server-function times come from r.staging, and the scan, parse and move times from
  // r.totals.
  return out + fmt::format(
                   "; scanare {:.2f} s, citire XML {:.2f} s,\n      tabele de import {:.2f} s, functii server "
                   "{:.2f} s, mutare {:.2f} s\n",
                   seconds(r.totals.scanTime), seconds(r.totals.parseTime), seconds(r.staging.stagingTime),
                   seconds(r.staging.functionTime), seconds(r.totals.moveTime));
}

// Every failed file with its error.
std::string failedFiles(const RunRecord& r) {
  // No failures means no section at all, not an empty heading.
  if (r.totals.failed == 0) return std::string();
  std::string out = "\n";
  // A dry run wrote no error-log rows and moved nothing, so its heading claims neither.
  out += r.dryRun ? fmt::format("Fisiere care ar esua ({}):\n", r.totals.failed)
                  : fmt::format("Fisiere cu eroare ({}), scrise in mivo_import_log_err si mutate in {}/:\n",
                                r.totals.failed, folderName(Folder::Failed));
  for (const FileOutcome& f : r.files) {
    if (f.fate != Fate::Failed) continue;
    out += "  " + util::printable(f.name) + "\n";
    // The error goes on its own indented lines under the name, since it may span several lines.
    out += util::indented(f.error, "      ");
  }
  return out;
}

// The files of `fate`, one a line, with their list.
std::string filesOfFate(const RunRecord& r, Fate fate) {
  std::string out;
  // Names come out in r.files order, which is the order they were handled.
  for (const FileOutcome& f : r.files)
    if (f.fate == fate)
      out += fmt::format("  {} (lista {})\n", util::printable(f.name), listName(static_cast<FileList>(f.list)));
  return out;
}

// Files the accountants would look for in vain: moved to the processed folder without being imported
// now (`fate`: another kind of document, or imported by an earlier run).
std::string filesMovedWithoutImport(const RunRecord& r, Fate fate) {
  const bool notAdmitted = fate == Fate::NotAdmitted;
  // The total decides whether the section appears; the names are then gathered from r.files by
  // fate.
  const std::uint64_t n = notAdmitted ? r.totals.notAdmitted : r.totals.alreadyImported;
  if (n == 0) return std::string();
  const char* moved = r.dryRun ? "ar fi mutate" : "mutate";
  const std::string heading =
      notAdmitted ? fmt::format("\nFisiere neadmise ({}), {} in {}/ fara import (document de alt tip):\n", n, moved,
                                folderName(Folder::Processed))
                  : fmt::format("\nFisiere deja importate ({}), {} in {}/ fara a fi trimise din nou:\n", n, moved,
                                folderName(Folder::Processed));
  return heading + filesOfFate(r, fate);
}

// Files left unread because another program held them open: a name here run after run is one that its
// writer or an antivirus never lets go.
std::string filesHeldOpen(const RunRecord& r) {
  if (r.totals.busy == 0) return std::string();
  return fmt::format(
             "\nFisiere tinute deschise de alt program ({}), lasate in directorul de lucru pentru rularea "
             "urmatoare:\n",
             r.totals.busy) +
         filesOfFate(r, Fate::Busy) +
         "Daca un fisier ramane tinut deschis la fiecare rulare, verificati programul care il scrie sau "
         "antivirusul.\n";
}

// Files that stay in the work folder because their move failed.
std::string filesNotMoved(const RunRecord& r) {
  if (r.totals.notMoved == 0) return std::string();
  std::string out = fmt::format(
      "\nFisiere care nu au putut fi mutate ({}); raman in directorul de lucru pentru rularea "
      "urmatoare:\n",
      r.totals.notMoved);
  // moveFailed leaves out replaced and skipped files; the folder shown is the one the file's fate
  // sends it to.
  for (const FileOutcome& f : r.files)
    if (moveFailed(f))
      out += fmt::format("  {} (trebuia mutat in {}/)\n", util::printable(f.name), folderName(wordsOf(f.fate).folder));
  return out +
         "Jurnalul de import le tine minte: nu vor fi trimise din nou la server; o rulare ulterioara le muta\n"
         "dupa ce directorul este reparat.\n";
}

// A run that was stopped or broke down: why, and what stays for the next run.
std::string runEnding(const RunRecord& r) {
  switch (r.end) {
    case RunEnd::Completed:
    // A completed run has nothing to add, and a locked one adds nothing here.
    case RunEnd::Locked: return std::string();
    case RunEnd::Stopped:
      return fmt::format("\nOprire ceruta: {} in directorul de lucru pentru rularea urmatoare.\n",
                         filesStaying(notHandled(r)));
    case RunEnd::BrokeDown: {
      std::string out = "\nRularea s-a intrerupt";
      // The file name is given only when the breakdown was charged to a file; a breakdown between
      // files leaves errorFile empty.
      if (!r.errorFile.empty()) out += " la fisierul " + util::printable(r.errorFile);
      out += ":\n" + util::indented(r.error, "  ");
      return out + fmt::format("{} in directorul de lucru pentru rularea urmatoare.\n", filesStaying(notHandled(r)));
    }
    case RunEnd::DatabaseBehind:
      return "\nRularea nu a avut loc:\n" + util::indented(r.error, "  ") +
             fmt::format("{} in directorul de lucru.\n", filesStaying(notHandled(r)));
  }
  // Reached only for a value outside the enumerators.
  return std::string();
}

Json totalsJson(const RunRecord& r) {
  Tally totalRow = r.totals;
  totalRow.time = r.totals.totalTime;
  // Starts from "listed" so that it is the first key, with the same time swap as the table's total
  // row.
  Json totals = tallyJson(Json{{"listed", r.listed}}, totalRow);
  totals["not_moved"] = r.totals.notMoved;
  totals["replaced"] = r.totals.replaced;
  // The same notHandled count that runEnding reports in the summary.
  totals["left_in_work_dir"] = notHandled(r);
  totals["phases_ms"] = {{"scan", milliseconds(r.totals.scanTime)},
                         {"parse", milliseconds(r.totals.parseTime)},
                         {"staging", milliseconds(r.staging.stagingTime)},
                         {"functions", milliseconds(r.staging.functionTime)},
                         {"move", milliseconds(r.totals.moveTime)}};
  return totals;
}

Json kindsJson(const RunRecord& r) {
  Json kinds = Json::array();
  const auto lists = byList(r);
  // The same filter as the table: one object per list that has files, each starting with "kind".
  for (std::size_t l = 0; l < kFileLists; ++l)
    if (lists[l].files() > 0) kinds.push_back(tallyJson(Json{{"kind", listName(static_cast<FileList>(l))}}, lists[l]));
  return kinds;
}

Json fileJson(const FileOutcome& f) {
  Json file;
  file["name"] = text(f.name);
  file["kind"] = listName(f.list);
  file["method"] = textOrNull(f.method);
  file["fate"] = wordsOf(f.fate).key;
  file["rows"] = f.rows;
  // The error field is filled only for failed files and is null for the rest.
  file["error"] = f.fate == Fate::Failed ? text(f.error) : Json(nullptr);
  file["time_ms"] = milliseconds(f.time);
  // The folder the fate sends the file to; "moved" says whether it got there.
  file["folder"] = folderName(wordsOf(f.fate).folder);
  file["moved"] = f.moved;
  return file;
}

// The report of run `r`, its fields in the order written.
Json reportDocument(const RunRecord& r) {
  // With ordered_json, the keys are dumped in the order assigned below.
  Json report;
  report["program"] = "importmivo";
  report["version"] = IMPORTMIVO_VERSION;
  report["started"] = utcTime(r.started);
  report["finished"] = utcTime(r.finished);
  report["work_dir"] = text(r.workDir);
  report["dry_run"] = r.dryRun;
  report["status"] = endKey(r.end);
  report["exit_status"] = r.exitStatus;
  report["error"] = textOrNull(r.error);
  report["error_file"] = textOrNull(r.errorFile);
  report["totals"] = totalsJson(r);
  report["kinds"] = kindsJson(r);
  Json files = Json::array();
  for (const FileOutcome& f : r.files) files.push_back(fileJson(f));
  report["files"] = std::move(files);
  return report;
}

// The last report as a JSON object; null when there is none or it cannot be read as one.
Json previousReport(const std::string& previous) {
  if (previous.empty()) return nullptr;
  // With exceptions off (the third argument), malformed text gives a discarded value instead of
  // throwing.
  Json before = Json::parse(previous, nullptr, false);
  // Valid JSON that is not an object, such as an array, also becomes null, so carried() finds
  // nothing in it.
  return before.is_discarded() || !before.is_object() ? Json(nullptr) : before;
}

// What the last report said of `key`; null when it said nothing.
Json carried(const Json& before, const char* key) {
  // The contains check guards the const operator[]; the value is returned as a new Json.
  return before.is_object() && before.contains(key) ? before[key] : Json(nullptr);
}
}  // namespace

const char* endKey(RunEnd end) {
  switch (end) {
    case RunEnd::Completed: return "completed";
    case RunEnd::Stopped: return "stopped";
    case RunEnd::BrokeDown: return "broke_down";
    case RunEnd::Locked: return "locked";
    case RunEnd::DatabaseBehind: return "database_behind";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// A file that did not move counts as a failed move only when it was not replaced meanwhile and its
// fate is not one the run skips.
bool moveFailed(const FileOutcome& f) { return !f.moved && !f.replaced && !skipped(f.fate); }

const char* fateText(Fate fate) { return wordsOf(fate).text; }

std::string filesStaying(std::size_t n) {
  // One file takes the singular verb; any other count, zero included, takes the plural: 3 gives "3
  // fisiere raman".
  return n == 1 ? std::string("1 fisier ramane") : util::counted(n, "fisier", "fisiere") + " raman";
}

// A locked run, or one that found nothing to scan, has no outcomes and so is not real.
bool realRun(const RunRecord& r) { return !r.files.empty(); }

std::string summaryText(const RunRecord& r) {
  return summaryHeading(r) + listsTable(r) + countNotes(r) + timesLine(r) + failedFiles(r) +
         filesMovedWithoutImport(r, Fate::NotAdmitted) + filesMovedWithoutImport(r, Fate::AlreadyImported) +
         filesHeldOpen(r) + filesNotMoved(r) + runEnding(r);
}

std::string reportJson(const RunRecord& r) { return reportDocument(r).dump(2) + "\n"; }

std::string reportWithHistory(const RunRecord& r, const std::string& previous) {
  Json report = reportDocument(r);
  const Json before = previousReport(previous);
  // Only a run that handled files replaces this entry; otherwise the previous report's value, or
  // null, is kept.
  report["last_real_run"] = realRun(r) ? Json{{"started", utcTime(r.started)},
                                              {"finished", utcTime(r.finished)},
                                              {"status", endKey(r.end)},
                                              {"files", r.files.size()}}
                                       : carried(before, "last_real_run");
  // Any completed run replaces this entry, even one that handled no files, while last_real_run
  // needs files.
  report["last_completed_run"] = r.end == RunEnd::Completed
                                     ? Json{{"started", utcTime(r.started)}, {"finished", utcTime(r.finished)}}
                                     : carried(before, "last_completed_run");
  // Two-space indentation and a final newline, like reportJson.
  return report.dump(2) + "\n";
}

util::Expected<void> writeReport(const std::string& path, const std::string& json) {
  // The report goes through util::writeAtomically with kReportMode.
  return util::writeAtomically(path, json, kReportMode);
}

std::string verboseLine(const FileOutcome& f, bool dryRun) {
  std::string line =
      fmt::format("importmivo: {}: {}{}, {}, {:.0f} ms", util::printable(f.name), dryRun ? "(simulare) " : "",
                  fateText(f.fate), util::counted(f.rows, "rand", "randuri"), millis(f.time));
  // The move notes are left out in a dry run because nothing is moved.
  if (f.replaced && !dryRun) line += ", nemutat (inlocuit intre timp; noul fisier ramane)";
  if (moveFailed(f) && !dryRun)
    line += fmt::format(", nemutat (trebuia mutat in {}/)", folderName(wordsOf(f.fate).folder));
  line += "\n";
  // A failed file's error follows on indented lines under its line.
  if (f.fate == Fate::Failed) line += util::indented(f.error, "    ");
  return line;
}

}  // namespace app
