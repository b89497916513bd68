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

// Rows the file in hand keeps before it sends them: a file with more sends them as a part of its own,
// committed and read at once (rows posted are kept until their file's answer is read).
constexpr std::size_t kPartRows = 512;
constexpr std::size_t kPartBytes = 1 << 20;

// The most rows one INSERT takes; shapes of 1, 2, 4, ... rows up to it are prepared as files need them.
constexpr std::size_t kMaxShapeRows = 64;

// Rows that the DELETEs of a kind's later files may leave in its tables before they are vacuumed.
constexpr std::uint64_t kVacuumRows = 1000;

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

std::size_t paramBytes(const pg::Params& params) {
  std::size_t n = 0;
  for (const auto& p : params) n += p ? p->size() : 0;
  return n;
}

// Whether this session may write a message of its own to the server's write-ahead log (one wait for the
// disk for many files).
const char* const kSharedFlushAllowed =
    "SELECT COALESCE(has_function_privilege(to_regprocedure('pg_catalog.pg_logical_emit_message(boolean,text,"
    "text)'), 'EXECUTE'), false)";

}  // namespace

std::string functionCall(const std::string& function) { return fmt::format("SELECT {}()", quoteIdent(function)); }

// ---- ServerSink ----

std::vector<Column> ServerSink::describe(const std::string& table) {
  return columnsOf(conn_.exec(describeSql(table), describeLabel(table), kStaging));
}

pg::Result ServerSink::query(const std::string& sql, const pg::Params& params, std::string_view label) {
  return conn_.execParams(sql, params, label);
}

void ServerSink::runScript(std::string_view component, std::string_view kind, const std::vector<std::string>& tables) {
  // Each statement takes effect as it runs: a later statement that fails leaves the earlier drops and
  // creates done. What was known of the tables is forgotten either way.
  try {
    for (const std::string& statement : scriptStatements(scriptText(kind))) conn_.exec(statement, component, kStaging);
  } catch (const pg::DbError& e) {
    if (!e.runFault()) session().forgetTables(tables);
    throw;
  }
  ++session().stats().scriptsRun;
  session().forgetTables(tables);
}

// ---- PipelineSink ----

bool sharedFlushAllowed(pg::Connection& conn) {
  return pg::value(conn.exec(kSharedFlushAllowed, "setari sesiune"), 0, 0) == "t";
}

void PipelineSink::attach(bool hadPrepared) {
  abandon();
  notDurable_ = false;
  answersLost_ = false;
  writeFailure_.reset();
  file_ = {};
  scriptsRun_.clear();
  deadRows_.clear();
  lastTicketOf_.clear();
  described_.clear();
  shapes_.clear();
  preparedThere_.clear();
  lost_.clear();
  if (hadPrepared) conn_.exec("DEALLOCATE ALL", "DEALLOCATE", kStaging);
  // Staging commits never wait for the disk. Server import functions' commits wait for it together, at a
  // durability point, where the server lets this session write a message of its own to its write-ahead
  // log (a transaction that writes nothing there commits without waiting, whatever synchronous_commit
  // says); where it does not, each waits by itself, and so does every write().
  // Notices and warnings are not read either (pg::Connection discards them): the server need not send
  // them. With files in flight the program reads results only now and then, and what the server sends
  // meanwhile piles up in the connection's buffers (a server function that raises many notices).
  const std::vector<pg::Result> set = conn_.execEach(
      fmt::format("SET synchronous_commit TO off; SET client_min_messages TO error; {}", kSharedFlushAllowed),
      "setari sesiune", kStaging);
  groupCommit_ = pg::value(set.back(), 0, 0) == "t";
}

void PipelineSink::abandon() {
  // A durability point sent and not answered, or a commit whose answer did not come, is not known to have
  // reached the disk: the next durability point is sent, and waits for the disk, whatever was sent before.
  if (!segments_.empty() || !open_.empty()) {
    answersLost_ = true;
    notDurable_ = notDurable_ || groupCommit_;
  }
  segments_.clear();
  queried_.clear();
  answers_.clear();
  open_.clear();
  fileInFlight_ = false;
  pipe_.reset();
}

bool PipelineSink::forgetScripts() {
  const bool skipped = !scriptsRun_.empty();
  scriptsRun_.clear();
  return skipped;
}

void PipelineSink::beginFile() {
  // What an earlier file left unsent (it never ended) is not this file's: it never reaches the server.
  file_ = {};
  fileInFlight_ = false;
  costOfFile_ = {};
}

void PipelineSink::executeScript(std::string_view component, std::string_view kind,
                                 const std::vector<std::string>& tables) {
  file_.kind = std::string(kind);
  if (std::find(scriptsRun_.begin(), scriptsRun_.end(), kind) != scriptsRun_.end()) {
    // The tables exist and are ours: emptying them in the file's transaction is enough.
    file_.skippedScript = true;
    vacuumIfDue(component, tables);
    for (const auto& table : tables) file_.toEmpty.push_back(table);
    return;
  }
  scriptsRun_.emplace_back(kind);
  for (const auto& table : tables) deadRows_.erase(table);
  auto made = tablesOfScript(scriptText(kind));
  if (!std::all_of(tables.begin(), tables.end(), [&](const std::string& t) { return made.contains(t); })) {
    // The columns of its tables must be read from the server once it has run: everything in flight first.
    settleAll();
    try {
      runScriptAtOnce(component, kind, tables);
    } catch (...) {
      std::erase(scriptsRun_, kind);
      throw;
    }
    return;
  }
  // Sent first in the file's batch; the columns are those its text creates.
  session().forgetTables(tables);
  file_.deallocate = forgetShapes(tables);
  for (const auto& table : tables) described_[table] = std::move(made.at(table));
  file_.scriptComponent = std::string(component);
  ++session().stats().scriptsRun;
}

void PipelineSink::runScriptAtOnce(std::string_view component, std::string_view kind,
                                   const std::vector<std::string>& tables) {
  // The INSERTs prepared for the tables the script re-creates, then each statement of the script committed
  // by itself (each takes effect as it runs; the server stops at a failing one and skips the rest), then
  // the columns of its tables: one text, one round trip.
  std::string sql;
  session().forgetTables(tables);
  for (const auto& name : forgetShapes(tables)) sql += fmt::format("DEALLOCATE {};\n", quoteIdent(name));
  for (const auto& statement : scriptStatements(scriptText(kind))) sql += pg::inTransactionOfItsOwn(statement);
  for (const auto& table : tables) sql += describeSql(table) + ";\n";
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
  // Read with the script or from its text, where it ran in this run.
  if (auto it = described_.find(table); it != described_.end()) {
    std::vector<Column> columns = std::move(it->second);
    described_.erase(it);
    return columns;
  }
  settleAll();
  return ServerSink::describe(table);
}

void PipelineSink::vacuumIfDue(std::string_view component, const std::vector<std::string>& tables) {
  std::uint64_t dead = 0;
  for (const auto& table : tables)
    if (const auto it = deadRows_.find(table); it != deadRows_.end()) dead += it->second;
  if (dead < kVacuumRows) return;
  std::string sql = "VACUUM";
  for (std::size_t i = 0; i < tables.size(); ++i) sql += (i == 0 ? " " : ", ") + quoteIdent(tables[i]);
  // VACUUM runs outside any transaction: the first statement of a batch of its own. The server runs it once
  // the files sent before it are done with the tables.
  openPipe();
  send(Role::Other, {std::move(sql), {}, std::string(component), false, kStaging});
  endSegment(Vacuum{});
  for (const auto& table : tables) deadRows_.erase(table);
}

void PipelineSink::openPipe() {
  if (pipe_) return;
  try {
    pipe_.emplace(conn_);
  } catch (...) {
    abandon();
    throw;
  }
}

void PipelineSink::send(Role role, const pg::Statement& st) {
  try {
    pipe_->send(st);
  } catch (...) {
    abandon();
    throw;
  }
  open_.push_back({role, st.prepared ? st.sql : std::string()});
}

void PipelineSink::mark(Role role) {
  while (open_.size() < pipe_->pending()) open_.push_back({role, {}});
}

void PipelineSink::endSegment(Command command) {
  Segment seg{std::move(command), std::move(open_)};
  open_.clear();
  try {
    pipe_->endBatch();
  } catch (...) {
    abandon();
    throw;
  }
  segments_.push_back(std::move(seg));
}

void PipelineSink::sendPreparation(const std::string& name, const std::string& sql, std::string_view label,
                                   pg::Origin origin, std::string_view function, Role role) {
  try {
    pipe_->prepare(name, sql, label, origin, function);
  } catch (...) {
    abandon();
    throw;
  }
  open_.push_back({role, name, true});
  preparedThere_[name] = false;
}

pg::Statement PipelineSink::preparedInBatch(const pg::Statement& st, Role role) {
  std::optional<std::string> name = session().preparedName(st.sql);
  if (!name) {
    name = session().newPreparedName();
    sendPreparation(*name, st.sql, st.label, st.origin, st.function, role);
    session().rememberPrepared(st.sql, *name);
  }
  return pg::Statement{*name, st.params, st.label, true, st.origin, st.function};
}

pg::Statement PipelineSink::prepared(const pg::Statement& st) {
  if (st.prepared) return st;
  // Prepared ahead of its first use, in a batch of its own.
  const bool known = session().preparedName(st.sql).has_value();
  if (!known) openPipe();
  pg::Statement out = preparedInBatch(st, Role::Other);
  if (!known) endSegment(Aside{});
  return out;
}

std::size_t PipelineSink::shapeRows(const TableInfo& table) {
  // A statement takes at most 65,535 parameters.
  std::size_t rows = kMaxShapeRows;
  while (rows > 1 && rows * std::max<std::size_t>(table.columns.size(), 1) > 65535) rows /= 2;
  return rows;
}

std::string PipelineSink::shape(const TableInfo& table, std::size_t rows) {
  const auto key = std::pair(table.table, rows);
  if (const auto it = shapes_.find(key); it != shapes_.end()) return it->second;
  std::string names, values;
  const std::size_t columns = table.columns.size();
  for (std::size_t c = 0; c < columns; ++c) names += (c == 0 ? "" : ", ") + quoteIdent(table.columns[c].name);
  for (std::size_t r = 0; r < rows; ++r) {
    values += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c) values += fmt::format("{}${}", c == 0 ? "" : ", ", r * columns + c + 1);
    values += ')';
  }
  std::string name = session().newPreparedName();
  sendPreparation(name, fmt::format("INSERT INTO {} ({}) VALUES {}", quoteIdent(table.table), names, values),
                  fmt::format("pregatire INSERT {}", table.table), kStaging, {}, Role::Staging);
  return shapes_.emplace(key, std::move(name)).first->second;
}

std::vector<std::string> PipelineSink::forgetShapes(const std::vector<std::string>& tables) {
  std::vector<std::string> there;
  for (auto it = shapes_.begin(); it != shapes_.end();) {
    if (std::find(tables.begin(), tables.end(), it->first.first) == tables.end()) {
      ++it;
      continue;
    }
    if (const auto state = preparedThere_.find(it->second); state != preparedThere_.end()) {
      // One whose preparation is not answered yet stays on the server once made: a name is never used twice,
      // so it only takes the server's memory until the connection ends.
      if (state->second) there.push_back(it->second);
      preparedThere_.erase(state);
    }
    it = shapes_.erase(it);
  }
  return there;
}

void PipelineSink::insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) {
  file_.open = true;
  file_.bytes += paramBytes(values);
  file_.rows.push_back({table, values, std::move(label)});
  ++session().stats().rowsStaged;
  ++deadRows_[table->table];
  if (file_.rows.size() >= kPartRows || file_.bytes >= kPartBytes) sendPart();
}

PipelineSink::Staged PipelineSink::sendStaging(pg::Statement* call) {
  openPipe();
  if (!file_.scriptComponent.empty()) {
    // The prepared INSERTs of the tables it makes again go first; then each statement of the script is
    // committed by itself: each takes effect as it runs, and the server skips the rest after a failing one.
    for (const auto& name : std::exchange(file_.deallocate, {}))
      send(Role::Script, {fmt::format("DEALLOCATE {}", quoteIdent(name)), {}, "DEALLOCATE", false, kStaging});
    for (const auto& statement : scriptStatements(scriptText(file_.kind))) {
      pg::PipelinedTransaction tx(*pipe_, kStaging);
      send(Role::Script, {statement, {}, file_.scriptComponent, false, kStaging});
      tx.commit();
      mark(Role::Script);
    }
    file_.scriptComponent.clear();
  }
  Staged staged{session().ticket(), file_.kind, file_.skippedScript, std::exchange(file_.toEmpty, {}),
                std::exchange(file_.rows, {})};
  file_.bytes = 0;
  if (!staged.kind.empty()) lastTicketOf_[staged.kind] = staged.ticket;
  // Every statement the file needs prepared is prepared before anything of it that can fail but its
  // script: one not made was refused itself, or after a statement that its own error stands for.
  std::vector<pg::Statement> deletes;
  for (const auto& table : staged.emptied)
    deletes.push_back(
        preparedInBatch({deleteSql(table), {}, fmt::format("golire {}", table), false, kStaging}, Role::Staging));
  const std::vector<Insert> inserts = insertsOf(staged.rows);
  if (call != nullptr) *call = preparedInBatch(*call, Role::Staging);
  pg::PipelinedTransaction tx(*pipe_, kStaging);
  for (const pg::Statement& st : deletes) send(Role::Staging, st);
  for (const Insert& insert : inserts) {
    try {
      pipe_->sendRows(insert.statement, insert.rows);
    } catch (...) {
      abandon();
      throw;
    }
    open_.push_back({Role::Rows, insert.statement.sql});
  }
  tx.commit();
  mark(Role::Rows);
  return staged;
}

std::vector<PipelineSink::Insert> PipelineSink::insertsOf(const std::vector<Row>& rows) {
  // Each table's rows in the order they were posted, the tables in the order of their first row; a table's
  // rows in INSERTs of as many rows as a shape takes, a power of two, the largest first.
  std::vector<Insert> inserts;
  std::vector<const TableInfo*> tables;
  for (const Row& row : rows)
    if (std::find(tables.begin(), tables.end(), row.table.get()) == tables.end()) tables.push_back(row.table.get());
  for (const TableInfo* table : tables) {
    std::vector<const Row*> ofTable;
    for (const Row& row : rows)
      if (row.table.get() == table) ofTable.push_back(&row);
    const std::size_t most = shapeRows(*table);
    for (std::size_t at = 0; at < ofTable.size();) {
      std::size_t n = most;
      while (n > ofTable.size() - at) n /= 2;
      Insert insert{{shape(*table, n), {}, {}, true, kStaging}, {}};
      insert.statement.label =
          n == 1 ? ofTable[at]->label : fmt::format("{} - {}", ofTable[at]->label, ofTable[at + n - 1]->label);
      for (std::size_t i = at; i < at + n; ++i) insert.rows.push_back(&ofTable[i]->values);
      inserts.push_back(std::move(insert));
      at += n;
    }
  }
  return inserts;
}

void PipelineSink::endFileBatch(Staged staged, bool callsFunction) {
  const std::uint64_t ticket = staged.ticket;
  std::size_t bytes = 0;
  for (const Row& row : staged.rows) bytes += paramBytes(row.values);
  costOfFile_ = {open_.size(), bytes};
  endSegment(FileEnd{std::move(staged), callsFunction});
  answers_.push_back({Settled{Settled::Of::File, ticket, std::nullopt, false}, false, false});
  fileInFlight_ = true;
  file_.open = false;
}

void PipelineSink::sendPart() {
  // The rows after these are sent only once these are known to be taken: the part is read at once.
  Staged staged = sendStaging();
  const std::uint64_t ticket = staged.ticket;
  endSegment(FilePart{std::move(staged)});
  answers_.push_back({Settled{Settled::Of::File, ticket, std::nullopt, false}, false, true});
  std::optional<pg::DbError> error = takeAnswer(std::prev(answers_.end()));
  if (error) throw *error;
}

std::optional<pg::DbError> PipelineSink::takeAnswer(std::deque<Answer>::iterator answer) {
  // Reading a segment neither adds answers nor takes any: `answer` stays valid.
  while (!answer->complete) {
    if (segments_.empty()) throw std::logic_error("un raspuns asteptat fara nimic trimis");
    readSegment();
  }
  std::optional<pg::DbError> error = std::move(answer->settled.error);
  answers_.erase(answer);
  return error;
}

void PipelineSink::callFunction(const std::string& function, std::string_view component,
                                std::span<const pg::Statement> alongside) {
  StagingStats& stats = session().stats();
  pg::Statement call{functionCall(function), {}, std::string(component), false, pg::Origin::ServerFunction, function};
  Staged staged = [&] {
    ScopedTimer t(stats.stagingTime);
    return sendStaging(&call);  // a file without rows still empties its tables
  }();
  ScopedTimer t(stats.functionTime);
  {
    pg::PipelinedTransaction tx(*pipe_, kStaging);
    if (!groupCommit_) tx.waitForDisk();
    mark(Role::Function);
    send(Role::Function, call);
    for (const pg::Statement& st : alongside) send(Role::Function, st);
    tx.commit();
    mark(Role::Function);
  }
  endFileBatch(std::move(staged), true);
  notDurable_ = notDurable_ || groupCommit_;
}

void PipelineSink::endFailedFile() {
  // The rows posted before the failure go to the server; a file that failed before its first row still
  // makes or empties its kind's tables, as its script would.
  if (file_.rows.empty() && file_.toEmpty.empty() && file_.scriptComponent.empty()) {
    file_.open = false;
    return;
  }
  endFileBatch(sendStaging(), false);
}

void PipelineSink::write(const pg::Statement& st) {
  if (file_.open) throw StagingError(fmt::format("{}: scriere in timpul tranzactiei unui fisier", st.label));
  openPipe();
  {
    pg::PipelinedTransaction tx(*pipe_, st.origin);
    if (!groupCommit_) tx.waitForDisk();
    mark(Role::Other);
    send(Role::Other, st);
    tx.commit();
    mark(Role::Other);
  }
  const std::uint64_t number = session().writes();
  endSegment(Write{number});
  answers_.push_back({Settled{Settled::Of::Write, number, std::nullopt, false}, false, false});
  notDurable_ = notDurable_ || groupCommit_;
}

std::optional<std::uint64_t> PipelineSink::requestDurable() {
  if (file_.open) throw StagingError("scriere pe disc in timpul tranzactiei unui fisier");
  if (!notDurable_ && !answersLost_ && segments_.empty()) return std::nullopt;
  openPipe();
  if (notDurable_) {
    // A transactional message makes the transaction write to the log; its commit then waits until the log
    // is on disk (and on a synchronous standby) up to its commit record, with every commit before it.
    pg::PipelinedTransaction tx(*pipe_, pg::Origin::Own);
    tx.waitForDisk();
    mark(Role::Other);
    send(Role::Other,
         {"SELECT pg_catalog.pg_logical_emit_message(true, 'importmivo', 'durabil')", {}, "scriere pe disc"});
    tx.commit();
    mark(Role::Other);
  }
  // Otherwise every commit before it waited for the disk by itself: its answer says they are all answered.
  const std::uint64_t number = ++flushes_;
  endSegment(Flush{number});
  answers_.push_back({Settled{Settled::Of::Flush, number, std::nullopt, false}, false, false});
  notDurable_ = false;
  answersLost_ = false;
  return number;
}

void PipelineSink::makeDurable() {
  if (const std::optional<std::uint64_t> flush = requestDurable())
    if (std::optional<pg::DbError> error = takeAnswer(answerOf(Settled::Of::Flush, *flush))) throw *error;
  if (writeFailure_) throw *writeFailure_;
}

std::optional<Settled> PipelineSink::settled(bool wait) {
  while (answers_.empty() || !answers_.front().complete) {
    if (!wait || segments_.empty()) return std::nullopt;
    readSegment();
  }
  Settled out = std::move(answers_.front().settled);
  answers_.pop_front();
  return out;
}

std::deque<PipelineSink::Answer>::iterator PipelineSink::answerOf(Settled::Of of, std::uint64_t number) {
  const auto it = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
    return a.settled.of == of && a.settled.number == number && !a.complete;
  });
  if (it == answers_.end()) throw std::logic_error("raspunsul serverului nu corespunde nicio comenzi trimise");
  return it;
}

PipelineSink::Answer& PipelineSink::complete(Settled::Of of, std::uint64_t number, std::optional<pg::DbError> error) {
  Answer& answer = *answerOf(of, number);
  answer.complete = true;
  answer.settled.error = std::move(error);
  return answer;
}

void PipelineSink::completeFile(std::uint64_t ticket, std::optional<pg::DbError> error, bool skippedScript) {
  Settled& settled = complete(Settled::Of::File, ticket, std::move(error)).settled;
  // Where the file emptied tables its kind's script made earlier, a staging table missing means that a server
  // import function dropped them: every kind runs its script again at its next file.
  settled.stagingTablesGone = settled.error && pg::stagingTableMissing(*settled.error) && skippedScript;
  if (settled.stagingTablesGone) scriptsRun_.clear();
}

void PipelineSink::readSegment() {
  // The segment stays in flight until its answer is read: a connection lost meanwhile drops it unanswered.
  std::optional<pg::Pipeline::Failure> failure;
  std::vector<pg::Result> rows;
  try {
    failure = pipe_->readBatch(&rows);
  } catch (...) {
    abandon();
    throw;
  }
  if (failure && failure->error.runFault()) {
    abandon();
    throw failure->error;
  }
  Segment seg = std::move(segments_.front());
  segments_.pop_front();
  settlePreparations(seg.sent, failure);
  std::optional<pg::DbError> error;
  Role failedAs = Role::Other;
  if (failure) {
    failedAs = seg.sent[failure->index].role;
    error = std::move(failure->error);
  }
  std::visit(Overloaded{
                 [&](FileEnd& end) { settleStaged(end.staged, failedAs, std::move(error), end.callsFunction); },
                 [&](FilePart& part) { settleStaged(part.staged, failedAs, std::move(error), false); },
                 [&](Probe& probe) {
                   // The row refused alone, or the first error where none is.
                   completeFile(probe.ticket,
                                error && failedAs == Role::Probe ? std::move(error) : std::move(probe.first),
                                probe.skippedScript);
                 },
                 [&](const Query& query) {
                   queried_.insert_or_assign(
                       query.number, Queried{std::move(error), rows.empty() ? nullptr : std::move(rows.front())});
                 },
                 [&](const Vacuum&) {
                   // Only the speed of later files depends on it: a refused VACUUM fails nothing.
                   if (!error) ++session().stats().vacuums;
                 },
                 [](const Aside&) {},
                 [&](const Write& write) {
                   if (error && !writeFailure_) writeFailure_.emplace(*error, write.number);
                   complete(Settled::Of::Write, write.number, std::move(error));
                 },
                 [&](const Flush& flush) {
                   if (error) notDurable_ = true;  // nothing before it is known durable
                   complete(Settled::Of::Flush, flush.number, std::move(error));
                 },
             },
             seg.command);
}

void PipelineSink::settlePreparations(const std::vector<Sent>& sent, std::optional<pg::Pipeline::Failure>& failure) {
  const std::size_t failedAt = failure ? failure->index : sent.size();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!sent[i].prepares) continue;
    const auto state = preparedThere_.find(sent[i].prepared);
    if (state == preparedThere_.end()) continue;  // forgotten meanwhile
    if (i < failedAt) {
      state->second = true;
      continue;
    }
    // Not made: forgotten, so that the next file that needs it prepares it again.
    lost_.insert_or_assign(sent[i].prepared, failure->error);
    preparedThere_.erase(state);
    session().forgetPrepared(sent[i].prepared);
    std::erase_if(shapes_, [&](const auto& s) { return s.second == sent[i].prepared; });
  }
  // A batch sent before the loss was read used the statement: its error is the preparation's.
  if (failure && failure->error.sqlstate() == "26000")
    if (const auto lost = lost_.find(sent[failure->index].prepared); lost != lost_.end()) failure->error = lost->second;
}

void PipelineSink::settleStaged(Staged& staged, Role failedAs, std::optional<pg::DbError> error, bool callsFunction) {
  if (!error) {
    if (callsFunction) ++session().stats().functionsCalled;
  } else if (failedAs == Role::Rows) {
    // Which row was refused, with the rows before it kept: the file's answer waits for the probe.
    sendProbe(staged, std::move(*error));
    return;
  } else if (failedAs == Role::Script) {
    // The kind's tables are not what its script makes: it runs again at the next file of the kind.
    std::erase(scriptsRun_, staged.kind);
  }
  completeFile(staged.ticket, std::move(error), staged.skippedScript);
}

void PipelineSink::sendProbe(Staged& staged, pg::DbError first) {
  // The rows stay where no later file of the kind has emptied the tables since (it would have emptied them
  // anyway): the tables the batch emptied are emptied again, and each row is committed by itself up to the
  // refused one. Otherwise the probe only finds the row, and all of it is rolled back.
  const auto last = lastTicketOf_.find(staged.kind);
  const bool keep = last != lastTicketOf_.end() && last->second == staged.ticket;
  openPipe();
  const auto emptyAgain = [&] {
    for (const auto& table : staged.emptied)
      send(Role::Other, {deleteSql(table), {}, fmt::format("golire {}", table), false, kStaging});
  };
  const auto sendAlone = [&](const Row& row) {
    send(Role::Probe, {row.table->insertSql, row.values, row.label, false, kStaging});
  };
  if (keep) {
    if (!staged.emptied.empty()) {
      pg::PipelinedTransaction emptying(*pipe_, kStaging);
      emptyAgain();
      emptying.commit();
      mark(Role::Other);
    }
    for (const Row& row : staged.rows) {
      pg::PipelinedTransaction one(*pipe_, kStaging);
      sendAlone(row);
      one.commit();
      mark(Role::Other);
    }
  } else {
    pg::PipelinedTransaction all(*pipe_, kStaging);
    emptyAgain();
    for (const Row& row : staged.rows) sendAlone(row);
    all.rollback();
    mark(Role::Other);
  }
  endSegment(Probe{staged.ticket, std::move(first), staged.skippedScript});
}

void PipelineSink::settleAll() {
  while (!segments_.empty()) readSegment();
  if (!pipe_) return;
  try {
    pipe_->leave();
  } catch (...) {
    abandon();
    throw;
  }
  pipe_.reset();
}

pg::Result PipelineSink::query(const std::string& sql, const pg::Params& params, std::string_view label) {
  return answer(ask(sql, params, label));
}

std::uint64_t PipelineSink::ask(const std::string& sql, const pg::Params& params, std::string_view label) {
  if (file_.open) throw StagingError(fmt::format("{}: interogare in timpul unei transmisii in flux", label));
  // Sent behind what is in flight (prepared once per connection, with it where new): its answer comes with
  // theirs, and the pipeline goes on.
  openPipe();
  const pg::Statement st = preparedInBatch({sql, params, std::string(label)}, Role::Other);
  try {
    pipe_->sendQuery(st);
  } catch (...) {
    abandon();
    throw;
  }
  open_.push_back({Role::Other, st.sql});
  const std::uint64_t number = ++asks_;
  endSegment(Query{number});
  return number;
}

pg::Result PipelineSink::answer(std::uint64_t asked) {
  auto it = queried_.find(asked);
  while (it == queried_.end()) {
    if (segments_.empty()) throw std::logic_error("raspunsul unei interogari care nu a fost trimisa");
    readSegment();
    it = queried_.find(asked);
  }
  Queried answer = std::move(it->second);
  queried_.erase(it);
  if (answer.error) {
    // The caller may ask the connection about it (a wrong setup's fix names the role and schema).
    settleAll();
    throw *answer.error;
  }
  return std::move(answer.rows);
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

void DryRunSink::insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) {
  conn_.execParams(table->insertSql, values, label, kStaging);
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

void RecordingSink::insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string) {
  row(table->table, values);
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
