// Test support: a temporary work folder and a database schema of its own for every test, both kept
// (and named on standard error) when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/journal/journal.h"
#include "app/run/data_module.h"
#include "pg/pg.h"
#include "util/text.h"

namespace testing_support {

using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

std::string sourceDir();
// The text of a sample file of examples/.
std::string example(const std::string& name);
std::string readFile(const std::string& path);
// Where the session's sink keeps files in flight, waits for the outcome of the file begun last and throws
// the server's error for it, as a sink that waits for every statement would have thrown it.
void awaitFile(staging::Session& session);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> listFolder(const std::string& folder);  // names, sorted
bool exists(const std::string& path);
// True in a Windows test run under wine rather than on Windows itself.
bool underWine();
// File names that need quoting in a list (text[]) and that this system's folders can hold: quotes, braces,
// commas, spaces and a backslash where POSIX allows them, a name that reads like NULL, and one that is not
// UTF-8 (POSIX only: Windows keeps its names in UTF-16).
std::vector<std::string> namesThatNeedQuoting();

// One supplier invoice of a balance statement.
struct BalanceInvoice {
  std::string idInvoice = "1";
  std::string id = "1";
  std::string number = "F1";
  std::optional<std::string> date = std::nullopt;  // no invoiceDate element when absent
};
// A balance statement (operation insert, dated 2014-06-30) with statement number `number` and these
// supplier invoices.
std::string balance(const std::string& number, const std::vector<BalanceInvoice>& invoices = {BalanceInvoice{}});
// A balance statement numbered "D-<number>" with `records` supplier invoices.
std::string balance(int number, int records);
// The journal row of the balance statement `name` imported from `bytes` (2 rows, by the method Balance).
app::JournalEntry importedBalance(const std::string& name, const std::string& bytes);
// The SQL condition that holds while the balance statement numbered `number` is staged (for TestDb::wrap
// around o_balance_mivo).
std::string balanceStaged(const std::string& number);

// A fresh schema with the server side installed, reached through search_path.
class TestDb {
 public:
  TestDb();
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& schema() const { return schema_; }
  // A libpq connection string that selects the schema.
  const std::string& conninfo() const { return conninfo_; }
  pg::Connection& conn() { return conn_; }

  Rows query(const std::string& sql, const pg::Params& params = {});
  std::optional<std::string> scalar(const std::string& sql, const pg::Params& params = {});
  long count(const std::string& table);
  // A session of the application `appName` waits in pg_sleep (a wrapped server function that sleeps).
  bool sleeping(const std::string& appName);
  // Ends the sessions that a killed client of the application `appName` left, as the server does once it
  // sees the client gone: a session that waits for the client at once, one that runs a statement after the
  // server's check of the client (5 s). Wine can keep a killed program's socket open (a wait it had pending
  // holds it in the wine server), so that there the server would never see the client go.
  void endSessionsOfKilledClient(const std::string& appName);
  void exec(const std::string& sql) { conn_.exec(sql, "test"); }
  // Runs a psql script of the repository (`script` relative to its root) in the schema: with psql, and on
  // Windows, which has no psql here, as one text through libpq (its \ir includes read in).
  void runScript(const std::string& script);
  // Replaces a server import function by one that only counts its calls, in the table `calls`.
  void countCalls(const std::string& function);
  // Puts a wrapper in place of a server import function: the PL/pgSQL `action` runs first when the
  // SQL `condition` holds, then the real function (kept as FUNCTION_real), then the PL/pgSQL `after`
  // whatever the condition; the wrapper returns what the real function returned. unwrap() restores it.
  void wrap(const std::string& function, const std::string& condition, const std::string& action,
            const std::string& after = {});
  void unwrap(const std::string& function);
  // The table `postings` (id, nume_fisier, nr_decont) and the balance function wrapped so that every
  // committed call appends a row per document it posted (a file posted twice shows twice); `condition`
  // and `action` as for wrap().
  void recordPostings(const std::string& condition = "false", const std::string& action = {});
  // The server ends the session of the program (as when the server goes away) when `condition` holds
  // at the call of `function`.
  void terminateBackendWhen(const std::string& function, const std::string& condition) {
    wrap(function, condition, "PERFORM pg_terminate_backend(pg_backend_pid());");
  }
  void keep() { keep_ = true; }

 private:
  std::string schema_, conninfo_;
  pg::Connection conn_;
  bool keep_ = false;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Ends with '/'.
  const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A tmpfs mounted on an existing empty folder for as long as the object lives (tests of moves across file
// systems and of a full or read-only target). Needs root; `mount` gives nothing where mounting is not
// possible, and the test then skips.
class Tmpfs {
 public:
  static std::unique_ptr<Tmpfs> mount(const std::string& folder, const std::string& options = "size=1m");
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Makes the mount read-only (or writable again).
  bool setReadOnly(bool readOnly);

 private:
  Tmpfs(std::string folder, std::string options) : folder_(std::move(folder)), options_(std::move(options)) {}
  std::string folder_, options_;
};

// How the importmivo program ended: its exit status (128 + the signal when a signal ended it) and its
// output.
struct ProcessResult {
  int exitCode = -1;
  std::string out, err;
};
// Runs the importmivo program to its end with these arguments and NAME=VALUE settings added to its
// environment (support/process.h has the program in the background and on a terminal).
ProcessResult runImportmivo(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The XML layer's message for an element that holds anything but one text node, byte for byte as the
// error log's readers match it.
inline std::string notASingleTextNode(const std::string& element) {
  return "Element \"" + element + "\" does not contain a single text node";
}

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// Polls `condition` every 20 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// A test with a work folder and a database; both are kept when the test fails.
class ImportTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A data module for the work folder and the test schema.
  app::RunSettings settings() const;
  // Puts a file into the work folder.
  void drop(const std::string& name, const std::string& content) const { writeFile(work.path() + name, content); }
  // The output folders' paths as the program writes them (with '\\' on Windows).
  std::string processed() const { return util::withSlash(work.path() + "FisiereTransferate"); }
  std::string failed() const { return util::withSlash(work.path() + "FisiereCuEroare"); }
  std::string unrecognised() const { return util::withSlash(work.path() + "FisiereNetratate"); }
  // Runs the whole batch over the work folder; returns the files imported, not admitted and failed.
  struct Fates {
    std::uint64_t imported = 0, notAdmitted = 0, failed = 0;
    bool operator==(const Fates&) const = default;
    friend void PrintTo(const Fates& f, std::ostream* os) {
      *os << "{imported " << f.imported << ", not admitted " << f.notAdmitted << ", failed " << f.failed << "}";
    }
  };
  Fates runBatch() const;
  // Runs one import method on a document held in memory; returns the failure, if any.
  std::optional<std::string> importText(TDataModule2& dm, TDataModule2::ImportMethod method, const std::string& name,
                                        const std::string& xml) const;

  TempDir work;
  TempDir state;  // the state folder of the work folder's runs
  TestDb db;
};

// A login role of its own for a test, dropped with whatever it owns.
class TestRole {
 public:
  explicit TestRole(TestDb& db);
  ~TestRole();
  TestRole(const TestRole&) = delete;
  TestRole& operator=(const TestRole&) = delete;
  const std::string& name() const { return name_; }
  // Connects as the role to the test's schema; `settings` are added to the options (" -c name=value").
  std::string conninfo(const std::string& settings = {}) const;

 private:
  TestDb& db_;
  std::string name_;
};

}  // namespace testing_support
