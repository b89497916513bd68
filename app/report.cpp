/*
 * Renders a RunRecord in two forms: summaryText gives the table and notes for people, reportJson
 * gives the machine report, and writeReport puts that report in place. Both forms split files by
 * their list with byList. Both fill the Total row from the run's totals with the run's whole time,
 * and count files listed but never handled with notHandled. Times shown to people are local; those
 * in the report are UTC with milliseconds. verboseLine gives one file's line for --verbose.
 */
#include "app/report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/classify.h"
#include "app/text.h"

namespace app {
namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Local time for people, UTC for the report.
std::string localTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string utcTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Milliseconds past the whole second, which time_t drops: a time 12.345 s into a minute prints
  // as :12.345.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Status key written in the report; a value outside the four enumerators gives an empty key.
const char* endKey(RunEnd end) {
  switch (end) {
    case RunEnd::Completed: return "completed";
    case RunEnd::Stopped: return "stopped";
    case RunEnd::BrokeDown: return "broke_down";
    case RunEnd::Locked: return "locked";
  }
  return "";
}

using Tally = FileTally;

// One tally per list, indexed by the list's enum value. at() throws std::out_of_range for an index
// of kFileLists or more instead of writing past the array.
std::array<Tally, kFileLists> byList(const RunRecord& r) {
  std::array<Tally, kFileLists> lists{};
  for (const FileOutcome& f : r.files) lists.at(static_cast<std::size_t>(f.list)).add(f);
  return lists;
}

// Files the scan listed that got no outcome, never below zero: 10 listed and 7 handled leave 3,
// and more outcomes than listed give 0.
std::size_t notHandled(const RunRecord& r) { return r.listed > r.files.size() ? r.listed - r.files.size() : 0; }

// Text of several lines, each made printable and indented.
std::string indented(const std::string& text, const char* indent) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out += indent;
    // When no newline is left the length is npos, which substr takes as the rest of the text.
    out += printable(std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start), true);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A JSON string: the text as it is when it is UTF-8, otherwise its escaped rendering (\xNN).
std::string json(std::string_view s) {
  // Invalid UTF-8 is replaced by its escaped rendering first, so the output stays valid UTF-8.
  // After that, quotes, backslashes and control bytes are escaped.
  const std::string text = validUtf8(s) ? std::string(s) : escapedUtf8(s);
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

// An empty string stands for no value and is written as JSON null.
std::string jsonOrNull(const std::string& s) { return s.empty() ? std::string("null") : json(s); }

// Always three decimals, so 1.5 ms is written as 1.500.
std::string number(double v) { return fmt::format("{:.3f}", v); }

std::string tallyJson(const Tally& t) {
  return fmt::format(R"("files": {}, "imported": {}, "not_admitted": {}, "failed": {}, "unrecognised": {}, )"
                     R"("already_imported": {}, "vanished": {}, "rows": {}, "time_ms": {})",
                     t.files(), t.imported, t.notAdmitted, t.failed, t.unrecognised, t.alreadyImported, t.vanished,
                     t.rows, number(millis(t.time)));
}

// A file that should have been moved and was not (the move failed).
bool moveFailed(const FileOutcome& f) { return !f.moved && !f.replaced && f.fate != Fate::Vanished; }

}  // namespace

const char* fateText(Fate fate) { return wordsOf(fate).text; }

std::string summaryText(const RunRecord& r) {
  std::string out;
  const Tally& all = r.totals;
  const std::chrono::nanoseconds total = r.totals.totalTime;
  out += fmt::format("importmivo: rularea din {}, {} in {}", localTime(r.started),
                     counted(r.listed, "fisier", "fisiere"), printable(r.workDir));
  if (r.dryRun) {
    out +=
        "\nSimulare (--dry-run): nimic nu a fost scris in baza de date si niciun fisier nu a fost mutat;\n"
        "tabelul arata ce ar face o rulare reala.";
  }
  out += "\n\n";

  // The time column is a 10-wide number followed by ' s', filling the same 12 characters as the
  // header's time column.
  const auto row = [](std::string_view name, const Tally& t) {
    return fmt::format("{:<17}{:>10}{:>10}{:>11}{:>11}{:>9}{:>10.2f} s\n", name, t.imported, t.notAdmitted, t.failed,
                       t.unrecognised, t.rows, seconds(t.time));
  };
  out += fmt::format("{:<17}{:>10}{:>10}{:>11}{:>11}{:>9}{:>12}\n", "Tip document", "Importate", "Neadmise",
                     "Cu eroare", "Netratate", "Randuri", "Timp");
  const auto lists = byList(r);
  for (std::size_t l = 0; l < kFileLists; ++l)
    if (lists[l].files() > 0) out += row(listName(static_cast<FileList>(l)), lists[l]);
  // The Total row takes the run's totalTime in place of the tally's own time.
  Tally totalRow = all;
  totalRow.time = total;
  out += row("Total", totalRow);
  if (all.alreadyImported > 0)
    out += fmt::format(
        "Deja importate: {} (acelasi nume si acelasi continut; doar mutate in FisiereTransferate/, "
        "nu au fost trimise din nou la server)\n",
        all.alreadyImported);
  if (all.vanished > 0)
    out +=
        fmt::format("Disparute din directorul de lucru inainte de randul lor: {} (nu au fost tratate)\n", all.vanished);
  if (r.totals.replaced > 0)
    out += fmt::format(
        "Inlocuite cat timp erau tratate: {} (fisierele noi raman in directorul de lucru pentru rularea "
        "urmatoare)\n",
        r.totals.replaced);
  out += fmt::format("Timp: total {:.2f} s", seconds(total));
  // The rate needs at least one handled file and a nonzero total, so it never divides by zero.
  if (!r.files.empty() && total.count() > 0)
    out += fmt::format(" ({:.1f} fisiere/s)", static_cast<double>(r.files.size()) / seconds(total));
  out += fmt::format(
      "; scanare {:.2f} s, citire XML {:.2f} s,\n      tabele de import {:.2f} s, functii server "
      "{:.2f} s, mutare {:.2f} s\n",
      seconds(r.totals.scanTime), seconds(r.totals.parseTime), seconds(r.staging.stagingTime),
      seconds(r.staging.functionTime), seconds(r.totals.moveTime));

  if (all.failed > 0) {
    out += "\n";
    // A dry run wrote no log row and moved nothing, so its heading only says which files would
    // fail.
    out += r.dryRun
               ? fmt::format("Fisiere care ar esua ({}):\n", all.failed)
               : fmt::format("Fisiere cu eroare ({}), scrise in mivo_import_log_err si mutate in FisiereCuEroare/:\n",
                             all.failed);
    for (const FileOutcome& f : r.files) {
      if (f.fate != Fate::Failed) continue;
      out += "  " + printable(f.name) + "\n";
      out += indented(f.error, "      ");
    }
  }
  if (r.totals.notMoved > 0) {
    out += fmt::format(
        "\nFisiere care nu au putut fi mutate ({}); raman in directorul de lucru pentru rularea "
        "urmatoare:\n",
        r.totals.notMoved);
    for (const FileOutcome& f : r.files)
      if (moveFailed(f)) out += fmt::format("  {} (trebuia mutat in {}/)\n", printable(f.name), wordsOf(f.fate).folder);
    out +=
        "Jurnalul de import le tine minte: nu vor fi trimise din nou la server; o rulare ulterioara le muta\n"
        "dupa ce directorul este reparat.\n";
  }
  const std::size_t left = notHandled(r);
  switch (r.end) {
    case RunEnd::Completed:
    case RunEnd::Locked: break;
    case RunEnd::Stopped:
      // One file takes a singular verb, so that case is written out instead of going through
      // counted.
      out += fmt::format("\nOprire ceruta: {} in directorul de lucru pentru rularea urmatoare.\n",
                         left == 1 ? std::string("1 fisier ramane") : counted(left, "fisier", "fisiere") + " raman");
      break;
    case RunEnd::BrokeDown:
      out += "\nRularea s-a intrerupt";
      if (!r.errorFile.empty()) out += " la fisierul " + printable(r.errorFile);
      out += ":\n" + indented(r.error, "  ");
      out += fmt::format("{} in directorul de lucru pentru rularea urmatoare.\n",
                         left == 1 ? std::string("1 fisier ramane") : counted(left, "fisier", "fisiere") + " raman");
      break;
  }
  return out;
}

std::string reportJson(const RunRecord& r) {
  const Tally& all = r.totals;
  std::string out = "{\n";
  out += fmt::format("  \"program\": \"importmivo\",\n  \"version\": {},\n", json(IMPORTMIVO_VERSION));
  out += fmt::format("  \"started\": {},\n  \"finished\": {},\n", json(utcTime(r.started)), json(utcTime(r.finished)));
  out += fmt::format("  \"work_dir\": {},\n  \"dry_run\": {},\n", json(r.workDir), r.dryRun ? "true" : "false");
  out += fmt::format("  \"status\": \"{}\",\n  \"exit_status\": {},\n", endKey(r.end), r.exitStatus);
  out += fmt::format("  \"error\": {},\n  \"error_file\": {},\n", jsonOrNull(r.error), jsonOrNull(r.errorFile));
  Tally totalRow = all;
  totalRow.time = r.totals.totalTime;
  out += fmt::format(
      "  \"totals\": {{\"listed\": {}, {}, \"not_moved\": {}, \"replaced\": {}, \"left_in_work_dir\": {},\n", r.listed,
      tallyJson(totalRow), r.totals.notMoved, r.totals.replaced, notHandled(r));
  // fmt's doubled braces give literal braces; the closing '}}}}' ends both phases_ms and totals.
  out += fmt::format(
      "             \"phases_ms\": {{\"scan\": {}, \"parse\": {}, \"staging\": {}, \"functions\": {}, "
      "\"move\": {}}}}},\n",
      number(millis(r.totals.scanTime)), number(millis(r.totals.parseTime)), number(millis(r.staging.stagingTime)),
      number(millis(r.staging.functionTime)), number(millis(r.totals.moveTime)));
  out += "  \"kinds\": [";
  const auto lists = byList(r);
  bool first = true;
  for (std::size_t l = 0; l < kFileLists; ++l) {
    if (lists[l].files() == 0) continue;
    out += first ? "\n" : ",\n";
    first = false;
    out += fmt::format("    {{\"kind\": {}, {}}}", json(listName(static_cast<FileList>(l))), tallyJson(lists[l]));
  }
  // When there are no kinds, first is still true and the array closes straight after its bracket
  // as [].
  out += first ? "],\n" : "\n  ],\n";
  out += "  \"files\": [";
  first = true;
  for (const FileOutcome& f : r.files) {
    out += first ? "\n" : ",\n";
    first = false;
    out += fmt::format(
        "    {{\"name\": {}, \"kind\": {}, \"method\": {}, \"fate\": \"{}\", \"rows\": {}, \"error\": {}, "
        "\"time_ms\": {}, \"folder\": \"{}\", \"moved\": {}}}",
        json(f.name), json(listName(f.list)), jsonOrNull(f.method), wordsOf(f.fate).key, f.rows,
        f.fate == Fate::Failed ? json(f.error) : std::string("null"), number(millis(f.time)), wordsOf(f.fate).folder,
        f.moved ? "true" : "false");
  }
  out += first ? "]\n" : "\n  ]\n";
  out += "}\n";
  return out;
}

std::optional<std::string> writeReport(const std::string& path, const std::string& text) {
  // The temporary file sits next to the target and carries the process id, so two processes
  // writing the same report do not share it. Because both are on the same file system, rename
  // replaces the report in one step.
  const std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
  std::FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return fmt::format("{}: {}", temporary, std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved before fclose, which may change it. A failed fwrite is reported with the saved
  // value; a failed fclose after a good write is reported with errno as fclose left it.
  const int err = errno;
  if (std::fclose(f) != 0 || !written) {
    std::remove(temporary.c_str());
    return fmt::format("{}: {}", temporary, std::strerror(written ? errno : err));
  }
  // When rename fails, the temporary file is removed and the old report stays as it was.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(temporary.c_str());
    return fmt::format("{}: {}", path, std::strerror(e));
  }
  return std::nullopt;
}

// In a dry run nothing is moved, so the not-moved notes are left out; a failed file's error
// follows on indented lines.
std::string verboseLine(const FileOutcome& f, bool dryRun) {
  std::string line = fmt::format("importmivo: {}: {}{}, {}, {:.0f} ms", printable(f.name), dryRun ? "(simulare) " : "",
                                 fateText(f.fate), counted(f.rows, "rand", "randuri"), millis(f.time));
  if (f.replaced && !dryRun) line += ", nemutat (inlocuit intre timp; noul fisier ramane)";
  if (moveFailed(f) && !dryRun) line += fmt::format(", nemutat (trebuia mutat in {}/)", wordsOf(f.fate).folder);
  line += "\n";
  if (f.fate == Fate::Failed) line += indented(f.error, "    ");
  return line;
}

}  // namespace app
