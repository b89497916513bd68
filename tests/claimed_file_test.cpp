// A claimed file: read once, hashed from the bytes read, and recognised again (or not) before its move.
#include "app/run/claimed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>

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

// The folder claimed from, open as the run opens the work folder.
util::Directory folderOf(const TempDir& dir) {
  auto opened = util::Directory::open(dir.path());
  if (!opened) throw std::runtime_error(opened.error().message);
  return std::move(*opened);
}

TEST(ClaimedFile, ReadsAndHashesTheBytesOfARegularFile) {
  TempDir dir;
  const std::string content = std::string("<a>\0</a>", 8) + std::string(100000, 'x');
  writeFile(dir.path() + "a.xml", content);
  const util::Directory folder = folderOf(dir);
  const ClaimedFile f = ClaimedFile::claim(folder, "a.xml", 1 << 20);
  ASSERT_EQ(f.outcome(), Outcome::Claimed) << f.error();
  EXPECT_EQ(f.bytes(), content);
  EXPECT_EQ(f.size(), content.size());
  EXPECT_EQ(f.sha256(), app::sha256Hex(content));
  EXPECT_EQ(f.check(folder), Still::Same);
}

// What cannot be claimed: told apart, saying what each entry is, and none of it blocks. What a link names
// is never read, whatever it is.
TEST(ClaimedFile, WhatCannotBeClaimed) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() + "fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() + "fifo.xml", dir.path() + "link.xml");
  writeFile(dir.path() + "secret.conf", "db = password=SECRET");
  std::filesystem::create_symlink(dir.path() + "secret.conf", dir.path() + "secret.xml");
  std::filesystem::create_symlink("nowhere", dir.path() + "dangling.xml");
  std::filesystem::create_directory(dir.path() + "dir.xml");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.path() + "socket.xml";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  writeFile(dir.path() + "big.xml", std::string(2000, 'x'));
  struct Case {
    const char* name;
    Outcome outcome;
    std::string error;
  };
  const std::string notRead = "nu este un fisier obisnuit: este ";
  const Case cases[] = {
      {"fifo.xml", Outcome::Failed, notRead + "un FIFO (pipe cu nume); nu a fost citit"},
      {"link.xml", Outcome::Failed,
       notRead + "o legatura simbolica catre \"" + dir.path() + "fifo.xml\"; nu a fost citit"},
      {"secret.xml", Outcome::Failed, notRead + "o legatura simbolica catre \"" + dir.path() + "secret.conf\""},
      {"dangling.xml", Outcome::Failed, notRead + "o legatura simbolica catre \"nowhere\""},
      {"dir.xml", Outcome::Failed, notRead + "un director"},
      {"socket.xml", Outcome::Failed, notRead + "un socket"},
      {"big.xml", Outcome::Failed, "peste limita"},
      {"gone.xml", Outcome::Vanished, ""},
  };
  const util::Directory folder = folderOf(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claimed = std::async(std::launch::async, [&] { return ClaimedFile::claim(folder, c.name, 1000); });
    ASSERT_EQ(claimed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked";
    const ClaimedFile f = claimed.get();
    EXPECT_EQ(f.outcome(), c.outcome);
    EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
    EXPECT_EQ(f.error().find("SECRET"), std::string::npos) << f.error();
    EXPECT_TRUE(f.bytes().empty());
    if (!c.error.empty()) {
      EXPECT_NE(f.error().find(dir.path() + c.name), std::string::npos) << f.error();
    }
  }
  ::close(sock);
}

// Before the move: the name must still denote the file that was read.
TEST(ClaimedFile, CheckSeesAReplacedOrVanishedFile) {
  TempDir dir;
  const util::Directory folder = folderOf(dir);
  const std::string path = dir.path() + "a.xml";
  writeFile(path, "first");
  const ClaimedFile f = ClaimedFile::claim(folder, "a.xml", 1000);
  ASSERT_EQ(f.outcome(), Outcome::Claimed);

  // Another file renamed over it, with the same size and time: the inode tells them apart.
  writeFile(dir.path() + "other", "other");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "other").c_str(), times, 0), 0);
  std::filesystem::rename(dir.path() + "other", path);
  EXPECT_EQ(f.check(folder), Still::Replaced);

  // Rewritten in place: its size or time changes.
  writeFile(path, "first");
  const ClaimedFile g = ClaimedFile::claim(folder, "a.xml", 1000);
  writeFile(path, "second, longer");
  EXPECT_EQ(g.check(folder), Still::Replaced);

  // A link to the very file read put in its place is not that file.
  const ClaimedFile h = ClaimedFile::claim(folder, "a.xml", 1000);
  std::filesystem::rename(path, dir.path() + "kept");
  std::filesystem::create_symlink(dir.path() + "kept", path);
  EXPECT_EQ(h.check(folder), Still::Replaced);

  std::filesystem::remove(path);
  EXPECT_EQ(g.check(folder), Still::Vanished);
}

}  // namespace
