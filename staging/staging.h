// Staging: the components through which an import method fills its staging tables and hands them to
// its server import function, all over the one connection of a run.
//
// Every import method follows the same course: execute its staging script, open its staging queries,
// append and post one row per record, execute its server import procedure. The components talk to a
// Session, which keeps what every way of reaching the server shares: the tables' columns, the names of
// prepared statements, the statistics, the file in hand and the queries open. How the statements reach
// the server is the session's Sink (staging/sinks.h): pipelined transactions (what users get), one
// statement at a time inside a transaction that is rolled back (the dry run), or a recording without a
// server (fuzzing, tools).
//
// Every sink leaves the same observable state: when a server import function runs, its kind's staging
// tables hold exactly the current file's rows, committed; rows posted before a failure stay in the
// tables until the next file of that kind; a row appended and not posted never reaches the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pg/pg.h"
#include "staging/values.h"

namespace staging {

struct Column {
  std::string name;
  ColumnType type;
};

// Hashes and compares column names without regard to ASCII letter case; looks up string_views without
// copying them.
struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Where a value was read from, for error messages: an element, or an attribute of an element.
struct Source {
  std::string_view element;
  std::string_view attribute = {};
};

// A value that does not fit its column, a column that the table lacks, or a misuse of a query. These
// fail the file being imported.
class StagingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A statement written alone (Session::write) that the server refused, and the number of that write:
// everything written before it, and every commit before it, is durable once makeDurable() throws this.
class WriteFailed : public pg::DbError {
 public:
  WriteFailed(pg::DbError error, std::uint64_t write) : pg::DbError(std::move(error)), write_(write) {}
  std::uint64_t write() const { return write_; }

 private:
  std::uint64_t write_;
};

// The text of a staging script compiled into the program, by kind ("balance", "invoice", ...).
const std::string& scriptText(std::string_view kind);
// "name" quoted as an SQL identifier.
std::string quoteIdent(std::string_view name);

// Time spent and work done, for the run summary and the benchmark.
struct StagingStats {
  std::uint64_t rowsStaged = 0;
  std::uint64_t scriptsRun = 0;
  std::uint64_t functionsCalled = 0;
  std::uint64_t vacuums = 0;  // times a kind's staging tables were vacuumed
  std::chrono::nanoseconds stagingTime{0};
  std::chrono::nanoseconds functionTime{0};
};

// Adds the time from its construction to its destruction to a total.
class ScopedTimer {
 public:
  explicit ScopedTimer(std::chrono::nanoseconds& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { into_ += std::chrono::steady_clock::now() - start_; }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::chrono::nanoseconds& into_;
  std::chrono::steady_clock::time_point start_;
};

// A staging table as the session knows it. Shared: a query keeps the one it opened with even when a
// staging script makes the session forget it.
struct TableInfo {
  std::string table;
  std::vector<Column> columns;
  std::unordered_map<std::string, std::size_t, NoCaseHash, NoCaseEqual> byName;  // column name -> index
  std::string insertSql;                                                         // one row
};

class Session;
class StagingQuery;

// The server's answer to one command sent without waiting for it (a sink with files in flight): a file's
// statements, a statement written alone (the error log, the journal) or a durability point. Each command
// has its own answer, and the answers come in the order the commands were sent.
struct Settled {
  enum class Of { File, Write, Flush };
  Of of = Of::File;
  // The file's ticket (Session::ticket()), the write's number (Session::writes()) or the durability point's
  // (Session::requestDurable()).
  std::uint64_t number = 0;
  std::optional<pg::DbError> error;  // the first error the server reported for it
  // The error is a staging table missing where the file emptied the tables its kind's script had made
  // earlier in the run: a server import function dropped them. The scripts run again at the next file.
  bool stagingTablesGone = false;
};

// What the statements of a file cost while they are in flight: the statements whose results the server
// holds until they are read, and the bytes of their values, which the sink keeps until then (a refused
// row is looked for among them).
struct InFlightCost {
  std::size_t statements = 0;
  std::size_t bytes = 0;
};

// How a session's statements reach the server (or do not). One implementation per way; see
// staging/sinks.h. Every call happens through the session, for the file in hand.
class Sink {
 public:
  virtual ~Sink() = default;

  // A run starts on a fresh connection. `hadPrepared`: statements prepared earlier on this session's
  // connection are to be dropped.
  virtual void attach(bool hadPrepared) = 0;
  virtual void beginFile() {}
  virtual void endFile() {}
  // Runs a kind's staging script: its statements are written by Origin::Staging.
  virtual void executeScript(std::string_view component, std::string_view kind,
                             const std::vector<std::string>& tables) = 0;
  // The staging tables may be gone (a server import function dropped them): every kind runs its script
  // again at its next file. True when the sink had been skipping scripts that it ran before.
  virtual bool forgetScripts() { return false; }
  // The columns of a table that declares none.
  virtual std::vector<Column> describe(const std::string& table) = 0;
  // A staging row (Origin::Staging).
  virtual void insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) = 0;
  // The call of the server import function `function` (Origin::ServerFunction, with its name);
  // `alongside` keep their own origin.
  virtual void callFunction(const std::string& function, std::string_view component,
                            std::span<const pg::Statement> alongside) = 0;
  // See Session::endFailedFile. Nothing to do where each statement has run by the time the method fails.
  virtual void endFailedFile() {}
  // One statement in a transaction of its own (the error log, the journal), durable once makeDurable()
  // returns; its number is Session::writes(). A sink with files in flight reports its failure as a
  // Settled outcome without a ticket, and makeDurable() throws it as WriteFailed.
  virtual void write(const pg::Statement& st) = 0;
  // Makes every commit so far durable. Where a server import function's commit may return before it is
  // on disk (PipelineSink), this waits until it is; elsewhere there is nothing to wait for. Every command in
  // flight is answered first (the answers wait for settled()). A wait that failed is thrown (nothing is
  // known durable); otherwise the first statement written alone that failed since the run began is thrown
  // as WriteFailed: what the run wrote for its files after it is not all there, and none of those files may
  // move.
  virtual void makeDurable() {}
  // The same without waiting where commands are in flight: sends a durability point, whose answer comes
  // from settled() in its turn (Settled::Of::Flush with the number returned): every commit sent before it
  // is durable once it is answered without an error. Where nothing is in flight, makes the commits durable
  // now (as makeDurable()) and returns nothing.
  virtual std::optional<std::uint64_t> requestDurable() {
    makeDurable();
    return std::nullopt;
  }
  // ---- Files in flight. A sink that sends a file's statements without waiting for their results says
  // so with fileInFlight() once the file's last statement is sent; its outcome comes later from
  // settled(), in order.
  // True where every command (a file's statements, a statement written alone, a durability point) is
  // answered later, through settled().
  virtual bool answersLater() const { return false; }
  // True when the file begun last is in flight: its outcome is not known yet.
  virtual bool fileInFlight() const { return false; }
  // What the statements of the file begun last cost while in flight.
  virtual InFlightCost costOfFile() const { return {}; }
  // True while commands are in flight or answers wait to be taken.
  virtual bool inFlight() const { return false; }
  // The answer to the oldest command not yet answered through here, once it is known; with `wait`, reads
  // results until it is, if anything is in flight.
  virtual std::optional<Settled> settled(bool /*wait*/) { return std::nullopt; }
  // Reads everything in flight (its outcomes wait for settled()), so that the connection takes a
  // statement of its own.
  virtual void quiesce() {}
  virtual pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) = 0;
  // A read query whose answer is taken later, by its number (answer()): where commands are in flight it goes
  // behind them and nothing waits for it until then; elsewhere it runs at once (its error is thrown here).
  virtual std::uint64_t ask(const std::string& sql, const pg::Params& params, std::string_view label);
  virtual pg::Result answer(std::uint64_t asked);
  // `st` as a prepared statement where the sink prepares statements (it may send the preparation without
  // waiting for it); otherwise `st` itself.
  virtual pg::Statement prepared(const pg::Statement& st) { return st; }

 protected:
  Session& session() { return *session_; }

 private:
  friend class Session;
  Session* session_ = nullptr;
  std::uint64_t asks_ = 0;
  std::map<std::uint64_t, pg::Result> answered_;  // asked and run at once, not taken yet
};

// The staging side of a run; shared by all staging components.
class Session {
 public:
  explicit Session(std::unique_ptr<Sink> sink);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Replaces the sink; what was learned of the tables is forgotten.
  void use(std::unique_ptr<Sink> sink);
  Sink& sink() { return *sink_; }

  // At the start of every run, once the connection is open.
  void attach();

  // The file whose statements follow, under a ticket of its own.
  void beginFile(std::string numeFisier);
  const std::string& file() const { return file_; }
  std::uint64_t ticket() const { return ticket_; }
  // See Sink::answersLater, Sink::fileInFlight, Sink::costOfFile, Sink::inFlight and Sink::settled.
  bool answersLater() const { return sink_->answersLater(); }
  bool fileInFlight() const { return sink_->fileInFlight(); }
  InFlightCost costOfFile() const { return sink_->costOfFile(); }
  bool inFlight() const { return sink_->inFlight(); }
  std::optional<Settled> settled(bool wait) { return sink_->settled(wait); }
  void quiesce() { sink_->quiesce(); }
  // After an import method failed: the rows it posted stay (committed, but for a dry run) and a kind's
  // tables that the file was to empty are emptied, as its script would have done; the row it appended and
  // did not post never reaches the server. Where the sink keeps files in flight, the file is in flight
  // then, and an error the server reports for a row posted before the failure (the file's first error)
  // comes from settled(). Run faults (connection lost) throw.
  void endFailedFile() { sink_->endFailedFile(); }
  // See Sink::forgetScripts.
  bool forgetScripts() { return sink_->forgetScripts(); }
  // The end of the file begun by beginFile, whether it succeeded or failed: every query is closed, and
  // in a dry run everything the file did is rolled back.
  void endFile();

  // Runs one statement in a transaction of its own (the error log, the journal); it is on disk once
  // makeDurable() returns. A dry run runs nothing.
  void write(const pg::Statement& st) {
    ++writes_;
    sink_->write(st);
  }
  // Staging rows posted for the file begun last.
  std::uint64_t rowsOfFile() const { return stats_.rowsStaged - rowsBeforeFile_; }
  // Statements written so far; the last one's number.
  std::uint64_t writes() const { return writes_; }
  // Returns once every server import function called and every statement written so far is durably
  // committed (see Sink::makeDurable).
  void makeDurable() {
    ScopedTimer t(stats_.functionTime);
    sink_->makeDurable();
  }
  // See Sink::requestDurable.
  std::optional<std::uint64_t> requestDurable() { return sink_->requestDurable(); }
  // Runs a read query now, outside any pipeline (before a file's statements or after them).
  // A statement sent for every file, prepared once per connection where the sink can (see Sink::prepared).
  pg::Statement prepared(const pg::Statement& st) { return sink_->prepared(st); }
  pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) {
    return sink_->query(sql, params, label);
  }
  // See Sink::ask and Sink::answer.
  std::uint64_t ask(const std::string& sql, const pg::Params& params, std::string_view label) {
    return sink_->ask(sql, params, label);
  }
  pg::Result answer(std::uint64_t asked) { return sink_->answer(asked); }

  const StagingStats& stats() const { return stats_; }
  StagingStats& stats() { return stats_; }

  // ---- Used by the components ----
  void executeScript(std::string_view component, std::string_view kind, const std::vector<std::string>& tables);
  std::shared_ptr<const TableInfo> tableInfo(const std::string& table, const std::vector<Column>& declared);
  void insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label);
  // Calls the server import function. `alongside` runs in the same transaction right after the call,
  // and is committed exactly when the function's work is.
  void callFunction(const std::string& function, std::string_view component,
                    std::span<const pg::Statement> alongside = {});
  void enrol(StagingQuery& q) { queries_.push_back(&q); }
  void leave(StagingQuery& q);

  // ---- Used by the sinks ----
  // The name under which `sql` is prepared on the connection, if it is.
  std::optional<std::string> preparedName(const std::string& sql) const;
  // A fresh name for a statement to prepare, and the record that `sql` is prepared under it.
  std::string newPreparedName();
  void rememberPrepared(const std::string& sql, std::string name) { prepared_.emplace(sql, std::move(name)); }
  // The statement prepared under `name` is not there (its preparation failed).
  void forgetPrepared(std::string_view name);
  // Forgets what was learned of these tables (their script re-created them).
  void forgetTables(const std::vector<std::string>& tables);

 private:
  std::unique_ptr<Sink> sink_;
  std::string file_;
  std::uint64_t ticket_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t rowsBeforeFile_ = 0;
  std::map<std::string, std::shared_ptr<const TableInfo>, std::less<>> tables_;
  std::map<std::string, std::string, std::less<>> prepared_;  // SQL text -> prepared statement (DELETE, calls)
  int preparedCount_ = 0;
  std::vector<StagingQuery*> queries_;  // every query constructed on this session, until destroyed
  StagingStats stats_;
};

// A staging script component (PgScript_...): drops and re-creates the staging tables of one kind.
class StagingScript {
 public:
  StagingScript(Session& s, std::string component, std::string kind, std::vector<std::string> tables)
      : s_(s), component_(std::move(component)), kind_(std::move(kind)), tables_(std::move(tables)) {}
  void Execute() { s_.executeScript(component_, kind_, tables_); }
  const std::string& component() const { return component_; }

 private:
  Session& s_;
  std::string component_, kind_;
  std::vector<std::string> tables_;
};

// A staging query component (dsmivo_...): appends rows to one staging table. It is known to its session
// from construction to destruction, and the session closes it at the end of every file.
class StagingQuery {
 public:
  // Without declared columns the query learns them from the table when it opens.
  StagingQuery(Session& s, std::string component, std::string table, std::vector<Column> declared = {});
  ~StagingQuery();
  StagingQuery(const StagingQuery&) = delete;
  StagingQuery& operator=(const StagingQuery&) = delete;

  void Open();
  void Close();

  // Starts a new row with every column NULL; a row appended and not posted is discarded.
  void Append();
  // Sets a column (found without regard to case) from XML text, converted to the column's type.
  void set(std::string_view column, std::string_view text, const Source& from);
  // Sets a column to a position counted by the import method.
  void setPosition(std::string_view column, std::int64_t position);
  // Copy rule: the value of `fromColumn` in the current row of `from` (the row just posted).
  void copy(std::string_view column, const StagingQuery& from, std::string_view fromColumn);
  // The value of a column in the current row: the appended one, or after Post the posted one.
  const std::optional<std::string>& value(std::string_view column) const;
  // Inserts the current row into the table.
  void Post();

  const std::string& component() const { return component_; }
  const std::string& table() const { return table_; }

 private:
  std::size_t index(std::string_view column) const;
  void requireEditing(const char* what) const;

  Session& s_;
  std::string component_, table_;
  std::vector<Column> declared_;
  std::shared_ptr<const TableInfo> info_;  // while open
  pg::Params row_;
  bool editing_ = false;
  std::size_t posted_ = 0;  // rows posted since the query was opened
};

// A server import procedure component (PgStoredProc_...): runs "SELECT function()" once per file.
class StoredProc {
 public:
  StoredProc(Session& s, std::string component, std::string function)
      : s_(s), component_(std::move(component)), function_(std::move(function)) {}
  // `alongside`: statements committed with the function's work (see Session::callFunction).
  void Execute(std::span<const pg::Statement> alongside = {}) { s_.callFunction(function_, component_, alongside); }
  const std::string& function() const { return function_; }

 private:
  Session& s_;
  std::string component_, function_;
};

}  // namespace staging
