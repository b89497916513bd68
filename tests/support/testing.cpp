/*
 * Shared support for the tests. It holds file helpers, builders of balance documents, and a
 * PostgreSQL schema per test (TestDb) with helpers that count, wrap or replace server functions.
 * It also holds temporary folders, tmpfs mounts, and ImportTest's way of importing a document text
 * straight through TDataModule2. TestDb and TempDir are kept instead of removed when the current
 * test has failed, and their location is printed to stderr.
 */
#include "support/testing.h"

#include <fmt/format.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/run/claimed_file.h"
#include "app/run/run_faults.h"
#include "util/system_paths.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {
// A program a test runs without naming its state folder keeps it under the temporary folder, never in the
// home of whoever runs the tests. (Windows keeps it in %ProgramData%\ImportMivo\ whatever the environment
// says: under wine, in the wine prefix of the tests.)
#ifndef _WIN32
const bool kStateHomeSet = [] {
  ::setenv("XDG_STATE_HOME", (fs::temp_directory_path() / "importmivo-test-state").c_str(), 1);
  ::unsetenv("STATE_DIRECTORY");
  // Runs during static initialization, before any test starts a program.
  return true;
}();
#endif
}  // namespace

std::string sourceDir() { return IMPORTMIVO_SOURCE_DIR; }

std::string example(const std::string& name) { return readFile(sourceDir() + "/examples/" + name); }

// A file that cannot be opened reads as the empty text instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(util::fsPath(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(util::fsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Through the error_code, a missing folder lists as empty. The names are sorted so that
  // comparisons do not depend on directory order.
  for (const auto& e : fs::directory_iterator(util::fsPath(folder), ec))
    names.push_back(util::utf8Path(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status, so a dangling link still counts as existing.
  return fs::exists(fs::symlink_status(util::fsPath(path), ec));
}

std::vector<std::string> namesThatNeedQuoting() {
#ifdef _WIN32
  return {"with {braces}, a comma and spaces_balance.xml", "NULL"};
#else
  // The last name is not valid UTF-8.
  return {"with \"quotes\", {braces} and \\_balance.xml", "NULL", std::string("bad\xff_balance.xml")};
#endif
}

std::string balance(const std::string& number, const std::vector<BalanceInvoice>& invoices) {
  std::string text = fmt::format(
      "<invoiceBalance operation='insert'><balanceDetails><number>{}</number><date>2014-06-30</date>"
      "</balanceDetails><supplierInvoices>",
      number);
  for (const BalanceInvoice& i : invoices) {
    text += fmt::format("<s idInvoice='{}' id='{}'><invoiceNumber>{}</invoiceNumber>", i.idInvoice, i.id, i.number);
    // The invoiceDate element is written only when the invoice has a date.
    if (i.date) text += fmt::format("<invoiceDate>{}</invoiceDate>", *i.date);
    text += "</s>";
  }
  return text + "</supplierInvoices></invoiceBalance>";
}

std::string balance(int number, int records) {
  std::vector<BalanceInvoice> invoices;
  // For number 5 and 2 records: idInvoice 1000 and 1001, ids 0 and 1, invoice numbers "FF 5 0" and
  // "FF 5 1", and the document number "D-5".
  for (int i = 0; i < records; ++i)
    invoices.push_back({std::to_string(1000 + i), std::to_string(i), fmt::format("FF {} {}", number, i), "2014-06-01"});
  return balance(fmt::format("D-{}", number), invoices);
}

app::JournalEntry importedBalance(const std::string& name, const std::string& bytes) {
  app::JournalEntry e;
  e.name = name;
  e.sha256 = app::sha256Hex(bytes);
  e.size = bytes.size();
  e.kind = "deconturi";
  e.method = "Balance";
  // A fixed row count of 2, whatever the bytes hold.
  e.rows = 2;
  e.fate = app::Fate::Imported;
  return e;
}

std::string balanceStaged(const std::string& number) {
  // The number goes into the SQL literal as it is, without escaping.
  return fmt::format("EXISTS (SELECT 1 FROM mivo_import_invoice_balances WHERE nr_decont = '{}')", number);
}

namespace {

std::string uniqueName(const char* prefix) {
  std::random_device rd;
  // The pid plus 32 random bits keep apart the schemas of test processes that run at the same
  // time.
  return fmt::format("{}_{}_{:08x}", prefix, ::getpid(), rd());
}

bool currentTestFailed() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, which counts as not failed.
  return info != nullptr && info->result() != nullptr && info->result()->Failed();
}

}  // namespace

#ifdef _WIN32
// A psql script as one text: its \ir includes read in (relative to its folder), its other meta-commands
// (\set ON_ERROR_STOP) left out. The Windows tests have no psql to run it.
std::string psqlScript(const fs::path& path) {
  std::string text;
  std::istringstream in(readFile(util::utf8Path(path)));
  for (std::string line; std::getline(in, line);) {
    // \ir includes are read recursively, relative to the including script's folder.
    if (line.rfind("\\ir ", 0) == 0)
      text += psqlScript(path.parent_path() / line.substr(4));
    else if (line.rfind("\\", 0) != 0)
      text += line + "\n";
  }
  return text;
}
#endif

TestDb::TestDb() : schema_(uniqueName("t")) {
  // Every connection that uses conninfo_, including the program's own, works inside the test's
  // schema.
  conninfo_ = fmt::format("options='-c search_path={}'", schema_);
  // The empty conninfo connects with libpq's defaults to create the schema; the connection is then
  // reopened inside it.
  conn_ = pg::Connection::open("");
  conn_.exec(fmt::format("CREATE SCHEMA {}", schema_), "create schema");
  conn_ = pg::Connection::open(conninfo_);
  // The importer's own objects, then the reference accounting schema with its server import functions.
  for (const char* script : {"/sql/server/install.sql", "/sql/reference/install.sql"}) runScript(script);
}

void TestDb::runScript(const std::string& script) {
#ifdef _WIN32
  conn_.exec(psqlScript(util::fsPath(sourceDir() + script)), script);
#else
  // ON_ERROR_STOP makes psql exit non-zero at the first error, and -X skips any psqlrc.
  const std::string cmd = fmt::format("PGOPTIONS='-c search_path={}' psql -X -q -v ON_ERROR_STOP=1 -f '{}' >/dev/null",
                                      schema_, sourceDir() + script);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("running a script failed: " + cmd);
#endif
}

TestDb::~TestDb() {
  // A failed test keeps its schema for inspection.
  if (keep_ || currentTestFailed()) {
    std::cerr << "[ kept ] database schema " << schema_ << " (connection: " << conninfo_ << ")\n";
    return;
  }
  try {
    pg::Connection c = pg::Connection::open("");
    // A failure to drop is only reported, since a destructor must not throw.
    c.exec(fmt::format("DROP SCHEMA {} CASCADE", schema_), "drop schema");
  } catch (const std::exception& e) {
    std::cerr << "dropping schema " << schema_ << ": " << e.what() << '\n';
  }
}

Rows TestDb::query(const std::string& sql, const pg::Params& params) {
  pg::Result r = conn_.execParams(sql, params, "test query");
  Rows rows;
  for (int i = 0; i < pg::rowCount(r); ++i) {
    Row row;
    for (int j = 0; j < pg::columnCount(r); ++j) row.push_back(pg::value(r, i, j));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> TestDb::scalar(const std::string& sql, const pg::Params& params) {
  Rows rows = query(sql, params);
  // No row, or a row without columns, gives no value.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

void TestDb::countCalls(const std::string& function) {
  // Replaces the function with one that inserts a row into calls each time it runs, so the row
  // count of calls is its number of calls.
  exec(
      fmt::format("CREATE TABLE IF NOT EXISTS calls (n int); "
                  "CREATE OR REPLACE FUNCTION {}() RETURNS boolean LANGUAGE sql AS "
                  "'INSERT INTO calls VALUES (1) RETURNING true'",
                  function));
}

void TestDb::wrap(const std::string& function, const std::string& condition, const std::string& action,
                  const std::string& after) {
  // The real function moves to a _real name. Its replacement runs `action` when `condition` holds,
  // calls the real one, runs `after`, and returns the real result. unwrap restores it.
  exec(fmt::format("ALTER FUNCTION {0}() RENAME TO {0}_real", function));
  exec(fmt::format(
      "CREATE FUNCTION {0}() RETURNS boolean LANGUAGE plpgsql AS $wrap$ DECLARE r boolean; BEGIN IF {1} THEN {2}\n"
      "END IF; r := {0}_real(); {3}\nRETURN r; END $wrap$",
      function, condition, action, after));
}

void TestDb::unwrap(const std::string& function) {
  exec(fmt::format("DROP FUNCTION {0}(); ALTER FUNCTION {0}_real() RENAME TO {0}", function));
}

void TestDb::recordPostings(const std::string& condition, const std::string& action) {
  exec("CREATE TABLE IF NOT EXISTS postings (id serial, nume_fisier text, nr_decont text)");
  // After each balance posting, records the distinct file names and document numbers in the
  // staging table.
  wrap("o_balance_mivo", condition, action,
       "INSERT INTO postings (nume_fisier, nr_decont) SELECT DISTINCT nume_fisier, nr_decont "
       "FROM mivo_import_invoice_balances;");
}

bool TestDb::sleeping(const std::string& appName) {
  // True only when exactly one session of that application is waiting in pg_sleep.
  return scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND wait_event = 'PgSleep'",
                {appName}) == "1";
}

void TestDb::endSessionsOfKilledClient(const std::string& appName) {
  const auto killed = std::chrono::steady_clock::now();
  // A session idle for a second waits for the client, not between the statements of one pipeline.
  constexpr const char* kEndWaiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND pid <> pg_backend_pid() AND NOT "
      "CASE WHEN CASE WHEN state = 'active' THEN $2::boolean ELSE state_change < now() - interval '1 s' END "
      "THEN pg_terminate_backend(pid, 5000) ELSE false END";
  const bool ended = eventually(
      [&] {
        const bool checked = std::chrono::steady_clock::now() - killed > std::chrono::seconds(5);
        return scalar(kEndWaiting, {appName, checked ? "true" : "false"}) == "0";
      },
      std::chrono::seconds(30));
  if (!ended) throw std::runtime_error("the sessions of " + appName + " did not end");
}

long TestDb::count(const std::string& table) {
  // Throws when the count query returns no value.
  return std::stol(scalar(fmt::format("SELECT count(*) FROM {}", table)).value());
}

#ifdef _WIN32
// Windows mounts no tmpfs: the tests that need one skip.
std::unique_ptr<Tmpfs> Tmpfs::mount(const std::string&, const std::string&) { return nullptr; }
Tmpfs::~Tmpfs() = default;
bool Tmpfs::setReadOnly(bool) { return false; }
#else
std::unique_ptr<Tmpfs> Tmpfs::mount(const std::string& folder, const std::string& options) {
  fs::create_directories(folder);
  // A failed mount, for example without the privilege, returns null so that the test skips.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
  return std::unique_ptr<Tmpfs>(new Tmpfs(folder, options));
}

// MNT_DETACH unmounts even while the folder is busy.
Tmpfs::~Tmpfs() { ::umount2(folder_.c_str(), MNT_DETACH); }

bool Tmpfs::setReadOnly(bool readOnly) {
  const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  // A remount repeats the original options, so only the read-only flag changes.
  return ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
}
#endif

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms and gives up only after a failed check past the deadline.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TempDir::TempDir() {
#ifdef _WIN32
  // A folder of a name not taken yet, with the platform's separators.
  std::random_device rd;
  for (;;) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("importmivo-test-{:08x}", rd());
    std::error_code ec;
    // create_directory returns false without an error when the name is taken, so the loop draws
    // another name.
    if (fs::create_directory(folder, ec)) {
      path_ = util::utf8Path(folder) + "\\";
      return;
    }
    if (ec) throw std::runtime_error("cannot create a folder in " + fs::temp_directory_path().string());
  }
#else
  std::string tmpl = (fs::temp_directory_path() / "importmivo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl + "/";
#endif
}

TempDir::~TempDir() {
  if (keep_ || currentTestFailed()) {
    std::cerr << "[ kept ] work folder " << path_ << '\n';
    return;
  }
  std::error_code ec;
  // Restores the owner's access to the folder itself, so a test that made it read-only does not
  // stop its removal.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void ImportTest::TearDown() {}

app::RunSettings ImportTest::settings() const {
  app::RunSettings s;
  s.workDir = work.path();
  s.stateDir = state.path();
  s.conninfo = db.conninfo();
  return s;
}

ImportTest::Fates ImportTest::runBatch() const {
  TDataModule2 dm(settings());
  dm.DataModuleCreate();
  // One full run over the work folder, counted by how each file ended.
  return {dm.totals.imported, dm.totals.notAdmitted, dm.totals.failed};
}

std::optional<std::string> ImportTest::importText(TDataModule2& dm, TDataModule2::ImportMethod method,
                                                  const std::string& name, const std::string& xml) const {
  // Connects only on the first import, so later imports reuse the connection.
  if (!dm.pgConn) dm.Connect();
  // The text is loaded as if it were a file of that name, and the root is set before Import reads
  // it.
  dm.X.loadMemory(xml, name);
  dm.root = dm.X.documentElement();
  const imports::ImportModule::Attempt attempt = dm.Import(method, name);
  app::judge(dm.pgConn, attempt);  // a wrong setup or a lost connection is thrown, as in a run
  // No value means the import succeeded.
  return attempt.failure;
}

TestRole::TestRole(TestDb& db) : db_(db), name_(db.schema() + "_r") {
  // The role is named after the schema and gets only usage on it.
  db_.exec(
      fmt::format("CREATE ROLE {} LOGIN PASSWORD 'p'; GRANT USAGE ON SCHEMA {} TO {}", name_, db_.schema(), name_));
}

TestRole::~TestRole() {
  try {
    // DROP OWNED first, because a role that still owns objects or holds grants cannot be dropped.
    db_.exec(fmt::format("DROP OWNED BY {}; DROP ROLE {}", name_, name_));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

std::string TestRole::conninfo(const std::string& settings) const {
  // `settings` is appended inside the options quotes, so it must start with a space and its own
  // -c.
  return fmt::format("user={} password=p options='-c search_path={}{}'", name_, db_.schema(), settings);
}

void awaitFile(staging::Session& session) {
  // With no file in flight there is nothing to wait for.
  if (!session.fileInFlight()) return;
  while (std::optional<staging::Settled> settled = session.settled(true)) {
    // Skips settlements of other kinds or of other tickets. The loop ends once this file's ticket
    // settles, throwing its error if it has one, or once settled returns nothing.
    if (settled->of != staging::Settled::Of::File || settled->number != session.ticket()) continue;
    if (settled->error) throw *settled->error;
    return;
  }
}

}  // namespace testing_support
