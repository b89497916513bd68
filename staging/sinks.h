// The ways a staging session's statements reach the server, one Sink each:
//
//  - PipelineSink (what users get): each kind's staging script runs for the first file of that kind in a
//    run, sent with that file's statements where its text tells its tables' columns; later files empty the
//    tables with DELETE instead (and VACUUM them now and then, so that the deleted rows do not pile up). A
//    file's rows stay in the program until its end and go as one INSERT of many rows per table and prepared
//    shape, in one pipelined transaction with asynchronous commit; the server import function runs in a
//    transaction of its own, committed asynchronously too: a durability point then waits, once for the
//    functions of many files, until every commit before it is on disk (one flush of the server's
//    write-ahead log instead of one per file; where the server does not allow the log message this needs,
//    each function's commit waits by itself). Every statement sent for each file is prepared once per
//    connection, in the batch that first needs it. Files are in flight: a file's two transactions end with
//    one sync point and the next files are sent while the server still runs them; each command (a file, a
//    statement written alone, a durability point) has its answer, read in order (settled()) when the run's
//    window asks (app/run/window.h).
//  - DryRunSink: every statement of a file (staging script, rows, server import function) runs, one at
//    a time, inside one transaction that the end of the file rolls back; nothing durable is written.
//  - RecordingSink: no server at all; tables are known from the staging scripts' own text and each
//    script, row and function call is handed to the hooks a subclass overrides.
//
// Each statement a sink makes says who wrote it (pg::Origin), and its error carries that: a staging
// script, a staging row and what the sink sends around them are Staging, the call of a server import
// function is ServerFunction with the function's name; a statement handed to the sink (write(), the
// statements alongside a function, a read query) keeps its own, the program's by default.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pg/pg.h"
#include "pg/transaction.h"
#include "staging/staging.h"

namespace staging {

// What every sink that talks to a server shares: the connection, the columns read from the server, the
// read query outside any pipeline.
class ServerSink : public Sink {
 public:
  explicit ServerSink(pg::Connection& conn) : conn_(conn) {}
  std::vector<Column> describe(const std::string& table) override;
  pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) override;

 protected:
  // Runs a kind's staging script.
  void runScript(std::string_view component, std::string_view kind, const std::vector<std::string>& tables);
  pg::Connection& conn_;
};

// Whether this session may make many commits durable with one flush of the server's log (PipelineSink):
// it needs EXECUTE on pg_logical_emit_message, which PostgreSQL grants to everyone unless taken away.
bool sharedFlushAllowed(pg::Connection& conn);

// Invariants, kept by every member function:
//  - The server runs what was sent in the order it was sent. segments_ holds one command per batch sent and
//    not read (a batch ends with a sync point), oldest first, with what each of its statements is for; their
//    results are read in that order, and nothing else reads the connection while any is in flight (a script
//    whose tables' columns its text does not give, or the columns of a table that no script makes first read
//    them all: settleAll()). A read query goes in the pipeline too, and waits for its answer there.
//  - Every transaction in a batch is a pg::PipelinedTransaction: a statement that fails ends its batch, and
//    the batch's sync point its transaction; the next batch starts outside any transaction.
//  - The rows the file in hand posts stay in the program until its end (or until a long file sends a part of
//    them); then each table's go in one INSERT of many rows per prepared shape, in the order they were
//    posted. A batch's rows are kept until its answer is read: where an INSERT of many rows fails, they are
//    sent again one by one (a probe), so that the refused row is named and the rows before it stay.
//  - answers_ holds one answer per command that the caller waits for (a file, a statement written alone, a
//    durability point), in the order they were sent; settled() hands each out once, complete (a file whose
//    rows are probed waits for the probe).
//  - A statement is prepared in the batch that first uses it, before anything of that batch that can fail but
//    its kind's script. One not made is forgotten, and a batch sent meanwhile that used it fails with the
//    error that kept it from being made (its own, or the script's).
class PipelineSink : public ServerSink {
 public:
  using ServerSink::ServerSink;
  void attach(bool hadPrepared) override;
  void beginFile() override;
  void executeScript(std::string_view component, std::string_view kind,
                     const std::vector<std::string>& tables) override;
  bool forgetScripts() override;
  void insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) override;
  void callFunction(const std::string& function, std::string_view component,
                    std::span<const pg::Statement> alongside) override;
  void endFailedFile() override;
  void write(const pg::Statement& st) override;
  void makeDurable() override;
  std::optional<std::uint64_t> requestDurable() override;
  pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) override;
  std::uint64_t ask(const std::string& sql, const pg::Params& params, std::string_view label) override;
  pg::Result answer(std::uint64_t asked) override;
  std::vector<Column> describe(const std::string& table) override;
  bool answersLater() const override { return true; }
  bool fileInFlight() const override { return fileInFlight_; }
  InFlightCost costOfFile() const override { return costOfFile_; }
  bool inFlight() const override { return !segments_.empty() || !answers_.empty(); }
  std::optional<Settled> settled(bool wait) override;
  void quiesce() override { settleAll(); }
  pg::Statement prepared(const pg::Statement& st) override;

 private:
  // A row posted: kept until its batch is answered.
  struct Row {
    std::shared_ptr<const TableInfo> table;
    pg::Params values;
    std::string label;
  };
  // What a statement of a batch is for, which tells what its failure leaves to do.
  enum class Role {
    Script,    // a statement of a kind's staging script, committed by itself
    Staging,   // a preparation or a DELETE of the staging transaction, before its rows
    Rows,      // an INSERT of the file's rows, or the staging transaction's end: the rows are probed
    Function,  // the server function's transaction: the rows were committed before it
    Probe,     // a row sent alone by a probe
    Other,
  };
  struct Sent {
    Role role;
    std::string prepared;   // the prepared statement it makes or uses, if any
    bool prepares = false;  // it makes it
  };
  // What a batch of statements that ends with a sync point is for: one command each, with only its data.
  // (No member has a default: a variant of the enclosing class may not use one before the class ends.)
  // A file's staging transaction: whose it is, the kind whose tables it fills, the tables it emptied and
  // its rows, in the order posted.
  struct Staged {
    std::uint64_t ticket;
    std::string kind;
    bool skippedScript;  // the file emptied tables that its kind's script made earlier
    std::vector<std::string> emptied;
    std::vector<Row> rows;
  };
  // A file's last statements: its answer is the file's.
  struct FileEnd {
    Staged staged;
    bool callsFunction;
  };
  // Rows of a long file committed before its end; read at once.
  struct FilePart {
    Staged staged;
  };
  // The rows of a file whose INSERT of many rows failed, sent one by one: completes the file's answer with
  // the refused row's error, or the first error where no row alone is refused.
  struct Probe {
    std::uint64_t ticket;
    pg::DbError first;
    bool skippedScript;
  };
  struct Vacuum {};
  // A read query, by its number: its rows, or its error, wait for answer().
  struct Query {
    std::uint64_t number;
  };
  // A statement preparation sent ahead of its use.
  struct Aside {};
  // A statement written alone (the error log, the journal), by its number (Session::writes()).
  struct Write {
    std::uint64_t number;
  };
  // The wait that makes every commit before it durable, by its number.
  struct Flush {
    std::uint64_t number;
  };
  using Command = std::variant<FileEnd, FilePart, Probe, Vacuum, Query, Aside, Write, Flush>;
  // A batch sent whose results have not been read.
  struct Segment {
    Command command;
    std::vector<Sent> sent;  // parallel to the batch's statements
  };
  // The answer to a command the caller waits for, once it is complete.
  struct Answer {
    Settled settled;
    bool complete;
    bool part;  // a long file's part, which the sink waits for itself
  };
  // The file in hand's staging, from beginFile() on.
  struct FileStaging {
    std::string kind;
    bool skippedScript = false;
    // Its kind's script, sent first in its batch, and the prepared statements of the tables it makes again.
    std::string scriptComponent;
    std::vector<std::string> deallocate;
    std::vector<std::string> toEmpty;  // tables still to empty
    std::vector<Row> rows;             // posted, not sent
    std::size_t bytes = 0;             // of their values
    bool open = false;                 // a row was posted and the file has not ended
  };

  void openPipe();
  // Sends a statement in the open batch as `role`.
  void send(Role role, const pg::Statement& st);
  // Notes the statements sent through a transaction scope since the last one noted, as `role`.
  void mark(Role role);
  // Ends the open batch as `command`; the results are read later, in order.
  void endSegment(Command command);
  void sendPreparation(const std::string& name, const std::string& sql, std::string_view label, pg::Origin origin,
                       std::string_view function, Role role);
  // `st` prepared, its preparation sent in the open batch as `role` where it is new.
  pg::Statement preparedInBatch(const pg::Statement& st, Role role);
  // The prepared INSERT of `rows` rows into `table`, its preparation sent in the open batch where new.
  std::string shape(const TableInfo& table, std::size_t rows);
  // The most rows one INSERT into `table` takes (a power of two).
  static std::size_t shapeRows(const TableInfo& table);
  // Forgets the prepared INSERTs of these tables; returns those known to be there.
  std::vector<std::string> forgetShapes(const std::vector<std::string>& tables);
  // Sends the file in hand's script (where it is due) and staging transaction in the open batch; `call`, if
  // any, the server function's call that follows it, is prepared with the rest.
  Staged sendStaging(pg::Statement* call = nullptr);
  // An INSERT of many rows: the prepared shape, and the rows whose values it takes (not copied).
  struct Insert {
    pg::Statement statement;
    std::vector<const pg::Params*> rows;
  };
  // The INSERTs of the rows, their shapes prepared in the open batch where new.
  std::vector<Insert> insertsOf(const std::vector<Row>& rows);
  // Ends the open batch as the file in hand's last.
  void endFileBatch(Staged staged, bool callsFunction);
  // Sends the rows of a long file so far as a part of it, and reads its answer: a refusal is thrown.
  void sendPart();
  // Reads until `answer` is complete, takes it and returns its error.
  std::optional<pg::DbError> takeAnswer(std::deque<Answer>::iterator answer);
  std::deque<Answer>::iterator answerOf(Settled::Of of, std::uint64_t number);
  Answer& complete(Settled::Of of, std::uint64_t number, std::optional<pg::DbError> error);
  void completeFile(std::uint64_t ticket, std::optional<pg::DbError> error, bool skippedScript);
  // Reads the oldest segment's results and settles what they say.
  void readSegment();
  void settlePreparations(const std::vector<Sent>& sent, std::optional<pg::Pipeline::Failure>& failure);
  void settleStaged(Staged& staged, Role failedAs, std::optional<pg::DbError> error, bool callsFunction);
  void sendProbe(Staged& staged, pg::DbError first);
  // Reads every segment in flight, then leaves pipeline mode, so that the connection takes a statement at a
  // time.
  void settleAll();
  // Forgets everything in flight: the connection broke. What the answers dropped were to tell is not known:
  // nothing sent before is durable until a flush sent afterwards is answered.
  void abandon();
  // Runs a kind's staging script and reads its tables' columns, in one round trip.
  void runScriptAtOnce(std::string_view component, std::string_view kind, const std::vector<std::string>& tables);
  void vacuumIfDue(std::string_view component, const std::vector<std::string>& tables);

  std::optional<pg::Pipeline> pipe_;  // open while anything is in flight
  bool groupCommit_ = false;          // functions commit without waiting for the disk; a flush waits for them
  bool notDurable_ = false;           // a commit since the last flush sent not known to be on disk
  bool answersLost_ = false;          // answers dropped unread (a flush's among them) since the last flush sent
  bool fileInFlight_ = false;         // the file begun last ended with a segment not read
  InFlightCost costOfFile_;           // of the file begun last
  std::vector<Sent> open_;            // parallel to the open batch
  FileStaging file_;
  std::deque<Segment> segments_;             // sent, not read, oldest first
  std::deque<Answer> answers_;               // one per command waited for, oldest first
  std::optional<WriteFailed> writeFailure_;  // the first statement written alone that failed
  // The answers to read queries read and not taken yet (answer() takes them), by number.
  struct Queried {
    std::optional<pg::DbError> error;
    pg::Result rows;
  };
  std::map<std::uint64_t, Queried> queried_;
  std::uint64_t asks_ = 0;
  std::uint64_t flushes_ = 0;                                          // durability points sent
  std::map<std::string, std::uint64_t, std::less<>> lastTicketOf_;     // by kind: the last file that emptied its tables
  std::map<std::string, std::vector<Column>, std::less<>> described_;  // columns read with a script or from its text
  std::vector<std::string> scriptsRun_;                                // kinds whose script was sent since attach()
  std::map<std::string, std::uint64_t, std::less<>> deadRows_;         // by table: rows posted since its last vacuum
  // The prepared INSERTs by table and rows; whether each prepared statement is known to be there; the error
  // of each whose preparation failed.
  std::map<std::pair<std::string, std::size_t>, std::string, std::less<>> shapes_;
  std::map<std::string, bool, std::less<>> preparedThere_;
  std::map<std::string, pg::DbError, std::less<>> lost_;
};

class DryRunSink : public ServerSink {
 public:
  using ServerSink::ServerSink;
  void attach(bool hadPrepared) override;
  void beginFile() override;
  void endFile() override;
  void executeScript(std::string_view component, std::string_view kind,
                     const std::vector<std::string>& tables) override;
  void insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) override;
  void callFunction(const std::string& function, std::string_view component,
                    std::span<const pg::Statement> alongside) override;
  void write(const pg::Statement&) override {}

 private:
  std::optional<pg::Transaction> file_;  // the file in hand's, rolled back at its end
};

class RecordingSink : public Sink {
 public:
  RecordingSink();
  void attach(bool) override {}
  void executeScript(std::string_view, std::string_view kind, const std::vector<std::string>&) override;
  std::vector<Column> describe(const std::string& table) override;
  void insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) override;
  void callFunction(const std::string& function, std::string_view component,
                    std::span<const pg::Statement> alongside) override;
  void write(const pg::Statement&) override {}
  pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) override;

 protected:
  virtual void script(std::string_view /*kind*/) {}
  virtual void row(const std::string& /*table*/, const pg::Params& /*values*/) {}
  virtual void function(const std::string& /*name*/, std::span<const pg::Statement> /*alongside*/) {}

 private:
  std::map<std::string, std::vector<Column>, std::less<>> scriptTables_;
};

// The SQL that calls a server import function.
std::string functionCall(const std::string& function);

}  // namespace staging
