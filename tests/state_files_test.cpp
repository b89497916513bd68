// What the state folder holds, as a run reads it back: only what a run writes is taken; and where a work
// folder's state folder is when none is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/cli/options.h"
#include "app/journal/journal.h"
#include "app/journal/run_check.h"
#include "app/journal/state_folder.h"
#include "app/run/in_hand_note.h"
#include "support/testing.h"
#include "util/directory.h"
#include "util/system_paths.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

const std::string kSha(64, 'a');

struct Forged {
  const char* what;
  std::string text;
};

// A breakdown waiting to be journalled names a file of the work folder, its list's kind, an import method
// of that list, the file's SHA-256 and size: anything else is refused whole, whatever else it says.
TEST(StateFiles, APendingBreakdownIsTakenOnlyInTheShapeARunWritesIt) {
  const std::string good =
      R"({"name":"a_balance.xml","kind":"deconturi","method":"Balance","error":"conexiune pierduta",)"
      R"("document":"D1 din 2014-06-30","sha256":")" +
      kSha + R"(","size":12})";
  const auto taken = app::parsePendingBreakdown(good);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->name, "a_balance.xml");
  EXPECT_EQ(taken->fate, app::Fate::Interrupted);
  EXPECT_EQ(taken->sha256, kSha);
  EXPECT_EQ(taken->size, 12u);

  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Forged forged[] = {
      {"not JSON", "{\"name\":"},
      {"an array", "[1,2]"},
      {"a path for a name", with("a_balance.xml", "../../etc/x_balance.xml")},
      {"a folder's name", with("a_balance.xml", "..")},
      {"a control character in the name", with("a_balance.xml", "a\\u001b[31m_balance.xml")},
      {"an unrecognised name", with("a_balance.xml", "a_other.xml")},
      {"another list's kind", with("deconturi", "facturi client")},
      {"an unknown kind", with("deconturi", "\\u001b[2J")},
      {"another list's method", with("Balance", "Invoice")},
      {"an unknown method", with("Balance", "DropTables")},
      {"a short SHA-256", with(kSha, "abc")},
      {"an upper-case SHA-256", with(kSha, std::string(64, 'A'))},
      {"a negative size", with("\"size\":12", "\"size\":-1")},
      {"a size as text", with("\"size\":12", "\"size\":\"12\"")},
      {"a key more", with("\"size\":12", "\"size\":12,\"fate\":\"failed\"")},
      {"no SHA-256", with(",\"sha256\":\"" + kSha + "\"", "")},
      {"an error of 100 kB", with("conexiune pierduta", std::string(100000, 'x'))},
  };
  for (const Forged& f : forged) EXPECT_FALSE(app::parsePendingBreakdown(f.text)) << f.what;
}

TEST(StateFiles, TheRunCheckIsTakenOnlyInTheShapeARunWritesIt) {
  const auto taken = app::parseDurableRun(R"({"run":"20240531T160005Z-4242-0badcafe","ended":1717171717,"moved":3})");
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->runId, "20240531T160005Z-4242-0badcafe");
  EXPECT_EQ(taken->moved, 3u);
  const Forged forged[] = {
      {"no run", R"({"ended":1,"moved":3})"},
      {"an empty run id", R"({"run":"","ended":1,"moved":3})"},
      {"a run id with a quote", R"({"run":"x' OR '1","ended":1,"moved":3})"},
      {"a control character", R"({"run":"\u001b[2J","ended":1,"moved":3})"},
      {"a negative count", R"({"run":"r","ended":1,"moved":-3})"},
      {"a count as text", R"({"run":"r","ended":1,"moved":"3"})"},
      {"a key more", R"({"run":"r","ended":1,"moved":3,"x":1})"},
      {"not an object", R"("r")"},
  };
  for (const Forged& f : forged) EXPECT_FALSE(app::parseDurableRun(f.text)) << f.what;
}

// The note of the file in hand: written before a document is read, blank once the file is sent; what an
// earlier run left is read back, and a note that is not what a run writes is refused.
TEST(StateFiles, TheNoteOfTheFileInHandNamesItUntilItIsCleared) {
  TempDir state;
  {
    app::InHandNote note;
    ASSERT_TRUE(note.open(state.path()));
    note.hold({"a_balance.xml", 42, kSha});
  }  // the process that wrote it is gone; what it wrote stays
  auto last = app::lastInHand(state.path());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->name, "a_balance.xml");
  EXPECT_EQ((*last)->size, 42u);
  EXPECT_EQ((*last)->sha256, kSha);
  {
    app::InHandNote note;
    ASSERT_TRUE(note.open(state.path()));  // a new run: blank
    EXPECT_TRUE(app::lastInHand(state.path()).value_or(std::nullopt) == std::nullopt);
    note.hold({"b_balance.xml", 1, kSha});
    note.clear();
  }
  last = app::lastInHand(state.path());
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);

  const std::string path = app::statePath(state.path(), app::StateFile::InHand);
  for (const std::string& forged :
       {std::string(R"({"name":"../x_balance.xml","size":1,"sha256":")" + kSha + "\"}"),
        std::string(R"({"name":"a_balance.xml","size":1,"sha256":"x"})"), std::string("garbage")}) {
    writeFile(path, forged);
    EXPECT_FALSE(app::lastInHand(state.path())) << forged;
  }
  std::filesystem::remove(path);
  std::error_code linked;
  std::filesystem::create_symlink(state.path() + "elsewhere", path, linked);  // never followed
  if (linked)
    GTEST_SKIP() << "no symbolic link can be made here (" << linked.message()
                 << "): wine has none, Windows only in developer mode or for administrators";
  writeFile(state.path() + "elsewhere", R"({"name":"a_balance.xml","size":1,"sha256":")" + kSha + "\"}");
  EXPECT_FALSE(app::lastInHand(state.path()));
}

// A state file an earlier version left in the work folder is read once: taken, then gone.
TEST(StateFiles, AFormerStateFileIsTakenOnceAndRemoved) {
  TempDir dir;
  const auto opened = util::Directory::open(dir.path());
  ASSERT_TRUE(opened);
  const util::Directory& work = *opened;
  writeFile(work.path() + ".importmivo-rulare.json", R"({"run":"r-1","ended":5,"moved":2})");
  auto former = app::takeFormerDurableRun(work);
  ASSERT_TRUE(former && *former);
  EXPECT_EQ((*former)->runId, "r-1");
  EXPECT_FALSE(testing_support::exists(work.path() + ".importmivo-rulare.json"));
  former = app::takeFormerDurableRun(work);
  ASSERT_TRUE(former);
  EXPECT_FALSE(*former);
  // Forged: refused, and removed all the same.
  writeFile(work.path() + ".importmivo-intrerupere.json", R"({"name":"x"})");
  EXPECT_FALSE(app::takeFormerPendingBreakdown(work));
  EXPECT_FALSE(testing_support::exists(work.path() + ".importmivo-intrerupere.json"));
  // A folder of that name is none of ours: left alone.
  std::filesystem::create_directory(work.path() + ".importmivo-rulare.json");
  former = app::takeFormerDurableRun(work);
  EXPECT_TRUE(testing_support::exists(work.path() + ".importmivo-rulare.json"));
}

// The state folder the run makes for itself: its folders only their owner can enter.
TEST(StateFiles, TheStateFolderIsMadeForItsOwnerOnly) {
  TempDir base;
  const std::string dir = base.path() + "state/importmivo/srv-zek.0123/";
  ASSERT_TRUE(app::prepareStateFolder(dir));
  // (The permission bits stand for the access list on Windows.)
  for (const std::string& made : {dir, base.path() + "state"}) {
    const auto folder = util::Directory::open(made);
    ASSERT_TRUE(folder) << made;
    const auto status = folder->status();
    ASSERT_TRUE(status) << made;
    EXPECT_EQ(status->mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(app::prepareStateFolder(dir));  // there already
  writeFile(base.path() + "file", "x");
  const auto notAFolder = app::prepareStateFolder(base.path() + "file");
  ASSERT_FALSE(notAFolder);
  EXPECT_NE(notAFolder.error().message.find("--state-dir"), std::string::npos) << notAFolder.error().message;
}

// Where the state is when --state-dir does not say: the unit's state folder, else one of the user's own
// for each work folder, named so that a person can tell which and two work folders never share one.
TEST(StateFiles, TheDefaultStateFolderIsOnePerWorkFolder) {
#ifdef _WIN32
  // %ProgramData%\ImportMivo\ whatever XDG_STATE_HOME and HOME say.
  const app::Environment user{"", "", "", "C:\\state", "C:\\home"};
  const std::string zek = app::defaultStateFolder("D:\\ZEK\\", user);
  EXPECT_EQ(zek.rfind(util::stateFoldersRoot("", "") + "D_-ZEK.", 0), 0u) << zek;
  EXPECT_EQ(zek.back(), '\\');
  EXPECT_EQ(app::defaultStateFolder("D:\\ZEK", user), zek);
  EXPECT_EQ(app::defaultStateFolder("D:\\.\\ZEK\\", user), zek);
  EXPECT_EQ(app::defaultStateFolder("D:/ZEK/", user), zek);
  EXPECT_NE(app::defaultStateFolder("D:\\ZEK-a\\", user), app::defaultStateFolder("D:\\ZEK\\a\\", user));
  // A list of state folders, as systemd's STATE_DIRECTORY gives one: the first, the list split at ';'.
  EXPECT_EQ(app::defaultStateFolder("D:\\ZEK\\", {"", "", "E:\\stare\\a;E:\\stare\\b", "", ""}), "E:\\stare\\a\\");
#else
  const app::Environment user{"", "", "", "/home/ana/.state", "/home/ana"};
  const std::string zek = app::defaultStateFolder("/srv/zek/", user);
  EXPECT_EQ(zek.rfind("/home/ana/.state/importmivo/srv-zek.", 0), 0u) << zek;
  EXPECT_EQ(zek.back(), '/');
  EXPECT_EQ(app::defaultStateFolder("/srv/zek", user), zek);
  EXPECT_EQ(app::defaultStateFolder("/srv/./zek/", user), zek);
  // Paths that read alike are told apart.
  EXPECT_NE(app::defaultStateFolder("/srv/zek-a/", user), app::defaultStateFolder("/srv/zek/a/", user));
  EXPECT_NE(app::defaultStateFolder("/srv/zek\n/", user), app::defaultStateFolder("/srv/zek_/", user));
  // Without XDG_STATE_HOME (or with a relative one, which does not count): ~/.local/state.
  for (const std::string& xdg : {std::string(), std::string("relative/state")})
    EXPECT_EQ(app::defaultStateFolder("/srv/zek/", {"", "", "", xdg, "/home/ana"})
                  .rfind("/home/ana/.local/state/importmivo/srv-zek.", 0),
              0u);
  // The unit's own, from systemd.
  EXPECT_EQ(app::defaultStateFolder("/srv/zek/", {"", "", "/var/lib/importmivo/firma2", "/x", "/y"}),
            "/var/lib/importmivo/firma2/");
  EXPECT_EQ(app::defaultStateFolder("/srv/zek/", {"", "", "/var/lib/a:/var/lib/b", "/x", "/y"}), "/var/lib/a/");
  // A name that is only dots or starts with one stays visible.
  EXPECT_EQ(app::defaultStateFolder("/", user).rfind("/home/ana/.state/importmivo/_.", 0), 0u);
#endif
}

}  // namespace
