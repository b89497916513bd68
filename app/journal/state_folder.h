// The state folder: what the importer keeps of a work folder between runs, where only the importer
// writes. The work folder is written by the system that drops the files, and anything in it is input;
// the state folder holds the run check, a breakdown the database could not be told of, the note of the
// file in hand and the lock that keeps the work folder's runs apart. Each file's content is checked when
// it is read, and no journal row is made from it without the work folder's bytes or the journal to match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/directory.h"
#include "util/expected.h"
#include "util/fd.h"

namespace app {

enum class StateFile {
  RunCheck,          // the last run whose postings the work folder saw durable (run_check.h)
  PendingBreakdown,  // a breakdown the database could not be told of (journal.h)
  InHand,            // the file whose document the run is reading (app/run/in_hand_note.h)
  Lock,              // held by a run and by the commands that move files (app/run/run_lock.h)
};

// The file's path in the state folder (a full path ending in '/').
std::string statePath(const std::string& stateDir, StateFile file);

// Where an earlier version kept the file, in the work folder; nothing for a file it did not have.
std::optional<std::string> formerPath(const std::string& workDir, StateFile file);

// A state file is small: one larger than this is not read.
inline constexpr std::uint64_t kMaxStateFileBytes = 64 << 10;

// The state folder, opened, made when it is missing with the folders above it; those it makes only their
// owner can enter (0700). Fails with the fix when it cannot, or when the path names something else.
util::Expected<util::Directory> prepareStateFolder(const std::string& stateDir);

// The state file `file` of the open state folder, for this run to write (made 0600 when missing), never
// through a link and never anything but a regular file.
util::Expected<util::Fd> openStateFile(const util::Directory& state, StateFile file);

// The content of a state file: nothing when there is none; fails with why when it cannot be read (a link,
// not a regular file, larger than kMaxStateFileBytes, unreadable).
util::Expected<std::optional<std::string>> readStateFile(const std::string& stateDir, StateFile file);

// The content of the file an earlier version left in the work folder `work`, which is removed: it is
// taken over once, then checked like any input. Nothing when there is none (nor for a folder of that
// name, which is none of ours).
util::Expected<std::optional<std::string>> takeFormerStateFile(const util::Directory& work, StateFile file);

// A state file's content (readStateFile, takeFormerStateFile) as `parse` reads it: nothing when there is
// none; fails with why it could not be read, or with parse's own failure.
template <typename T>
util::Expected<std::optional<T>> parsedStateFile(const util::Expected<std::optional<std::string>>& text,
                                                 util::Expected<T> (*parse)(std::string_view)) {
  if (!text) return text.error();
  if (!*text) return std::optional<T>();
  const util::Expected<T> parsed = parse(**text);
  if (!parsed) return parsed.error();
  return std::optional<T>(*parsed);
}

}  // namespace app
