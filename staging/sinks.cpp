#include "staging/sinks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "pg/faults.h"
#include "pg/transaction.h"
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

ColumnType typeOfOid(unsigned oid) {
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

// What reads a table's columns, and the columns it read.
std::string describeSql(std::string_view table) { return fmt::format("SELECT * FROM {} LIMIT 0", quoteIdent(table)); }
std::string describeLabel(std::string_view table) { return fmt::format("deschidere {}", table); }
std::vector<Column> columnsOf(const pg::Result& r) {
  std::vector<Column> columns;
  for (pg::ResultColumn& c : pg::resultColumns(r)) columns.push_back({std::move(c.name), typeOfOid(c.typeOid)});
  return columns;
}

constexpr pg::Origin kStaging = pg::Origin::Staging;

// The visitor of a command: one lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Files in flight: what may be sent and not yet read. The segments (a file's statements, a statement
// written alone) bound how far the run runs ahead of the server; the statements bound the results the
// server has to hold back while the program is not reading (the program blocks on a full socket while
// the server waits to send its results: they must fit the sockets' buffers); the bytes bound the rows
// held for a replay.
constexpr std::size_t kWindowSegments = 32;
constexpr std::size_t kWindowStatements = 1000;
constexpr std::size_t kWindowBytes = 4 << 20;

std::size_t paramBytes(const pg::Params& params) {
  std::size_t n = 0;
  for (const auto& p : params) n += p ? p->size() : 0;
  return n;
}

}  // namespace

std::string functionCall(const std::string& function) { return fmt::format("SELECT {}()", quoteIdent(function)); }

// ---- ServerSink ----

std::vector<Column> ServerSink::describe(const std::string& table) {
  return columnsOf(conn_.exec(describeSql(table), describeLabel(table), kStaging));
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
  abandon();
  notDurable_ = false;
  writeFailure_.reset();
  flushFailure_.reset();
  file_.pendingDeletes.clear();
  scriptsRun_.clear();
  deadRows_.clear();
  lastTicketOf_.clear();
  described_.clear();
  if (hadPrepared) conn_.exec("DEALLOCATE ALL", "DEALLOCATE", kStaging);
  // Staging commits never wait for the disk. Server import functions' commits wait for it together, in
  // makeDurable(), where the server lets this session write a message of its own to its write-ahead log
  // (a transaction that writes nothing there commits without waiting, whatever synchronous_commit says);
  // where it does not, each waits by itself, and so does every write().
  // Notices and warnings are not read either (pg::Connection discards them): the server need not send
  // them. With files in flight the program reads results only now and then, and what the server sends
  // meanwhile must fit the sockets' buffers (a server function that raises many notices would fill them).
  conn_.exec("SET synchronous_commit TO off; SET client_min_messages TO error", "setari sesiune", kStaging);
  groupCommit_ = sharedFlushAllowed(conn_);
}

void PipelineSink::abandon() {
  segments_.clear();
  settled_.clear();
  sent_.clear();
  chunk_.clear();
  chunkBytes_ = 0;
  inTransaction_ = false;
  fileInFlight_ = false;
  partFailure_.reset();
  pipe_.reset();
}

bool PipelineSink::forgetScripts() {
  const bool skipped = !scriptsRun_.empty();
  scriptsRun_.clear();
  return skipped;
}

void PipelineSink::beginFile() {
  file_ = {};
  fileInFlight_ = false;
  partFailure_.reset();
  if (inTransaction_) {
    // What an earlier file left open is not this file's: undone.
    sendPlain(pg::rollbackStatement);
    inTransaction_ = false;
    chunk_.clear();
    endSegment(Aside{});
  }
}

void PipelineSink::executeScript(std::string_view component, std::string_view kind,
                                 const std::vector<std::string>& tables) {
  file_.kind = std::string(kind);
  if (std::find(scriptsRun_.begin(), scriptsRun_.end(), kind) != scriptsRun_.end()) {
    // The tables exist and are ours: emptying them in the file's transaction is enough.
    file_.skippedScript = true;
    vacuumIfDue(component, tables);
    for (const auto& table : tables) file_.pendingDeletes.push_back(table);
    return;
  }
  // The script drops the tables that the files in flight fill: they are settled first.
  settleAll();
  runScriptAtOnce(component, kind, tables);
  scriptsRun_.emplace_back(kind);
  for (const auto& table : tables) deadRows_.erase(table);
}

void PipelineSink::runScriptAtOnce(std::string_view component, std::string_view kind,
                                   const std::vector<std::string>& tables) {
  // The INSERTs prepared for the tables the script re-creates, then each statement of the script committed
  // by itself (each takes effect as it runs; the server stops at a failing one and skips the rest), then
  // the columns of its tables: one text, one round trip.
  std::string sql;
  for (const auto& name : session().forgetTables(tables)) sql += fmt::format("DEALLOCATE {};\n", quoteIdent(name));
  for (const auto& statement : scriptStatements(scriptText(kind))) sql += pg::inTransactionOfItsOwn(statement);
  for (const auto& table : tables) sql += describeSql(table) + ";\n";
  described_.clear();
  std::vector<pg::Result> results;
  try {
    results = conn_.execEach(sql, component, kStaging);
  } catch (const pg::DbError& e) {
    if (!e.runFault()) conn_.rollbackIfInTransaction();  // the failing statement's own transaction
    throw;
  }
  // The columns are the last results, one per table.
  if (results.size() >= tables.size())
    for (std::size_t i = 0; i < tables.size(); ++i)
      described_[tables[i]] = columnsOf(results[results.size() - tables.size() + i]);
  ++session().stats().scriptsRun;
}

std::vector<Column> PipelineSink::describe(const std::string& table) {
  // Read with the script, where it ran in this run.
  if (auto it = described_.find(table); it != described_.end()) {
    std::vector<Column> columns = std::move(it->second);
    described_.erase(it);
    return columns;
  }
  settleAll();
  return ServerSink::describe(table);
}

void PipelineSink::prepare(const std::string& sql, std::string_view label, pg::Origin origin,
                           std::string_view function) {
  if (session().preparedName(sql)) return;
  settleAll();
  std::string name = session().newPreparedName();
  conn_.prepare(name, sql, label, origin, function);
  session().rememberPrepared(sql, std::move(name));
}

void PipelineSink::learned(TableInfo& info) {
  settleAll();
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
  // VACUUM runs outside any transaction, once the files that filled the tables are settled.
  settleAll();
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
    abandon();
    throw;
  }
  sent_.push_back({replay, functionTransaction});
}

void PipelineSink::sendPlain(pg::Statement (*word)(pg::Origin), bool functionTransaction) {
  send(word(kStaging), -1, functionTransaction);
}

void PipelineSink::openBatch(pg::Origin origin) {
  // A batch in flight whose statement failed inside a transaction leaves the session in that aborted
  // transaction: ended here, before anything of this batch. Where nothing failed, ROLLBACK only warns.
  if (pipe_) send(pg::rollbackStatement(origin), -1, false);
}

void PipelineSink::ensureTransaction() {
  if (inTransaction_) return;
  chunk_.clear();
  chunkBytes_ = 0;
  openBatch(kStaging);
  sendPlain(pg::beginStatement);
  inTransaction_ = true;
  if (!file_.kind.empty()) lastTicketOf_[file_.kind] = session().ticket();
  for (const auto& table : file_.pendingDeletes) {
    chunk_.push_back({deleteSql(table), {}, fmt::format("golire {}", table), false, kStaging});
    send(chunk_.back(), static_cast<int>(chunk_.size()) - 1, false);
  }
  file_.pendingDeletes.clear();
  pipe_->flush();
}

void PipelineSink::endSegment(Command command, std::size_t bytes) {
  Segment seg{std::move(command), std::move(sent_), bytes};
  sent_.clear();
  try {
    pipe_->endBatch();
  } catch (...) {
    abandon();
    throw;
  }
  segments_.push_back(std::move(seg));
}

void PipelineSink::endStaged(bool fileEnd, bool callsFunction) {
  Staged staged{session().ticket(), std::move(chunk_), file_.kind, file_.skippedScript};
  chunk_.clear();
  const std::size_t bytes = std::exchange(chunkBytes_, 0);
  if (fileEnd) {
    endSegment(FileEnd{std::move(staged), callsFunction}, bytes);
  } else {
    endSegment(FilePart{std::move(staged)}, bytes);
  }
}

void PipelineSink::readSegment() {
  Segment seg = std::move(segments_.front());
  segments_.pop_front();
  std::optional<pg::Pipeline::Failure> failure;
  try {
    failure = pipe_->readBatch();
  } catch (...) {
    abandon();
    throw;
  }
  if (failure && failure->error.runFault()) {
    abandon();
    throw failure->error;
  }
  std::visit(Overloaded{
                 [&](const FileEnd& end) { settleFileEnd(end, seg.sent, std::move(failure)); },
                 [&](const FilePart& part) {
                   if (!failure) return;
                   replayBefore(part.staged, seg.sent[failure->index]);
                   partFailure_ = std::move(failure->error);
                 },
                 [](const Aside&) {},
                 [&](const Write& write) {
                   if (!failure) return;
                   if (!writeFailure_) writeFailure_.emplace(failure->error, write.number);
                   settled_.push_back(Settled{0, write.number, std::move(failure->error)});
                 },
                 [&](const Flush&) {
                   if (failure) flushFailure_ = std::move(failure->error);
                 },
             },
             seg.command);
}

void PipelineSink::settleFileEnd(const FileEnd& end, const std::vector<Sent>& sent,
                                 std::optional<pg::Pipeline::Failure> failure) {
  Settled out;
  out.ticket = end.staged.ticket;
  if (!failure) {
    if (end.callsFunction) ++session().stats().functionsCalled;
    settled_.push_back(std::move(out));
    return;
  }
  const Sent& failed = sent[failure->index];
  // The staged rows are committed where the function's transaction failed; otherwise the rows before
  // the failing statement are committed again.
  if (!failed.functionTransaction) replayBefore(end.staged, failed);
  out.stagingTablesGone = pg::stagingTableMissing(failure->error) && end.staged.skippedScript;
  // Every kind runs its script again at its next file.
  if (out.stagingTablesGone) scriptsRun_.clear();
  out.error = std::move(failure->error);
  settled_.push_back(std::move(out));
}

void PipelineSink::replayBefore(const Staged& staged, const Sent& failed) {
  // A statement outside the chunk (the COMMIT) failed: every statement of the chunk came before it.
  const std::size_t keep = failed.replay >= 0 ? static_cast<std::size_t>(failed.replay) : staged.chunk.size();
  if (keep == 0 || staged.kind.empty()) return;
  const auto last = lastTicketOf_.find(staged.kind);
  if (last == lastTicketOf_.end() || last->second != staged.ticket) return;
  if (pipe_ && pipe_->pending() > 0) return;  // never inside another batch
  openBatch(kStaging);
  sendPlain(pg::beginStatement);
  for (std::size_t i = 0; i < keep && i < staged.chunk.size(); ++i) send(staged.chunk[i], -1, false);
  sendPlain(pg::commitStatement);
  endSegment(Aside{});
}

bool PipelineSink::withinWindow() const {
  if (segments_.size() > kWindowSegments) return false;
  std::size_t statements = 0, bytes = 0;
  for (const Segment& seg : segments_) {
    statements += seg.sent.size();
    bytes += seg.bytes;
  }
  return statements <= kWindowStatements && bytes <= kWindowBytes;
}

void PipelineSink::keepWindow() {
  while (!withinWindow()) readSegment();
}

void PipelineSink::settleAll() {
  if (inTransaction_) {
    commitChunk();
    return;
  }
  while (!segments_.empty()) readSegment();
  if (!pipe_) return;
  try {
    pipe_->leave();
  } catch (...) {
    abandon();
    throw;
  }
  pipe_.reset();
  // A failure inside the last transaction in flight left it aborted.
  conn_.rollbackIfInTransaction();
}

std::optional<Settled> PipelineSink::settled(bool wait) {
  while (settled_.empty() && wait && !segments_.empty()) readSegment();
  if (settled_.empty()) return std::nullopt;
  Settled out = std::move(settled_.front());
  settled_.pop_front();
  return out;
}

void PipelineSink::commitChunk() {
  sendPlain(pg::commitStatement);
  inTransaction_ = false;
  endStaged(false, false);
  settleAll();
  if (!partFailure_) return;
  pg::DbError e = std::move(*partFailure_);
  partFailure_.reset();
  throw e;
}

void PipelineSink::insert(const TableInfo& table, const pg::Params& values, std::string label) {
  ensureTransaction();
  chunk_.push_back({table.prepared, values, std::move(label), true, kStaging});
  chunkBytes_ += paramBytes(values);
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
    sendPlain(pg::commitStatement);
  }
  ScopedTimer t(stats.functionTime);
  sendPlain(pg::beginStatement, true);
  if (!groupCommit_) sendPlain(pg::synchronousCommitStatement, true);
  send(pg::Statement{call, {}, std::string(component), false, pg::Origin::ServerFunction, function}, -1, true);
  for (const pg::Statement& st : alongside) send(st, -1, true);
  sendPlain(pg::commitStatement, true);
  inTransaction_ = false;
  endStaged(true, true);
  fileInFlight_ = true;
  notDurable_ = notDurable_ || groupCommit_;
  keepWindow();
}

void PipelineSink::endFailedFile() {
  // A file that failed before its first row still empties its kind's tables, as the script would.
  if (!inTransaction_ && !file_.pendingDeletes.empty()) ensureTransaction();
  if (!inTransaction_) return;
  sendPlain(pg::commitStatement);
  inTransaction_ = false;
  endStaged(true, false);
  fileInFlight_ = true;
  keepWindow();
}

void PipelineSink::sendAlone(const pg::Statement& st, bool waitForDisk, Command command) {
  openBatch(st.origin);
  send(pg::beginStatement(st.origin), -1, false);
  if (waitForDisk) send(pg::synchronousCommitStatement(st.origin), -1, false);
  send(st, -1, false);
  send(pg::commitStatement(st.origin), -1, false);
  endSegment(std::move(command), paramBytes(st.params));
}

void PipelineSink::write(const pg::Statement& st) {
  if (inTransaction_) throw StagingError(fmt::format("{}: scriere in timpul tranzactiei unui fisier", st.label));
  sendAlone(st, !groupCommit_, Write{session().writes()});
  notDurable_ = notDurable_ || groupCommit_;
  keepWindow();
}

void PipelineSink::makeDurable() {
  if (inTransaction_) throw StagingError("scriere pe disc in timpul tranzactiei unui fisier");
  if (notDurable_) {
    // A transactional message makes the transaction write to the log; its commit then waits until the log
    // is on disk (and on a synchronous standby) up to its commit record, with every commit before it.
    sendAlone({"SELECT pg_catalog.pg_logical_emit_message(true, 'importmivo', 'durabil')", {}, "scriere pe disc"}, true,
              Flush{});
  }
  settleAll();
  if (flushFailure_) {
    pg::DbError e = std::move(*flushFailure_);
    flushFailure_.reset();
    throw e;
  }
  notDurable_ = false;
  if (writeFailure_) throw *writeFailure_;
}

pg::Result PipelineSink::query(const std::string& sql, const pg::Params& params, std::string_view label) {
  if (inTransaction_) throw StagingError(fmt::format("{}: interogare in timpul unei transmisii in flux", label));
  settleAll();
  // Asked for every file: prepared once per connection.
  return conn_.run(prepared(pg::Statement{sql, params, std::string(label)}));
}

pg::Statement PipelineSink::prepared(const pg::Statement& st) {
  if (st.prepared) return st;
  auto name = session().preparedName(st.sql);
  if (!name && !inTransaction_) {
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
  file_.reset();
  file_.emplace(conn_, std::string(), kStaging);
}

void DryRunSink::endFile() { file_.reset(); }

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
  conn_.exec(functionCall(function), component, pg::Origin::ServerFunction, function);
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
