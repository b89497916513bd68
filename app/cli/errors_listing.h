// importmivo errors: the error log, readably, or as CSV or JSON for a spreadsheet or a script.
#pragma once

#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/cli/options.h"

namespace app {

// WHEN: a date (2024-05-31), a date and time (2024-05-31 18:00[:ss], or with T), a span back from now
// (a whole number followed by m, h or d), "azi" (since midnight) or "ieri" (since yesterday's midnight),
// in local time. The moment it names, or nothing when the text is none of these.
std::optional<std::time_t> parseSince(std::string_view when, std::time_t now = std::time(nullptr));

// Writes the rows of mivo_import_log_err (all, those written since o.since, or with o.pending the
// last row of every file still in the failed folder), oldest first, in o.format to `out`. Returns the
// exit status: 0, or 2 when the database cannot be reached or read (said on `err`).
int listErrors(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace app
