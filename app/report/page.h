// The page of the imports: one HTML file, whole in itself (its style and its chart inline, no script,
// nothing fetched from elsewhere), for the people who follow the imports in a browser or on paper: what
// needs a person first, then the last run, the files of the last 30 days, the kinds and the documents
// imported.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "app/report/page_data.h"
#include "util/expected.h"

namespace app {

// Text from outside (a file name, an error) as HTML text: made printable (util::printable, keeping line
// breaks), then & < > " ' escaped.
std::string htmlText(std::string_view s);

// The page of `d`.
std::string pageHtml(const PageData& d);

// A page written: why the work folder could not be read (the page says so first), empty when it was read.
struct PageWritten {
  std::string workFolderUnread;
};

// The page's permissions unless --page-mode says otherwise: its owner and its group (the group of a
// setgid folder of pages, whose members are its readers) read it, nobody else.
inline constexpr mode_t kDefaultPageMode = 0640;

// Reads the database (`conninfo`), the work folder and its state folder (the run check), and replaces
// the page at `path` as a whole (util::writeAtomically, with the permissions `mode`), with the documents
// of the last `days` days.
util::Expected<PageWritten> writePage(const std::string& path, const std::string& conninfo, const std::string& workDir,
                                      const std::string& stateDir, int days, mode_t mode = kDefaultPageMode);

// The line that says the work folder could not be read, and why (on the page and on standard error).
std::string workFolderUnreadLine(const std::string& workDir, const std::string& why);

}  // namespace app
