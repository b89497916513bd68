// Monitoring: the run in the Prometheus text format (--metrics, for node_exporter's textfile
// collector), with the last run that handled files carried from one metrics file to the next (as the
// JSON report carries it, app/report/report.h), so that a run that was locked out or found nothing never
// hides when files were last imported.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "app/report/report.h"
#include "pg/wait_watch.h"

namespace app {

// Files waiting: *.xml in the work folder, and every file of the failed folder.
struct Waiting {
  std::size_t work = 0, failed = 0;
};
Waiting countWaiting(const std::string& workDir);

// The metrics of run `r`. `previous` is the text of the file the last run wrote (empty if none): the
// fields of the last completed run and of the last run that handled files are taken from it when this
// run is not one. `instance` (--instance), when not empty, is the label importmivo_instance of every
// sample, so that the runs of several work folders on one host are told apart (Prometheus keeps the
// label `instance` for the target it scrapes).
std::string metricsText(const RunRecord& r, const Waiting& waiting, const std::string& previous,
                        const std::string& instance);

// The family importmivo_server_wait_seconds: the length of the wait on the server in hand, with what it
// awaits and the backend's wait event, or 0 when `wait` is null.
std::string serverWaitFamily(const pg::ServerWait* wait, const std::string& instance);
// The text of a metrics file (maybe empty) with the family of the wait in hand in place of its own: the
// file rewritten while a run waits on the server.
std::string withServerWait(const std::string& metrics, const pg::ServerWait* wait, const std::string& instance);

// The metrics hold counts, times and the names of kinds and fates, nothing of a document: readable by
// everyone, as node_exporter's textfile collector, which runs as a user of its own, needs.
inline constexpr mode_t kMetricsMode = 0644;

// Writes the metrics to `path` as a whole (util/atomic_file.h), with the mode kMetricsMode.
util::Expected<void> writeMetrics(const std::string& path, const std::string& text);

// The text of a file; fails when it cannot be read.
util::Expected<std::string> readSmallFile(const std::string& path);

}  // namespace app
