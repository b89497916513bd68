#include "staging/sinks.h"

#include <fmt/format.h>

#include <algorithm>

#include "staging/ddl.h"
#include "staging/scripts.h"

namespace staging {
namespace {

// Statements sent in one pipeline before the staging transaction is committed and its results read.
constexpr std::size_t kChunk = 500;

// Rows that the DELETEs of a kind's later files may leave in its tables before they are vacuumed.
constexpr std::uint64_t kVacuumRows = 1000;

// A file's staging statements are handed to the server every few statements (and once the tables are
// being emptied), so that the server runs them while the program is still reading the document.
constexpr std::size_t kFlushEvery = 4;

ColumnType typeOfOid(Oid oid) {
  switch (oid) {
    case 20: return ColumnType::Bigint;   // int8
    case 21:                              // int2
    case 23: return ColumnType::Integer;  // int4
    case 700:                             // float4
    case 701: return ColumnType::Double;  // float8
    case 1082: return ColumnType::Date;
    default: return ColumnType::Text;
  }
}

std::string deleteSql(std::string_view table) { return fmt::format("DELETE FROM {}", quoteIdent(table)); }

constexpr pg::Origin kStaging = pg::Origin::Staging;

}  // namespace

std::string functionCall(const std::string& function) { return fmt::format("SELECT {}()", quoteIdent(function)); }

// ---- ServerSink ----

std::vector<Column> ServerSink::describe(const std::string& table) {
  pg::Result r = conn_.exec(fmt::format("SELECT * FROM {} LIMIT 0", quoteIdent(table)),
                            fmt::format("deschidere {}", table), kStaging);
  std::vector<Column> columns;
  const int n = PQnfields(r.get());
  for (int i = 0; i < n; ++i) columns.push_back({PQfname(r.get(), i), typeOfOid(PQftype(r.get(), i))});
  return columns;
}

pg::Result ServerSink::query(const std::string& sql, const pg::Params& params, std::string_view label) {
  return conn_.execParams(sql, params, label);
}

void ServerSink::deallocate(const std::vector<std::string>& names) {
  for (const auto& name : names) conn_.exec(fmt::format("DEALLOCATE {}", quoteIdent(name)), "DEALLOCATE", kStaging);
}

void ServerSink::runScript(std::string_view component, std::string_view kind, const std::vector<std::string>& tables) {
  // Each statement takes effect as it runs: a later statement that fails leaves the earlier drops and
  // creates done. What was known of the tables is forgotten either way.
  try {
    for (const std::string& statement : scriptStatements(scriptText(kind))) conn_.exec(statement, component, kStaging);
  } catch (const pg::DbError& e) {
    if (!e.runFault()) deallocate(session().forgetTables(tables));
    throw;
  }
  ++session().stats().scriptsRun;
  deallocate(session().forgetTables(tables));
}

// ---- PipelineSink ----

bool sharedFlushAllowed(pg::Connection& conn) {
  const pg::Result r = conn.exec(
      "SELECT COALESCE(has_function_privilege(to_regprocedure('pg_catalog.pg_logical_emit_message(boolean,text,"
      "text)'), 'EXECUTE'), false)",
      "setari sesiune");
  return pg::value(r, 0, 0) == "t";
}

void PipelineSink::attach(bool hadPrepared) {
  resetPipeline();
  notDurable_ = false;
  pendingDeletes_.clear();
  scriptsRun_.clear();
  deadRows_.clear();
  if (hadPrepared) conn_.exec("DEALLOCATE ALL", "DEALLOCATE", kStaging);
  // Staging commits never wait for the disk. Server import functions' commits wait for it together, in
  // makeDurable(), where the server lets this session write a message of its own to its write-ahead log
  // (a transaction that writes nothing there commits without waiting, whatever synchronous_commit says);
  // where it does not, each waits by itself, and so does every write().
  conn_.exec("SET synchronous_commit TO off", "setari sesiune", kStaging);
  groupCommit_ = sharedFlushAllowed(conn_);
}

bool PipelineSink::forgetScripts() {
  const bool skipped = !scriptsRun_.empty();
  scriptsRun_.clear();
  return skipped;
}

void PipelineSink::beginFile() {
  pendingDeletes_.clear();
  if (inTransaction_ || pipe_) {
    // What an earlier file left open is not this file's: undone.
    resetPipeline();
    conn_.rollbackIfInTransaction();
  }
}

void PipelineSink::resetPipeline() {
  sent_.clear();
  chunk_.clear();
  inTransaction_ = false;
  pipe_.reset();
}

void PipelineSink::executeScript(std::string_view component, std::string_view kind,
                                 const std::vector<std::string>& tables) {
  if (std::find(scriptsRun_.begin(), scriptsRun_.end(), kind) != scriptsRun_.end()) {
    // The tables exist and are ours: emptying them in the file's transaction is enough.
    vacuumIfDue(component, tables);
    for (const auto& table : tables) {
      pendingDeletes_.push_back(table);
      prepare(deleteSql(table), fmt::format("golire {}", table), kStaging);
    }
    return;
  }
  resetPipeline();
  runScript(component, kind, tables);
  scriptsRun_.emplace_back(kind);
  for (const auto& table : tables) deadRows_.erase(table);
}

void PipelineSink::prepare(const std::string& sql, std::string_view label, pg::Origin origin,
                           std::string_view function) {
  if (session().preparedName(sql)) return;
  resetPipeline();
  std::string name = session().newPreparedName();
  conn_.prepare(name, sql, label, origin, function);
  session().rememberPrepared(sql, std::move(name));
}

void PipelineSink::learned(TableInfo& info) {
  info.prepared = session().newPreparedName();
  conn_.prepare(info.prepared, info.insertSql, fmt::format("pregatire INSERT {}", info.table), kStaging);
}

void PipelineSink::vacuumIfDue(std::string_view component, const std::vector<std::string>& tables) {
  std::uint64_t dead = 0;
  for (const auto& table : tables)
    if (const auto it = deadRows_.find(table); it != deadRows_.end()) dead += it->second;
  if (dead < kVacuumRows) return;
  std::string sql = "VACUUM";
  for (std::size_t i = 0; i < tables.size(); ++i) sql += (i == 0 ? " " : ", ") + quoteIdent(tables[i]);
  // VACUUM runs outside any transaction; the previous file's rows stay as they are.
  resetPipeline();
  try {
    conn_.exec(sql, component, kStaging);
    ++session().stats().vacuums;
  } catch (const pg::DbError& e) {
    // Only the speed of later files depends on it: a refused VACUUM does not fail the file.
    if (e.runFault()) throw;
  }
  for (const auto& table : tables) deadRows_.erase(table);
}

void PipelineSink::send(const pg::Statement& st, int replay, bool functionTransaction) {
  try {
    if (!pipe_) pipe_.emplace(conn_);
    pipe_->send(st);
  } catch (...) {
    resetPipeline();
    throw;
  }
  sent_.push_back({replay, functionTransaction});
}

pg::Statement PipelineSink::plain(const std::string& sql, pg::Origin origin) {
  // Labelled by their first word ("BEGIN", "COMMIT") or the setting they change.
  std::string label = sql.starts_with("SET LOCAL ") ? sql.substr(10, sql.find(' ', 10) - 10) : sql;
  return pg::Statement{sql, {}, std::move(label), false, origin};
}

void PipelineSink::sendPlain(const std::string& sql, bool functionTransaction) {
  send(plain(sql, kStaging), -1, functionTransaction);
}

void PipelineSink::ensureTransaction() {
  if (inTransaction_) return;
  chunk_.clear();
  sendPlain("BEGIN");
  inTransaction_ = true;
  for (const auto& table : pendingDeletes_) {
    std::string sql = deleteSql(table);
    const auto name = session().preparedName(sql);
    chunk_.push_back({name ? *name : std::move(sql), {}, fmt::format("golire {}", table), name.has_value(), kStaging});
    send(chunk_.back(), static_cast<int>(chunk_.size()) - 1, false);
  }
  pendingDeletes_.clear();
  pipe_->flush();
}

std::optional<std::pair<PipelineSink::Sent, pg::DbError>> PipelineSink::drain(const std::function<void()>& meanwhile) {
  std::optional<pg::Pipeline::Failure> failure;
  try {
    failure = pipe_->sync(meanwhile);
  } catch (...) {
    resetPipeline();
    throw;
  }
  pipe_.reset();
  const std::vector<Sent> sent = std::move(sent_);
  sent_.clear();
  if (!failure) return std::nullopt;
  if (failure->error.runFault()) {
    inTransaction_ = false;
    throw failure->error;
  }
  return std::make_pair(sent[failure->index], std::move(failure->error));
}

void PipelineSink::recoverFrom(const Sent& failed) {
  // A statement outside the chunk (the COMMIT) failed: every statement of the chunk came before it.
  const std::size_t keep = failed.replay >= 0 ? static_cast<std::size_t>(failed.replay) : chunk_.size();
  conn_.rollbackIfInTransaction();
  inTransaction_ = false;
  if (keep == 0 || chunk_.empty()) {
    chunk_.clear();
    return;
  }
  const std::vector<pg::Statement> replay = std::move(chunk_);
  chunk_.clear();
  sendPlain("BEGIN");
  for (std::size_t i = 0; i < keep && i < replay.size(); ++i) send(replay[i], -1, false);
  sendPlain("COMMIT");
  if (auto err = drain()) {
    conn_.rollbackIfInTransaction();
    throw err->second;
  }
}

void PipelineSink::commitChunk() {
  sendPlain("COMMIT");
  inTransaction_ = false;
  if (auto err = drain()) {
    recoverFrom(err->first);
    throw err->second;
  }
  chunk_.clear();
}

void PipelineSink::insert(const TableInfo& table, const pg::Params& values, std::string label) {
  ensureTransaction();
  chunk_.push_back({table.prepared, values, std::move(label), true, kStaging});
  send(chunk_.back(), static_cast<int>(chunk_.size()) - 1, false);
  ++session().stats().rowsStaged;
  ++deadRows_[table.table];
  if (pipe_->pending() % kFlushEvery == 0) pipe_->flush();
  if (pipe_->pending() >= kChunk) {
    commitChunk();
    ensureTransaction();
  }
}

void PipelineSink::callFunction(const std::string& function, std::string_view component,
                                std::span<const pg::Statement> alongside) {
  StagingStats& stats = session().stats();
  const std::string call = functionCall(function);
  {
    ScopedTimer t(stats.stagingTime);
    ensureTransaction();  // a file without rows still empties its tables
    sendPlain("COMMIT");
  }
  ScopedTimer t(stats.functionTime);
  sendPlain("BEGIN", true);
  if (!groupCommit_) sendPlain("SET LOCAL synchronous_commit TO on", true);
  const auto name = session().preparedName(call);
  send(
      pg::Statement{
          name ? *name : call, {}, std::string(component), name.has_value(), pg::Origin::ServerFunction, function},
      -1, true);
  for (const pg::Statement& st : alongside) send(st, -1, true);
  sendPlain("COMMIT", true);
  inTransaction_ = false;
  auto err = drain(session().whileFunctionRuns);
  if (!err) {
    chunk_.clear();
    ++stats.functionsCalled;
    notDurable_ = groupCommit_;
    // Called once, the function exists: later files call it through a prepared statement. The file is
    // posted whatever happens here; a connection lost meanwhile is found by the next statement.
    if (!name) {
      try {
        prepare(call, component, pg::Origin::ServerFunction, function);
      } catch (const pg::DbError&) {
      }
    }
    return;
  }
  if (err->first.functionTransaction) {
    // The staged rows are committed; only the function's transaction is undone.
    conn_.rollbackIfInTransaction();
    chunk_.clear();
  } else {
    recoverFrom(err->first);
  }
  throw err->second;
}

std::optional<pg::DbError> PipelineSink::reconcileFailure() {
  // A file that failed before its first row still empties its kind's tables, as the script would.
  if (!inTransaction_ && !pendingDeletes_.empty()) ensureTransaction();
  if (!inTransaction_) {
    resetPipeline();
    conn_.rollbackIfInTransaction();
    return std::nullopt;
  }
  sendPlain("COMMIT");
  inTransaction_ = false;
  auto err = drain();
  if (!err) {
    chunk_.clear();
    return std::nullopt;
  }
  recoverFrom(err->first);
  return std::move(err->second);
}

void PipelineSink::commitAlone(const pg::Statement& st, bool waitForDisk) {
  resetPipeline();
  send(plain("BEGIN", st.origin), -1, false);
  if (waitForDisk) send(plain("SET LOCAL synchronous_commit TO on", st.origin), -1, false);
  send(st, -1, false);
  send(plain("COMMIT", st.origin), -1, false);
  if (auto err = drain()) {
    conn_.rollbackIfInTransaction();
    throw err->second;
  }
}

void PipelineSink::write(const pg::Statement& st) {
  commitAlone(st, !groupCommit_);
  notDurable_ = groupCommit_;
}

void PipelineSink::makeDurable() {
  if (!notDurable_) return;
  // A transactional message makes the transaction write to the log; its commit then waits until the log
  // is on disk (and on a synchronous standby) up to its commit record, with every commit before it.
  commitAlone({"SELECT pg_catalog.pg_logical_emit_message(true, 'importmivo', 'durabil')", {}, "scriere pe disc"},
              true);
  notDurable_ = false;
}

pg::Result PipelineSink::query(const std::string& sql, const pg::Params& params, std::string_view label) {
  if (pipe_) throw StagingError(fmt::format("{}: interogare in timpul unei transmisii in flux", label));
  // Asked for every file: prepared once per connection.
  return conn_.run(prepared(pg::Statement{sql, params, std::string(label)}));
}

pg::Statement PipelineSink::prepared(const pg::Statement& st) {
  if (st.prepared) return st;
  auto name = session().preparedName(st.sql);
  if (!name && !pipe_) {
    prepare(st.sql, st.label, st.origin, st.function);
    name = session().preparedName(st.sql);
  }
  if (!name) return st;
  return pg::Statement{*name, st.params, st.label, true, st.origin, st.function};
}

// ---- DryRunSink ----

void DryRunSink::attach(bool hadPrepared) {
  if (hadPrepared) conn_.exec("DEALLOCATE ALL", "DEALLOCATE", kStaging);
}

void DryRunSink::beginFile() {
  conn_.rollbackIfInTransaction();
  conn_.exec("BEGIN", "BEGIN", kStaging);
}

void DryRunSink::endFile() { conn_.rollbackIfInTransaction(); }

void DryRunSink::executeScript(std::string_view component, std::string_view kind,
                               const std::vector<std::string>& tables) {
  runScript(component, kind, tables);
}

void DryRunSink::insert(const TableInfo& table, const pg::Params& values, std::string label) {
  conn_.execParams(table.insertSql, values, label, kStaging);
  ++session().stats().rowsStaged;
}

void DryRunSink::callFunction(const std::string& function, std::string_view component,
                              std::span<const pg::Statement> alongside) {
  ScopedTimer t(session().stats().functionTime);
  conn_.runWhile(functionCall(function), component, session().whileFunctionRuns, pg::Origin::ServerFunction, function);
  for (const pg::Statement& st : alongside) conn_.run(st);
  ++session().stats().functionsCalled;
}

// ---- RecordingSink ----

RecordingSink::RecordingSink() {
  for (const auto& [kind, text] : embeddedScripts())
    for (auto& [table, columns] : tablesOfScript(text)) scriptTables_[table] = std::move(columns);
}

void RecordingSink::executeScript(std::string_view, std::string_view kind, const std::vector<std::string>&) {
  script(kind);
}

std::vector<Column> RecordingSink::describe(const std::string& table) {
  const auto it = scriptTables_.find(table);
  if (it == scriptTables_.end())
    throw StagingError(fmt::format("Tabela \"{}\" nu este creata de niciun script", table));
  return it->second;
}

void RecordingSink::insert(const TableInfo& table, const pg::Params& values, std::string) {
  row(table.table, values);
  ++session().stats().rowsStaged;
}

void RecordingSink::callFunction(const std::string& name, std::string_view, std::span<const pg::Statement> alongside) {
  function(name, alongside);
  ++session().stats().functionsCalled;
}

pg::Result RecordingSink::query(const std::string&, const pg::Params&, std::string_view label) {
  throw StagingError(fmt::format("{}: nu exista o baza de date cand se inregistreaza", label));
}

}  // namespace staging
