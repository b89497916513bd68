// The work folder is written by a system that is not trusted: only its regular files are read, never
// through a link, and whatever else it puts there named like a document fails without being opened; an
// output folder is followed through a link only when root or the importer's user made the way, and the
// moves, requeue and reconcile go to the folders opened, whatever their names come to denote.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/process.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::balance;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::runImportmivo;
using testing_support::TempDir;
using testing_support::writeFile;
using Names = std::vector<std::string>;

constexpr std::uint32_t kNobody = 65534;  // the dropper, in these tests

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Gives `path` itself (a link is not followed) to `user`; false where the test may not (not root).
bool ownedBy(const std::string& path, std::uint32_t user) { return ::lchown(path.c_str(), user, user) == 0; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Links : public testing_support::ProgramTest {
 protected:
  void SetUp() override {
    // Every committed call of the balance function appends a row per document: a posting shows, twice if twice.
    db.recordPostings();
    // Another company's work folder on the same host, with a processed and a failed file.
    fs::create_directories(other.path() + "FisiereTransferate");
    fs::create_directories(other.path() + "FisiereCuEroare");
    writeFile(otherProcessed(), balance("FIRMA2-D1"));
    writeFile(otherFailed(), balance("FIRMA2-D2"));
  }
  std::string otherProcessed() const { return other.path() + "FisiereTransferate/x_balance.xml"; }
  std::string otherFailed() const { return other.path() + "FisiereCuEroare/y_balance.xml"; }
  // The other company's files are where they were, as they were.
  void expectOtherCompanyUntouched() const {
    EXPECT_EQ(listFolder(other.path() + "FisiereTransferate"), (Names{"x_balance.xml"}));
    EXPECT_EQ(listFolder(other.path() + "FisiereCuEroare"), (Names{"y_balance.xml"}));
    EXPECT_EQ(readFile(otherProcessed()), balance("FIRMA2-D1"));
    EXPECT_EQ(readFile(otherFailed()), balance("FIRMA2-D2"));
  }
  // importmivo requeue, which takes no database.
  testing_support::ProgramResult requeue(const Names& names = {}) const {
    Names args = {"requeue", "--work-dir", work.path()};
    args.insert(args.end(), names.begin(), names.end());
    return testing_support::runProgram(args);
  }
  Rows postings() { return db.query("SELECT nume_fisier, nr_decont FROM postings ORDER BY id"); }
  std::optional<std::string> logFor(const std::string& name) {
    return db.scalar("SELECT string_agg(log_err, ' | ') FROM mivo_import_log_err WHERE nume_fisier = $1", {name});
  }

  TempDir other;
};

// A link named like a document is never followed: neither to another company's document (which would be
// posted in these books) nor to the configuration file (whose password would show in an error). Each
// fails as a file that cannot be read, the link itself goes to FisiereCuEroare/, what it names stays
// where it is, and nothing of its content reaches the error log, the journal, the report or the page.
TEST_F(Links, ALinkNamedLikeADocumentIsNeverFollowed) {
  const std::string config = other.path() + "firma1.conf";
  writeFile(config, "work-dir = " + work.path() + "\ndb = host=/var/run/postgresql password=S3CRET-PW\n");
  ASSERT_EQ(::symlink(otherProcessed().c_str(), (work.path() + "2099-01-01_00-00-00.1_balance.xml").c_str()), 0);
  ASSERT_EQ(::symlink(config.c_str(), (work.path() + "conf_balance.xml").c_str()), 0);
  drop("z_balance.xml", balance("D1"));
  const std::string report = other.path() + "report.json", page = other.path() + "page.html";

  const auto r = run({"--report", report, "--page", page});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(postings(), (Rows{{"z_balance.xml", "D1"}}));
  struct Case {
    const char* name;
    std::string target;
  };
  for (const Case& c :
       {Case{"2099-01-01_00-00-00.1_balance.xml", otherProcessed()}, Case{"conf_balance.xml", config}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isLink(failed() + c.name));
    EXPECT_FALSE(exists(work.path() + c.name));
    EXPECT_EQ(logFor(c.name),
              "\"" + work.path() + c.name + "\" nu este un fisier obisnuit: este o legatura simbolica catre \"" +
                  c.target + "\"; nu a fost citit (se importa doar fisiere obisnuite, niciodata printr-o legatura)");
    EXPECT_EQ(db.scalar("SELECT soarta FROM mivo_import_jurnal WHERE nume_fisier = $1", {c.name}), "failed");
  }
  expectOtherCompanyUntouched();
  EXPECT_TRUE(contains(readFile(config), "S3CRET-PW"));
  for (const std::string& told :
       {r.out, r.err, readFile(report), readFile(page),
        db.scalar("SELECT string_agg(log_err, '') FROM mivo_import_log_err").value_or(""),
        db.scalar("SELECT string_agg(mivo_import_jurnal::text, '') FROM mivo_import_jurnal").value_or("")}) {
    EXPECT_FALSE(contains(told, "S3CRET-PW")) << told;
    EXPECT_FALSE(contains(told, "FIRMA2")) << told;
  }

  // Requeued by the operator, a link is no file to put back: it stays, said for what it is.
  const auto q = requeue({"conf_balance.xml"});
  EXPECT_EQ(q.exitCode, 1);
  EXPECT_TRUE(contains(q.err, "conf_balance.xml nu este un fisier din " + failed() + " (este o legatura simbolica)"))
      << q.err;
  EXPECT_TRUE(isLink(failed() + "conf_balance.xml"));
  // requeue without names puts back the regular files only.
  EXPECT_EQ(requeue().out, "Niciun fisier in " + failed() + ".\n");
}

// Whatever else than a regular file is named like a document fails without being opened and without
// holding up the run: the error log says what it is; each goes to FisiereCuEroare/ as it is, but for a
// folder, which stays where it is.
TEST_F(Links, EntriesThatAreNoRegularFilesFailSayingWhatTheyAre) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: cannot be made here
    const char* is;
    bool moves;
  };
  const Case cases[] = {
      {"fifo_balance.xml", [](auto& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "un FIFO (pipe cu nume)", true},
      {"device_balance.xml", [](auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       "un dispozitiv de tip caracter", true},
      {"socket_balance.xml",
       [](auto& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::copy(p.begin(), p.end(), a.sun_path);
         const bool bound = p.size() < sizeof a.sun_path && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         ::close(s);
         return bound;
       },
       "un socket", true},
      {"folderlink_balance.xml", [](auto& p) { return ::symlink("/etc", p.c_str()) == 0; },
       "o legatura simbolica catre \"/etc\"", true},
      {"folder_balance.xml", [](auto& p) { return fs::create_directory(p); }, "un director", false},
  };
  Names made;
  for (const Case& c : cases)
    if (c.make(work.path() + c.name)) made.push_back(c.name);
  drop("z_balance.xml", balance("D1"));

  Program program(runArgs());
  const auto status = program.waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the run hangs";
  EXPECT_EQ(*status, 1) << program.err();
  EXPECT_EQ(postings(), (Rows{{"z_balance.xml", "D1"}}));
  for (const Case& c : cases) {
    if (std::find(made.begin(), made.end(), c.name) == made.end()) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logFor(c.name),
              fmt::format("\"{}{}\" nu este un fisier obisnuit: este {}; nu a fost citit{}", work.path(), c.name, c.is,
                          std::string(c.name).starts_with("folderlink")
                              ? " (se importa doar fisiere obisnuite, niciodata printr-o legatura)"
                              : ""));
    EXPECT_EQ(exists(failed() + c.name) || isLink(failed() + c.name), c.moves);
    EXPECT_EQ(fs::is_directory(fs::symlink_status(work.path() + c.name)), !c.moves);
  }
  EXPECT_TRUE(fs::is_directory("/etc"));
}

// An output folder that the dropper made, or that leads where others can change things, stops the run
// before anything is read, posted or moved (exit 78), naming the folder, the owner, what is wrong and
// the fix; `importmivo check` says the same. The other company's files stay as they were.
TEST_F(Links, AnOutputFolderOthersMadeOrCanChangeStopsTheRunBeforeAnythingMoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another user needs root";
  struct Case {
    const char* name;
    std::function<void(const std::string& work, const std::string& other)> make;
    const char* said;                                                                   // part of the message
    std::function<std::string(const std::string& work, const std::string& other)> fix;  // the fix it ends with
  };
  const Case cases[] = {
      {"the dropper's link to another company's failed folder",
       [](auto& w, auto& o) {
         ASSERT_EQ(::symlink((o + "FisiereCuEroare").c_str(), (w + "FisiereCuEroare").c_str()), 0);
         ASSERT_TRUE(ownedBy(w + "FisiereCuEroare", kNobody));
       },
       "FisiereCuEroare/ este o legatura simbolica catre \"",
       [](auto& w, auto&) { return "(rm " + w + "FisiereCuEroare) si rularea urmatoare creeaza directorul"; }},
      {"the dropper's own folder",
       [](auto& w, auto&) {
         fs::create_directory(w + "FisiereTransferate");
         ASSERT_TRUE(ownedBy(w + "FisiereTransferate", kNobody));
       },
       "FisiereTransferate/ este un director al utilizatorului nobody (uid 65534)",
       [](auto& w, auto&) {
         return "chown root " + w + "FisiereTransferate && chmod u+rwx " + w + "FisiereTransferate";
       }},
      {"a root link to a folder of the dropper",
       [](auto& w, auto& o) {
         fs::create_directory(o + "dropped");
         ASSERT_TRUE(ownedBy(o + "dropped", kNobody));
         ASSERT_EQ(::symlink((o + "dropped").c_str(), (w + "FisiereNetratate").c_str()), 0);
       },
       "FisiereNetratate/ duce, prin legatura catre \"",
       [](auto&, auto& o) { return "chown root " + o + "dropped && chmod u+rwx " + o + "dropped"; }},
      {"a root link to a folder everybody may write in",
       [](auto& w, auto& o) {
         fs::create_directory(o + "open");
         fs::permissions(o + "open", fs::perms::all);
         ASSERT_EQ(::symlink((o + "open").c_str(), (w + "FisiereTransferate").c_str()), 0);
       },
       "care poate fi schimbat si de alti utilizatori decat proprietarul (mod 0777)",
       [](auto&, auto& o) { return "chmod go-w " + o + "open"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir w, o;
    fs::create_directories(o.path() + "FisiereCuEroare");
    writeFile(o.path() + "FisiereCuEroare/y_balance.xml", balance("FIRMA2-D2"));
    c.make(w.path(), o.path());
    writeFile(w.path() + "a_balance.xml", balance("D1"));
    writeFile(w.path() + "b_balance.xml", "<broken");
    const Names before = listFolder(w.path());

    const std::string page = o.path() + "page.html";
    const auto r = runImportmivo({"--work-dir", w.path(), "--db", db.conninfo(), "--page", page});
    EXPECT_EQ(r.exitCode, 78) << r.err;
    // The page the accountants read lists no file of the other company through the link.
    EXPECT_TRUE(contains(readFile(page), "Importuri Mivo")) << "no page";
    EXPECT_FALSE(contains(readFile(page), "y_balance.xml"));
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_TRUE(contains(r.err, "Nu se muta niciun fisier pana cand nu este reparat: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.fix(w.path(), o.path()))) << r.err;
    EXPECT_EQ(listFolder(w.path()), before);
    EXPECT_EQ(listFolder(o.path() + "FisiereCuEroare"), (Names{"y_balance.xml"}));
    EXPECT_EQ(postings(), Rows{});
    EXPECT_EQ(db.count("mivo_import_log_err"), 0);

    const auto checked = runImportmivo({"check", "--work-dir", w.path(), "--db", db.conninfo()});
    EXPECT_EQ(checked.exitCode, 1) << checked.out;
    EXPECT_TRUE(contains(checked.out, "nu este de incredere: ")) << checked.out;
    EXPECT_TRUE(contains(checked.out, c.fix(w.path(), o.path()))) << checked.out;
  }
}

// An administrator's link for an output folder, to a folder of root or of the importer's user that
// nobody else can change, is followed: absolute or relative, through several links; `check` accepts it.
TEST_F(Links, AnAdministratorsLinkForAnOutputFolderKeepsWorking) {
  fs::create_directories(other.path() + "archive/processed");
  fs::create_directories(other.path() + "archive/failed");
  fs::create_directories(other.path() + "archive/unrecognised");
  ASSERT_EQ(::symlink((other.path() + "archive/processed").c_str(), (work.path() + "FisiereTransferate").c_str()), 0);
  ASSERT_EQ(::symlink(fs::relative(other.path() + "archive/failed", work.path()).c_str(),
                      (work.path() + "FisiereCuEroare").c_str()),
            0);
  ASSERT_EQ(::symlink((other.path() + "archive/unrecognised").c_str(), (other.path() + "unrecognised").c_str()), 0);
  ASSERT_EQ(::symlink((other.path() + "unrecognised").c_str(), (work.path() + "FisiereNetratate").c_str()), 0);
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", "<broken");
  drop("c_other.xml", "<x/>");

  const auto r = run();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}}));
  EXPECT_EQ(listFolder(other.path() + "archive/processed"), (Names{"a_balance.xml"}));
  EXPECT_EQ(listFolder(other.path() + "archive/failed"), (Names{"b_balance.xml"}));
  EXPECT_EQ(listFolder(other.path() + "archive/unrecognised"), (Names{"c_other.xml"}));
  for (const char* folder : {"FisiereTransferate", "FisiereCuEroare", "FisiereNetratate"})
    EXPECT_TRUE(isLink(work.path() + folder)) << folder;

  const auto checked = run({"check"});
  EXPECT_TRUE(contains(checked.out, "[ok]     directorul " + processed() + ": exista; se poate scrie")) << checked.out;
  EXPECT_TRUE(contains(checked.out, "(legatura catre \"" + other.path() + "archive/processed\"")) << checked.out;
  EXPECT_FALSE(contains(checked.out, "nu este de incredere")) << checked.out;

  // requeue follows it too.
  const auto q = requeue({"b_balance.xml"});
  EXPECT_EQ(q.exitCode, 0) << q.err;
  EXPECT_EQ(readFile(work.path() + "b_balance.xml"), "<broken");
}

// An administrator's link to a folder on another file system: the files are copied there whole and
// removed from the work folder, relative to the folders opened.
TEST_F(Links, AnAdministratorsLinkToAnotherFileSystemGetsWholeCopies) {
  const std::string target = other.path() + "disk";
  const auto mount = testing_support::Tmpfs::mount(target, "size=1m,mode=0755");
  if (!mount) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  ASSERT_EQ(::symlink(target.c_str(), (work.path() + "FisiereTransferate").c_str()), 0);
  drop("a_balance.xml", balance("D1"));
  const auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listFolder(target), (Names{"a_balance.xml"}));
  EXPECT_EQ(readFile(target + "/a_balance.xml"), balance("D1"));
  EXPECT_FALSE(exists(work.path() + "a_balance.xml"));
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}}));
}

// FisiereTransferate/ swapped for the dropper's link while the run posts its first file: the files go to
// the folder the run opened, nothing to where the link leads; the next run, finding the link, stops.
TEST_F(Links, AnOutputFolderSwappedDuringTheRunChangesNothing) {
  const std::string appName = "importmivo_" + db.schema();
  db.exec("CREATE TABLE go (ok boolean)");
  db.unwrap("o_balance_mivo");
  db.recordPostings(testing_support::balanceStaged("D1"),
                    "WHILE NOT EXISTS (SELECT FROM go) LOOP PERFORM pg_sleep(0.05); END LOOP;");
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  fs::create_directories(processed());

  Program program({"--work-dir", work.path(), "--db",
                   "application_name=" + appName + " options='-c search_path=" + db.schema() + "'"});
  ASSERT_TRUE(testing_support::eventually([&] { return db.sleeping(appName); })) << program.err();
  const std::string opened = work.path() + "opened";
  fs::rename(processed(), opened);
  ASSERT_EQ(::symlink((other.path() + "FisiereTransferate").c_str(), (work.path() + "FisiereTransferate").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_TRUE(ownedBy(work.path() + "FisiereTransferate", kNobody));
  }
  db.exec("INSERT INTO go VALUES (true)");
  EXPECT_EQ(program.waitFor(60s), 0) << program.err();

  EXPECT_EQ(listFolder(opened), (Names{"a_balance.xml", "b_balance.xml"}));
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}, {"b_balance.xml", "D2"}}));
  expectOtherCompanyUntouched();

  if (::geteuid() != 0) return;
  drop("c_balance.xml", balance("D3"));
  EXPECT_EQ(run().exitCode, 78);
  EXPECT_TRUE(exists(work.path() + "c_balance.xml"));
  expectOtherCompanyUntouched();
}

// requeue, requeue --again and reconcile --requeue with the dropper's link in place of the folder they
// take files from: each stops (exit 78) and brings nothing of the other company into the work folder.
TEST_F(Links, RequeueAndReconcileNeverTakeFilesThroughTheDroppersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another user needs root";
  ASSERT_EQ(::symlink((other.path() + "FisiereCuEroare").c_str(), failed().substr(0, failed().size() - 1).c_str()), 0);
  ASSERT_EQ(
      ::symlink((other.path() + "FisiereTransferate").c_str(), processed().substr(0, processed().size() - 1).c_str()),
      0);
  ASSERT_TRUE(ownedBy(work.path() + "FisiereCuEroare", kNobody));
  ASSERT_TRUE(ownedBy(work.path() + "FisiereTransferate", kNobody));
  struct Case {
    Names args;
    const char* folder;
  };
  for (const Case& c : {Case{{"requeue"}, "FisiereCuEroare/"}, Case{{"requeue", "y_balance.xml"}, "FisiereCuEroare/"},
                        Case{{"requeue", "--again", "x_balance.xml"}, "FisiereTransferate/"},
                        Case{{"reconcile", "--requeue"}, "FisiereTransferate/"}}) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = c.args.front() == "requeue" && c.args.size() < 3 ? requeue(Names(c.args.begin() + 1, c.args.end()))
                                                                    : run(c.args);
    EXPECT_EQ(r.exitCode, 78) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, std::string("directorul de iesire ") + work.path() + c.folder + " este o legatura"))
        << r.err;
    EXPECT_EQ(listFolder(work.path()), (Names{"FisiereCuEroare", "FisiereTransferate"}));
    expectOtherCompanyUntouched();
  }
  EXPECT_EQ(db.count("mivo_import_jurnal"), 0);
}

// Inside a trusted FisiereTransferate/, a link named like a processed file is not one: reconcile neither
// reads what it names nor puts it back.
TEST_F(Links, ReconcileLeavesALinkAmongTheProcessedFilesAlone) {
  drop("a_balance.xml", balance("D1"));
  ASSERT_EQ(run().exitCode, 0);
  ASSERT_EQ(::symlink(otherProcessed().c_str(), (processed() + "x_balance.xml").c_str()), 0);
  const auto r = run({"reconcile", "--requeue"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Verificate: 1 din FisiereTransferate/")) << r.out;
  EXPECT_TRUE(isLink(processed() + "x_balance.xml"));
  EXPECT_FALSE(exists(work.path() + "x_balance.xml"));
  expectOtherCompanyUntouched();
  EXPECT_EQ(postings(), (Rows{{"a_balance.xml", "D1"}}));
}

}  // namespace
