// A claimed file: an input file opened once and read into memory, so that what is parsed, what is
// hashed for the journal and what is moved afterwards are the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/directory.h"

namespace app {

// The SHA-256 of `bytes`, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

// What makes a name denote one particular file (util/directory.h).
using FileIdentity = util::FileIdentity;

// What an entry that is not a regular file is, as a message says it: "o legatura simbolica", "un FIFO
// (pipe cu nume)", ...
std::string entryWords(util::EntryKind kind);

class ClaimedFile {
 public:
  enum class Outcome {
    Claimed,   // opened and read: bytes() and sha256() hold what was read
    Vanished,  // the name was gone before its turn (another process took the file): skip it
    Failed,    // not a regular file, larger than the limit, or unreadable: error() says why
  };

  // Opens the entry `name` of `folder` once, only when it is itself a regular file (never through a
  // link, never a FIFO, socket or device: those fail, saying what they are, without being opened), checks
  // on the open file that it is a regular file no larger than `maxBytes`, reads it whole and hashes what
  // it read.
  static ClaimedFile claim(const util::Directory& folder, const std::string& name, std::uint64_t maxBytes);

  Outcome outcome() const { return outcome_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  const std::string& bytes() const { return bytes_; }
  const std::string& sha256() const { return sha256_; }
  std::uint64_t size() const { return identity_.size; }
  // The identity of the file as it was opened (Failed: as far as it is known).
  const FileIdentity& identity() const { return identity_; }

  // Whether its name in `folder` (the folder it was claimed from) still denotes the file that was claimed.
  enum class Still { Same, Replaced, Vanished };
  Still check(const util::Directory& folder) const;

  // Frees the bytes (the document made from them is all that is needed afterwards).
  void dropBytes();

 private:
  Outcome outcome_ = Outcome::Failed;
  std::string name_, path_, error_, bytes_, sha256_;
  FileIdentity identity_;
};

}  // namespace app
