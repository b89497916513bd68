// The note of the file in hand. Before the run reads a file's document (parses it, stages its rows) it
// writes the file's name, size and SHA-256 into a small file of the state folder, and blanks it once the
// file is sent or its fate is known. The write goes to the page cache, which outlives the process: when
// the kernel kills the program (out of memory) or the program crashes while reading a document, the next
// run finds the note naming that file, and the file is charged with a breakdown like any other
// (app/journal/journal.h: it fails after kMaxBreakdowns of them in a row). No fsync: a note lost with
// the machine only spares a file one breakdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/fd.h"

namespace app {

// What a note says: the file whose document was being read.
struct InHand {
  std::string name;  // bare file name
  std::uint64_t size = 0;
  std::string sha256;
};

class InHandNote {
 public:
  InHandNote() = default;  // writes nothing until opened (a dry run never opens it)

  // Opens the note of the state folder `stateDir` (made when missing) for this run to write, blank.
  util::Expected<void> open(const std::string& stateDir);

  // The file whose document is read from now on; then none.
  void hold(const InHand& file);
  void clear();

 private:
  void write(std::string_view text);
  util::Fd fd_;
};

// What the note of `stateDir` says an earlier run was reading when it ended: nothing when the note is
// blank or missing; fails with why when it does not hold what a run writes.
util::Expected<std::optional<InHand>> lastInHand(const std::string& stateDir);

}  // namespace app
