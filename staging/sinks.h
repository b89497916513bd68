// The ways a staging session's statements reach the server, one Sink each:
//
//  - PipelineSink (what users get): each kind's staging script runs for the first file of that kind in a
//    run, later files empty the tables with DELETE instead (and VACUUM them now and then, so that the
//    deleted rows do not pile up); a file's staging statements travel in one pipelined transaction with
//    asynchronous commit; the server import function runs in a transaction of its own, committed
//    asynchronously too: makeDurable() then waits, once for the functions of many files, until every
//    commit so far is on disk (one flush of the server's write-ahead log instead of one per file; where
//    the server does not allow the log message this needs, each function's commit waits by itself). The
//    INSERTs, DELETEs and function calls that every file sends are prepared once per connection.
//    Files are in flight: a file's two transactions end with a sync point of their own and the next
//    files are sent while the server still runs them, up to a window of files, statements and bytes;
//    their outcomes are read in order (settled()). So are the statements written alone.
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
  // Drops prepared statements (of tables a script re-created).
  void deallocate(const std::vector<std::string>& names);
  // Runs a kind's staging script.
  void runScript(std::string_view component, std::string_view kind, const std::vector<std::string>& tables);
  pg::Connection& conn_;
};

// Whether this session may make many commits durable with one flush of the server's log (PipelineSink):
// it needs EXECUTE on pg_logical_emit_message, which PostgreSQL grants to everyone unless taken away.
bool sharedFlushAllowed(pg::Connection& conn);

// Invariants, kept by every member function:
//  - The server runs what was sent in the order it was sent. segments_ holds one command per batch sent
//    and not read, oldest first, each with the statements it sent (sent) and the bytes of their
//    parameters; their results are read in that order, and nothing else reads the connection while any
//    is in flight (a script, a VACUUM, a read query or the flush first read them all: settleAll()).
//  - Every batch opens with ROLLBACK, so that one that failed inside a transaction never spills into the
//    next; the file in hand's staging transaction is open only within the open batch (inTransaction_),
//    and nothing is written alone while it is.
//  - An outcome is handed out once: a file's through settled() under its ticket, in order; a statement
//    written alone that failed through settled() without a ticket, and again by every later makeDurable()
//    as WriteFailed; a failed flush by the next makeDurable().
//  - The window: at most kWindowSegments batches, kWindowStatements statements and kWindowBytes bytes of
//    parameters are in flight after a file is sent (keepWindow()).
class PipelineSink : public ServerSink {
 public:
  using ServerSink::ServerSink;
  void attach(bool hadPrepared) override;
  void beginFile() override;
  void executeScript(std::string_view component, std::string_view kind,
                     const std::vector<std::string>& tables) override;
  bool forgetScripts() override;
  void learned(TableInfo& info) override;
  void insert(const TableInfo& table, const pg::Params& values, std::string label) override;
  void callFunction(const std::string& function, std::string_view component,
                    std::span<const pg::Statement> alongside) override;
  void endFailedFile() override;
  void write(const pg::Statement& st) override;
  void makeDurable() override;
  pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) override;
  std::vector<Column> describe(const std::string& table) override;
  bool fileInFlight() const override { return fileInFlight_; }
  bool inFlight() const override { return !segments_.empty() || !settled_.empty(); }
  std::optional<Settled> settled(bool wait) override;
  void quiesce() override {
    if (!inTransaction_) settleAll();
  }

 private:
  // A statement sent in the open batch.
  struct Sent {
    int replay = -1;                   // index into chunk_, or -1
    bool functionTransaction = false;  // part of the server function's transaction
  };
  // What a batch of statements that ends with a sync point is for: one command each, with only its data.
  // A file's staging transaction: whose it is, its statements (for a replay of the rows before a failure)
  // and the kind whose tables it fills.
  // (No member has a default: a variant of the enclosing class may not use one before the class ends.)
  struct Staged {
    std::uint64_t ticket;
    std::vector<pg::Statement> chunk;
    std::string kind;
    bool skippedScript;  // the file emptied tables that its kind's script made earlier
  };
  // The last of a file's statements: its outcome is settled when it is read.
  struct FileEnd {
    Staged staged;
    bool callsFunction;
  };
  // A file's staging rows committed before its end (a long file); read at once.
  struct FilePart {
    Staged staged;
  };
  // What matters only to the server (a replay of rows, an undo): its failure is not reported.
  struct Aside {};
  // A statement written alone (the error log, the journal), by its number (Session::writes()).
  struct Write {
    std::uint64_t number;
  };
  // The wait that makes every commit before it durable.
  struct Flush {};
  using Command = std::variant<FileEnd, FilePart, Aside, Write, Flush>;
  // A batch sent whose results have not been read.
  struct Segment {
    Command command;
    std::vector<Sent> sent;  // parallel to the batch's statements
    std::size_t bytes = 0;   // parameters sent, for the window
  };

  void send(const pg::Statement& st, int replay, bool functionTransaction);
  // Sends a statement of the sink's own around the staging statements (pg/transaction.h: BEGIN, COMMIT, ...).
  void sendPlain(pg::Statement (*word)(pg::Origin), bool functionTransaction = false);
  // Starts a batch: ends whatever transaction an earlier batch still in flight may have left aborted.
  void openBatch(pg::Origin origin);
  // Opens the file's staging transaction in a batch, unless it is open.
  void ensureTransaction();
  // `st` in a transaction of its own, ended as `command`; `waitForDisk`: its commit returns once durable.
  void sendAlone(const pg::Statement& st, bool waitForDisk, Command command);
  // Ends the open batch as `command`; the results are read later, in order.
  void endSegment(Command command, std::size_t bytes = 0);
  // Ends the open batch with the file in hand's staging transaction: its end, or a part of a long file.
  void endStaged(bool fileEnd, bool callsFunction);
  // Reads the oldest segment's results and settles what they say.
  void readSegment();
  void settleFileEnd(const FileEnd& end, const std::vector<Sent>& sent, std::optional<pg::Pipeline::Failure> failure);
  // Whether the batches in flight, their statements and their parameters' bytes are within the window.
  bool withinWindow() const;
  // Reads results until the files and statements in flight are within the window.
  void keepWindow();
  // Reads every segment in flight. A file whose transaction is open has its rows so far committed (and
  // its failure thrown, as commitChunk does). Then leaves pipeline mode, so that the connection takes a
  // statement at a time.
  void settleAll();
  // After an error inside a staging transaction: the statements of the chunk that preceded the failing
  // one are committed again, so that the rows posted before a failure stay; unless a later file of the
  // kind has emptied the tables since (what it would have done to them anyway).
  void replayBefore(const Staged& staged, const Sent& failed);
  // Commits the open staging transaction before the end of the file, and reads its outcome now.
  void commitChunk();
  // Forgets everything in flight: the connection broke.
  void abandon();
  // Runs a kind's staging script and reads its tables' columns, in one round trip.
  void runScriptAtOnce(std::string_view component, std::string_view kind, const std::vector<std::string>& tables);
  void vacuumIfDue(std::string_view component, const std::vector<std::string>& tables);
  void prepare(const std::string& sql, std::string_view label, pg::Origin origin, std::string_view function = {});
  pg::Statement prepared(const pg::Statement& st) override;

  std::optional<pg::Pipeline> pipe_;  // open while anything is in flight
  bool inTransaction_ = false;        // the file's staging transaction is open in the open batch
  bool groupCommit_ = false;          // functions commit without waiting for the disk; makeDurable() waits for them
  bool notDurable_ = false;           // a commit since then not known to be on disk
  bool fileInFlight_ = false;         // the file begun last ended with a segment not read
  std::vector<Sent> sent_;            // parallel to the open batch
  std::vector<pg::Statement> chunk_;  // the staging statements of the open transaction
  std::size_t chunkBytes_ = 0;
  // The file in hand's staging, from beginFile() on: its kind, whether it empties tables its kind's script
  // made earlier, and the tables still to empty when its transaction opens.
  struct FileStaging {
    std::string kind;
    bool skippedScript = false;
    std::vector<std::string> pendingDeletes;
  };
  FileStaging file_;
  std::deque<Segment> segments_;             // sent, not read, oldest first
  std::deque<Settled> settled_;              // outcomes read, not yet taken
  std::optional<pg::DbError> partFailure_;   // the failure of the file in hand's part read last
  std::optional<WriteFailed> writeFailure_;  // the first statement written alone that failed
  std::optional<pg::DbError> flushFailure_;  // the durability wait that failed
  std::map<std::string, std::uint64_t, std::less<>> lastTicketOf_;     // by kind: the last file that filled its tables
  std::map<std::string, std::vector<Column>, std::less<>> described_;  // columns read with a script
  std::vector<std::string> scriptsRun_;                                // kinds whose script ran since attach()
  std::map<std::string, std::uint64_t, std::less<>> deadRows_;         // by table: rows posted since its last vacuum
};

class DryRunSink : public ServerSink {
 public:
  using ServerSink::ServerSink;
  void attach(bool hadPrepared) override;
  void beginFile() override;
  void endFile() override;
  void executeScript(std::string_view component, std::string_view kind,
                     const std::vector<std::string>& tables) override;
  void insert(const TableInfo& table, const pg::Params& values, std::string label) override;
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
  void insert(const TableInfo& table, const pg::Params& values, std::string label) override;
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
