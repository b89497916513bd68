// Open folders and their entries: each kind of entry seen as it is itself, read only when it is a regular
// file, never through a link, and a folder followed through a link only when nobody but root and the
// program's own user can have made the way what it is.
#include "util/directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "support/testing.h"
#include "util/trusted_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;
using util::EntryKind;

constexpr std::uint32_t kNobody = 65534;

template <class T>
int errnoOf(const util::Expected<T>& step) {
  return step ? 0 : step.error().errnum;
}

util::Directory opened(const std::string& path) {
  auto dir = util::Directory::open(path);
  if (!dir) throw std::runtime_error(path + ": " + dir.error().message);
  return std::move(*dir);
}

// A socket bound at `path`, closed when the test ends.
struct BoundSocket {
  explicit BoundSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    bound =
        path.size() < sizeof address.sun_path && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() { ::close(fd); }
  int fd;
  bool bound = false;
};

struct KindCase {
  const char* name;
  std::function<bool(const std::string& dir, const std::string& path)> make;  // false: cannot be made here
  std::optional<EntryKind> kind;                                              // none: no such entry
  int openFile, openFolder;                                                   // the errno of each step, 0 when it opens
  int removeEntry;
  int openForUpdate;  // 0 when it opens (a missing file is made) // 0 when the entry itself is removed
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

const KindCase kKinds[] = {
    {"RegularFile", [](auto&, auto& p) { return writeFile(p, "content"), true; }, EntryKind::Regular, 0, ENOTDIR, 0, 0},
    {"Folder", [](auto&, auto& p) { return fs::create_directory(p); }, EntryKind::Folder, EISDIR, 0, EISDIR, EISDIR},
    {"LinkToAFile",
     [](auto& d, auto& p) {
       writeFile(d + "target", "secret");
       return ::symlink((d + "target").c_str(), p.c_str()) == 0;
     },
     EntryKind::SymbolicLink, ELOOP, ENOTDIR, 0, ELOOP},
    {"LinkToAFolder",
     [](auto& d, auto& p) { return fs::create_directory(d + "sub") && ::symlink("sub", p.c_str()) == 0; },
     EntryKind::SymbolicLink, ELOOP, ENOTDIR, 0, ELOOP},
    {"DanglingLink", [](auto&, auto& p) { return ::symlink("nowhere", p.c_str()) == 0; }, EntryKind::SymbolicLink,
     ELOOP, ENOTDIR, 0, ELOOP},
    {"Fifo", [](auto&, auto& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, EntryKind::Fifo, ENODEV, ENOTDIR, 0,
     ENODEV},
    {"CharacterDevice", [](auto&, auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
     EntryKind::CharacterDevice, ENODEV, ENOTDIR, 0, ENODEV},
    {"BlockDevice", [](auto&, auto& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0; },
     EntryKind::BlockDevice, ENODEV, ENOTDIR, 0, ENODEV},
    {"Nothing", [](auto&, auto&) { return true; }, std::nullopt, ENOENT, ENOENT, ENOENT, 0},
};

// The entry "entry.xml" of the case's kind, made in a folder of its own, opened.
class EntryKinds : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    made = GetParam().make(dir.path(), dir.path() + "entry.xml");
    folder = opened(dir.path());
  }
  TempDir dir;
  bool made = false;
  util::Directory folder;
};

// Each kind of entry: what it is seen as, listed as, and which steps open it; none of them blocks.
TEST_P(EntryKinds, SeenAsItIsAndOpenedOnlyWhenItIsWhatTheStepWants) {
  const KindCase& c = GetParam();
  if (!made) GTEST_SKIP() << "cannot be made here";

  const auto entry = folder.entry("entry.xml");
  EXPECT_EQ(entry ? std::optional(entry->kind) : std::nullopt, c.kind);
  const auto listed = folder.list();
  ASSERT_TRUE(listed) << listed.error().message;
  const auto it = std::find_if(listed->begin(), listed->end(), [](auto& e) { return e.name == "entry.xml"; });
  EXPECT_EQ(it != listed->end() ? std::optional(it->status.kind) : std::nullopt, c.kind);

  auto file = std::async(std::launch::async, [&] { return folder.openFile("entry.xml"); });
  ASSERT_EQ(file.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked";
  auto opened = file.get();
  EXPECT_EQ(errnoOf(opened), c.openFile);
  if (opened) {
    std::string content(64, '\0');
    const auto n = opened->read(content.data(), content.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(content.substr(0, *n), "content");
    EXPECT_EQ(opened->status().identity, entry->identity);
  }
  EXPECT_EQ(errnoOf(folder.openFolder("entry.xml")), c.openFolder);

  // Removed as it is itself: a link goes, never what it names; a folder stays.
  const auto before = folder.list();
  EXPECT_EQ(errnoOf(folder.removeEntry("entry.xml")), c.removeEntry);
  EXPECT_EQ(static_cast<bool>(folder.entry("entry.xml")), c.removeEntry != 0 && c.kind.has_value());
  const auto after = folder.list();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->size() + (c.removeEntry == 0 ? 1 : 0), before->size());
}

// Opened to be written only when it is a regular file, or made when there is none: never through a link
// (what a dangling link names is not made), never a FIFO or a device.
TEST_P(EntryKinds, OpenedForUpdateOnlyAsARegularFileOrMade) {
  const KindCase& c = GetParam();
  if (!made) GTEST_SKIP() << "cannot be made here";
  auto opened = std::async(std::launch::async, [&] { return folder.openForUpdate("entry.xml", 0600); });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked";
  const auto fd = opened.get();
  EXPECT_EQ(errnoOf(fd), c.openForUpdate);
  const auto entry = folder.entry("entry.xml");
  ASSERT_EQ(static_cast<bool>(entry), fd || c.kind.has_value());
  if (fd) {
    EXPECT_EQ(entry->kind, EntryKind::Regular);
    if (!c.kind) {
      EXPECT_EQ(entry->mode, 0600u);
    }
  } else {
    EXPECT_EQ(entry->kind, c.kind);
  }
  EXPECT_FALSE(fs::exists(dir.path() + "nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EntryKinds, ASocketIsSeenAsOneAndNotOpened) {
  TempDir dir;
  const BoundSocket socket(dir.path() + "s.xml");
  if (!socket.bound) GTEST_SKIP() << "no socket can be bound here";
  const util::Directory folder = opened(dir.path());
  EXPECT_EQ(folder.entry("s.xml")->kind, EntryKind::Socket);
  EXPECT_EQ(errnoOf(folder.openFile("s.xml")), ENODEV);
}

// Every step takes a bare name of the folder, never a path that could leave it.
TEST(OpenFolder, NamesArePlainNamesOfTheFolder) {
  TempDir dir;
  writeFile(dir.path() + "a.xml", "a");
  fs::create_directory(dir.path() + "sub");
  const util::Directory folder = opened(dir.path() + "sub");
  for (const char* name : {"../a.xml", "", ".", "..", "x/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errnoOf(folder.entry(name)), EINVAL);
    EXPECT_EQ(errnoOf(folder.openFile(name)), EINVAL);
    EXPECT_EQ(errnoOf(folder.readLink(name)), EINVAL);
    EXPECT_EQ(errnoOf(folder.makeFolder(name)), EINVAL);
    EXPECT_EQ(errnoOf(folder.removeEntry(name)), EINVAL);
  }
  EXPECT_TRUE(fs::exists(dir.path() + "a.xml"));
  const auto up = folder.openFolder("..");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->path(), dir.path());
  EXPECT_TRUE(up->entry("a.xml"));
}

// A folder that could not be opened fails every step with the reason it could not be opened.
TEST(OpenFolder, OneThatCouldNotBeOpenedFailsEveryStepWithItsReason) {
  TempDir dir;
  const auto missing = util::Directory::open(dir.path() + "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errnoOf(missing), ENOENT);
  const util::Directory none = util::Directory::unopened(dir.path() + "missing", ENOENT);
  EXPECT_EQ(none.path(), dir.path() + "missing/");
  EXPECT_EQ(errnoOf(none.entry("a")), ENOENT);
  EXPECT_EQ(errnoOf(none.list()), ENOENT);
  EXPECT_EQ(errnoOf(none.sync()), ENOENT);
  EXPECT_EQ(errnoOf(none.makeFolder("a")), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() + "missing"));
}

// A folder opened where it may not exist yet: it and the folders above it that are missing are made, only
// for their owner; something else in the way fails the step.
TEST(OpenFolder, OpenMadeMakesWhatIsMissingOnTheWay) {
  TempDir dir;
  const std::string deep = dir.path() + "a/b/c";
  const auto made = util::Directory::openMade(deep, 0700);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->path(), deep + "/");
  for (const std::string& folder : {dir.path() + "a", dir.path() + "a/b", deep})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  EXPECT_TRUE(util::Directory::openMade(deep + "/", 0700));  // already there: opened as it is

  writeFile(dir.path() + "file", "x");
  EXPECT_EQ(errnoOf(util::Directory::openMade(dir.path() + "file", 0700)), ENOTDIR);
  EXPECT_EQ(errnoOf(util::Directory::openMade(dir.path() + "file/below", 0700)), ENOTDIR);
}

// ---- Trusted folders ----

// Changes the owner of `path` itself (a link is not followed); false where the test may not.
bool ownedBy(const std::string& path, std::uint32_t user) { return ::lchown(path.c_str(), user, user) == 0; }

struct TrustCase {
  const char* name;
  // Makes the entry "out" of the folder `d` (and whatever it leads to); false: cannot be made here.
  std::function<bool(const std::string& d)> make;
  int error;                                // the errno of the step, 0 when it gives a judgement
  std::optional<util::Untrusted::Why> why;  // none: trusted
  const char* offender;                     // the entry blamed, relative to `d`
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

bool folder(const std::string& path, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(path);
  fs::permissions(path, mode);
  return true;
}
bool link(const std::string& target, const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; }

using Why = util::Untrusted::Why;

const TrustCase kTrust[] = {
    {"AFolderOfItsOwn", [](auto& d) { return folder(d + "out"); }, 0, std::nullopt, ""},
    {"AFolderOfAnotherUser", [](auto& d) { return folder(d + "out") && ownedBy(d + "out", kNobody); }, 0, Why::Owner,
     "out/"},
    {"AFolderItsGroupMayWrite", [](auto& d) { return folder(d + "out", fs::perms(0775)); }, 0, Why::Writable, "out/"},
    {"AFolderEverybodyMayWrite", [](auto& d) { return folder(d + "out", fs::perms(0777)); }, 0, Why::Writable, "out/"},
    {"ALinkOfItsOwnToAFolderOfItsOwn",
     [](auto& d) { return folder(d + "archive/out") && link(d + "archive/out", d + "out"); }, 0, std::nullopt, ""},
    {"ARelativeLinkUpAndAcross",
     [](auto& d) { return folder(d + "archive/out") && folder(d + "work") && link("../archive/out", d + "work/out"); },
     0, std::nullopt, ""},
    {"ALinkOfAnotherUser",
     [](auto& d) {
       return folder(d + "archive/out") && link(d + "archive/out", d + "out") && ownedBy(d + "out", kNobody);
     },
     0, Why::Owner, "out"},
    {"ALinkToAFolderOfAnotherUser",
     [](auto& d) {
       return folder(d + "archive/out") && ownedBy(d + "archive/out", kNobody) && link(d + "archive/out", d + "out");
     },
     0, Why::Owner, "archive/out/"},
    {"ALinkToAFolderEverybodyMayWrite",
     [](auto& d) { return folder(d + "archive/out", fs::perms(0777)) && link(d + "archive/out", d + "out"); }, 0,
     Why::Writable, "archive/out/"},
    // Whoever may write in the folder that holds the target may put another folder in its place.
    {"ALinkToAFolderInAFolderOthersMayWrite",
     [](auto& d) {
       return folder(d + "archive/out") && folder(d + "archive", fs::perms(0777)) && link(d + "archive/out", d + "out");
     },
     0, Why::Writable, "archive/"},
    {"ALinkToAFolderInAFolderOfAnotherUser",
     [](auto& d) {
       return folder(d + "archive/out") && ownedBy(d + "archive", kNobody) && link(d + "archive/out", d + "out");
     },
     0, Why::Owner, "archive/"},
    // The sticky bit keeps others from renaming or removing what is not theirs (/tmp).
    {"ALinkToAFolderInAStickyFolder",
     [](auto& d) {
       return folder(d + "archive/out") && folder(d + "archive", fs::perms(01777)) &&
              link(d + "archive/out", d + "out");
     },
     0, std::nullopt, ""},
    {"ALinkToAFolderOfAnotherUserInAStickyFolder",
     [](auto& d) {
       return folder(d + "archive/out") && folder(d + "archive", fs::perms(01777)) &&
              ownedBy(d + "archive/out", kNobody) && link(d + "archive/out", d + "out");
     },
     0, Why::Writable, "archive/"},
    {"AChainOfLinksOfItsOwn",
     [](auto& d) {
       return folder(d + "archive/out") && link("archive/out", d + "inner") && link(d + "inner", d + "out");
     },
     0, std::nullopt, ""},
    {"AChainThroughALinkOfAnotherUser",
     [](auto& d) {
       return folder(d + "archive/out") && link("archive/out", d + "inner") && ownedBy(d + "inner", kNobody) &&
              link(d + "inner", d + "out");
     },
     0, Why::Owner, "inner"},
    {"ADanglingLink", [](auto& d) { return link(d + "nowhere", d + "out"); }, ENOENT, std::nullopt, ""},
    {"ALinkToAFile", [](auto& d) { return writeFile(d + "file", "x"), link(d + "file", d + "out"); }, ENOTDIR,
     std::nullopt, ""},
    {"ALoopOfLinks", [](auto& d) { return link(d + "b", d + "out") && link(d + "out", d + "b"); }, ELOOP, std::nullopt,
     ""},
    {"AFile", [](auto& d) { return writeFile(d + "out", "x"), true; }, ENOTDIR, std::nullopt, ""},
    {"Nothing", [](auto&) { return true; }, ENOENT, std::nullopt, ""},
};

class TrustedFolders : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustedFolders, Case) {
  const TrustCase& c = GetParam();
  TempDir dir;
  const std::string d = dir.path() + "t/";  // below the test's own folder, which only it may write
  fs::create_directory(d);
  if (!c.make(d)) GTEST_SKIP() << "cannot be made here (changing an owner needs root)";
  const std::string holder = fs::exists(d + "work") ? d + "work/" : d;
  const util::Directory parent = opened(holder);
  const auto found = util::openTrustedFolder(parent, "out");
  ASSERT_EQ(errnoOf(found), c.error) << (found ? "" : found.error().message);
  if (!found) return;
  if (!c.why) {
    EXPECT_FALSE(found->untrusted) << found->untrusted->path;
    ASSERT_TRUE(found->folder);
    // The folder opened is the one the way leads to.
    writeFile(holder + "out/probe", "p");
    EXPECT_TRUE(found->folder.entry("probe"));
    return;
  }
  ASSERT_TRUE(found->untrusted);
  EXPECT_FALSE(found->folder);
  EXPECT_EQ(found->untrusted->why, *c.why);
  EXPECT_EQ(found->untrusted->path, d + c.offender);
  if (*c.why == Why::Owner) {
    EXPECT_EQ(found->untrusted->owner, kNobody);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedFolders, ::testing::ValuesIn(kTrust),
                         [](const auto& p) { return std::string(p.param.name); });

// Judged as opened: what the name denotes afterwards changes nothing for the handle.
TEST(TrustedFolders, TheFolderJudgedIsTheFolderKept) {
  TempDir dir;
  fs::create_directories(dir.path() + "out");
  fs::create_directories(dir.path() + "other");
  const util::Directory parent = opened(dir.path());
  const auto found = util::openTrustedFolder(parent, "out");
  ASSERT_TRUE(found && !found->untrusted);
  fs::rename(dir.path() + "out", dir.path() + "kept");
  fs::create_directory_symlink(dir.path() + "other", dir.path() + "out");
  writeFile(dir.path() + "kept/probe", "p");
  EXPECT_TRUE(found->folder.entry("probe"));
  EXPECT_EQ(errnoOf(util::Directory::open(dir.path() + "other/probe")), ENOENT);
}

}  // namespace
