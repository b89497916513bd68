// A file replaced as a whole: the target changes only at the commit, and no temporary file stays behind.
#include "util/atomic_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "support/testing.h"

namespace {

using testing_support::listFolder;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Names = std::vector<std::string>;

TEST(AtomicFile, TheTargetChangesOnlyAtTheCommit) {
  TempDir dir;
  const std::string path = dir.path() + "report.json";
  writeFile(path, "old");
  {
    util::AtomicFile file(path);
    file.write("new ");
    file.write("content");
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(listFolder(dir.path()).size(), 2u);  // the target and the temporary file beside it
    const auto committed = file.commit();
    EXPECT_TRUE(committed) << committed.error().message;
  }
  EXPECT_EQ(readFile(path), "new content");
  EXPECT_EQ(listFolder(dir.path()), Names{"report.json"});
}

TEST(AtomicFile, WithoutACommitNothingChangesAndNothingStays) {
  TempDir dir;
  const std::string path = dir.path() + "report.json";
  writeFile(path, "old");
  {
    util::AtomicFile file(path);
    file.write("half a report");
  }
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(listFolder(dir.path()), Names{"report.json"});
}

// A temporary file left by a process that ended in the middle (and had the same process id) is neither
// reused nor in the way.
TEST(AtomicFile, ATemporaryFileLeftBehindIsPassedOver) {
  TempDir dir;
  const std::string path = dir.path() + "report.json";
  const std::string stale = fmt::format("report.json.{}.tmp", ::getpid());
  writeFile(dir.path() + stale, "stale");
  const auto written = util::writeAtomically(path, "new");
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(readFile(dir.path() + stale), "stale");
  EXPECT_EQ(listFolder(dir.path()), (Names{"report.json", stale}));
}

// The new file has the mode it was given, whatever the umask; 0600 when none is given.
TEST(AtomicFile, TheModeIsTheProgramsWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.path() + "page.html";
  for (const mode_t umask : {000, 077, 022}) {
    const mode_t before = ::umask(umask);
    for (const auto& [given, expected] :
         {std::pair{std::optional<mode_t>{}, 0600}, std::pair{std::optional<mode_t>{0640}, 0640},
          std::pair{std::optional<mode_t>{0644}, 0644}}) {
      const auto written = given ? util::writeAtomically(path, "x", *given) : util::writeAtomically(path, "x");
      ASSERT_TRUE(written) << written.error().message;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(expected)) << fmt::format("umask {:03o}", umask);
    }
    ::umask(before);
  }
}

TEST(AtomicFile, ErrorsNameTheFileAndTheReason) {
  TempDir dir;
  const auto missing = util::writeAtomically(dir.path() + "missing/report.json", "x");
  ASSERT_FALSE(missing);
  const std::string& why = missing.error().message;
  EXPECT_EQ(why.rfind(dir.path() + "missing/report.json.", 0), 0u) << why;
  EXPECT_NE(why.find(": No such file or directory"), std::string::npos) << why;
  EXPECT_EQ(missing.error().errnum, ENOENT);
}

}  // namespace
