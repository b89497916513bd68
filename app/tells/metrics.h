// Monitoring: the run in the Prometheus text format (--metrics, for node_exporter's textfile
// collector), and the last run that handled files carried from one report to the next, so that a run
// that was locked out or found nothing never hides when files were last imported.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/tells/report.h"

namespace app {

// Files waiting: *.xml in the work folder, and every file of the failed folder.
struct Waiting {
  std::size_t work = 0, failed = 0;
};
Waiting countWaiting(const std::string& workDir);

// True when the run handled at least one file.
bool realRun(const RunRecord& r);

// The metrics of run `r`. `previous` is the text of the file the last run wrote (empty if none): the
// fields of the last completed run and of the last run that handled files are taken from it when this
// run is not one.
std::string metricsText(const RunRecord& r, const Waiting& waiting, const std::string& previous);

// The JSON report `json` of run `r` with "last_real_run" and "last_completed_run" added, taken from
// `previous` (the last report) when this run is not one.
std::string reportWithHistory(const std::string& json, const RunRecord& r, const std::string& previous);

// The text of a file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path);

}  // namespace app
