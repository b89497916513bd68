// importmivo_bench: one batch run over a work folder with a chosen staging policy (fast: the pipelined
// sink the program uses; original: the baseline of bench/original_sink.h), with or without the import
// journal (bench/no_journal.h), and where its time went. The connection comes from libpq's defaults (PG*
// variables) or --db, as for importmivo.
//
//   importmivo_bench --work-dir DIR [--policy fast|original] [--journal on|off] [--db CONNINFO] [--label TEXT]
//
// The last line is machine-readable: "result: policy=... journal=... files=... seconds=... files_per_s=... ...".
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/option_scan.h"
#include "app/cli/options.h"
#include "app/run/data_module.h"
#include "bench/no_journal.h"
#include "bench/original_sink.h"

namespace {

using Seconds = std::chrono::duration<double>;

// Example: 1500000000 ns gives 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Seconds>(d).count(); }

// The peak resident set size of this process so far, in KiB.
double peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss);
}

// CPU seconds used by this process.
double ownCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User and system time are added together, with microseconds summed before scaling. For example,
  // 500000 µs and 700000 µs add 1.2 s.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used by a process of this machine (the server backend of a local cluster), or a negative
// number when it cannot be read.
double processCpuSeconds(int pid) {
  // A missing process leaves the stream failed and the line empty, which the check below turns
  // into -1.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
  // marks where the numbered fields resume.
  const auto close = stat.rfind(')');
  if (!in || close == std::string::npos) return -1;
  // Skipping ") " makes the first word field 3, which matches the loop's counter.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)  // fields 14 and 15: utime, stime
    if (i >= 14) ticks += std::stod(field);
  // Clock ticks to seconds. For example, 250 ticks at 100 ticks per second gives 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Input {
  std::uint64_t files = 0, bytes = 0, largest = 0;
};

// Counts only regular files whose size can be read; the largest one is kept for the memory ratio
// in printFigures.
Input measureInput(const std::string& folder) {
  Input in;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const auto size = e.file_size(ec);
    if (ec) continue;
    ++in.files;
    in.bytes += size;
    in.largest = std::max<std::uint64_t>(in.largest, size);
  }
  return in;
}

// showFailures caps how many failed files are kept and listed; the policy and journal defaults
// match how importmivo runs.
struct BenchOptions {
  std::string workDir, db, policy = "fast", journal = "on", label;
  int showFailures = 3;
};

// On a value not in `allowed`, the field keeps its previous value and the failure quotes the
// rejected text.
util::Expected<void> oneOf(std::string& field, const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (value == a) {
      field = value;
      return {};
    }
  return util::Failure{fmt::format("\"{}\" nu este una din valorile permise", value)};
}

// The command line, read as importmivo reads its own; the outcome is the exit status when the program
// should end at once.
std::optional<int> parse(const std::vector<std::string>& args, BenchOptions& o) {
  struct Row {
    app::OptionName name;
    const char* help;
    std::function<util::Expected<void>(const std::string&)> set;
  };
  // The scanner reports an option by its index in `names`, which is built from this table in the
  // same order. Reordering one without the other would route a value to the wrong setter.
  const std::vector<Row> rows = {
      {{"work-dir", 0, "DIR"},
       "Work folder holding the XML files (required)",
       [&](const std::string& v) -> util::Expected<void> {
         o.workDir = v;
         return {};
       }},
      {{"policy", 0, "POLICY"},
       "Staging policy: fast (default) or original",
       [&](const std::string& v) {
         return oneOf(o.policy, v, {"fast", "original"});
       }},
      {{"journal", 0, "on|off"},
       "Keep the import journal (on, as users run it; default) or run without it (off)",
       [&](const std::string& v) {
         return oneOf(o.journal, v, {"on", "off"});
       }},
      {{"db", 0, "CONNINFO"},
       "libpq connection string or URI (overrides the PG* environment)",
       [&](const std::string& v) -> util::Expected<void> {
         o.db = v;
         return {};
       }},
      {{"label", 0, "TEXT"},
       "A name for this run in the output",
       [&](const std::string& v) -> util::Expected<void> {
         o.label = v;
         return {};
       }},
      {{"show-failures", 0, "N"},
       "How many failed files to list with their reason (default: 3)",
       [&](const std::string& v) -> util::Expected<void> {
         // The whole string must be a base-10 number from 0 to 1000000. For example, "12x", "" and
         // "-1" are all rejected.
         char* end = nullptr;
         const long n = std::strtol(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || n < 0 || n > 1000000)
           return util::Failure{fmt::format("\"{}\" nu este un numar", v)};
         o.showFailures = static_cast<int>(n);
         return {};
       }},
  };
  std::vector<app::OptionName> names;
  // The -h row only appears in the help text; it is not in `names`, so the indices of the options
  // are unaffected.
  std::vector<app::HelpRow> help{{"-h, --help", "Print this help and exit"}};
  for (const Row& r : rows) {
    names.push_back(r.name);
    help.push_back({app::helpLeft(r.name), r.help});
  }
  app::ScanHandlers handlers;
  handlers.option = [&](std::size_t index, const std::string& value) -> util::Expected<void> {
    if (const auto set = rows[index].set(value); !set)
      return util::Failure{fmt::format("--{}: {}", rows[index].name.name, set.error().message)};
    return {};
  };
  // The benchmark takes no positional arguments, so any word that is not an option ends the scan
  // with an error.
  handlers.positional = [](const std::string& word, bool) -> util::Expected<void> {
    return util::Failure{fmt::format("argument neasteptat: {}", word)};
  };
  const app::ScanOutcome scan = app::scanArguments(names, args, handlers);
  if (scan.end == app::ScanEnd::Version) {
    fmt::print("importmivo_bench {}\n", IMPORTMIVO_VERSION);
    return 0;
  }
  if (scan.end == app::ScanEnd::Help) {
    fmt::print("{}", app::helpLayout("importmivo_bench --work-dir DIR [OPTIONS]",
                                     "One batch run over a work folder with a chosen staging policy, and its figures.",
                                     help, ""));
    return 0;
  }
  // A scan error comes first; the missing work folder is reported only when the scan itself
  // succeeded.
  std::string error = scan.error;
  if (error.empty() && o.workDir.empty()) error = "--work-dir lipseste";
  if (error.empty()) return std::nullopt;
  std::cerr << "importmivo_bench: " << error << "\nimportmivo_bench: vezi 'importmivo_bench --help'.\n";
  // Exit status 64, the usage-error status, for a bad command line.
  return 64;
}

// What one run measured, beside the run's own totals.
struct Measured {
  Input input;
  double rssBefore = 0, wall = 0, rss = 0, cpu = 0, backendCpu = -1;
  std::map<app::Fate, std::uint64_t> fates;
  std::vector<app::FileOutcome> failures;
};

// The files the run accounted for; already-imported and vanished files are not part of this sum.
std::uint64_t filesOf(const app::RunTotals& t) { return t.imported + t.notAdmitted + t.failed + t.unrecognised; }

void printFigures(const BenchOptions& o, const TDataModule2& dm, const Measured& m) {
  const app::RunTotals& t = dm.totals;
  const staging::StagingStats& s = dm.staging.stats();
  const double total = seconds(t.totalTime);
  // The label falls back to the work folder.
  fmt::print("== {} ({} policy{})\n", o.label.empty() ? dm.settings.workDir : o.label, o.policy,
             o.journal == "off" ? ", without the journal" : "");
  fmt::print("  files             {} (", filesOf(t));
  bool first = true;
  for (const auto& [fate, n] : m.fates) {
    fmt::print("{}{} {}", first ? "" : ", ", app::wordsOf(fate).key, n);
    first = false;
  }
  // Input size uses decimal megabytes, 1e6 bytes.
  fmt::print("), {:.1f} MB, {} not moved\n", static_cast<double>(m.input.bytes) / 1e6, t.notMoved);
  fmt::print("  run time          {:>9.3f} s  (wall {:.3f} s)\n", total, m.wall);
  fmt::print("  files/s           {:>9.1f}\n", total > 0 ? static_cast<double>(filesOf(t)) / total : 0.0);
  fmt::print("  staged rows       {:>9}  ({:.0f} rows/s; {} staging scripts run, {} server functions)\n", s.rowsStaged,
             total > 0 ? static_cast<double>(s.rowsStaged) / total : 0.0, s.scriptsRun, s.functionsCalled);
  fmt::print("  CPU               {:>9.3f} s importmivo", m.cpu);
  if (m.backendCpu >= 0) fmt::print(", {:.3f} s its server process", m.backendCpu);
  fmt::print(" (other work on the machine slows the run down when the two do not find a free core)\n");
  // RSS is kept in KiB, so dividing by 1024 gives the figure shown as MB.
  fmt::print("  peak RSS          {:>9.1f} MB (before the run {:.1f} MB)\n", m.rss / 1024.0, m.rssBefore / 1024.0);
  if (m.input.largest >= 1000000)  // for one large document: memory against its size
    fmt::print("  largest file      {:>9.1f} MB; peak RSS is {:.2f} x its size\n",
               static_cast<double>(m.input.largest) / 1e6, m.rss * 1024.0 / static_cast<double>(m.input.largest));
}

void printPhases(const TDataModule2& dm, const Measured& m) {
  const app::RunTotals& t = dm.totals;
  const staging::StagingStats& s = dm.staging.stats();
  const double total = seconds(t.totalTime);
  // The five phases that are timed separately; whatever time is left over is shown as "the rest".
  const double accounted = seconds(t.scanTime) + seconds(t.parseTime) + seconds(s.stagingTime) +
                           seconds(s.functionTime) + seconds(t.moveTime);
  const auto line = [&](const char* what, double secs) {
    fmt::print("  {:<18}{:>9.3f} s  {:>5.1f}%\n", what, secs, total > 0 ? 100.0 * secs / total : 0.0);
  };
  line("scan", seconds(t.scanTime));
  fmt::print("  {:<18}{:>9.3f} ms per 1000 names\n", "",
             m.input.files > 0 ? 1e3 * seconds(t.scanTime) / (static_cast<double>(m.input.files) / 1000.0) : 0.0);
  line("parse", seconds(t.parseTime));
  line("staging", seconds(s.stagingTime));
  line("server functions", seconds(s.functionTime));
  line("moves", seconds(t.moveTime));
  line("the rest", total - accounted);
  for (const auto& f : m.failures) fmt::print("  failed: {}: {}\n", f.name, f.error);
}

// The last line, for bench/run.
void printResult(const BenchOptions& o, const TDataModule2& dm, const Measured& m) {
  const app::RunTotals& t = dm.totals;
  const staging::StagingStats& s = dm.staging.stats();
  const double total = seconds(t.totalTime);
  // One line of key=value pairs. set_aside carries the not-admitted count, peak_rss_kb is the raw
  // KiB figure, and server_cpu_s is -1 when the server process could not be read.
  fmt::print(
      "result: policy={} journal={} files={} seconds={:.4f} files_per_s={:.2f} rows={} rows_per_s={:.1f} "
      "peak_rss_kb={:.0f} "
      "largest_bytes={} scan_s={:.6f} parse_s={:.4f} staging_s={:.4f} functions_s={:.4f} "
      "moves_s={:.4f} imported={} failed={} set_aside={} unrecognised={} functions={} cpu_s={:.3f} "
      "server_cpu_s={:.3f}\n",
      o.policy, o.journal, filesOf(t), total, total > 0 ? static_cast<double>(filesOf(t)) / total : 0.0, s.rowsStaged,
      total > 0 ? static_cast<double>(s.rowsStaged) / total : 0.0, m.rss, m.input.largest, seconds(t.scanTime),
      seconds(t.parseTime), seconds(s.stagingTime), seconds(s.functionTime), seconds(t.moveTime), t.imported, t.failed,
      t.notAdmitted, t.unrecognised, s.functionsCalled, m.cpu, m.backendCpu);
}

app::RunSettings settingsOf(const BenchOptions& o) {
  app::RunSettings settings;
  // Made absolute and ending in '/', because other code appends names to it directly.
  settings.workDir = std::filesystem::absolute(o.workDir).string();
  if (settings.workDir.back() != '/') settings.workDir += '/';
  // The state folder is derived from the final work folder path and the environment.
  settings.stateDir = app::defaultStateFolder(settings.workDir, app::processEnvironment());
  settings.conninfo = o.db;
  settings.maxFileBytes = UINT64_MAX;  // the benchmark measures large documents too
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  if (const auto exit = parse(std::vector<std::string>(argv + 1, argv + argc), options)) return *exit;
  const app::RunSettings settings = settingsOf(options);
  Measured m;
  // Measured before the run, since the run moves files out of the work folder.
  m.input = measureInput(settings.workDir);
  // Taken before the data module is built, so the printout can show how much the run itself added.
  m.rssBefore = peakRssKb();
  TDataModule2 dm(settings);
  // Both replacements happen before the run starts. The original sink is given the module's own
  // connection.
  if (options.policy == "original") dm.staging.use(std::make_unique<bench::OriginalSink>(dm.pgConn));
  if (options.journal == "off") dm.journal = std::make_unique<bench::NoJournal>(dm.staging, std::string());
  // Called for each file as the run goes; it tallies fates and keeps the first showFailures failed
  // files. Max with 0 keeps the comparison from going wrong if the value were ever negative.
  dm.onFile = [&](const app::FileOutcome& o) {
    ++m.fates[o.fate];
    if (o.fate == app::Fate::Failed && m.failures.size() < static_cast<std::size_t>(std::max(options.showFailures, 0)))
      m.failures.push_back(o);
  };
  // Taken after setup, so only the run itself is counted in the CPU and wall time.
  const double cpuAtStart = ownCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  try {
    // This call performs the whole batch run. If it throws, the program exits with status 2 and
    // prints no figures.
    dm.DataModuleCreate();
  } catch (const std::exception& e) {
    std::cerr << "importmivo_bench: the run broke down: " << e.what() << '\n';
    return 2;
  }
  m.wall = seconds(std::chrono::steady_clock::now() - t0);
  m.rss = peakRssKb();
  m.cpu = ownCpuSeconds() - cpuAtStart;
  // The connection is still open: its server process has done the run's whole server side.
  m.backendCpu = dm.pgConn ? processCpuSeconds(dm.pgConn.backendPid()) : -1;
  // The three printouts run in this order so that the machine-readable result is the last line of
  // output.
  printFigures(options, dm, m);
  printPhases(dm, m);
  printResult(options, dm, m);
  return 0;
}
