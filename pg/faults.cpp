#include "pg/faults.h"

#include <fmt/format.h>

namespace pg {
namespace {

bool in(std::string_view sqlstate, std::string_view cls) { return sqlstate.substr(0, cls.size()) == cls; }

std::string orPlaceholder(const std::string& s, const char* placeholder) { return s.empty() ? placeholder : s; }

}  // namespace

Fault classify(std::string_view sqlstate, bool connectionLost, Origin origin) {
  if (connectionLost || in(sqlstate, "08")) return Fault::RunBreaksDown;
  // A statement cancelled by a timeout is the document's: it is the one that took too long.
  if (sqlstate == "57014") return Fault::FileFails;
  if (in(sqlstate, "57")) return Fault::RunBreaksDown;  // shutdown, crash, database dropped
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03") return Fault::Retry;
  if (sqlstate == "42883" || sqlstate == "42501" || sqlstate == "25006" || sqlstate == "26000" || sqlstate == "42P05" ||
      sqlstate == "53100" || sqlstate == "3F000" || in(sqlstate, "58") || sqlstate == "XX001" || sqlstate == "XX002")
    return Fault::SetupWrong;
  // A table of ours that is missing is the installation's; a staging table that is missing is re-created
  // by its script, and one that a server function looks for is that function's business.
  if (sqlstate == "42P01") return origin == Origin::Own ? Fault::SetupWrong : Fault::FileFails;
  // Out of memory, too many connections, a configuration limit: the server, not the document.
  if (in(sqlstate, "53")) return Fault::RunBreaksDown;
  return Fault::FileFails;
}

bool stagingTableMissing(const DbError& e) { return e.sqlstate() == "42P01" && e.origin() == Origin::Staging; }

std::string fixFor(std::string_view sqlstate, Origin origin, const SetupContext& where) {
  if (classify(sqlstate, false, origin) != Fault::SetupWrong) return {};
  const std::string role = orPlaceholder(where.role, "<rol>");
  const std::string schema = orPlaceholder(where.schema, "<schema>");
  const std::string function = orPlaceholder(where.function, "<functia de import>");
  if (sqlstate == "42883" && origin == Origin::ServerFunction)
    return fmt::format(
        "instalati functia de import {}() in schema {} (functia bazei contabile, sau "
        "sql/reference/install.sql pentru probe)",
        function, schema);
  // A function or a table of the program's own: the installation's.
  if (sqlstate == "42883" || sqlstate == "42P01")
    return "rulati install.sql (psql -v ON_ERROR_STOP=1 -f sql/server/install.sql) in schema " + schema;
  if (sqlstate == "42501") {
    switch (origin) {
      case Origin::Staging: return fmt::format("GRANT CREATE ON SCHEMA {} TO {}", schema, role);
      case Origin::ServerFunction:
        return fmt::format(
            "GRANT EXECUTE ON FUNCTION {}() TO {}, si drepturile de care functia are nevoie pe tabelele "
            "contabile (sau functia SECURITY DEFINER)",
            function, role);
      case Origin::Own:
        return fmt::format(
            "GRANT SELECT, INSERT ON mivo_import_log_err TO {}; GRANT USAGE ON SEQUENCE "
            "mivo_import_log_err_id_seq TO {} (vezi doc/operator.md, drepturile rolului)",
            role, role);
    }
  }
  if (sqlstate == "25006")
    return "baza de date este doar pentru citire (default_transaction_read_only, sau un server standby): "
           "conectati-va la serverul principal sau ALTER DATABASE ... SET default_transaction_read_only = off";
  if (sqlstate == "26000" || sqlstate == "42P05")
    return "un pooler de conexiuni (pgbouncer) in modul transaction sau statement pierde instructiunile "
           "pregatite: puneti pool_mode = session pentru importmivo sau conectati-va direct";
  if (sqlstate == "3F000")
    return fmt::format(
        "search_path-ul conexiunii nu numeste o schema existenta: ALTER ROLE {} SET search_path = <schema>", role);
  if (sqlstate == "53100") return "discul serverului este plin: eliberati spatiu pe server";
  if (sqlstate == "XX001" || sqlstate == "XX002")
    return "serverul semnaleaza date sau indecsi deteriorati: un administrator trebuie sa-i repare (REINDEX, "
           "restaurare)";
  return "eroare de intrare/iesire pe server: verificati discul si jurnalul serverului";
}

const char* faultName(Fault f) {
  switch (f) {
    case Fault::RunBreaksDown: return "rularea se intrerupe";
    case Fault::SetupWrong: return "instalare gresita";
    case Fault::Retry: return "se reincearca";
    case Fault::FileFails: return "fisierul esueaza";
  }
  return "";
}

}  // namespace pg
