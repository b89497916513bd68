/*
 * Keeps the import journal in the mivo_import_jurnal table: the token and label of each fate, the
 * id shared by one run's rows, and the INSERT that records one file. A breakdown can be kept as a
 * small JSON file in the work folder, read back as an Interrupted entry and then removed.
 * listHistory prints the journal as text, CSV or JSON in this machine's time zone. requeueAgain
 * moves files back from FisiereTransferate/ into the work folder while voiding their imported rows
 * in the same transaction.
 */
#include "app/journal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "app/atomic_file.h"
#include "app/claimed_file.h"
#include "app/errors_listing.h"
#include "app/file_mover.h"
#include "app/options.h"
#include "app/run_lock.h"
#include "app/text.h"

namespace app {
namespace {

// An absent number becomes NULL in the statement, not zero.
std::optional<std::string> optionalNumber(const std::optional<std::uint64_t>& n) {
  return n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt;
}

// An empty text becomes NULL; any other goes through storable.
std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(storable(s));
}

// The time zone of this machine, as PostgreSQL names it, so that the server shows and reads times as
// the user's clock does: TZ when set, else the zone /etc/localtime links to.
std::optional<std::string> localZone() {
  // A leading ':' in TZ is dropped, so TZ=:Europe/Paris gives "Europe/Paris".
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return std::string(*tz == ':' ? tz + 1 : tz);
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // A link to /usr/share/zoneinfo/Europe/Paris gives "Europe/Paris", the text after the nine
  // characters of "zoneinfo/"; a missing link, or one with no zoneinfo/ in it, gives no zone.
  const std::size_t at = target.find("zoneinfo/");
  if (ec || at == std::string::npos) return std::nullopt;
  return target.substr(at + 9);
}

void useLocalTime(pg::Connection& conn) {
  const auto zone = localZone();
  if (!zone) return;
  try {
    // With is_local false the zone holds for the rest of the session, not just one transaction, so
    // later to_char calls on this connection use it.
    conn.execParams("SELECT set_config('TimeZone', $1, false)", {*zone}, "fusul orar");
  } catch (const pg::DbError&) {
    // A zone the server does not know: its own zone stays.
  }
}

// One column of a result row, empty for NULL.
std::string field(const pg::Result& r, int row, int col) { return pg::value(r, row, col).value_or(std::string()); }

// A token that no listed fate has gives nullptr, and the caller then prints the raw token.
const char* labelOfToken(const std::string& token) {
  for (const JournalFate f :
       {JournalFate::Imported, JournalFate::NotAdmitted, JournalFate::Failed, JournalFate::AlreadyImported,
        JournalFate::Unrecognised, JournalFate::Interrupted, JournalFate::Requeued})
    if (token == fateToken(f)) return fateLabel(f);
  return nullptr;
}

}  // namespace

const char* fateToken(JournalFate fate) {
  switch (fate) {
    case JournalFate::Imported: return "imported";
    case JournalFate::NotAdmitted: return "not_admitted";
    case JournalFate::Failed: return "failed";
    case JournalFate::AlreadyImported: return "already_imported";
    case JournalFate::Unrecognised: return "unrecognised";
    case JournalFate::Interrupted: return "interrupted";
    case JournalFate::Requeued: return "requeued";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

const char* fateLabel(JournalFate fate) {
  switch (fate) {
    case JournalFate::Imported: return "importat";
    case JournalFate::NotAdmitted: return "neadmis";
    case JournalFate::Failed: return "cu eroare";
    case JournalFate::AlreadyImported: return "deja importat";
    case JournalFate::Unrecognised: return "netratat";
    case JournalFate::Interrupted: return "intrerupt";
    case JournalFate::Requeued: return "repus pentru reimport";
  }
  return "";
}

std::string newRunId() {
  // The id is the UTC second, the process id and 32 random bits as eight hex digits, so runs
  // started in the same second are still told apart.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::random_device random;
  return fmt::format("{}-{}-{:08x}", stamp, static_cast<long>(::getpid()), random());
}

pg::Statement journalInsert(const JournalEntry& e, const std::string& runId) {
  // $3 and $6 are cast to bigint because the parameters are sent as text. A missing size, row
  // count, kind, method or error goes as NULL, while name, fate and run id are always set.
  return {
      "INSERT INTO mivo_import_jurnal (nume_fisier, sha256, marime, tip, metoda, randuri, soarta, eroare, "
      "id_rulare) VALUES ($1, $2, $3::bigint, $4, $5, $6::bigint, $7, $8, $9)",
      {storable(e.name), e.sha256, optionalNumber(e.size), nonEmpty(e.kind), nonEmpty(e.method), optionalNumber(e.rows),
       std::string(fateToken(e.fate)), nonEmpty(e.error), runId}};
}

namespace {
std::string pendingPath(const std::string& workDir) { return withSlash(workDir) + ".importmivo-intrerupere.json"; }
}  // namespace

std::optional<std::string> savePendingBreakdown(const std::string& workDir, const JournalEntry& e) {
  // The fate is not stored: takePendingBreakdown always reads the entry back as Interrupted.
  nlohmann::json j = {{"name", e.name}, {"kind", e.kind}, {"method", e.method}, {"error", e.error}};
  if (e.sha256) j["sha256"] = *e.sha256;
  if (e.size) j["size"] = *e.size;
  try {
    // The replace handler writes invalid UTF-8 in a name or error as U+FFFD instead of throwing. A
    // throw from the write itself is returned as its message, just as a message from
    // writeAtomically is.
    return writeAtomically(pendingPath(workDir), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  }
}

std::optional<JournalEntry> takePendingBreakdown(const std::string& workDir) {
  std::ifstream in(pendingPath(workDir), std::ios::binary);
  // No file means no pending breakdown.
  if (!in) return std::nullopt;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    JournalEntry e;
    // Only the name is required: at() throws without it, and the catch below then treats the whole
    // file as unreadable.
    e.name = j.at("name").get<std::string>();
    e.kind = j.value("kind", std::string());
    e.method = j.value("method", std::string());
    e.error = j.value("error", std::string());
    if (j.contains("sha256")) e.sha256 = j["sha256"].get<std::string>();
    if (j.contains("size")) e.size = j["size"].get<std::uint64_t>();
    e.fate = JournalFate::Interrupted;
    return e;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: nothing to count
  }
}

void forgetPendingBreakdown(const std::string& workDir) {
  std::error_code ec;
  // The error_code form means a file that is already gone is no error and nothing is thrown.
  std::filesystem::remove(pendingPath(workDir), ec);
}

int listHistory(const std::string& conninfo, const std::string& since, const std::vector<std::string>& names,
                Format format, std::ostream& out, std::ostream& err) {
  std::string sql =
      "SELECT to_char(cand, 'YYYY-MM-DD HH24:MI:SS'), soarta, nume_fisier, tip, metoda, randuri::text, "
      "marime::text, sha256, eroare, anulat IS NOT NULL FROM mivo_import_jurnal";
  pg::Params params;
  std::vector<std::string> where;
  if (!since.empty()) {
    const std::optional<std::time_t> from = parseSince(since);
    if (!from) {
      err << "importmivo: --since: \"" << printable(since) << "\" nu este un moment de timp\n";
      return kExitUsage;
    }
    // The moment is sent as epoch seconds and turned back on the server by to_timestamp; the
    // placeholder number follows params.size().
    params.push_back(std::to_string(*from));
    where.push_back(fmt::format("cand >= to_timestamp(${}::bigint)", params.size()));
  }
  if (!names.empty()) {
    std::string in;
    // Each name is its own parameter, numbered after any earlier ones: with --since and two names
    // the list is "$2, $3".
    for (const std::string& name : names) {
      params.push_back(storable(name));
      in += fmt::format("{}${}", in.empty() ? "" : ", ", params.size());
    }
    where.push_back("nume_fisier IN (" + in + ")");
  }
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY cand, id";
  pg::Result rows;
  try {
    pg::Connection conn = pg::Connection::open(conninfo);
    // The zone is set before the query so that to_char prints cand in this machine's zone.
    useLocalTime(conn);
    rows = conn.execParams(sql, params, "mivo_import_jurnal");
  } catch (const std::exception& e) {
    err << "importmivo: " << printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  const int n = pg::rowCount(rows);
  if (format == Format::Csv) {
    // The CSV output uses CRLF line ends, and NULL and empty columns alike are written as empty
    // fields.
    out << "time,fate,file,kind,method,rows,size,sha256,error,voided\r\n";
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 9; ++c) out << csvField(storable(field(rows, i, c))) << ',';
      out << (field(rows, i, 9) == "t" ? "true" : "false") << "\r\n";
    }
    return kExitOk;
  }
  if (format == Format::Json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // ordered_json keeps the keys in this order. Empty columns, NULL included, become null, and
    // rows and size become numbers through stoull.
    const auto orNull = [&](const std::string& v) {
      return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(storable(v));
    };
    const auto numberOrNull = [&](const std::string& v) {
      return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::stoull(v));
    };
    for (int i = 0; i < n; ++i)
      list.push_back({{"time", field(rows, i, 0)},
                      {"fate", field(rows, i, 1)},
                      {"file", storable(field(rows, i, 2))},
                      {"kind", orNull(field(rows, i, 3))},
                      {"method", orNull(field(rows, i, 4))},
                      {"rows", numberOrNull(field(rows, i, 5))},
                      {"size", numberOrNull(field(rows, i, 6))},
                      {"sha256", orNull(field(rows, i, 7))},
                      {"error", orNull(field(rows, i, 8))},
                      {"voided", field(rows, i, 9) == "t"}});
    out << list.dump(2) << '\n';
    return kExitOk;
  }
  for (int i = 0; i < n; ++i) {
    const std::string token = field(rows, i, 1);
    const char* label = labelOfToken(token);
    // {:<13} is only a minimum width: a longer label such as "repus pentru reimport" pushes the
    // file name to the right.
    std::string line =
        fmt::format("{}  {:<13}  {}", field(rows, i, 0), label ? label : token.c_str(), printable(field(rows, i, 2)));
    if (const std::string kind = field(rows, i, 3); !kind.empty()) line += "  " + kind;
    if (const std::string method = field(rows, i, 4); !method.empty()) line += " (" + method + ")";
    if (const std::string r = field(rows, i, 5); !r.empty()) line += ", " + r + " randuri";
    if (const std::string size = field(rows, i, 6); !size.empty()) line += ", " + size + " octeti";
    // Text mode shows only the first 12 hex digits of the hash.
    if (const std::string sha = field(rows, i, 7); !sha.empty()) line += ", sha256 " + sha.substr(0, 12);
    if (field(rows, i, 9) == "t") line += "  [anulat: repus pentru reimport]";
    out << line << '\n';
    if (const std::string error = field(rows, i, 8); !error.empty()) out << indented(error, "    ");
  }
  const std::string range = since.empty() ? std::string() : " de la " + printable(since);
  if (n == 0)
    out << "Niciun fisier in jurnal" << range << ".\n";
  else
    out << counted(static_cast<std::uint64_t>(n), "rand", "randuri") << " in jurnal" << range << ".\n";
  return kExitOk;
}

int requeueAgain(const std::string& conninfo, const std::string& workDir, const std::vector<std::string>& names,
                 double lockWaitSeconds, std::ostream& out, std::ostream& err) {
  // workDir is joined as given, with no slash added, both here and for each destination.
  const std::string processedDir = workDir + "FisiereTransferate/";
  // Without the work folder lock the command ends with kExitLocked before the database is touched;
  // once taken, the lock is held until the command returns.
  const std::optional<WorkFolderLock> lock = lockForCommand(workDir, lockWaitSeconds, err);
  if (!lock) return kExitLocked;
  pg::Connection conn;
  try {
    conn = pg::Connection::open(conninfo);
  } catch (const std::exception& e) {
    err << "importmivo: " << printable(e.what(), true) << '\n';
    return kExitBrokeDown;
  }
  // Every Requeued row this command writes shares one run id.
  const std::string runId = newRunId();
  std::size_t moved = 0, refused = 0;
  for (const std::string& name : names) {
    const std::string from = processedDir + name, to = workDir + name;
    // A name that cannot be claimed in the processed folder is counted as refused, and the
    // remaining names go on.
    const ClaimedFile file = ClaimedFile::claim(from, UINT64_MAX);
    if (file.outcome() != ClaimedFile::Outcome::Claimed) {
      err << "importmivo: " << printable(name) << " nu este un fisier din " << printable(processedDir) << '\n';
      ++refused;
      continue;
    }
    // The journal changes and the move succeed together: the transaction commits only once the file is
    // back in the work folder, and a commit that fails puts the file back.
    try {
      conn.exec("BEGIN", "mivo_import_jurnal");
      // Only imported rows not yet voided and matching both name and hash are marked; their count
      // goes into the Requeued row's error text.
      const pg::Result voided = conn.execParams(
          "UPDATE mivo_import_jurnal SET anulat = now() WHERE nume_fisier = $1 AND sha256 = $2 "
          "AND soarta = 'imported' AND anulat IS NULL RETURNING id",
          {storable(name), file.sha256()}, "mivo_import_jurnal");
      JournalEntry entry;
      entry.name = name;
      entry.sha256 = file.sha256();
      entry.size = file.size();
      entry.fate = JournalFate::Requeued;
      entry.error = fmt::format("repus cu requeue --again; {} import(uri) anulate", pg::rowCount(voided));
      const pg::Statement insert = journalInsert(entry, runId);
      conn.run(insert);
      // Replace::Never leaves a file already in the work folder untouched, and EEXIST then gets
      // its own message.
      const int e = moveEntry(from, to, Replace::Never);
      if (e != 0) {
        // After the rollback the void and the new row are gone, and the file stays in
        // FisiereTransferate/.
        conn.exec("ROLLBACK", "mivo_import_jurnal");
        err << "importmivo: " << printable(name)
            << (e == EEXIST ? std::string(" exista deja in directorul de lucru; ramane in FisiereTransferate/")
                            : " nu a putut fi mutat in directorul de lucru: " + std::string(std::strerror(e)))
            << '\n';
        ++refused;
        continue;
      }
      try {
        conn.exec("COMMIT", "mivo_import_jurnal");
      } catch (...) {
        // If COMMIT fails the file is moved back so that the folder and the journal agree. The
        // rethrow then ends the whole command with kExitBrokeDown, and later names are not tried.
        moveEntry(to, from, Replace::Never);
        throw;
      }
    } catch (const std::exception& e) {
      err << "importmivo: " << printable(e.what(), true) << '\n';
      return kExitBrokeDown;
    }
    out << "Repus pentru un nou import: " << printable(name) << '\n';
    ++moved;
  }
  // One file gets the singular wording; any other count goes through counted.
  out << (moved == 1 ? std::string("1 fisier repus") : counted(moved, "fisier", "fisiere") + " repuse")
      << " pentru un nou import in directorul de lucru " << printable(workDir) << ".\n";
  // Any refused name makes the exit status kExitFilesFailed, even when other files were moved.
  return refused > 0 ? kExitFilesFailed : kExitOk;
}

}  // namespace app
