// What only Windows has: the Event Log, the service control manager's stop, names in any script on the
// command line, in the work folder and on standard output (UTF-8 inside, UTF-16 at the system's calls),
// files that another program holds open, reparse points, and renames that never replace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/cli/options.h"
#include "support/process.h"
#include "support/testing.h"
#include "util/directory.h"
#include "util/file_mover.h"
#include "util/stop_requests.h"
#include "util/utc_offset.h"
#include "util/windows/accounts.h"
#include "util/windows/stop_requests.h"

namespace {

using namespace std::chrono_literals;
using testing_support::balance;
using testing_support::eventually;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::Program;
using testing_support::ProgramTest;
using testing_support::runImportmivo;
using testing_support::TempDir;
using testing_support::underWine;
using testing_support::writeFile;

std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// True when the Application log has an event of the source ImportMivo, of `type`, whose text holds `text`.
bool applicationLogHas(WORD type, const std::wstring& text) {
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return false;
  bool found = false;
  std::vector<BYTE> buffer(1 << 16);
  DWORD read = 0, needed = 0;
  while (!found && ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD off = 0; off < read;) {
      const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + off);
      const auto* source = reinterpret_cast<const wchar_t*>(r + 1);
      const auto* strings = reinterpret_cast<const wchar_t*>(buffer.data() + off + r->StringOffset);
      if (std::wstring(source) == L"ImportMivo" && r->EventType == type && r->NumStrings > 0 &&
          std::wstring(strings).find(text) != std::wstring::npos)
        found = true;
      off += r->Length;
    }
  }
  CloseEventLog(log);
  return found;
}

// Windows' defaults and paths: the work folder D:\ZEK\, the configuration in %ProgramData%, a relative
// work folder made absolute with the drive, and a name given as FisiereCuEroare\NAME.
TEST(Defaults, WindowsFoldersAndPaths) {
  const app::ParseOutcome none = app::parseOptions({}, app::Environment{});
  ASSERT_TRUE(none.options) << none.error;
  EXPECT_EQ(none.options->workDir, "D:\\ZEK\\");
  EXPECT_TRUE(app::Environment{}.defaultConfig.ends_with(":\\ProgramData\\ImportMivo\\importmivo.conf"))
      << app::Environment{}.defaultConfig;

  const app::ParseOutcome relative =
      app::parseOptions({"--work-dir", "zek"}, app::Environment{"NUL-none", "", "", "", ""});
  ASSERT_TRUE(relative.options) << relative.error;
  const std::string folder = app::workFolder(*relative.options);
  EXPECT_EQ(folder.substr(1, 2), ":\\") << folder;
  EXPECT_TRUE(folder.ends_with("\\zek\\")) << folder;

  const app::ParseOutcome requeue =
      app::parseOptions({"requeue", "FisiereCuEroare\\a_balance.xml", "x\\FisiereCuEroare\\b_balance.xml"},
                        app::Environment{"NUL-none", "", "", "", ""});
  ASSERT_TRUE(requeue.options) << requeue.error;
  EXPECT_EQ(requeue.options->names, (std::vector<std::string>{"a_balance.xml", "b_balance.xml"}));
  // A name with a folder that is not the failed folder is refused, with either separator.
  EXPECT_FALSE(
      app::parseOptions({"requeue", "other\\a_balance.xml"}, app::Environment{"NUL-none", "", "", "", ""}).options);
}

// Without a console (as under the Task Scheduler), every line also goes to the Event Log, an error as an
// error. Wine keeps no Event Log: it writes the events to its debug channel "eventlog", which is where
// the test reads them there.
TEST(EventLog, LinesOfAProgramWithoutConsoleAreEvents) {
  const std::string marker = fmt::format("--bogus-{}", GetCurrentProcessId());
  const auto r = runImportmivo({marker}, {"IMPORTMIVO_EVENT_LOG=1", "WINEDEBUG=err+eventlog"});
  EXPECT_EQ(r.exitCode, 64) << r.err;
  // Standard error as ever.
  EXPECT_NE(r.err.find("importmivo: optiunea " + marker + " nu exista"), std::string::npos) << r.err;
  if (underWine())
    GTEST_SKIP() << "wine keeps no Event Log: its ReportEventW is a stub that writes the event to the debug "
                    "channel eventlog on the Unix standard error of the whole wine session, which wine never "
                    "hands to the standard error of a program it starts, so no test can read it back";
  EXPECT_TRUE(applicationLogHas(EVENTLOG_ERROR_TYPE, widen("optiunea " + marker + " nu exista")));

  // Asked not to, it reports none.
  const std::string quietMarker = marker + "-quiet";
  const auto quiet = runImportmivo({quietMarker}, {"IMPORTMIVO_EVENT_LOG=0"});
  EXPECT_EQ(quiet.exitCode, 64) << quiet.err;
  EXPECT_FALSE(applicationLogHas(EVENTLOG_ERROR_TYPE, widen("optiunea " + quietMarker + " nu exista")));
}

// The console's control events as Windows hands them to the program's handler (wine delivers none to a
// program started without a console, so the handler is called here as Windows calls it): Ctrl+C and
// Ctrl+Break are stop requests; so are the console's closing, a logoff and a shutdown, whose handler then
// keeps the program alive for the run to end by itself; once the requests are given back, the system's
// default handling (which ends the program) takes them.
TEST(ConsoleEvents, EachIsAStopRequestUntilTheRequestsAreGivenBack) {
  static std::atomic<int> requests{0};
  util::onStopRequests([] { ++requests; });
  EXPECT_TRUE(util::windows::onConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(util::windows::onConsoleEvent(CTRL_BREAK_EVENT));
  EXPECT_EQ(requests.load(), 2);
  for (const DWORD closing : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    const int before = requests.load();
    // Windows' own thread for the event, which the handler holds until the process ends.
    const auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([closing, returned] {
      util::windows::onConsoleEvent(closing);
      *returned = true;
    }).detach();
    EXPECT_TRUE(eventually([&] { return requests.load() == before + 1; }, 5s)) << closing;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned->load()) << closing;
  }
  util::defaultStopRequests();
  EXPECT_FALSE(util::windows::onConsoleEvent(CTRL_BREAK_EVENT));
  EXPECT_EQ(requests.load(), 5);
}

// The service mode as a service of the service control manager: it runs, and its stop ends it within the
// grace with exit status 0, the files posted before the stop moved.
class Service : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm_ == nullptr) GTEST_SKIP() << "the service control manager refuses: an administrator's test";
  }
  void TearDown() override {
    if (service_ != nullptr) {
      SERVICE_STATUS s{};
      ControlService(service_, SERVICE_CONTROL_STOP, &s);
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (scm_ != nullptr) CloseServiceHandle(scm_);
    ProgramTest::TearDown();
  }
  SERVICE_STATUS status() const {
    SERVICE_STATUS s{};
    QueryServiceStatus(service_, &s);
    return s;
  }
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// An argument of a command line in quotes; the backslashes before the closing quote doubled, as the C run
// time reads them.
std::wstring inQuotes(const std::string& s) {
  std::wstring w = widen(s);
  std::size_t trailing = 0;
  while (trailing < w.size() && w[w.size() - 1 - trailing] == L'\\') ++trailing;
  return L"\"" + w + std::wstring(trailing, L'\\') + L"\"";
}

TEST_F(Service, StopsWithinTheGraceAndEndsWell) {
  drop("d1_balance.xml", balance("D1"));
  const std::wstring name = L"ImportMivoTest" + std::to_wstring(GetCurrentProcessId());
  // The service's process does not inherit the test's environment: the connection string says it all.
  std::string conninfo = db.conninfo();
  const std::pair<const char*, const char*> keywords[] = {
      {"PGHOST", "host"}, {"PGPORT", "port"}, {"PGUSER", "user"}, {"PGPASSWORD", "password"}, {"PGDATABASE", "dbname"}};
  for (const auto& [variable, keyword] : keywords)
    if (const char* value = std::getenv(variable)) conninfo += fmt::format(" {}='{}'", keyword, value);
  for (char& c : conninfo)
    if (c == '"') c = '\'';
  const std::wstring command = inQuotes(IMPORTMIVO_BINARY) + L" --watch 3600 --work-dir " + inQuotes(work.path()) +
                               L" --db " + inQuotes(conninfo) + L" --config " +
                               inQuotes(std::getenv("IMPORTMIVO_CONFIG"));
  service_ = CreateServiceW(scm_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr);
  ASSERT_NE(service_, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(eventually([&] { return status().dwCurrentState == SERVICE_RUNNING; }, 30s));
  // Its first run posts the file.
  ASSERT_TRUE(eventually([&] { return exists(processed() + "d1_balance.xml"); }, 60s))
      << listFolder(work.path()).size();

  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return status().dwCurrentState == SERVICE_STOPPED; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);  // the grace is 10 s, and nothing was in flight
  EXPECT_EQ(status().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(db.count("contab_decont"), 1);
}

// A work folder and a file named in Romanian (and beyond): read, posted, moved and shown as they are.
using UnicodeNames = ProgramTest;

TEST_F(UnicodeNames, AreReadMovedAndShown) {
  const std::string folder = work.path() + "dosar-ăîșțâ-ΑΒΓ\\";
  ASSERT_TRUE(CreateDirectoryW(widen(folder).c_str(), nullptr));
  const std::string name = "fișier-ț_balance.xml";
  writeFile(folder + name, balance("D1"));
  const auto r = runImportmivo({"--work-dir", folder, "--db", db.conninfo(), "--verbose"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(folder + "FisiereTransferate\\" + name));
  EXPECT_EQ(db.count("contab_decont"), 1);
  EXPECT_NE((r.out + r.err).find(folder), std::string::npos) << r.out << r.err;
}

// A file another program holds open without leave to share it (the dropper still writing it, an antivirus
// reading it) is neither read nor failed: it stays in the work folder, with no error-log or journal row,
// the summary and the report count it as held open, not as gone, and the next run imports it.
using HeldFiles = ProgramTest;

TEST_F(HeldFiles, AFileStillOpenStaysForTheNextRun) {
  drop("a_balance.xml", balance("D1"));
  drop("b_balance.xml", balance("D2"));
  TempDir reports;
  const std::string report = reports.path() + "report.json";
  HANDLE held = CreateFileW(widen(work.path() + "b_balance.xml").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  auto r = runImportmivo({"--work-dir", work.path(), "--db", db.conninfo(), "--report", report});
  CloseHandle(held);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("b_balance.xml este tinut deschis de alt program; ramane in directorul de lucru"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Tinute deschise de alt program: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  b_balance.xml (lista deconturi)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Disparute"), std::string::npos) << r.out;
  const auto json = nlohmann::json::parse(testing_support::readFile(report));
  EXPECT_EQ(json["totals"]["busy"], 1) << json.dump(2);
  EXPECT_EQ(json["totals"]["vanished"], 0) << json.dump(2);
  EXPECT_EQ(json["totals"]["not_moved"], 0) << json.dump(2);
  ASSERT_EQ(json["files"].size(), 2u) << json.dump(2);
  EXPECT_EQ(json["files"][1]["name"], "b_balance.xml");
  EXPECT_EQ(json["files"][1]["fate"], "busy");
  EXPECT_EQ(json["files"][1]["moved"], false);
  EXPECT_TRUE(exists(processed() + "a_balance.xml"));
  EXPECT_TRUE(exists(work.path() + "b_balance.xml"));
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
  EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_jurnal ORDER BY 1"),
            (testing_support::Rows{{"a_balance.xml"}}));

  r = runImportmivo({"--work-dir", work.path(), "--db", db.conninfo()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(processed() + "b_balance.xml"));
  EXPECT_EQ(db.count("contab_decont"), 2);
}

// The access list of `sddl` (a security descriptor's text) put on the entry at `path` in place of its own,
// nothing inherited.
bool setAccessList(const std::string& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = widen(path);
  const DWORD done = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  LocalFree(sd);
  return done == ERROR_SUCCESS;
}

// A TZ that a Unix-like shell sets (an IANA name, which the C library would take for UTC) is set aside,
// so that local time is the system's; one of the C library's own form is kept.
TEST(LocalTime, AnIanaTimeZoneIsSetAsideTheCLibrarysOwnKept) {
  const auto localHour = [] {
    const std::time_t t = 1720000000;  // 2024-07-03 09:46:40 UTC
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm.tm_hour;
  };
  const char* before = std::getenv("TZ");
  const std::string kept = before == nullptr ? "" : before;
  _putenv("TZ=");
  _tzset();
  const int systemHour = localHour();
  const struct {
    const char* tz;
    bool keptAsItIs;
    int hour;  // local hour at the moment above; -1: the system's
  } cases[] = {
      {"Europe/Bucharest", false, -1},
      {":Europe/Bucharest", false, -1},
      {"CET", false, -1},
      {"EET-2", true, 11},
      {"AAA+5", true, 4},
      {"UTC", true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    _putenv(("TZ=" + std::string(c.tz)).c_str());
    util::setUpLocalTime();
    const char* tz = std::getenv("TZ");
    EXPECT_EQ(tz != nullptr && std::string(tz) == c.tz, c.keptAsItIs);
    EXPECT_EQ(localHour(), c.hour < 0 ? systemHour : c.hour);
  }
  _putenv(("TZ=" + kept).c_str());
  _tzset();
}

// An output folder that others may change (as one made by hand at the root of a data drive, whose rights
// let every authenticated user change what is made in it) stops the run before anything moves, with the fix
// as icacls takes it; once the folder's access list is what that fix makes, the run goes on.
using OutputFolders = ProgramTest;

TEST_F(OutputFolders, OneOthersMayChangeStopsTheRunWithItsFixInIcacls) {
  const std::string folder = work.path() + "FisiereTransferate";
  ASSERT_TRUE(CreateDirectoryW(widen(folder).c_str(), nullptr));
  ASSERT_TRUE(setAccessList(folder, L"D:P(A;OICI;FA;;;WD)"));  // Everyone: full control
  drop("a_balance.xml", balance("D1"));
  auto r = runImportmivo({"--work-dir", work.path(), "--db", db.conninfo()});
  if (underWine() && r.exitCode == 0) GTEST_SKIP() << "wine keeps no access list on a folder";
  EXPECT_EQ(r.exitCode, 78) << r.err;
  for (const std::string& says :
       {std::string("poate fi schimbat si de alti utilizatori decat proprietarul (dupa lista sa de acces)"),
        "icacls \"" + folder + "\" /inheritance:r /grant:r \""})
    EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
  for (const char* posix : {"chmod", "chown", "uid", "mod 0"}) EXPECT_EQ(r.err.find(posix), std::string::npos) << r.err;
  EXPECT_TRUE(exists(work.path() + "a_balance.xml"));

  ASSERT_TRUE(setAccessList(folder, util::windows::ownersOnlyDescriptor()));
  r = runImportmivo({"--work-dir", work.path(), "--db", db.conninfo()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(folder + "\\a_balance.xml"));
}

// Moves between open folders: a name taken is never replaced unless the step allows it, and a file another
// program holds open is waited for a few seconds, then left where it is (EBUSY).
class Moves : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(widen(dir.path() + "from").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(widen(dir.path() + "to").c_str(), nullptr));
    from = std::move(*util::Directory::open(dir.path() + "from"));
    to = std::move(*util::Directory::open(dir.path() + "to"));
  }
  std::string in(const char* folder, const char* name) const { return dir.path() + folder + "\\" + name; }
  TempDir dir;
  util::Directory from, to;
};

TEST_F(Moves, ANameTakenIsReplacedOnlyWhenAllowed) {
  writeFile(in("from", "a.xml"), "new");
  writeFile(in("to", "a.xml"), "old");
  const auto refused = util::moveEntry(from, "a.xml", to, util::Replace::Never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnum, EEXIST);
  EXPECT_EQ(testing_support::readFile(in("from", "a.xml")), "new");
  EXPECT_EQ(testing_support::readFile(in("to", "a.xml")), "old");
  EXPECT_TRUE(util::moveEntry(from, "a.xml", to, util::Replace::Allowed));
  EXPECT_FALSE(exists(in("from", "a.xml")));
  EXPECT_EQ(testing_support::readFile(in("to", "a.xml")), "new");
}

TEST_F(Moves, AFileHeldOpenIsWaitedForThenLeft) {
  writeFile(in("from", "a.xml"), "a");
  const auto holdIt = [&] {
    return CreateFileW(widen(in("from", "a.xml")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE held = holdIt();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto started = std::chrono::steady_clock::now();
  const auto left = util::moveEntry(from, "a.xml", to, util::Replace::Never);
  CloseHandle(held);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().errnum, EBUSY);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(exists(in("from", "a.xml")));

  // Let go while the move waits: moved.
  held = holdIt();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread letGo([&] {
    std::this_thread::sleep_for(500ms);
    CloseHandle(held);
  });
  const auto moved = util::moveEntry(from, "a.xml", to, util::Replace::Never);
  letGo.join();
  EXPECT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(exists(in("to", "a.xml")));
}

// A symbolic link in the work folder, named like a document, is never followed: it is failed and moved
// itself to FisiereCuEroare\, and what it names stays untouched.
using ReparsePoints = ProgramTest;

TEST_F(ReparsePoints, ALinkNamedLikeADocumentIsFailedNotFollowed) {
  TempDir elsewhere;
  writeFile(elsewhere.path() + "secret_balance.xml", balance("D9"));
  const std::wstring link = widen(work.path() + "x_balance.xml");
  // Wine says it made the link, and makes none.
  const bool made = CreateSymbolicLinkW(link.c_str(), widen(elsewhere.path() + "secret_balance.xml").c_str(),
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                    GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES &&
                    (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!made)
    GTEST_SKIP() << "no symbolic link can be made here (" << GetLastError()
                 << "): wine has none, Windows only in developer mode or for administrators";
  const auto r = runImportmivo({"--work-dir", work.path(), "--db", db.conninfo()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(db.count("contab_decont"), 0);
  EXPECT_TRUE(exists(failed() + "x_balance.xml"));
  EXPECT_EQ(testing_support::readFile(elsewhere.path() + "secret_balance.xml"), balance("D9"));
}

}  // namespace
