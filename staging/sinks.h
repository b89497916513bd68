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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pg/pg.h"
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
  std::optional<pg::DbError> reconcileFailure() override;
  void write(const pg::Statement& st) override;
  void makeDurable() override;
  pg::Result query(const std::string& sql, const pg::Params& params, std::string_view label) override;

 private:
  struct Sent {
    int replay = -1;                   // index into chunk_, or -1
    bool functionTransaction = false;  // part of the server function's transaction
  };
  void send(const pg::Statement& st, int replay, bool functionTransaction);
  // A statement of the sink's own (BEGIN, COMMIT, SET LOCAL ...) written for `origin`.
  static pg::Statement plain(const std::string& sql, pg::Origin origin);
  // Sends a statement of the sink's own around the staging statements.
  void sendPlain(const std::string& sql, bool functionTransaction = false);
  // Opens the file's staging transaction in a pipeline, unless it is open.
  void ensureTransaction();
  // Ends the pipeline and reads every result; returns the first error with the entry it belongs to.
  // `meanwhile` runs between the sync and the reading.
  std::optional<std::pair<Sent, pg::DbError>> drain(const std::function<void()>& meanwhile = {});
  // After an error inside the staging transaction: rolls it back and commits again the statements of
  // the chunk that preceded the failing one, so that the rows posted before a failure stay.
  void recoverFrom(const Sent& failed);
  // `st` in a transaction of its own, committed now; `waitForDisk`: the commit returns once it is durable.
  void commitAlone(const pg::Statement& st, bool waitForDisk);
  void commitChunk();
  // Ends the pipeline scope without committing anything.
  void resetPipeline();
  void vacuumIfDue(std::string_view component, const std::vector<std::string>& tables);
  void prepare(const std::string& sql, std::string_view label, pg::Origin origin, std::string_view function = {});
  pg::Statement prepared(const pg::Statement& st) override;

  std::optional<pg::Pipeline> pipe_;  // the open pipeline, with the transaction inside it
  bool inTransaction_ = false;
  bool groupCommit_ = false;          // functions commit without waiting for the disk; makeDurable() waits for them
  bool notDurable_ = false;           // a server import function committed since then, not known to be on disk
  std::vector<Sent> sent_;            // parallel to what the pipeline has sent since its last sync
  std::vector<pg::Statement> chunk_;  // the staging statements of the open transaction
  std::vector<std::string> pendingDeletes_;
  std::vector<std::string> scriptsRun_;                         // kinds whose script ran since attach()
  std::map<std::string, std::uint64_t, std::less<>> deadRows_;  // by table: rows posted since its last vacuum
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
  // Statements run one at a time, so the first error is the one thrown.
  std::optional<pg::DbError> reconcileFailure() override { return std::nullopt; }
  void write(const pg::Statement&) override {}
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
  std::optional<pg::DbError> reconcileFailure() override { return std::nullopt; }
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
