// A small RAII layer over libpq: the connection, results, a pipeline scope, and one function that
// checks every result. Only this layer calls libpq (tests/calls_stay_in_their_layer.sh keeps it so).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/handles.h"

namespace pg {

struct ResultDeleter {
  void operator()(PGresult* r) const;
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const;
};

// Who wrote a statement. Set where the statement is made and carried into its error, it decides who can
// fix the error (pg/faults.h).
enum class Origin {
  Own,             // the program's own objects: the error log, the journal, the version, the checks
  Staging,         // a staging script or a staging row, and what the staging layer sends around them
  ServerFunction,  // the call of a server import function (and whatever that function runs)
};

// A database error: the server's message with the label of the statement and the SQLSTATE, and who
// wrote the statement.
class DbError : public std::runtime_error {
 public:
  DbError(std::string message, std::string sqlstate, bool connectionLost, std::string label = {},
          Origin origin = Origin::Own, std::string function = {});

  const std::string& sqlstate() const { return sqlstate_; }
  // The label of the statement that failed (a component's name, "dsmivo_import_log_err", ...), for
  // messages.
  const std::string& label() const { return label_; }
  Origin origin() const { return origin_; }
  // The server import function the statement called (Origin::ServerFunction); empty otherwise.
  const std::string& function() const { return function_; }
  bool connectionLost() const { return connectionLost_; }
  // The connection was cut off because the server could no longer be reached at all (pg/wait_watch.h):
  // no statement, and no document, is to blame.
  bool unreachable() const { return unreachable_; }
  void markUnreachable() { unreachable_ = true; }
  // True when the run cannot go on: the connection is gone or the server is going away
  // (pg/faults.h). Every other error ends the file's import; whether the file is to blame for it
  // (22 data, 23 integrity, P0001 raised by a server import function, a statement timeout, ...) or the
  // setup or passing contention is, the run decides with pg::classify.
  bool runFault() const;

 private:
  std::string sqlstate_;
  bool connectionLost_;
  std::string label_;
  Origin origin_;
  std::string function_;
  bool unreachable_ = false;
};

// Parameters of one statement: text values, a missing value is SQL NULL.
using Params = std::vector<std::optional<std::string>>;

// One statement with its parameters, the label that names it in errors and who wrote it. `prepared`:
// `sql` is the name of a statement prepared on the connection.
struct Statement {
  std::string sql;
  Params params = {};
  std::string label = {};
  bool prepared = false;
  Origin origin = Origin::Own;
  std::string function = {};  // the server import function called (Origin::ServerFunction)
};

// What the program asks of every session it opens, on top of what the role and database set.
struct SessionSettings {
  // statement_timeout in seconds; 0 leaves the server's (the role's, the database's) setting.
  double statementTimeoutSeconds = 0;
};

// Defaults that keep a run from hanging, unless the connection string or environment says otherwise.
inline constexpr int kConnectTimeoutSeconds = 30;
// TCP keepalives: a peer silent for 60 s is probed every 10 s, and given up after 6 probes unanswered;
// data sent and not acknowledged for 2 minutes gives the connection up too (tcp_user_timeout).
inline constexpr const char* kKeepalivesIdle = "60";
inline constexpr const char* kKeepalivesInterval = "10";
inline constexpr const char* kKeepalivesCount = "6";
inline constexpr const char* kTcpUserTimeoutMs = "120000";
inline constexpr const char* kDefaultLockTimeout = "30s";            // when the server sets none
inline constexpr const char* kClientConnectionCheckInterval = "5s";  // the server ends an orphaned backend

class Connection {
 public:
  // Connects with libpq's defaults (PG* environment, service file, ~/.pgpass), overridden by `conninfo`
  // (a connection string or URI) when it is not empty. Never prompts. Throws DbError on failure.
  // Unless set otherwise, the attempt gives up after kConnectTimeoutSeconds, TCP keepalives are on and
  // tcp_user_timeout is set (so that the kernel finds a dead peer); the session then gets
  // client_connection_check_interval, a lock_timeout when the server sets none, and the settings' statement timeout.
  static Connection open(const std::string& conninfo, const SessionSettings& session = {});

  Connection() = default;
  explicit Connection(PGconn* c) : conn_(c) {}

  PGconn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Every statement is run with who wrote it (`origin`, and the server import `function` it calls),
  // which its error carries; the program's own is the default.

  // Runs SQL text (one or more statements) and checks the result.
  Result exec(const std::string& sql, std::string_view label, Origin origin = Origin::Own,
              std::string_view function = {});
  // Runs SQL text of several statements in one round trip and returns the result of each. The server stops
  // at the first failing statement and skips the rest; that failure is thrown (once every result has been
  // read).
  std::vector<Result> execEach(const std::string& sql, std::string_view label, Origin origin = Origin::Own);
  // Runs one statement with $n parameters and checks the result.
  Result execParams(const std::string& sql, const Params& params, std::string_view label, Origin origin = Origin::Own,
                    std::string_view function = {});
  // Runs a Statement (prepared or not) and checks the result.
  Result run(const Statement& st);
  // Prepares `sql` under `name`.
  void prepare(const std::string& name, const std::string& sql, std::string_view label, Origin origin = Origin::Own,
               std::string_view function = {});
  // Rolls back the transaction the session is in, if any.
  void rollbackIfInTransaction();
  // True when the session is in no transaction.
  bool idle() const;
  // True when the session is in a transaction that a statement failed in (it only takes a ROLLBACK).
  bool inFailedTransaction() const;
  // The process id of the server process of the session.
  int backendPid() const;

 private:
  std::unique_ptr<PGconn, ConnDeleter> conn_;
};

// Reading a result: its rows, and a value (a NULL is nullopt).
// A connection string or URI as libpq reads it: the keywords it sets with their values, or why it cannot
// be read.
struct ConninfoParse {
  std::vector<std::pair<std::string, std::string>> settings;
  std::string error;  // empty when it was read
};
ConninfoParse parseConninfo(const std::string& conninfo);

int rowCount(const Result& r);
int columnCount(const Result& r);
std::optional<std::string> value(const Result& r, int row, int column);
// A column of a result: its name and the oid of its type (pg_type.oid).
struct ResultColumn {
  std::string name;
  unsigned typeOid;
};
std::vector<ResultColumn> resultColumns(const Result& r);

// Checks a result: returns it when the statement succeeded, otherwise throws DbError labelled with
// `label`, with who wrote the statement. A null result means the connection failed.
Result check(PGconn* conn, PGresult* res, std::string_view label, Origin origin = Origin::Own,
             std::string_view function = {});
// The error of a failed result as DbError (res may be null).
DbError errorOf(PGconn* conn, const PGresult* res, std::string_view label, Origin origin = Origin::Own,
                std::string_view function = {});

// Builds the pointer arrays that libpq takes from Params.
struct ParamArrays {
  explicit ParamArrays(const Params& p);
  // The values of several rows, one after the other, without copying them.
  explicit ParamArrays(std::span<const Params* const> rows);
  std::vector<const char*> values;
  int count() const { return static_cast<int>(values.size()); }
};

// The connection in pipeline mode for the lifetime of the object: statements are sent without waiting,
// in batches that each end with a sync point; the results of a batch are read later, batch after batch in
// the order they were sent, while the server runs the ones sent after it. The destructor only cleans up:
// it discards results not read and leaves pipeline mode (a transaction left open is the owner's to end).
class Pipeline {
 public:
  explicit Pipeline(Connection& conn);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues one statement in the open batch. A connection that cannot take it throws DbError.
  void send(const Statement& st);
  // The same for a read query: its rows are kept when its batch is read (readBatch).
  void sendQuery(const Statement& st);
  // Queues the statement prepared under `name` with the values of `rows` as its parameters, one row after the
  // other (an INSERT of many rows), without copying them; labelled and written as `st` says (its sql, the
  // name; its params are not read).
  void sendRows(const Statement& st, std::span<const Params* const> rows);
  // Queues the preparation of `sql` under `name` in the open batch: it counts as one of its statements, and a
  // statement after it in the pipeline may use the name.
  void prepare(const std::string& name, const std::string& sql, std::string_view label, Origin origin,
               std::string_view function = {});
  // Hands what has been queued to the server without waiting for results.
  void flush();
  // Statements sent in the open batch (since the last sync).
  std::size_t pending() const { return sent_.size(); }
  // Batches ended by a sync whose results have not been read.
  std::size_t batchesOwed() const { return owed_.size(); }

  // The first statement of a batch that failed: its index in the batch, and the error.
  struct Failure {
    std::size_t index;
    DbError error;
  };
  // Ends the open batch with a sync point and sends it; its results are read by readBatch().
  void endBatch();
  // Reads the results of the oldest batch ended and not read. Returns its first failure; a broken
  // connection throws. The rows of its read queries (sendQuery) that succeeded go to `queried`, in order.
  std::optional<Failure> readBatch(std::vector<Result>* queried = nullptr);
  // Leaves pipeline mode once every batch has been read; the Pipeline is spent afterwards.
  void leave();

 private:
  // What names a statement sent in the error of its result.
  struct Sent {
    std::string label;
    Origin origin;
    std::string function;
    bool query = false;  // its rows are kept
  };
  DbError failureOf(const Sent& st, const PGresult* res) const;
  void sendWith(const Statement& st, const ParamArrays& a, bool query = false);

  PGconn* conn_;
  std::vector<Sent> sent_;              // the open batch
  std::deque<std::vector<Sent>> owed_;  // batches ended whose results have not been read, oldest first
  bool active_ = true;
};

// One statement's answer in answerEach(): its rows, or its own error.
struct Answer {
  Result rows;
  std::optional<DbError> error;
};

// Sends every statement at once and reads their answers in one round trip. Each runs in a transaction of
// its own: one that fails (a table that is not there) leaves the others as they are. A connection that
// broke throws.
std::vector<Answer> answerEach(Connection& conn, std::span<const Statement> statements);

}  // namespace pg
