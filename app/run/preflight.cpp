#include "app/run/preflight.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "app/journal/fate.h"
#include "app/run/database_lock.h"
#include "app/run/output_folders.h"
#include "pg/faults.h"
#include "staging/sinks.h"
#include "util/clock.h"
#include "util/directory.h"
#include "util/fix_commands.h"
#include "util/text.h"

namespace app {
namespace {

// A table of the program's own that is missing or out of date: install.sql makes it.
std::string installFix(const pg::SetupContext& where) { return pg::fixFor("42P01", pg::Origin::Own, where); }

// The queries of the database checks. They are asked together, in one round trip (a run asks them before
// its first file, every few minutes: across a network each round trip counts); each check reads its
// answers from them. A query that fails (a table that is not there) fails alone; the rights on an object
// are asked only where it exists, so that a database without the importer's objects logs no more errors
// than it must.
const char* const kConnectionSql =
    "SELECT current_user, current_schema(), current_database(), current_setting('server_version')";
const char* const kVersionTable = "SELECT to_regclass('mivo_import_versiune')";
const char* const kVersionReadable =
    "SELECT CASE WHEN to_regclass('mivo_import_versiune') IS NOT NULL THEN "
    "has_table_privilege('mivo_import_versiune', 'SELECT') END";
const char* const kVersionInstalled = "SELECT coalesce(max(versiune), 0) FROM mivo_import_versiune";
const char* const kTableExists = "SELECT to_regclass($1)";
const char* const kErrorLogInsert =
    "SELECT CASE WHEN to_regclass('mivo_import_log_err') IS NOT NULL THEN "
    "has_table_privilege('mivo_import_log_err', 'INSERT') END";
const char* const kErrorLogSequence = "SELECT to_regclass('mivo_import_log_err_id_seq')";
const char* const kErrorLogSequenceUsage =
    "SELECT CASE WHEN to_regclass('mivo_import_log_err_id_seq') IS NOT NULL THEN "
    "has_sequence_privilege('mivo_import_log_err_id_seq', 'USAGE') END";
const char* const kJournalRights =
    "SELECT CASE WHEN to_regclass('mivo_import_jurnal') IS NOT NULL THEN "
    "has_table_privilege('mivo_import_jurnal', 'SELECT') AND has_table_privilege('mivo_import_jurnal', 'INSERT') "
    "AND has_table_privilege('mivo_import_jurnal', 'UPDATE') END";
const char* const kJournalSequenceUsage =
    "SELECT CASE WHEN to_regclass('mivo_import_jurnal') IS NOT NULL THEN "
    "has_sequence_privilege('mivo_import_jurnal_id_seq', 'USAGE') END";
const char* const kRunLockRights =
    "SELECT CASE WHEN to_regclass('mivo_import_blocare') IS NOT NULL THEN "
    "has_table_privilege('mivo_import_blocare', 'SELECT') AND has_table_privilege('mivo_import_blocare', 'UPDATE') "
    "END";
const char* const kRunLockRows = "SELECT count(*) FROM mivo_import_blocare";
const char* const kCreateRight = "SELECT has_schema_privilege(current_schema(), 'CREATE')";
const char* const kReadOnly = "SELECT current_setting('transaction_read_only') = 'on' OR pg_is_in_recovery()";
const char* const kFunctionExists = "SELECT to_regprocedure($1)::oid";
const char* const kFunctionExecutable = "SELECT has_function_privilege(to_regprocedure($1), 'EXECUTE')";
const char* const kBackendPid = "SELECT pg_backend_pid()";

std::vector<pg::Statement> checkQueries(const std::vector<std::string>& functions) {
  std::vector<pg::Statement> asked;
  for (const char* sql : {kConnectionSql, kVersionTable, kVersionReadable, kVersionInstalled, kErrorLogInsert,
                          kErrorLogSequence, kErrorLogSequenceUsage, kJournalRights, kJournalSequenceUsage,
                          kRunLockRights, kRunLockRows, kCreateRight, kReadOnly, kBackendPid})
    asked.push_back({sql});
  for (const char* table : {"mivo_import_log_err", "mivo_import_jurnal", "mivo_import_blocare"})
    asked.push_back({kTableExists, {table}});
  for (const std::string& f : functions) {
    asked.push_back({kFunctionExists, {f + "()"}});
    asked.push_back({kFunctionExecutable, {f + "()"}});
  }
  for (pg::Statement& st : asked) st.label = "verificare";
  return asked;
}

// The answers of the checks' queries, asked at once; a query not asked with them is asked by itself.
class Answers {
 public:
  Answers(pg::Connection& conn, const std::vector<std::string>& functions) : conn_(conn) {
    const std::vector<pg::Statement> asked = checkQueries(functions);
    std::vector<pg::Answer> answers = pg::answerEach(conn, asked);
    for (std::size_t i = 0; i < asked.size(); ++i)
      answers_.insert_or_assign(Key{asked[i].sql, asked[i].params}, std::move(answers[i]));
  }

  // The rows of `sql`; its error is thrown.
  const pg::Result& rows(const std::string& sql, const pg::Params& params = {}) {
    auto it = answers_.find(Key{sql, params});
    if (it == answers_.end()) {
      pg::Answer asked;
      try {
        asked.rows = conn_.execParams(sql, params, "verificare");
      } catch (const pg::DbError& e) {
        if (e.runFault()) throw;
        asked.error = e;
      }
      it = answers_.insert_or_assign(Key{sql, params}, std::move(asked)).first;
    }
    if (it->second.error) throw *it->second.error;
    return it->second.rows;
  }

  // The first value of `sql`'s answer; nullopt for no row or NULL.
  std::optional<std::string> scalar(const std::string& sql, const pg::Params& params = {}) {
    const pg::Result& r = rows(sql, params);
    if (pg::rowCount(r) == 0) return std::nullopt;
    return pg::value(r, 0, 0);
  }

  pg::Connection& connection() { return conn_; }

 private:
  using Key = std::pair<std::string, pg::Params>;
  pg::Connection& conn_;
  std::map<Key, pg::Answer> answers_;
};

std::optional<std::string> scalar(pg::Connection& c, const std::string& sql, const pg::Params& params = {}) {
  pg::Result r = c.execParams(sql, params, "verificare");
  if (pg::rowCount(r) == 0) return std::nullopt;
  return pg::value(r, 0, 0);
}

bool truth(const std::optional<std::string>& v) { return v && *v == "t"; }

// Runs one check; a database error that is not the connection's becomes the item's failure.
template <typename F>
CheckItem item(std::string what, const pg::SetupContext& where, F body) {
  CheckItem i;
  i.what = std::move(what);
  try {
    body(i);
  } catch (const pg::DbError& e) {
    if (pg::classify(e, pg::Origin::Own) == pg::Fault::RunBreaksDown) throw;
    i.ok = false;
    i.detail = e.what();
    i.fix = pg::fixFor(e.sqlstate(), pg::Origin::Own, where);
  }
  return i;
}

// Not a fault, so only `check` tells it: without it every file waits for the disk by itself, which is
// only slower.
CheckItem sharedFlushItem(pg::Connection& conn) {
  CheckItem i;
  i.what = "o singura scriere pe disc pentru mai multe fisiere";
  i.detail = staging::sharedFlushAllowed(conn)
                 ? "da"
                 : "nu (fiecare fisier asteapta discul separat, mai incet); pentru viteza: GRANT EXECUTE ON "
                   "FUNCTION pg_catalog.pg_logical_emit_message(boolean, text, text) TO " +
                       scalar(conn, "SELECT quote_ident(current_user)").value_or("rolul importului");
  return i;
}

CheckItem poolingItem(Answers& answers, const std::string& conninfo) {
  CheckItem i;
  i.what = "conexiune directa sau pooling pe sesiune";
  const std::string sql = kBackendPid;
  const std::string first = answers.scalar(sql).value_or("");
  // A second session holds a transaction open: a proxy that pools by transaction hands it the server
  // connection this session has just released, or gives this session another one.
  std::optional<pg::Connection> other;
  try {
    other = pg::Connection::open(conninfo);
  } catch (const pg::DbError& e) {
    i.detail = fmt::format("neverificat (a doua conexiune nu s-a putut face: {})", e.what());
    return i;
  }
  // Its transaction ends with it.
  const std::vector<pg::Result> held = other->execEach("BEGIN; " + sql, "verificare");
  const std::string otherPid = held.size() == 2 ? pg::value(held.back(), 0, 0).value_or("") : "";
  const std::string again = otherPid == first ? otherPid : scalar(answers.connection(), sql).value_or("");
  if (otherPid == first || again != first) {
    i.ok = false;
    i.detail =
        "procesul serverului se schimba intre doua tranzactii ale aceleiasi sesiuni: un pooler de "
        "conexiuni in modul transaction sau statement";
    i.fix = pg::fixFor("26000", pg::Origin::Own, {});
  } else {
    i.detail = fmt::format("aceeasi sesiune de server (pid {}) intre tranzactii", first);
  }
  return i;
}

// The server, the database and the role of the connection; notes the role and the working schema in
// `where`.
CheckItem connectionItem(Answers& answers, pg::SetupContext& where) {
  const pg::Result& r = answers.rows(kConnectionSql);
  where.role = pg::value(r, 0, 0).value_or("");
  where.schema = pg::value(r, 0, 1).value_or("");
  CheckItem c;
  c.what = "conexiunea la baza de date";
  c.detail = fmt::format("PostgreSQL {}, baza {}, rolul {}", pg::value(r, 0, 3).value_or(""),
                         pg::value(r, 0, 2).value_or(""), where.role);
  return c;
}

// The working schema: the first of search_path that exists.
CheckItem schemaItem(const pg::SetupContext& where) {
  CheckItem schema;
  schema.what = "schema de lucru (prima din search_path)";
  if (where.schema.empty()) {
    schema.ok = false;
    schema.detail = "search_path nu numeste nicio schema existenta";
    schema.fix = pg::fixFor("3F000", pg::Origin::Own, where);
    return schema;
  }
  schema.detail = where.schema;
  return schema;
}

// The version of the importer's own objects that install.sql recorded, readable and recent enough.
CheckItem versionItem(Answers& answers, const pg::SetupContext& where) {
  return item("versiunea instalata (install.sql)", where, [&](CheckItem& i) {
    if (!answers.scalar(kVersionTable)) {
      i.ok = false;
      i.detail =
          fmt::format("lipseste tabela mivo_import_versiune (programul are nevoie de versiunea {})", kSchemaVersion);
      i.fix = installFix(where);
      return;
    }
    if (!truth(answers.scalar(kVersionReadable))) {
      i.ok = false;
      i.detail = "fara drept de citire pe mivo_import_versiune";
      i.fix = fmt::format("GRANT SELECT ON mivo_import_versiune TO {}", where.role);
      return;
    }
    const int installed = std::stoi(answers.scalar(kVersionInstalled).value());
    i.detail = fmt::format("versiunea {}", installed);
    if (installed < kSchemaVersion) {
      i.ok = false;
      i.detail += fmt::format(", mai veche decat versiunea {} de care are nevoie programul", kSchemaVersion);
      i.fix = installFix(where);
    }
  });
}

// A table of the program's own that is not there: the item says so, with install.sql as the fix.
bool missing(Answers& answers, const std::string& table, const pg::SetupContext& where, CheckItem& i) {
  if (answers.scalar(kTableExists, {table})) return false;
  i.ok = false;
  i.detail = "lipseste";
  i.fix = installFix(where);
  return true;
}

// The error log: the table, INSERT on it and USAGE on its sequence.
CheckItem errorLogItem(Answers& answers, const pg::SetupContext& where) {
  return item("tabela de erori mivo_import_log_err", where, [&](CheckItem& i) {
    if (missing(answers, "mivo_import_log_err", where, i)) return;
    const bool insert = truth(answers.scalar(kErrorLogInsert));
    const bool sequence = !answers.scalar(kErrorLogSequence) || truth(answers.scalar(kErrorLogSequenceUsage));
    i.ok = insert && sequence;
    i.detail = i.ok ? "exista; drept INSERT" : "fara drept de INSERT (sau USAGE pe secventa ei)";
    if (!i.ok) i.fix = pg::fixFor("42501", pg::Origin::Own, where);
  });
}

// The import journal: the table, SELECT, INSERT and UPDATE on it and USAGE on its sequence.
CheckItem journalItem(Answers& answers, const pg::SetupContext& where) {
  return item("jurnalul de import mivo_import_jurnal", where, [&](CheckItem& i) {
    if (missing(answers, "mivo_import_jurnal", where, i)) return;
    const bool rights = truth(answers.scalar(kJournalRights)) && truth(answers.scalar(kJournalSequenceUsage));
    i.ok = rights;
    i.detail = i.ok ? "exista; drepturi SELECT, INSERT, UPDATE"
                    : "fara drepturi SELECT, INSERT, UPDATE (sau USAGE pe secventa ei)";
    if (!i.ok)
      i.fix = fmt::format(
          "GRANT SELECT, INSERT, UPDATE ON mivo_import_jurnal TO {0}; GRANT USAGE ON SEQUENCE "
          "mivo_import_jurnal_id_seq TO {0}",
          where.role);
  });
}

// The run lock: the table with its row, SELECT and UPDATE on it (only roles that may update it can take
// the lock).
CheckItem runLockItem(Answers& answers, const pg::SetupContext& where) {
  return item("blocarea rularilor mivo_import_blocare", where, [&](CheckItem& i) {
    if (missing(answers, "mivo_import_blocare", where, i)) return;
    if (!truth(answers.scalar(kRunLockRights))) {
      i.ok = false;
      i.detail = "fara drepturi SELECT, UPDATE";
      i.fix = fmt::format("GRANT SELECT, UPDATE ON mivo_import_blocare TO {}", where.role);
      return;
    }
    i.ok = answers.scalar(kRunLockRows) == "1";
    i.detail = i.ok ? "exista; drepturi SELECT, UPDATE" : "fara randul ei";
    if (!i.ok) i.fix = installFix(where);
  });
}

// Who holds the run lock now; not a fault, so only `check` tells it.
CheckItem runLockHolderItem(pg::Connection& conn) {
  CheckItem i;
  i.what = "cine tine blocarea rularilor";
  try {
    const std::optional<LockHolder> h = readLockHolder(conn);
    i.detail = !h          ? "nu se poate citi"
               : !h->holds ? "nimeni"
                           : fmt::format("o rulare{}: {}", h->since ? " din " + util::localTime(*h->since) : "",
                                         holderText(*h));
  } catch (const pg::DbError& e) {
    if (pg::classify(e, pg::Origin::Own) == pg::Fault::RunBreaksDown) throw;
    i.detail = fmt::format("nu se poate citi: {}", e.what());
  }
  return i;
}

// CREATE on the working schema, where the staging scripts make their tables.
CheckItem createItem(Answers& answers, const pg::SetupContext& where) {
  return item(fmt::format("drept CREATE pe schema {} (tabelele de import)", where.schema), where, [&](CheckItem& i) {
    i.ok = truth(answers.scalar(kCreateRight));
    i.detail = i.ok ? "da" : "nu";
    if (!i.ok) i.fix = pg::fixFor("42501", pg::Origin::Staging, where);
  });
}

// A database that accepts writes: not read-only, not a standby.
CheckItem writableItem(Answers& answers, const pg::SetupContext& where) {
  return item("baza de date accepta scrieri", where, [&](CheckItem& i) {
    const bool readOnly = truth(answers.scalar(kReadOnly));
    i.ok = !readOnly;
    i.detail = readOnly ? "doar pentru citire" : "da";
    if (readOnly) i.fix = pg::fixFor("25006", pg::Origin::Own, where);
  });
}

// A server import function: it exists, and the role may execute it.
CheckItem functionItem(Answers& answers, const pg::SetupContext& where, const std::string& f) {
  pg::SetupContext forFunction = where;
  forFunction.function = f;
  return item(fmt::format("functia de import {}()", f), forFunction, [&](CheckItem& i) {
    if (!answers.scalar(kFunctionExists, {f + "()"})) {
      i.ok = false;
      i.detail = "lipseste";
      i.fix = pg::fixFor("42883", pg::Origin::ServerFunction, forFunction);
      return;
    }
    i.ok = truth(answers.scalar(kFunctionExecutable, {f + "()"}));
    i.detail = i.ok ? "exista; drept EXECUTE" : "exista, fara drept EXECUTE";
    if (!i.ok) i.fix = pg::fixFor("42501", pg::Origin::ServerFunction, forFunction);
  });
}

}  // namespace

std::vector<CheckItem> checkDatabase(pg::Connection& conn, const std::string& conninfo,
                                     const std::vector<std::string>& functions) {
  pg::SetupContext where;
  Answers answers(conn, functions);
  std::vector<CheckItem> items;
  items.push_back(connectionItem(answers, where));
  items.push_back(schemaItem(where));
  if (!items.back().ok) return items;  // nothing else can be found without a schema
  items.push_back(versionItem(answers, where));
  items.push_back(errorLogItem(answers, where));
  items.push_back(journalItem(answers, where));
  items.push_back(runLockItem(answers, where));
  items.push_back(createItem(answers, where));
  items.push_back(writableItem(answers, where));
  for (const std::string& f : functions) items.push_back(functionItem(answers, where, f));
  items.push_back(poolingItem(answers, conninfo));
  return items;
}

std::vector<CheckItem> checkFolders(const std::string& workFolder) {
  std::vector<CheckItem> items;
  struct stat work {};
  CheckItem w;
  w.what = "directorul de lucru " + util::printable(workFolder);
  if (::stat(workFolder.c_str(), &work) != 0 || !S_ISDIR(work.st_mode)) {
    w.ok = false;
    w.detail = "nu exista";
    w.fix = fmt::format("{} (sau --work-dir cu directorul in care Mivo scrie fisierele)",
                        util::makeFolderCommand(workFolder));
    items.push_back(w);
    return items;
  }
  const bool workWritable = util::writableFolder(workFolder);
  w.ok = workWritable;
  w.detail = workWritable ? "exista; se poate scrie" : "exista, dar utilizatorul nu poate scrie in el";
  if (!workWritable) w.fix = util::letProgramUserWriteCommand(workFolder);
  items.push_back(w);

  const util::Directory opened = commandWorkFolder(workFolder);
  for (const Folder sub : {Folder::Processed, Folder::Failed, Folder::Unrecognised}) {
    const std::string folder = folderPath(workFolder, sub);
    CheckItem o;
    o.what = "directorul " + util::printable(folder);
    struct stat st {};
    const std::string path = folder.substr(0, folder.size() - 1);  // a file named so is found too
    const auto found = util::openTrustedFolder(opened, folderName(sub));
    if (found && found->untrusted) {
      const Distrust d = distrustOf(opened, sub, *found);
      o.ok = false;
      o.detail = "nu este de incredere: " + d.what;
      o.fix = d.fix;
    } else if (::stat(path.c_str(), &st) != 0) {
      o.ok = workWritable;
      o.detail = workWritable ? "lipseste; rularea il creeaza" : "lipseste, si nu poate fi creat";
      if (!o.ok) o.fix = util::letProgramUserWriteCommand(workFolder);
    } else if (!S_ISDIR(st.st_mode)) {
      o.ok = false;
      o.detail = "exista, dar nu este director";
      o.fix = "mutati fisierul " + folder + " si creati directorul";
    } else if (!util::writableFolder(folder)) {
      o.ok = false;
      o.detail = "exista, dar utilizatorul nu poate scrie in el";
      o.fix = util::giveToProgramUserCommand(folder);
    } else if (st.st_dev != work.st_dev) {
      o.ok = false;
      o.detail = "pe alt sistem de fisiere decat directorul de lucru (fisierele se muta prin redenumire)";
      o.fix = "puneti directorul pe acelasi sistem de fisiere cu " + workFolder + " (nu un alt punct de montare)";
    } else {
      o.detail = "exista; se poate scrie; acelasi sistem de fisiere";
    }
    if (o.ok && found && !found->link.empty())
      o.detail += fmt::format(" (legatura catre \"{}\", a lui root sau a utilizatorului programului)",
                              util::printable(found->link));
    items.push_back(o);
  }
  return items;
}

CheckItem checkStateFolder(const std::string& stateDir) {
  CheckItem s;
  s.what = "directorul de stare " + util::printable(stateDir);
  struct stat st {};
  if (::stat(stateDir.c_str(), &st) != 0) {
    // The nearest folder above it that exists is where the run would make it.
    std::filesystem::path above = util::fsPath(stateDir).lexically_normal().parent_path();
    std::error_code ec;
    while (!above.empty() && above != above.root_path() && !std::filesystem::exists(above, ec))
      above = above.parent_path();
    s.ok = util::writableFolder(util::utf8Path(above));
    s.detail = s.ok ? "lipseste; rularea il creeaza" : "lipseste, si nu poate fi creat";
    if (!s.ok)
      s.fix = fmt::format("{} ca utilizatorul programului, sau --state-dir", util::makeFolderCommand(stateDir, true));
  } else if (!S_ISDIR(st.st_mode)) {
    s.ok = false;
    s.detail = "exista, dar nu este director";
    s.fix = "alegeti alt director cu --state-dir";
  } else if (!util::writableFolder(stateDir)) {
    s.ok = false;
    s.detail = "exista, dar utilizatorul nu poate scrie in el";
    s.fix = util::giveToProgramUserCommand(stateDir);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    s.ok = false;
    s.detail =
        fmt::format("si altii pot scrie in el (mod {:04o}): ar putea falsifica starea rularilor", st.st_mode & 07777);
    s.fix = util::othersMayNotWriteCommand(stateDir);
  } else {
    s.detail = "exista; doar utilizatorul programului scrie in el";
  }
  return s;
}

std::string setupMessage(const std::vector<CheckItem>& items) {
  std::string message = "instalarea nu este gata pentru import; niciun fisier nu a fost atins:";
  for (const CheckItem& i : items)
    if (!i.ok) message += fmt::format("\n  - {}: {}{}", i.what, i.detail, i.fix.empty() ? "" : "; remediere: " + i.fix);
  return message;
}

void preflight(pg::Connection& conn, const std::string& conninfo, const std::vector<std::string>& functions) {
  const std::vector<CheckItem> items = checkDatabase(conn, conninfo, functions);
  if (std::any_of(items.begin(), items.end(), [](const CheckItem& i) { return !i.ok; }))
    throw SetupFault(setupMessage(items));
}

std::vector<CheckItem> checkAll(const std::string& workFolder, const std::string& stateDir,
                                const std::string& conninfo) {
  std::vector<CheckItem> items = checkFolders(workFolder);
  items.push_back(checkStateFolder(stateDir));
  try {
    pg::Connection conn = pg::Connection::open(conninfo);
    std::vector<CheckItem> db = checkDatabase(conn, conninfo, imports::serverFunctions(nullptr));
    items.insert(items.end(), db.begin(), db.end());
    items.push_back(sharedFlushItem(conn));
    items.push_back(runLockHolderItem(conn));
  } catch (const pg::DbError& e) {
    CheckItem c;
    c.what = "conexiunea la baza de date";
    c.ok = false;
    c.detail = e.what();
    c.fix =
        "verificati --db, variabilele PG* (PGHOST, PGDATABASE, PGUSER, ...) si ~/.pgpass, si ca serverul "
        "raspunde";
    items.push_back(c);
  }
  return items;
}

}  // namespace app
