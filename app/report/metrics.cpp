/*
 * Builds the Prometheus text of a run as a series of gauge families, each with its HELP and TYPE
 * lines, through Writer, which puts the instance label on every sample. Families about a kind of
 * run this run was not (completed, started, handling files) are copied from the previous file's
 * text through samplesOf. Their values therefore survive runs that change nothing. metricsText
 * writes every family in a fixed order and ends with a zero server-wait family. withServerWait
 * later swaps that one family in a file's text. writeMetrics and readSmallFile move the text to
 * and from disk.
 */
#include "app/report/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "app/journal/fate.h"
#include "app/run/classify.h"
#include "app/run/output_folders.h"
#include "util/atomic_file.h"
#include "util/folder.h"
#include "util/text.h"

namespace app {
namespace {

// Fractional seconds since the clock's epoch, kept as a double so timestamps keep sub-second
// precision.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

const char* fateKey(Fate fate) { return wordsOf(fate).key; }

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view s) {
  // A quote becomes backslash-quote, a backslash becomes two backslashes and a line feed becomes
  // backslash-n. Every other byte passes through unchanged.
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Six significant digits: 0.1234567 gives 0.123457, and 12345678 gives 1.23457e+07.
std::string value(double v) { return fmt::format("{:.6g}", v); }
// Three decimals, that is millisecond resolution, never in exponent form.
std::string timestamp(std::chrono::system_clock::time_point t) { return fmt::format("{:.3f}", unixSeconds(t)); }

// The sample lines of `previous` for the metric `name` (with or without labels).
std::string samplesOf(const std::string& previous, const std::string& name) {
  std::string out;
  std::istringstream in(previous);
  for (std::string line; std::getline(in, line);) {
    // rfind(name, 0) is a prefix test. The next character must be a space or a brace, so a search
    // for importmivo_x skips the samples of importmivo_x_total.
    if (line.rfind(name, 0) != 0) continue;
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next == ' ' || next == '{') out += line + "\n";
  }
  return out;
}

// The sample lines of `previous` that are not of the family `name` (nor its HELP and TYPE lines).
std::string withoutFamily(const std::string& previous, const std::string& name) {
  std::string out;
  std::istringstream in(previous);
  for (std::string line; std::getline(in, line);) {
    const bool comment = line.rfind("# HELP " + name + " ", 0) == 0 || line.rfind("# TYPE " + name + " ", 0) == 0;
    // Calling samplesOf on the single line tells whether it is a sample of name. The HELP and TYPE
    // tests need their trailing space for the same reason.
    if (!comment && samplesOf(line, name).empty()) out += line + "\n";
  }
  return out;
}

constexpr std::string_view kInstanceLabel = "importmivo_instance";

// A sample line without the instance's label (a line carried from a file that had one), then with the
// label of `instance` first among its labels (none when `instance` is empty).
std::string withInstance(const std::string& line, const std::string& instance) {
  // For m{a="1"} 5 with instance x: nameEnd is 1, labels becomes a="1" and rest becomes " 5". No
  // instance label is found, so labels becomes importmivo_instance="x",a="1" and the line
  // m{importmivo_instance="x",a="1"} 5.
  const std::size_t nameEnd = line.find_first_of("{ ");
  if (nameEnd == std::string::npos) return line;
  std::string labels, rest = line.substr(nameEnd);
  if (rest[0] == '{') {
    // The label set ends at the first "} ". A line without one is returned unchanged.
    const std::size_t close = rest.find("} ");
    if (close == std::string::npos) return line;
    labels = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  }
  const std::string own = fmt::format("{}=\"", kInstanceLabel);
  if (labels.rfind(own, 0) == 0) {
    std::size_t i = own.size();
    while (i < labels.size() && labels[i] != '"') i += labels[i] == '\\' ? 2 : 1;
    // std::min keeps erase in range when the instance label was the only one, with no comma after
    // it.
    labels.erase(0, std::min(labels.size(), i + 2));  // the closing quote and the comma after it
  }
  // The old label is removed before the new one is added. A line carried from a file written under
  // another instance thus takes this run's label, and an empty instance leaves none.
  if (!instance.empty()) labels = own + label(instance) + (labels.empty() ? "\"" : "\",") + labels;
  return line.substr(0, nameEnd) + (labels.empty() ? "" : "{" + labels + "}") + rest;
}

// The text, one family after the other; `previous` is the text of the file the last run wrote. Every
// sample carries the instance's label.
class Writer {
 public:
  // Keeps references only: previous and instance must outlive the Writer, as the locals and
  // parameters of metricsText and serverWaitFamily do.
  Writer(const std::string& previous, const std::string& instance) : previous_(previous), instance_(instance) {}
  // Every sample line, built now or carried, goes through withInstance. Empty samples leave a
  // family of only its HELP and TYPE lines.
  void family(const char* name, const char* help, const std::string& samples) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    std::istringstream in(samples);
    for (std::string line; std::getline(in, line);) text_ += withInstance(line, instance_) + "\n";
  }
  // The samples of `name` that the last run wrote.
  std::string carried(const char* name) const { return samplesOf(previous_, name); }
  const std::string& text() const { return text_; }

 private:
  const std::string& previous_;
  const std::string& instance_;
  std::string text_;
};

// One sample without labels.
std::string sample(const char* name, const std::string& value) { return fmt::format("{} {}\n", name, value); }

// The families of this run, whatever it did.
void lastRunFamilies(Writer& w, const RunRecord& r) {
  const char* start = "importmivo_last_run_start_timestamp_seconds";
  const char* end = "importmivo_last_run_end_timestamp_seconds";
  w.family(start, "Start of the last run, in seconds since the epoch.", sample(start, timestamp(r.started)));
  w.family(end, "End of the last run, in seconds since the epoch.", sample(end, timestamp(r.finished)));
  std::string status;
  // One sample per listed end, 1 only for r.end: for a Locked run the five values read 0, 0, 0, 1,
  // 0.
  for (const RunEnd e : {RunEnd::Completed, RunEnd::Stopped, RunEnd::BrokeDown, RunEnd::Locked, RunEnd::DatabaseBehind})
    status += fmt::format("importmivo_last_run_status{{status=\"{}\"}} {}\n", endKey(e), e == r.end ? 1 : 0);
  w.family("importmivo_last_run_status",
           "How the last run ended: 1 for its status (completed, stopped, broke_down, locked, database_behind), 0 "
           "for the others.",
           status);
  w.family("importmivo_last_run_exit_status", "Exit status of the last run.",
           sample("importmivo_last_run_exit_status", std::to_string(r.exitStatus)));
  w.family("importmivo_database_behind",
           "1 when the last run found the database behind the work folder (restored or promoted without the "
           "postings of files already moved), else 0.",
           sample("importmivo_database_behind", r.end == RunEnd::DatabaseBehind ? "1" : "0"));
  w.family("importmivo_last_run_files_listed", "Files the last run found in the work folder.",
           sample("importmivo_last_run_files_listed", std::to_string(r.listed)));
}

// When a run last got the run's locks: the end of the last run that was not locked out (a run holds the
// locks until it ends). Until one has, the start of the first run locked out, so that runs locked out
// from the first on still alert.
void lastStartedRunFamily(Writer& w, const RunRecord& r) {
  const char* name = "importmivo_last_started_run_timestamp_seconds";
  // A locked-out run reuses the previous file's sample. If that file had none, this run's start is
  // written. The first locked-out run thus sets the value, and later ones keep it by carrying it.
  std::string samples = r.end != RunEnd::Locked ? sample(name, timestamp(r.finished)) : w.carried(name);
  if (samples.empty()) samples = sample(name, timestamp(r.started));
  w.family(name,
           "End of the last run that started: it got the work folder's and the database's run locks (a run locked "
           "out by another does not start), in seconds since the epoch; until one has, the start of the first run "
           "locked out.",
           samples);
}

// Files by kind and fate: every kind with every fate a run tells of (the first of Fate's values, in their
// order: they index the counts).
std::string fileSamples(const RunRecord& r) {
  constexpr Fate kFates[] = {Fate::Imported,        Fate::NotAdmitted, Fate::Failed, Fate::Unrecognised,
                             Fate::AlreadyImported, Fate::Vanished,    Fate::Busy};
  std::array<std::array<std::uint64_t, std::size(kFates)>, kFileLists> counts{};
  // counts is indexed by the numeric values of FileList and Fate. at() throws std::out_of_range
  // for an outcome outside those bounds.
  for (const FileOutcome& f : r.files)
    ++counts.at(static_cast<std::size_t>(f.list)).at(static_cast<std::size_t>(f.fate));
  std::string files;
  for (std::size_t l = 0; l < kFileLists; ++l) {
    const auto list = static_cast<FileList>(l);
    for (const Fate fate : kFates) {
      // The unrecognised list pairs only with the Unrecognised fate. Every other list pairs with
      // every fate but that one.
      if ((list == FileList::Unrecognised) != (fate == Fate::Unrecognised)) continue;
      files += fmt::format("importmivo_last_real_run_files{{kind=\"{}\",fate=\"{}\"}} {}\n", label(listName(list)),
                           fateKey(fate), counts[l][static_cast<std::size_t>(fate)]);
    }
  }
  return files;
}

std::string phaseSamples(const RunRecord& r) {
  // Staging and functions come from r.staging, the other three phases from r.totals. Each is
  // written in seconds to six significant digits.
  const std::pair<const char*, std::chrono::nanoseconds> phaseTimes[] = {{"scan", r.totals.scanTime},
                                                                         {"parse", r.totals.parseTime},
                                                                         {"staging", r.staging.stagingTime},
                                                                         {"functions", r.staging.functionTime},
                                                                         {"move", r.totals.moveTime}};
  std::string phases;
  for (const auto& [name, time] : phaseTimes)
    phases += fmt::format("importmivo_last_real_run_phase_seconds{{phase=\"{}\"}} {}\n", name, value(seconds(time)));
  return phases;
}

// The families of the last run that handled files: this one, or the one the previous file tells of.
void lastRealRunFamilies(Writer& w, const RunRecord& r) {
  // When realRun(r) is false, each family below takes the previous file's samples. The samples
  // computed from this run are then discarded, and the last real run's figures stay in place.
  const bool real = realRun(r);
  const auto family = [&](const char* name, const char* help, const std::string& samples) {
    w.family(name, help, real ? samples : w.carried(name));
  };
  const char* start = "importmivo_last_real_run_start_timestamp_seconds";
  const char* end = "importmivo_last_real_run_end_timestamp_seconds";
  family(start, "Start of the last run that handled files, in seconds since the epoch.",
         sample(start, timestamp(r.started)));
  family(end, "End of the last run that handled files, in seconds since the epoch.",
         sample(end, timestamp(r.finished)));
  family("importmivo_last_real_run_files", "Files of the last run that handled files, by kind and fate.",
         fileSamples(r));
  std::uint64_t rows = 0, notMoved = 0;
  for (const FileOutcome& f : r.files) {
    rows += f.rows;
    // In a dry run no file counts as not moved, whatever moveFailed says.
    if (moveFailed(f) && !r.dryRun) ++notMoved;
  }
  const char* notMovedName = "importmivo_last_real_run_files_not_moved";
  family(notMovedName, "Files of the last run that handled files that could not be moved and stay in the work folder.",
         sample(notMovedName, std::to_string(notMoved)));
  const char* rowsName = "importmivo_last_real_run_staged_rows";
  family(rowsName, "Staging rows posted by the last run that handled files.", sample(rowsName, std::to_string(rows)));
  const char* duration = "importmivo_last_real_run_duration_seconds";
  family(duration, "Duration of the last run that handled files.",
         sample(duration, value(seconds(r.totals.totalTime))));
  family("importmivo_last_real_run_phase_seconds",
         "Time of the last run that handled files, by phase (scan, parse, staging, functions, move).", phaseSamples(r));
}

}  // namespace

// Only names xmlName accepts count in the work folder. The failed folder counts every entry
// filesOf returns for it.
Waiting countWaiting(const std::string& workDir) {
  Waiting w;
  for (const util::FolderFile& f : filesOf(workDir))
    if (xmlName(f.name)) ++w.work;
  w.failed = filesOf(workDir, Folder::Failed).size();
  return w;
}

std::string metricsText(const RunRecord& r, const Waiting& waiting, const std::string& previous,
                        const std::string& instance) {
  Writer w(previous, instance);
  lastRunFamilies(w, r);
  const char* completed = "importmivo_last_completed_run_timestamp_seconds";
  w.family(
      completed, "End of the last run that completed (handled every file it found), in seconds since the epoch.",
      r.end == RunEnd::Completed ? fmt::format("{} {}\n", completed, timestamp(r.finished)) : w.carried(completed));
  lastStartedRunFamily(w, r);
  lastRealRunFamilies(w, r);
  w.family(
      "importmivo_waiting_files",
      "Files waiting after the last run: *.xml in the work folder (work) and files in FisiereCuEroare/ (failed).",
      fmt::format("importmivo_waiting_files{{folder=\"work\"}} {}\nimportmivo_waiting_files{{folder=\"failed\"}} {}\n",
                  waiting.work, waiting.failed));
  // A run that has ended waits for nothing.
  return w.text() + serverWaitFamily(nullptr, instance);
}

// Passes an empty previous text, since this family is never carried. The what and wait_event
// values are escaped by label().
std::string serverWaitFamily(const pg::ServerWait* wait, const std::string& instance) {
  const char* name = "importmivo_server_wait_seconds";
  const std::string nothingCarried;
  Writer w(nothingCarried, instance);
  w.family(name,
           "Length of the wait on the server in hand (a statement, a commit or the flush that waits longer than "
           "the threshold), by what it awaits and the backend's wait event; 0 when none. Written while the run "
           "waits and at its end.",
           wait == nullptr ? sample(name, "0")
                           : fmt::format("{}{{what=\"{}\",wait_event=\"{}\"}} {}\n", name, label(wait->what),
                                         label(wait->waitEvent), value(seconds(wait->lasted))));
  return w.text();
}

std::string withServerWait(const std::string& metrics, const pg::ServerWait* wait, const std::string& instance) {
  // Drops every line of the family, HELP and TYPE included, then appends the new family at the
  // end. Repeated rewrites during one wait therefore never stack copies.
  return withoutFamily(metrics, "importmivo_server_wait_seconds") + serverWaitFamily(wait, instance);
}

util::Expected<void> writeMetrics(const std::string& path, const std::string& text) {
  return util::writeAtomically(path, text, kMetricsMode);
}

util::Expected<std::string> readSmallFile(const std::string& path) {
  // Binary mode returns the bytes unchanged. The errno at a failed open or read is reported
  // together with the printable path.
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::systemFailure(errno, util::printable(path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return util::systemFailure(errno, util::printable(path));
  return text;
}

}  // namespace app
