// A claimed file: read once, hashed from the bytes read, and recognised again (or not) before its move.
#include "app/run/claimed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/testing.h"

namespace {

using app::ClaimedFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Outcome = ClaimedFile::Outcome;
using Still = ClaimedFile::Still;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(app::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(app::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(app::sha256Hex(std::string("a\0b", 3)), app::sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(app::sha256Hex(std::string("a\0b", 3)), app::sha256Hex("a"));
}

TEST(ClaimedFile, ReadsAndHashesTheBytesOfARegularFile) {
  TempDir dir;
  const std::string content = std::string("<a>\0</a>", 8) + std::string(100000, 'x');
  writeFile(dir.path() + "a.xml", content);
  const ClaimedFile f = ClaimedFile::claim(dir.path() + "a.xml", 1 << 20);
  ASSERT_EQ(f.outcome(), Outcome::Claimed) << f.error();
  EXPECT_EQ(f.bytes(), content);
  EXPECT_EQ(f.size(), content.size());
  EXPECT_EQ(f.sha256(), app::sha256Hex(content));
  EXPECT_EQ(f.check(), Still::Same);
}

// What cannot be claimed: told apart, and none of it blocks.
TEST(ClaimedFile, WhatCannotBeClaimed) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() + "fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() + "fifo.xml", dir.path() + "link.xml");
  std::filesystem::create_directory(dir.path() + "dir.xml");
  writeFile(dir.path() + "big.xml", std::string(2000, 'x'));
  struct Case {
    const char* name;
    Outcome outcome;
    const char* error;
  };
  for (const Case& c : {Case{"fifo.xml", Outcome::Failed, "nu este un fisier obisnuit"},
                        Case{"link.xml", Outcome::Failed, "nu este un fisier obisnuit"},
                        Case{"dir.xml", Outcome::Failed, "nu este un fisier obisnuit"},
                        Case{"big.xml", Outcome::Failed, "peste limita"}, Case{"gone.xml", Outcome::Vanished, ""}}) {
    SCOPED_TRACE(c.name);
    auto claimed = std::async(std::launch::async, [&] { return ClaimedFile::claim(dir.path() + c.name, 1000); });
    ASSERT_EQ(claimed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked";
    const ClaimedFile f = claimed.get();
    EXPECT_EQ(f.outcome(), c.outcome);
    EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
    if (*c.error != '\0') {
      EXPECT_NE(f.error().find(dir.path() + c.name), std::string::npos) << f.error();
    }
  }
}

// Before the move: the name must still denote the file that was read.
TEST(ClaimedFile, CheckSeesAReplacedOrVanishedFile) {
  TempDir dir;
  const std::string path = dir.path() + "a.xml";
  writeFile(path, "first");
  const ClaimedFile f = ClaimedFile::claim(path, 1000);
  ASSERT_EQ(f.outcome(), Outcome::Claimed);

  // Another file renamed over it, with the same size and time: the inode tells them apart.
  writeFile(dir.path() + "other", "other");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "other").c_str(), times, 0), 0);
  std::filesystem::rename(dir.path() + "other", path);
  EXPECT_EQ(f.check(), Still::Replaced);

  // Rewritten in place: its size or time changes.
  writeFile(path, "first");
  const ClaimedFile g = ClaimedFile::claim(path, 1000);
  writeFile(path, "second, longer");
  EXPECT_EQ(g.check(), Still::Replaced);

  std::filesystem::remove(path);
  EXPECT_EQ(g.check(), Still::Vanished);
}

}  // namespace
