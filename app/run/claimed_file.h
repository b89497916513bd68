// A claimed file: an input file opened once and read into memory, so that what is parsed, what is
// hashed for the journal and what is moved afterwards are the same file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The SHA-256 of `bytes`, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

// What makes a name denote one particular file: a file replaced under the same name differs in one of
// these, even when it has the same size.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::timespec mtime{};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

class ClaimedFile {
 public:
  enum class Outcome {
    Claimed,   // opened and read: bytes() and sha256() hold what was read
    Vanished,  // the name was gone before its turn (another process took the file): skip it
    Failed,    // not a regular file, larger than the limit, or unreadable: error() says why
  };

  // Opens `path` once (never blocking, not even on a FIFO), checks that it is a regular file no larger
  // than `maxBytes`, reads it whole and hashes what it read.
  static ClaimedFile claim(const std::string& path, std::uint64_t maxBytes);

  Outcome outcome() const { return outcome_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  const std::string& bytes() const { return bytes_; }
  const std::string& sha256() const { return sha256_; }
  std::uint64_t size() const { return identity_.size; }
  // The identity of the file as it was opened (Failed: as far as it is known).
  const FileIdentity& identity() const { return identity_; }

  // Whether the path still names the file that was claimed.
  enum class Still { Same, Replaced, Vanished };
  Still check() const;

  // Frees the bytes (the document made from them is all that is needed afterwards).
  void dropBytes();

 private:
  Outcome outcome_ = Outcome::Failed;
  std::string path_, error_, bytes_, sha256_;
  FileIdentity identity_;
};

// The identity of what `path` names (following a final symbolic link), or nothing when it names nothing.
std::optional<FileIdentity> identityOf(const std::string& path);

}  // namespace app
