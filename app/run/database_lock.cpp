#include "app/run/database_lock.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "app/run/preflight.h"
#include "app/run/run_faults.h"
#include "app/run/run_lock.h"
#include "pg/faults.h"
#include "pg/transaction.h"
#include "util/clock.h"
#include "util/host.h"
#include "util/text.h"

namespace app {
namespace {

constexpr const char* kLabel = "blocare rulare";

// Whether the server process that the lock row names holds the advisory lock the row names (pg_locks,
// which every role may read).
#define IMPORTMIVO_LOCK_HELD                                                                         \
  "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 " \
  "AND l.pid = b.pid AND ((l.classid::bigint << 32) | l.objid::bigint) = b.cheie "                   \
  "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))"

// The holder's row, whether it holds the lock, and what its server process does (pg_stat_activity, where
// another role's session shows its state only to members of that role or of pg_read_all_stats).
constexpr const char* kHolderSql =
    "SELECT current_schema(), b.pid::text, b.rol, b.aplicatie, b.adresa, b.gazda, b.proces::text, b.director, "
    "floor(extract(epoch FROM b.din))::bigint::text, " IMPORTMIVO_LOCK_HELD
    ", "
    "a.pid IS NOT NULL AND a.state IS NULL, "
    "a.state || coalesce(', asteapta ' || a.wait_event_type || '/' || a.wait_event, ''), "
    "floor(extract(epoch FROM b.refuzata_la))::bigint::text, b.refuzata_de, b.refuzuri::text "
    "FROM mivo_import_blocare b LEFT JOIN pg_stat_activity a ON a.pid = b.pid";

// The lock taken when nobody holds it: the advisory lock with the run's key, tried only then (CASE keeps the
// order), and the row that names it. One row back when it was taken.
constexpr const char* kTakeSql =
    "UPDATE mivo_import_blocare b SET cheie = $1::bigint, pid = pg_backend_pid(), rol = current_user, aplicatie = "
    "current_setting('application_name'), adresa = host(inet_client_addr()), gazda = $2, proces = $3::integer, "
    "director = $4, din = now(), refuzata_la = NULL, refuzata_de = NULL, refuzuri = 0 "
    "WHERE CASE WHEN " IMPORTMIVO_LOCK_HELD " THEN false ELSE pg_try_advisory_lock($1::bigint) END RETURNING 1";
#undef IMPORTMIVO_LOCK_HELD

std::optional<std::time_t> momentOf(const pg::Result& r, int column) {
  const std::optional<std::string> v = pg::value(r, 0, column);
  if (!v) return std::nullopt;
  return static_cast<std::time_t>(std::stoll(*v));
}

std::optional<int> numberOf(const pg::Result& r, int column) {
  const std::optional<std::string> v = pg::value(r, 0, column);
  if (!v) return std::nullopt;
  return std::stoi(*v);
}

std::optional<LockHolder> holderOf(const pg::Result& r) {
  if (pg::rowCount(r) == 0) return std::nullopt;
  const auto text = [&](int column) { return pg::value(r, 0, column).value_or(""); };
  LockHolder h;
  h.schema = text(0);
  h.pid = numberOf(r, 1);
  h.role = text(2);
  h.application = text(3);
  h.address = text(4);
  h.host = text(5);
  h.process = numberOf(r, 6);
  h.workDir = text(7);
  h.since = momentOf(r, 8);
  h.holds = text(9) == "t";
  h.activityHidden = text(10) == "t";
  h.activity = text(11);
  h.lastRefused = momentOf(r, 12);
  h.refusedBy = text(13);
  h.refusals = std::stoull(pg::value(r, 0, 14).value_or("0"));
  return h;
}

// A key that nobody can guess before this run shows it in pg_locks (and then it is this run's only).
std::int64_t randomKey() {
  std::random_device device;
  std::uniform_int_distribution<std::int64_t> any(1, std::numeric_limits<std::int64_t>::max());
  return any(device);
}

enum class Try { Taken, Held, Busy };

// Turned away: the row says when and by whom, for the page.
void noteRefusal(pg::Connection& conn, const std::string& workDir) {
  conn.execParams(
      "UPDATE mivo_import_blocare SET refuzata_la = now(), refuzuri = refuzuri + 1, refuzata_de = "
      "format('rolul %s, gazda %s, procesul %s, directorul %s', current_user, $1::text, $2::text, $3::text)",
      {util::hostName(), std::to_string(util::processId()), util::storable(workDir)}, kLabel);
}

// One try, in a transaction of a few milliseconds and one round trip: the row locked (another run trying at
// this moment makes it Busy), its holder looked at, and the lock taken when nobody holds it.
Try tryOnce(pg::Connection& conn, const std::string& workDir, bool last, std::optional<LockHolder>& holder) {
  const std::string key = std::to_string(randomKey());
  std::vector<pg::Result> rows;
  std::optional<pg::Pipeline::Failure> failure;
  {
    pg::Pipeline pipe(conn);
    pg::PipelinedTransaction t(pipe, pg::Origin::Own);
    pipe.sendQuery({"SELECT 1 FROM mivo_import_blocare FOR UPDATE NOWAIT", {}, kLabel});
    pipe.sendQuery({kHolderSql, {}, kLabel});
    pipe.sendQuery(
        {kTakeSql, {key, util::hostName(), std::to_string(util::processId()), util::storable(workDir)}, kLabel});
    t.commit();
    pipe.endBatch();
    failure = pipe.readBatch(&rows);
    pipe.leave();
  }
  if (failure) {
    if (failure->index == 0 && pg::classify(failure->error, pg::Origin::Own) == pg::Fault::Retry) return Try::Busy;
    throw failure->error;
  }
  if (pg::rowCount(rows.at(0)) == 0)
    throw SetupFault(fmt::format(
        "instalarea nu este gata pentru import; niciun fisier nu a fost atins: tabela mivo_import_blocare nu are "
        "randul ei; remediere: {}",
        pg::fixFor("42P01", pg::Origin::Own, {})));
  holder = holderOf(rows.at(1));
  if (pg::rowCount(rows.at(2)) == 1) return Try::Taken;
  if (!holder || !holder->holds) return Try::Busy;  // another run took the advisory lock meanwhile
  if (last) noteRefusal(conn, workDir);
  return Try::Held;
}

}  // namespace

void acquireDatabaseLock(pg::Connection& conn, double waitSeconds, const std::string& workDir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  try {
    for (;;) {
      const bool last = std::chrono::steady_clock::now() >= deadline;
      std::optional<LockHolder> holder;
      const Try tried = tryOnce(conn, workDir, last, holder);
      if (tried == Try::Taken) return;
      if (last) {
        const std::string role = pg::value(conn.exec("SELECT current_user", kLabel), 0, 0).value_or("");
        if (tried == Try::Held && holder) throw RunLocked(lockedMessage(*holder, role));
        throw RunLocked(
            "o alta rulare importmivo ia chiar acum blocarea bazei de date; fisierele raman pentru rularea urmatoare");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const pg::DbError& e) {
    raiseOwn(conn, e);
  }
}

std::optional<LockHolder> readLockHolder(pg::Connection& conn) {
  const pg::Result readable = conn.exec(
      "SELECT to_regclass('mivo_import_blocare') IS NOT NULL AND has_table_privilege('mivo_import_blocare', 'SELECT')",
      kLabel);
  if (pg::value(readable, 0, 0) != "t") return std::nullopt;
  return holderOf(conn.exec(kHolderSql, kLabel));
}

std::string holderText(const LockHolder& h) {
  std::vector<std::string> parts;
  const auto add = [&](const char* what, const std::string& value) {
    if (!value.empty()) parts.push_back(fmt::format("{} {}", what, util::printable(value)));
  };
  add("rolul", h.role);
  add("aplicatia", h.application);
  parts.push_back(h.address.empty() ? "pe socketul local al serverului" : "de la " + util::printable(h.address));
  add("gazda", h.host);
  if (h.process) add("procesul", std::to_string(*h.process));
  add("directorul", h.workDir);
  std::string text = fmt::format("{}", fmt::join(parts, ", "));
  if (h.pid) {
    text += fmt::format(" (procesul serverului {}", *h.pid);
    if (!h.activity.empty()) text += ": " + util::printable(h.activity);
    text += ")";
  }
  return text;
}

std::string lockedMessage(const LockHolder& h, const std::string& roleName) {
  std::string message = fmt::format("o alta rulare importmivo lucreaza pe aceeasi baza de date si schema ({}){}: {}",
                                    util::printable(h.schema),
                                    h.since ? " din " + util::localTime(*h.since) : std::string(), holderText(h));
  if (h.activityHidden)
    message +=
        fmt::format("; ce face procesul serverului nu se vede de rolul {0}: GRANT pg_read_all_stats TO {0} il arata",
                    util::printable(roleName));
  return message + "; fisierele raman pentru rularea urmatoare";
}

}  // namespace app
