// The file mover: one atomic rename on one file system, a complete and durable copy across file
// systems, nothing partial left behind and the source kept when a move fails.
#include "util/file_mover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::Tmpfs;
using testing_support::writeFile;
using util::Replace;
using Names = std::vector<std::string>;

// The errno a step failed with; 0 when it did not fail.
int errnoOf(const util::Expected<void>& step) { return step ? 0 : step.error().errnum; }

bool isFifo(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A source folder and a target folder; `a.xml` is the entry moved.
struct Folders {
  std::string src, dst;
  std::string from() const { return src + "a.xml"; }
  std::string to() const { return dst + "a.xml"; }
};

// The folder at `path`, opened as the run opens its folders: one that cannot be opened fails every move.
util::Directory opened(const std::string& path) {
  auto dir = util::Directory::open(path);
  return dir ? std::move(*dir) : util::Directory::unopened(path, dir.error().errnum);
}

// Moves `a.xml` from the source folder to the target folder, both opened now.
util::Expected<void> moveA(const Folders& f, Replace replace, util::DirSync* sync = nullptr) {
  return util::moveEntry(opened(f.src), "a.xml", opened(f.dst), replace, sync);
}

struct MoveCase {
  const char* name;
  std::function<void(const Folders&)> setUp;
  Replace replace;
  int error;  // 0: moved
  std::function<void(const Folders&)> verify;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

const MoveCase kSameFileSystem[] = {
    {"ReplacesAFileOfTheSameName",
     [](const Folders& f) {
       writeFile(f.from(), "new");
       writeFile(f.to(), "old");
     },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_EQ(readFile(f.to()), "new");
       EXPECT_FALSE(exists(f.from()));
     }},
    // Replacing depends on the folder's permissions, not on the replaced file's.
    {"ReplacesAReadOnlyFileOfTheSameName",
     [](const Folders& f) {
       writeFile(f.from(), "new");
       writeFile(f.to(), "old");
       ::chmod(f.to().c_str(), 0444);
     },
     Replace::Allowed, 0, [](const Folders& f) { EXPECT_EQ(readFile(f.to()), "new"); }},
    {"NeverReplaceLeavesATakenNameAndTheSourceAlone",
     [](const Folders& f) {
       writeFile(f.from(), "new");
       writeFile(f.to(), "old");
     },
     Replace::Never, EEXIST,
     [](const Folders& f) {
       EXPECT_EQ(readFile(f.to()), "old");
       EXPECT_EQ(readFile(f.from()), "new");
     }},
    {"AFolderStaysWhereItIs", [](const Folders& f) { fs::create_directory(f.from()); }, Replace::Allowed, EISDIR,
     [](const Folders& f) {
       EXPECT_TRUE(fs::is_directory(f.from()));
       EXPECT_FALSE(exists(f.to()));
     }},
    // A link is an entry of its own: it moves, and what it names stays where it is.
    {"ALinkToAFolderIsMovedAsALink",
     [](const Folders& f) {
       fs::create_directory(f.src + "real");
       fs::create_directory_symlink(f.src + "real", f.from());
     },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_TRUE(isLink(f.to()));
       EXPECT_TRUE(fs::is_directory(f.src + "real"));
     }},
    {"ALinkToAFileElsewhereIsMovedAsALink",
     [](const Folders& f) {
       writeFile(f.src + "real.xml", "a");
       fs::create_symlink(f.src + "real.xml", f.from());
     },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_TRUE(isLink(f.to()));
       EXPECT_EQ(readFile(f.src + "real.xml"), "a");
       EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
     }},
    {"ANameThatIsNotThereChangesNothing", [](const Folders&) {}, Replace::Allowed, ENOENT,
     [](const Folders& f) { EXPECT_TRUE(listFolder(f.dst).empty()); }},
    {"AMissingTargetFolderKeepsTheSource",
     [](const Folders& f) {
       writeFile(f.from(), "a");
       fs::remove(f.dst);
     },
     Replace::Allowed, ENOENT, [](const Folders& f) { EXPECT_EQ(readFile(f.from()), "a"); }},
    // A folder where the file should go: the move fails whoever runs it (root too), the source stays.
    {"AFolderOfTheSameNameInTheTargetKeepsTheSource",
     [](const Folders& f) {
       writeFile(f.from(), "a");
       fs::create_directory(f.to());
     },
     Replace::Allowed, EISDIR,
     [](const Folders& f) {
       EXPECT_EQ(readFile(f.from()), "a");
       EXPECT_TRUE(fs::is_directory(f.to()));
     }},
    {"AFifoIsMovedWithoutBeingOpened", [](const Folders& f) { ASSERT_EQ(::mkfifo(f.from().c_str(), 0600), 0); },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_TRUE(isFifo(f.to()));
       EXPECT_FALSE(exists(f.from()));
     }},
    {"ALinkToAFifoIsMovedAsALink",
     [](const Folders& f) {
       ASSERT_EQ(::mkfifo((f.src + "fifo").c_str(), 0600), 0);
       fs::create_symlink(f.src + "fifo", f.from());
     },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_TRUE(isLink(f.to()));
       EXPECT_TRUE(isFifo(f.src + "fifo"));
     }},
};

class MoveOnOneFileSystem : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveOnOneFileSystem, Case) {
  TempDir dir;
  const Folders f{dir.path() + "src/", dir.path() + "dst/"};
  fs::create_directories(f.src);
  fs::create_directories(f.dst);
  GetParam().setUp(f);
  util::DirSync sync;
  EXPECT_EQ(errnoOf(moveA(f, GetParam().replace, &sync)), GetParam().error) << std::strerror(GetParam().error);
  GetParam().verify(f);
  EXPECT_EQ(errnoOf(sync.sync()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveOnOneFileSystem, ::testing::ValuesIn(kSameFileSystem),
                         [](const auto& p) { return std::string(p.param.name); });

// The folders are the ones opened: a target renamed and replaced by a link after it was opened still gets
// the file, and what the link names gets nothing. A name is a bare name of the folder, never a path.
TEST(MoveBetweenOpenFolders, GoesToTheFolderOpenedWhateverItsNameComesToDenote) {
  TempDir dir;
  const Folders f{dir.path() + "src/", dir.path() + "dst/"};
  for (const std::string& folder : {f.src, f.dst, dir.path() + "elsewhere/"}) fs::create_directories(folder);
  writeFile(f.from(), "a");
  writeFile(f.src + "b.xml", "b");
  const util::Directory src = opened(f.src), dst = opened(f.dst);
  fs::rename(f.dst, dir.path() + "moved");
  fs::create_directory_symlink(dir.path() + "elsewhere", dir.path() + "dst");
  util::DirSync sync;
  EXPECT_EQ(errnoOf(util::moveEntry(src, "a.xml", dst, Replace::Allowed, &sync)), 0);
  EXPECT_EQ(readFile(dir.path() + "moved/a.xml"), "a");
  EXPECT_TRUE(listFolder(dir.path() + "elsewhere").empty());
  EXPECT_TRUE(sync.pending());
  EXPECT_EQ(errnoOf(sync.sync()), 0);

  for (const char* path : {"../src/b.xml", "b.xml/", ".", ".."})
    EXPECT_EQ(errnoOf(util::moveEntry(src, path, dst, Replace::Allowed)), EINVAL) << path;
  EXPECT_EQ(readFile(f.src + "b.xml"), "b");
}

// The target folder on a tmpfs of its own (64 kB), so that every move is one across file systems.
class MoveAcrossFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(f.src);
    mount = Tmpfs::mount(f.dst, "size=64k");
    if (!mount) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): moves across file systems untested";
  }
  TempDir dir;
  Folders f{dir.path() + "src/", dir.path() + "dst/"};
  std::unique_ptr<Tmpfs> mount;  // unmounted before the folder is removed
};

TEST_F(MoveAcrossFileSystems, CopiesReplacesAndRemovesTheSourceLeavingNoTemporaryFile) {
  writeFile(f.from(), "new content");
  ::chmod(f.from().c_str(), 0640);
  writeFile(f.to(), "old");
  EXPECT_EQ(errnoOf(moveA(f, Replace::Allowed)), 0);
  EXPECT_EQ(readFile(f.to()), "new content");
  EXPECT_EQ(fs::status(f.to()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(exists(f.from()));
  EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
}

TEST_F(MoveAcrossFileSystems, NeverReplaceRefusesATakenName) {
  writeFile(f.from(), "new");
  writeFile(f.to(), "old");
  EXPECT_EQ(errnoOf(moveA(f, Replace::Never)), EEXIST);
  EXPECT_EQ(readFile(f.to()), "old");
  EXPECT_EQ(readFile(f.from()), "new");
}

// A full target: no partial copy, the older file of the same name intact, the source in place.
TEST_F(MoveAcrossFileSystems, AFullTargetLeavesNoPartialFileAndKeepsBothVersions) {
  writeFile(f.to(), "old");
  const std::string big(256 * 1024, 'x');
  writeFile(f.from(), big);
  EXPECT_EQ(errnoOf(moveA(f, Replace::Allowed)), ENOSPC);
  EXPECT_EQ(readFile(f.from()), big);
  EXPECT_EQ(readFile(f.to()), "old");
  EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
}

TEST_F(MoveAcrossFileSystems, AReadOnlyTargetKeepsTheSource) {
  writeFile(f.from(), "a");
  ASSERT_TRUE(mount->setReadOnly(true));
  EXPECT_EQ(errnoOf(moveA(f, Replace::Allowed)), EROFS);
  EXPECT_EQ(readFile(f.from()), "a");
  mount->setReadOnly(false);
  EXPECT_TRUE(listFolder(f.dst).empty());
}

// Only a regular file's bytes can be carried to another file system: a FIFO stays.
TEST_F(MoveAcrossFileSystems, AFifoStays) {
  ASSERT_EQ(::mkfifo(f.from().c_str(), 0600), 0);
  EXPECT_EQ(errnoOf(moveA(f, Replace::Allowed)), EXDEV);
  EXPECT_TRUE(isFifo(f.from()));
  EXPECT_TRUE(listFolder(f.dst).empty());
}

// ---- The copy across file systems ----

// `size` bytes of every value, in no simple pattern.
std::string varied(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919 + i / 251) % 256);
  return text;
}

constexpr std::size_t kWhole = 60 * 1024;           // fits the target
constexpr std::size_t kTooBig = 256 * 1024;         // does not
constexpr const char* kTemporary = ".importmivo-";  // how a copy's temporary name starts

// The source folder and the target folder on a tmpfs each (the target 64 kB), so that a copy between them
// crosses file systems.
class AcrossFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    source = Tmpfs::mount(f.src, "size=1m");
    target = Tmpfs::mount(f.dst, "size=64k");
    if (!source || !target) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): the copy is untested";
  }
  TempDir dir;
  Folders f{dir.path() + "src/", dir.path() + "dst/"};
  std::unique_ptr<Tmpfs> source, target;  // unmounted before the folders are removed
};

const MoveCase kCopies[] = {
    {"CopiesEveryByteAndTheModeThenRemovesTheSource",
     [](const Folders& f) {
       writeFile(f.from(), varied(kWhole));
       ::chmod(f.from().c_str(), 0640);
     },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_TRUE(readFile(f.to()) == varied(kWhole)) << "the copy differs from the source";
       EXPECT_EQ(fs::status(f.to()).permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       EXPECT_FALSE(exists(f.from()));
       EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
     }},
    {"CopiesAnEmptyFile", [](const Folders& f) { writeFile(f.from(), ""); }, Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_TRUE(exists(f.to()));
       EXPECT_EQ(readFile(f.to()), "");
       EXPECT_FALSE(exists(f.from()));
     }},
    {"ReplacesAFileOfTheSameNameWhenAllowed",
     [](const Folders& f) {
       writeFile(f.from(), "new");
       writeFile(f.to(), "old");
     },
     Replace::Allowed, 0,
     [](const Folders& f) {
       EXPECT_EQ(readFile(f.to()), "new");
       EXPECT_FALSE(exists(f.from()));
       EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
     }},
    {"NeverReplaceLeavesATakenNameAndTheSourceAlone",
     [](const Folders& f) {
       writeFile(f.from(), "new");
       writeFile(f.to(), "old");
     },
     Replace::Never, EEXIST,
     [](const Folders& f) {
       EXPECT_EQ(readFile(f.to()), "old");
       EXPECT_EQ(readFile(f.from()), "new");
       EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
     }},
    {"AFullTargetLeavesNoPartialCopyTheOlderFileNorTheSourceTouched",
     [](const Folders& f) {
       writeFile(f.from(), varied(kTooBig));
       writeFile(f.to(), "old");
     },
     Replace::Allowed, ENOSPC,
     [](const Folders& f) {
       EXPECT_TRUE(readFile(f.from()) == varied(kTooBig)) << "the source changed";
       EXPECT_EQ(readFile(f.to()), "old");
       EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
     }},
    {"AFullTargetWithNothingOfTheNameIsLeftEmpty", [](const Folders& f) { writeFile(f.from(), varied(kTooBig)); },
     Replace::Never, ENOSPC,
     [](const Folders& f) {
       EXPECT_TRUE(readFile(f.from()) == varied(kTooBig)) << "the source changed";
       EXPECT_TRUE(listFolder(f.dst).empty());
     }},
    {"AFifoIsNotCopied", [](const Folders& f) { ASSERT_EQ(::mkfifo(f.from().c_str(), 0600), 0); }, Replace::Allowed,
     EXDEV,
     [](const Folders& f) {
       EXPECT_TRUE(isFifo(f.from()));
       EXPECT_TRUE(listFolder(f.dst).empty());
     }},
    {"ALinkIsNotFollowed",
     [](const Folders& f) {
       writeFile(f.src + "real", "a");
       fs::create_symlink(f.src + "real", f.from());
     },
     Replace::Allowed, ELOOP,
     [](const Folders& f) {
       EXPECT_TRUE(isLink(f.from()));
       EXPECT_TRUE(listFolder(f.dst).empty());
     }},
    {"AMissingSourceChangesNothing", [](const Folders&) {}, Replace::Allowed, ENOENT,
     [](const Folders& f) { EXPECT_TRUE(listFolder(f.dst).empty()); }},
};

class CopyAcrossFileSystems : public AcrossFileSystems, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(CopyAcrossFileSystems, Case) {
  GetParam().setUp(f);
  util::DirSync sync;
  const int e = errnoOf(util::copyAcross(opened(f.src), "a.xml", opened(f.dst), GetParam().replace, &sync));
  EXPECT_EQ(e, GetParam().error) << std::strerror(e);
  GetParam().verify(f);
  for (const std::string& name : listFolder(f.dst)) EXPECT_FALSE(name.starts_with(kTemporary)) << name;
  // The source's folder lost an entry, to be synced, exactly when the copy took its place.
  EXPECT_EQ(sync.pending(), e == 0);
  EXPECT_EQ(errnoOf(sync.sync()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyAcrossFileSystems, ::testing::ValuesIn(kCopies),
                         [](const auto& p) { return std::string(p.param.name); });

// The copy is whole, synced and in place before the source is removed: a source that cannot be removed
// (its file system turned read-only) leaves two whole copies, and its folder is not noted as changed.
TEST_F(AcrossFileSystems, ASourceThatCannotBeRemovedLeavesTwoWholeCopies) {
  writeFile(f.from(), varied(kWhole));
  ASSERT_TRUE(source->setReadOnly(true));
  util::DirSync sync;
  EXPECT_EQ(errnoOf(util::copyAcross(opened(f.src), "a.xml", opened(f.dst), Replace::Allowed, &sync)), EROFS);
  EXPECT_TRUE(readFile(f.to()) == varied(kWhole)) << "the copy is not whole";
  EXPECT_TRUE(readFile(f.from()) == varied(kWhole)) << "the source changed";
  EXPECT_EQ(listFolder(f.dst), (Names{"a.xml"}));
  EXPECT_FALSE(sync.pending());
  EXPECT_TRUE(source->setReadOnly(false));
}

}  // namespace
