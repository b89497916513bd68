/*
 * Turns one finished run into text for monitoring: metricsText writes Prometheus gauge families,
 * and reportWithHistory adds history fields to the JSON report. Fields about the last completed
 * run or the last run that handled files come from this run when it qualifies. Otherwise they are
 * copied from the text the previous call wrote, which the caller passes back as `previous`
 * (readSmallFile can supply it). countWaiting counts the files still waiting, for the one family
 * that always describes the present.
 */
#include "app/tells/metrics.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "app/run/classify.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Seconds since the system_clock epoch, as a double so fractions of a second survive.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The fate's short key, as used in label values and the JSON report.
const char* fateKey(Fate fate) { return wordsOf(fate).key; }

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view s) {
  // Example: the input a"b\c becomes a\"b\\c, and a line feed becomes the two characters \n rather
  // than a raw break, so a sample stays on one line.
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

// Six significant digits, so 0.1234567 prints as 0.123457 and large durations switch to exponent
// form.
std::string value(double v) { return fmt::format("{:.6g}", v); }
// Millisecond precision, such as 1700000000.123.
std::string timestamp(std::chrono::system_clock::time_point t) { return fmt::format("{:.3f}", unixSeconds(t)); }

// The sample lines of `previous` for the metric `name` (with or without labels).
std::string samplesOf(const std::string& previous, const std::string& name) {
  // Every line is tested, so the "# HELP" and "# TYPE" lines are never copied because they start
  // with '#'.
  std::string out;
  std::istringstream in(previous);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    // The character after the name must be a space or '{'. This stops
    // importmivo_last_real_run_files from also picking up
    // importmivo_last_real_run_files_not_moved, whose next character is '_'.
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next == ' ' || next == '{') out += line + "\n";
  }
  return out;
}

// Accumulates families in call order; each family gets its HELP and TYPE lines even when `samples`
// is empty.
class Writer {
 public:
  void family(const char* name, const char* help, const std::string& samples) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    text_ += samples;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

Waiting countWaiting(const std::string& workDir) {
  Waiting w;
  std::error_code ec;
  // Any error, whether opening the folder, stepping through it or testing a file's type, sets ec
  // and ends the loop, so the counts may be partial but no exception escapes.
  for (fs::directory_iterator it(workDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && xmlName(it->path().filename().native())) ++w.work;
  // The folder name is appended directly, so workDir must already end with '/'.
  for (fs::directory_iterator it(workDir + "FisiereCuEroare/", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++w.failed;
  return w;
}

bool realRun(const RunRecord& r) { return !r.files.empty(); }

std::string metricsText(const RunRecord& r, const Waiting& waiting, const std::string& previous) {
  Writer w;
  w.family("importmivo_last_run_start_timestamp_seconds", "Start of the last run, in seconds since the epoch.",
           fmt::format("importmivo_last_run_start_timestamp_seconds {}\n", timestamp(r.started)));
  w.family("importmivo_last_run_end_timestamp_seconds", "End of the last run, in seconds since the epoch.",
           fmt::format("importmivo_last_run_end_timestamp_seconds {}\n", timestamp(r.finished)));
  std::string status;
  // One sample per possible end, so the series for every status exists at all times; exactly one
  // of them has the value 1.
  for (const RunEnd e : {RunEnd::Completed, RunEnd::Stopped, RunEnd::BrokeDown, RunEnd::Locked})
    status += fmt::format("importmivo_last_run_status{{status=\"{}\"}} {}\n", endKey(e), e == r.end ? 1 : 0);
  w.family("importmivo_last_run_status",
           "How the last run ended: 1 for its status (completed, stopped, broke_down, locked), 0 for the others.",
           status);
  w.family("importmivo_last_run_exit_status", "Exit status of the last run.",
           fmt::format("importmivo_last_run_exit_status {}\n", r.exitStatus));
  w.family("importmivo_last_run_files_listed", "Files the last run found in the work folder.",
           fmt::format("importmivo_last_run_files_listed {}\n", r.listed));

  const char* completed = "importmivo_last_completed_run_timestamp_seconds";
  // If this run did not complete and the previous text has no such line, the family is written
  // with no sample.
  w.family(completed, "End of the last run that completed (handled every file it found), in seconds since the epoch.",
           r.end == RunEnd::Completed ? fmt::format("{} {}\n", completed, timestamp(r.finished))
                                      : samplesOf(previous, completed));

  // The last run that handled files: this one, or the one the previous file tells of.
  const bool real = realRun(r);
  // For a run with no files, each family's samples are copied from `previous` instead of being
  // taken from this run's figures.
  const auto own = [&](const char* name, const std::string& samples) {
    return real ? samples : samplesOf(previous, name);
  };
  const char* realStart = "importmivo_last_real_run_start_timestamp_seconds";
  const char* realEnd = "importmivo_last_real_run_end_timestamp_seconds";
  w.family(realStart, "Start of the last run that handled files, in seconds since the epoch.",
           own(realStart, fmt::format("{} {}\n", realStart, timestamp(r.started))));
  w.family(realEnd, "End of the last run that handled files, in seconds since the epoch.",
           own(realEnd, fmt::format("{} {}\n", realEnd, timestamp(r.finished))));

  constexpr Fate kFates[] = {Fate::Imported,     Fate::NotAdmitted,     Fate::Failed,
                             Fate::Unrecognised, Fate::AlreadyImported, Fate::Vanished};
  // A count per file list and fate, indexed by their enum values; at() throws if either value lies
  // outside the table.
  std::array<std::array<std::uint64_t, std::size(kFates)>, kFileLists> counts{};
  std::uint64_t rows = 0, notMoved = 0;
  for (const FileOutcome& f : r.files) {
    ++counts.at(static_cast<std::size_t>(f.list)).at(static_cast<std::size_t>(f.fate));
    rows += f.rows;
    // In a dry run no file is ever moved, so files are not counted as not moved there.
    if (!f.moved && !r.dryRun) ++notMoved;
  }
  std::string files;
  for (std::size_t l = 0; l < kFileLists; ++l) {
    const auto list = static_cast<FileList>(l);
    for (const Fate fate : kFates) {
      // The Unrecognised list only pairs with the Unrecognised fate, and every other list pairs
      // with the other five fates. That gives one sample for Unrecognised and five for each other
      // list.
      if ((list == FileList::Unrecognised) != (fate == Fate::Unrecognised)) continue;
      files += fmt::format("importmivo_last_real_run_files{{kind=\"{}\",fate=\"{}\"}} {}\n", label(listName(list)),
                           fateKey(fate), counts[l][static_cast<std::size_t>(fate)]);
    }
  }
  w.family("importmivo_last_real_run_files", "Files of the last run that handled files, by kind and fate.",
           own("importmivo_last_real_run_files", files));
  w.family("importmivo_last_real_run_files_not_moved",
           "Files of the last run that handled files that could not be moved and stay in the work folder.",
           own("importmivo_last_real_run_files_not_moved",
               fmt::format("importmivo_last_real_run_files_not_moved {}\n", notMoved)));
  w.family("importmivo_last_real_run_staged_rows", "Staging rows posted by the last run that handled files.",
           own("importmivo_last_real_run_staged_rows", fmt::format("importmivo_last_real_run_staged_rows {}\n", rows)));
  w.family("importmivo_last_real_run_duration_seconds", "Duration of the last run that handled files.",
           own("importmivo_last_real_run_duration_seconds",
               fmt::format("importmivo_last_real_run_duration_seconds {}\n", value(seconds(r.totals.totalTime)))));
  std::string phases;
  const std::pair<const char*, std::chrono::nanoseconds> phaseTimes[] = {{"scan", r.totals.scanTime},
                                                                         {"parse", r.totals.parseTime},
                                                                         {"staging", r.staging.stagingTime},
                                                                         {"functions", r.staging.functionTime},
                                                                         {"move", r.totals.moveTime}};
  for (const auto& [name, time] : phaseTimes)
    phases += fmt::format("importmivo_last_real_run_phase_seconds{{phase=\"{}\"}} {}\n", name, value(seconds(time)));
  w.family("importmivo_last_real_run_phase_seconds",
           "Time of the last run that handled files, by phase (scan, parse, staging, functions, move).",
           own("importmivo_last_real_run_phase_seconds", phases));

  // Always from the present folder contents, never carried over, so it shows the backlog even
  // after a run that found nothing.
  w.family(
      "importmivo_waiting_files",
      "Files waiting after the last run: *.xml in the work folder (work) and files in FisiereCuEroare/ (failed).",
      fmt::format("importmivo_waiting_files{{folder=\"work\"}} {}\nimportmivo_waiting_files{{folder=\"failed\"}} {}\n",
                  waiting.work, waiting.failed));
  return w.text();
}

std::string reportWithHistory(const std::string& json, const RunRecord& r, const std::string& previous) {
  // The report itself must be valid JSON, because this parse throws on a bad input.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json);
  nlohmann::ordered_json before;
  if (!previous.empty()) {
    // The previous report is parsed without exceptions: unreadable text or a non-object becomes an
    // empty object, so its fields read as null.
    before = nlohmann::ordered_json::parse(previous, nullptr, false);
    if (before.is_discarded() || !before.is_object()) before = nlohmann::ordered_json::object();
  }
  const auto carried = [&](const char* key) {
    // Null when there is no previous report or it lacks the key, so the field is present in every
    // report.
    return before.is_object() && before.contains(key) ? before[key] : nlohmann::ordered_json(nullptr);
  };
  if (realRun(r)) {
    // The timestamps and status are copied from the report just parsed, so they match its own
    // fields exactly.
    nlohmann::ordered_json last = {{"started", doc["started"]},
                                   {"finished", doc["finished"]},
                                   {"status", doc["status"]},
                                   {"files", r.files.size()}};
    doc["last_real_run"] = last;
  } else {
    doc["last_real_run"] = carried("last_real_run");
  }
  if (r.end == RunEnd::Completed)
    doc["last_completed_run"] = {{"started", doc["started"]}, {"finished", doc["finished"]}};
  else
    doc["last_completed_run"] = carried("last_completed_run");
  // Two-space indentation and a final line feed.
  return doc.dump(2) + "\n";
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole file as bytes; a failure partway through sets bad() and yields nothing, not
  // partial text.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace app
