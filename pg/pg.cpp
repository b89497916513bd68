/*
 * Wraps libpq for the importer: a session opened with fixed settings, and statements run singly,
 * as one multi-statement string or in pipeline batches. Each failed result becomes a DbError
 * carrying its SQLSTATE, label, origin and function. Every wait on the server sits under a
 * WaitGuard named by its label, and errorOf asks cutOffAfter whether the server went unreachable.
 * A Pipeline holds the current batch's statements until endBatch queues them behind a sync, and
 * readBatch takes the oldest batch, pairing results with statements in send order.
 */
#include "pg/pg.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>

#include "pg/faults.h"
#include "pg/wait_watch.h"

namespace pg {

DbError::DbError(std::string message, std::string sqlstate, bool connectionLost, std::string label, Origin origin,
                 std::string function)
    : std::runtime_error(std::move(message)),
      sqlstate_(std::move(sqlstate)),
      connectionLost_(connectionLost),
      label_(std::move(label)),
      origin_(origin),
      function_(std::move(function)) {}

// True only when classify gives RunBreaksDown, as for a lost connection or any class 08 state;
// answerEach throws such failures instead of handing them back.
bool DbError::runFault() const { return classify(sqlstate_, connectionLost_, origin_) == Fault::RunBreaksDown; }

namespace {

// A null field becomes empty, and the trailing newlines and spaces that libpq messages carry are
// cut, so messages can be joined on one line.
std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void discardNotice(void*, const PGresult*) {}

}  // namespace

// Takes the most detailed source available: the result's SQLSTATE, primary message and detail,
// else the result's whole message, else the connection's, else a fixed text. The connection counts
// as lost when it is null or not CONNECTION_OK.
DbError errorOf(PGconn* conn, const PGresult* res, std::string_view label, Origin origin, std::string_view function) {
  const bool lost = conn == nullptr || PQstatus(conn) != CONNECTION_OK;
  std::string sqlstate;
  std::string primary;
  std::string detail;
  if (res != nullptr) {
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) sqlstate = s;
    primary = trimmed(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
    detail = trimmed(PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL));
    if (primary.empty()) primary = trimmed(PQresultErrorMessage(res));
  }
  if (primary.empty() && conn != nullptr) primary = trimmed(PQerrorMessage(conn));
  if (primary.empty()) primary = "eroare necunoscuta";
  // A lost connection with no SQLSTATE gets 08006, so classify sees class 08 and ends the run
  // instead of failing the file.
  if (lost && sqlstate.empty()) sqlstate = "08006";
  // Only when lost and cutOffAfter reports a duration: the server's message is replaced by one
  // giving how many seconds it went unanswered, and the error is marked unreachable.
  if (const auto after = lost ? cutOffAfter(conn) : std::nullopt) {
    DbError cut(fmt::format("serverul bazei de date nu a mai putut fi contactat de {} s (nicio conexiune noua nu a "
                            "primit raspuns, de doua ori la rand): reteaua sau serverul nu mai raspunde; conexiunea a "
                            "fost inchisa [{}; SQLSTATE {}]",
                            after->count(), label, sqlstate),
                sqlstate, true, std::string(label), origin, std::string(function));
    cut.markUnreachable();
    return cut;
  }
  std::string message = primary;
  if (!detail.empty()) message += fmt::format(" ({})", detail);
  // For example primary "relation x does not exist", no detail, label "insert" and 42P01 give
  // "relation x does not exist [insert; SQLSTATE 42P01]"; an empty state shows as "-".
  message += fmt::format(" [{}; SQLSTATE {}]", label, sqlstate.empty() ? "-" : sqlstate);
  return DbError(std::move(message), std::move(sqlstate), lost, std::string(label), origin, std::string(function));
}

// Takes ownership of res first, so it is freed on both paths. A null result, or any status but
// command ok, tuples ok or pipeline sync (an empty query included), throws.
Result check(PGconn* conn, PGresult* res, std::string_view label, Origin origin, std::string_view function) {
  Result r(res);
  if (r) {
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_PIPELINE_SYNC) return r;
  }
  throw errorOf(conn, r.get(), label, origin, function);
}

void ResultDeleter::operator()(PGresult* r) const { PQclear(r); }
void ConnDeleter::operator()(PGconn* c) const { PQfinish(c); }

int rowCount(const Result& r) { return PQntuples(r.get()); }
int columnCount(const Result& r) { return PQnfields(r.get()); }
// SQL NULL comes back as nullopt, so it stays distinct from an empty string.
std::optional<std::string> value(const Result& r, int row, int column) {
  if (PQgetisnull(r.get(), row, column)) return std::nullopt;
  return std::string(PQgetvalue(r.get(), row, column));
}

std::vector<ResultColumn> resultColumns(const Result& r) {
  std::vector<ResultColumn> columns;
  const int n = PQnfields(r.get());
  columns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) columns.push_back({PQfname(r.get(), i), PQftype(r.get(), i)});
  return columns;
}

// Flattens every row's parameters into one array in row order: two rows of three give six
// pointers, the first row's then the second's. The pointers borrow the Params strings, which must
// outlive the arrays; nullopt becomes a null pointer, sent as SQL NULL.
ParamArrays::ParamArrays(std::span<const Params* const> rows) {
  std::size_t n = 0;
  for (const Params* row : rows) n += row->size();
  values.reserve(n);
  for (const Params* row : rows)
    for (const auto& v : *row) values.push_back(v ? v->c_str() : nullptr);
}

ParamArrays::ParamArrays(const Params& p) {
  values.reserve(p.size());
  for (const auto& v : p) values.push_back(v ? v->c_str() : nullptr);
}

Connection Connection::open(const std::string& conninfo, const SessionSettings& session) {
  // Later keywords win: the connection string (expanded from dbname) overrides the defaults before it,
  // and the client encoding is always UTF8. libpq itself never prompts for a password. A connect timeout
  // that PGCONNECT_TIMEOUT sets is left to libpq, which reads it only when no keyword is given.
  const std::string timeout = std::to_string(kConnectTimeoutSeconds);
  std::vector<const char*> keys = {"application_name",    "keepalives",       "keepalives_idle",
                                   "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> vals = {"importmivo",     "1", kKeepalivesIdle, kKeepalivesInterval, kKeepalivesCount,
                                   kTcpUserTimeoutMs};
  // connect_timeout is added only when PGCONNECT_TIMEOUT is unset or empty, since the keyword
  // would otherwise override it.
  if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env == nullptr || *env == '\0') {
    keys.push_back("connect_timeout");
    vals.push_back(timeout.c_str());
  }
  // The null key and value end both arrays. An empty conninfo gives a null dbname, which libpq
  // skips, leaving its environment and defaults.
  keys.insert(keys.end(), {"dbname", "client_encoding", nullptr});
  vals.insert(vals.end(), {conninfo.empty() ? nullptr : conninfo.c_str(), "UTF8", nullptr});
  PGconn* raw = PQconnectdbParams(keys.data(), vals.data(), /*expand_dbname=*/1);
  forgetCutOff(raw);
  // Wrapped before the status check, so a failed handle is still finished by the deleter when the
  // throw below leaves.
  Connection c(raw);
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
    std::string why = raw ? trimmed(PQerrorMessage(raw)) : "memorie insuficienta";
    throw DbError(fmt::format("Nu se poate face conexiunea la baza de date: {}", why), "08001", true, "conectare");
  }
  PQsetNoticeReceiver(raw, discardNotice, nullptr);

  // The session's settings, in one round trip. The server notices soon that the program has gone (killed,
  // machine lost) and ends the backend, which frees the run lock; servers before PostgreSQL 14 lack the
  // setting and go without. A staging table or a row that another session holds makes the statement give up
  // (and the file be tried again later) instead of waiting for ever; a lock_timeout of the role or database
  // stays.
  std::string settings;
  if (PQserverVersion(raw) >= 140000)
    settings += fmt::format("SET client_connection_check_interval = '{}';\n", kClientConnectionCheckInterval);
  // set_config with false sets lock_timeout for the session, not only this transaction.
  settings += fmt::format(
      "SELECT CASE WHEN current_setting('lock_timeout') IN ('0', '0ms') THEN set_config('lock_timeout', '{}', false) "
      "END;\n",
      kDefaultLockTimeout);
  // Seconds become milliseconds: 30 gives SET statement_timeout = 30000. Zero or less leaves the
  // server's setting.
  if (session.statementTimeoutSeconds > 0)
    settings +=
        fmt::format("SET statement_timeout = {};\n", static_cast<long long>(session.statementTimeoutSeconds * 1000));
  // All settings go in one simple-query round trip; a failure throws, and c's destruction closes
  // the connection.
  c.exec(settings, "setari conexiune");
  return c;
}

Result Connection::exec(const std::string& sql, std::string_view label, Origin origin, std::string_view function) {
  const WaitGuard waiting(label, get());
  return check(get(), PQexec(get(), sql.c_str()), label, origin, function);
}

// Reads every result up to the ending null, so the connection is free again afterwards. Only the
// first fatal error is kept, and it is thrown after the drain; the other results return in order.
std::vector<Result> Connection::execEach(const std::string& sql, std::string_view label, Origin origin) {
  PGconn* c = get();
  const WaitGuard waiting(label, c);
  if (PQsendQuery(c, sql.c_str()) != 1) throw errorOf(c, nullptr, label, origin);
  std::vector<Result> results;
  std::optional<DbError> failure;
  while (PGresult* r = PQgetResult(c)) {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_FATAL_ERROR) {
      if (!failure) failure = errorOf(c, r, label, origin);
      PQclear(r);
      continue;
    }
    results.emplace_back(r);
  }
  if (failure) throw *failure;
  // A connection lost during the drain may end the results without any fatal one, so its status is
  // checked too.
  if (PQstatus(c) != CONNECTION_OK) throw errorOf(c, nullptr, label, origin);
  return results;
}

Result Connection::execParams(const std::string& sql, const Params& params, std::string_view label, Origin origin,
                              std::string_view function) {
  ParamArrays a(params);
  const WaitGuard waiting(label, get());
  return check(get(), PQexecParams(get(), sql.c_str(), a.count(), nullptr, a.values.data(), nullptr, nullptr, 0), label,
               origin, function);
}

Result Connection::run(const Statement& st) {
  if (!st.prepared) return execParams(st.sql, st.params, st.label, st.origin, st.function);
  ParamArrays a(st.params);
  const WaitGuard waiting(st.label, get());
  return check(get(), PQexecPrepared(get(), st.sql.c_str(), a.count(), a.values.data(), nullptr, nullptr, 0), st.label,
               st.origin, st.function);
}

void Connection::prepare(const std::string& name, const std::string& sql, std::string_view label, Origin origin,
                         std::string_view function) {
  const WaitGuard waiting(label, get());
  check(get(), PQprepare(get(), name.c_str(), sql.c_str(), 0, nullptr), label, origin, function);
}

bool Connection::idle() const { return PQtransactionStatus(get()) == PQTRANS_IDLE; }
bool Connection::inFailedTransaction() const { return PQtransactionStatus(get()) == PQTRANS_INERROR; }
int Connection::backendPid() const { return PQbackendPID(get()); }

void Connection::rollbackIfInTransaction() {
  const PGTransactionStatusType ts = PQtransactionStatus(get());
  if (ts == PQTRANS_INERROR || ts == PQTRANS_INTRANS) exec("ROLLBACK", "ROLLBACK");
}

// ---- Pipeline ----

Pipeline::Pipeline(Connection& conn) : conn_(conn.get()) {
  if (PQenterPipelineMode(conn_) != 1) throw errorOf(conn_, nullptr, "pipeline");
}

Pipeline::~Pipeline() {
  if (!active_) return;
  // Ends what was sent with one more sync and reads every result up to the last sync (two nulls in a row:
  // nothing is left), so that the connection can leave pipeline mode.
  if (PQstatus(conn_) == CONNECTION_OK && PQpipelineSync(conn_) == 1) {
    const WaitGuard waiting("pipeline", conn_);
    // One sync is owed per batch queued and not read, plus the one just sent: two unread batches
    // mean reading three syncs. Two nulls in a row or a lost connection also stop the loop.
    std::size_t syncs = owed_.size() + 1;
    int nulls = 0;
    while (syncs > 0 && nulls < 2 && PQstatus(conn_) == CONNECTION_OK) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        ++nulls;
        continue;
      }
      nulls = 0;
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) --syncs;
      PQclear(r);
    }
  }
  PQexitPipelineMode(conn_);
}

void Pipeline::send(const Statement& st) { sendWith(st, ParamArrays(st.params)); }

void Pipeline::sendQuery(const Statement& st) { sendWith(st, ParamArrays(st.params), true); }

void Pipeline::sendRows(const Statement& st, std::span<const Params* const> rows) { sendWith(st, ParamArrays(rows)); }

void Pipeline::sendWith(const Statement& st, const ParamArrays& a, bool query) {
  // A full socket blocks the send: a network gone silent is watched here too.
  const WaitGuard waiting(st.label, conn_);
  const int ok =
      st.prepared ? PQsendQueryPrepared(conn_, st.sql.c_str(), a.count(), a.values.data(), nullptr, nullptr, 0)
                  : PQsendQueryParams(conn_, st.sql.c_str(), a.count(), nullptr, a.values.data(), nullptr, nullptr, 0);
  // Recorded only after a successful send, so sent_ lists the statements on the wire in order;
  // query marks those whose rows readBatch hands back.
  Sent sent{st.label, st.origin, st.function, query};
  if (ok != 1) throw failureOf(sent, nullptr);
  sent_.push_back(std::move(sent));
}

void Pipeline::prepare(const std::string& name, const std::string& sql, std::string_view label, Origin origin,
                       std::string_view function) {
  const WaitGuard waiting(label, conn_);
  Sent sent{std::string(label), origin, std::string(function)};
  if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) != 1) throw failureOf(sent, nullptr);
  sent_.push_back(std::move(sent));
}

DbError Pipeline::failureOf(const Sent& st, const PGresult* res) const {
  return errorOf(conn_, res, st.label, st.origin, st.function);
}

void Pipeline::flush() {
  const WaitGuard waiting("pipeline", conn_);
  if (PQflush(conn_) == -1)
    throw sent_.empty() ? errorOf(conn_, nullptr, "pipeline") : failureOf(sent_.back(), nullptr);
}

void Pipeline::endBatch() {
  const WaitGuard waiting("sincronizare", conn_);
  if (PQpipelineSync(conn_) != 1) throw errorOf(conn_, nullptr, "sincronizare");
  owed_.push_back(std::move(sent_));
  sent_.clear();
}

std::optional<Pipeline::Failure> Pipeline::readBatch(std::vector<Result>* queried) {
  // Requires a batch queued by endBatch: owed_ must not be empty.
  const std::vector<Sent> batch = std::move(owed_.front());
  owed_.pop_front();
  std::optional<Failure> first;
  // The wait is the batch's, named by its last statement (what the server runs last for it).
  const WaitGuard waiting(batch.empty() ? std::string_view("sincronizare") : std::string_view(batch.back().label),
                          conn_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Result r(PQgetResult(conn_));
    if (!r) throw failureOf(batch[i], nullptr);  // the connection broke
    const ExecStatusType status = PQresultStatus(r.get());
    // Only the first fatal error is kept, with its index. After it the server skips the batch's
    // remaining statements up to the sync, and their results are read and dropped.
    if (status == PGRES_FATAL_ERROR && !first) first.emplace(Failure{i, failureOf(batch[i], r.get())});
    if (status == PGRES_TUPLES_OK && batch[i].query && queried != nullptr) queried->push_back(std::move(r));
    r.reset(PQgetResult(conn_));  // the null that ends each statement's results
  }
  Result sync(PQgetResult(conn_));
  // Each batch ends with exactly one sync result; anything else means results and statements no
  // longer line up.
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) throw errorOf(conn_, nullptr, "sincronizare");
  return first;
}

// Each statement is its own batch, so a failing one aborts only itself. Answers come in statement
// order, with a failure given as its error and a query without rows as a null result. A run fault
// throws at once and leaves the destructor to drain.
std::vector<Answer> answerEach(Connection& conn, std::span<const Statement> statements) {
  Pipeline pipe(conn);
  for (const Statement& st : statements) {
    pipe.sendQuery(st);
    pipe.endBatch();
  }
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    std::vector<Result> rows;
    std::optional<Pipeline::Failure> failure = pipe.readBatch(&rows);
    if (failure && failure->error.runFault()) throw failure->error;
    if (failure)
      answers.push_back({nullptr, std::move(failure->error)});
    else
      answers.push_back({rows.empty() ? nullptr : std::move(rows.front()), std::nullopt});
  }
  pipe.leave();
  return answers;
}

void Pipeline::leave() {
  // Fails unless every result has been read. active_ is cleared only on success, so otherwise the
  // destructor still drains.
  if (PQexitPipelineMode(conn_) != 1) throw errorOf(conn_, nullptr, "pipeline");
  active_ = false;
}

// Returns the settings the string gives, skipping keywords with no value, or else libpq's error
// with trailing newlines and spaces cut. A null error with no result is reported as out of memory.
ConninfoParse parseConninfo(const std::string& conninfo) {
  ConninfoParse out;
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  if (parsed == nullptr) {
    out.error = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    while (!out.error.empty() && (out.error.back() == '\n' || out.error.back() == ' ')) out.error.pop_back();
    return out;
  }
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    if (o->val != nullptr) out.settings.emplace_back(o->keyword, o->val);
  PQconninfoFree(parsed);
  return out;
}

}  // namespace pg
