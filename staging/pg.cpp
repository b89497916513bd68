#include "staging/pg.h"

#include <fmt/format.h>

#include <cstdlib>

#include "staging/faults.h"

namespace pg {

DbError::DbError(std::string message, std::string sqlstate, std::string label, std::string file, bool connectionLost)
    : std::runtime_error(std::move(message)),
      sqlstate_(std::move(sqlstate)),
      label_(std::move(label)),
      file_(std::move(file)),
      connectionLost_(connectionLost) {}

bool DbError::runFault() const { return classify(sqlstate_, connectionLost_, Origin::Staging) == Fault::RunBreaksDown; }

namespace {

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void discardNotice(void*, const PGresult*) {}

}  // namespace

DbError errorOf(PGconn* conn, const PGresult* res, std::string_view label, std::string_view file) {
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
  if (lost && sqlstate.empty()) sqlstate = "08006";
  std::string message = primary;
  if (!detail.empty()) message += fmt::format(" ({})", detail);
  message += fmt::format(" [{}; SQLSTATE {}]", label, sqlstate.empty() ? "-" : sqlstate);
  return DbError(std::move(message), std::move(sqlstate), std::string(label), std::string(file), lost);
}

Result check(PGconn* conn, PGresult* res, std::string_view label, std::string_view file) {
  Result r(res);
  if (r) {
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_PIPELINE_SYNC) return r;
  }
  throw errorOf(conn, r.get(), label, file);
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
  std::vector<const char*> keys = {"application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                                   "keepalives_count"};
  std::vector<const char*> vals = {"importmivo", "1", "60", "10", "6"};
  if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env == nullptr || *env == '\0') {
    keys.push_back("connect_timeout");
    vals.push_back(timeout.c_str());
  }
  keys.insert(keys.end(), {"dbname", "client_encoding", nullptr});
  vals.insert(vals.end(), {conninfo.empty() ? nullptr : conninfo.c_str(), "UTF8", nullptr});
  PGconn* raw = PQconnectdbParams(keys.data(), vals.data(), /*expand_dbname=*/1);
  Connection c(raw);
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
    std::string why = raw ? trimmed(PQerrorMessage(raw)) : "memorie insuficienta";
    throw DbError(fmt::format("Nu se poate face conexiunea la baza de date: {}", why), "08001", "conectare", "", true);
  }
  PQsetNoticeReceiver(raw, discardNotice, nullptr);

  // The server notices soon that the program has gone (killed, machine lost) and ends the backend, which
  // frees the run lock. Servers before PostgreSQL 14 lack the setting and go without.
  if (PQserverVersion(raw) >= 140000)
    c.exec(fmt::format("SET client_connection_check_interval = '{}'", kClientConnectionCheckInterval),
           "client_connection_check_interval");
  // A staging table or a row that another session holds makes the statement give up (and the file be
  // tried again later) instead of waiting for ever; a lock_timeout of the role or database stays.
  c.exec(fmt::format("SELECT CASE WHEN current_setting('lock_timeout') IN ('0', '0ms') "
                     "THEN set_config('lock_timeout', '{}', false) END",
                     kDefaultLockTimeout),
         "lock_timeout");
  if (session.statementTimeoutSeconds > 0)
    c.exec(fmt::format("SET statement_timeout = {}", static_cast<long long>(session.statementTimeoutSeconds * 1000)),
           "statement_timeout");
  return c;
}

Result Connection::exec(const std::string& sql, std::string_view label, std::string_view file) {
  return check(get(), PQexec(get(), sql.c_str()), label, file);
}

Result Connection::execParams(const std::string& sql, const Params& params, std::string_view label,
                              std::string_view file) {
  ParamArrays a(params);
  return check(get(), PQexecParams(get(), sql.c_str(), a.count(), nullptr, a.values.data(), nullptr, nullptr, 0), label,
               file);
}

Result Connection::execPrepared(const std::string& name, const Params& params, std::string_view label,
                                std::string_view file) {
  ParamArrays a(params);
  return check(get(), PQexecPrepared(get(), name.c_str(), a.count(), a.values.data(), nullptr, nullptr, 0), label,
               file);
}

}  // namespace pg
