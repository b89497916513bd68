/*
 * Implements the staging session and its query component, plus helpers for case-insensitive column
 * lookup, script lookup and identifier quoting. A StagingQuery enrols with its Session when
 * constructed and leaves when destroyed. Open fetches the table's TableInfo, which the session
 * builds once per table name and caches. Append resets the row to NULLs, set, setPosition and copy
 * fill its columns, and Post hands the row to the session, which times the call and passes it to
 * the Sink. The session also maps SQL text to prepared-statement names for the sinks.
 */
#include "staging/staging.h"

#include <fmt/format.h>

#include <algorithm>

#include "staging/scripts.h"
#include "util/text.h"

namespace staging {
namespace {

// Lowers only ASCII A–Z; every other byte, including UTF-8 bytes, passes unchanged, so non-ASCII
// letters compare byte for byte.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty attribute means the value came from the element's own text.
std::string describe(const Source& from) {
  if (!from.attribute.empty())
    return fmt::format("atributul \"{}\" al elementului \"{}\"", from.attribute, from.element);
  return fmt::format("elementul \"{}\"", from.element);
}

}  // namespace

std::size_t NoCaseHash::operator()(std::string_view s) const {
  // Each byte is lowered before mixing, so names that NoCaseEqual calls equal ("Id", "ID") hash
  // alike, as the unordered_map requires.
  std::size_t h = 14695981039346656037ull;  // FNV-1a
  for (const char c : s) h = (h ^ static_cast<unsigned char>(lowerAscii(c))) * 1099511628211ull;
  return h;
}

bool NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  // Lowering keeps the length, so names of different sizes can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

const std::string& scriptText(std::string_view kind) {
  const auto& all = embeddedScripts();
  const auto it = all.find(kind);
  // Throws instead of returning an empty text, so a kind without a compiled script fails the file.
  if (it == all.end()) throw StagingError(fmt::format("Scriptul de creare \"{}\" lipseste din program", kind));
  return it->second;
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    // An embedded quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// ---- Session ----

std::uint64_t Sink::ask(const std::string& sql, const pg::Params& params, std::string_view label) {
  pg::Result rows = query(sql, params, label);
  // Runs at once and keeps the result under the next number, starting at 1, until answer() takes
  // it.
  answered_.insert_or_assign(++asks_, std::move(rows));
  return asks_;
}

pg::Result Sink::answer(std::uint64_t asked) {
  const auto it = answered_.find(asked);
  if (it == answered_.end()) throw std::logic_error("raspunsul unei interogari care nu a fost trimisa");
  // The result is moved out and erased, so each number can be answered once; a second answer() for
  // it throws logic_error.
  pg::Result rows = std::move(it->second);
  answered_.erase(it);
  return rows;
}

Session::Session(std::unique_ptr<Sink> sink) { use(std::move(sink)); }

void Session::use(std::unique_ptr<Sink> sink) {
  sink_ = std::move(sink);
  // Gives the sink its back pointer for session(). Prepared names are kept and only the table
  // cache is dropped.
  sink_->session_ = this;
  tables_.clear();
}

void Session::attach() {
  tables_.clear();
  prepared_.clear();
  // preparedCount_ is never reset, so it tells the sink whether anything was ever prepared, and
  // new names keep counting up across runs.
  sink_->attach(preparedCount_ > 0);
}

void Session::beginFile(std::string numeFisier) {
  file_ = std::move(numeFisier);
  ++ticket_;
  // Snapshot that rowsOfFile() subtracts from.
  rowsBeforeFile_ = stats_.rowsStaged;
  sink_->beginFile();
}

void Session::endFile() {
  // Closing drops each query's TableInfo and any row appended but not posted.
  for (StagingQuery* q : queries_) q->Close();
  sink_->endFile();
}

void Session::leave(StagingQuery& q) { std::erase(queries_, &q); }

void Session::executeScript(std::string_view component, std::string_view kind, const std::vector<std::string>& tables) {
  ScopedTimer t(stats_.stagingTime);
  sink_->executeScript(component, kind, tables);
}

std::shared_ptr<const TableInfo> Session::tableInfo(const std::string& table, const std::vector<Column>& declared) {
  // A cached entry wins, even if `declared` differs from the columns it was built with.
  if (auto it = tables_.find(table); it != tables_.end()) return it->second;
  ScopedTimer t(stats_.stagingTime);
  auto info = std::make_shared<TableInfo>();
  info->table = table;
  // Only a table that declares no columns is described through the sink.
  info->columns = declared.empty() ? sink_->describe(table) : declared;
  // emplace keeps the first index when two names differ only in case.
  for (std::size_t i = 0; i < info->columns.size(); ++i) info->byName.emplace(info->columns[i].name, i);
  std::string names, params;
  for (std::size_t i = 0; i < info->columns.size(); ++i) {
    if (i > 0) {
      names += ", ";
      params += ", ";
    }
    names += quoteIdent(info->columns[i].name);
    params += fmt::format("${}", i + 1);
  }
  // E.g. table t with columns a, b gives INSERT INTO "t" ("a", "b") VALUES ($1, $2).
  info->insertSql = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(table), names, params);
  return tables_.emplace(table, std::move(info)).first->second;
}

void Session::insert(const std::shared_ptr<const TableInfo>& table, const pg::Params& values, std::string label) {
  ScopedTimer t(stats_.stagingTime);
  sink_->insert(table, values, std::move(label));
}

void Session::callFunction(const std::string& function, std::string_view component,
                           std::span<const pg::Statement> alongside) {
  sink_->callFunction(function, component, alongside);
}

std::optional<std::string> Session::preparedName(const std::string& sql) const {
  const auto it = prepared_.find(sql);
  if (it == prepared_.end()) return std::nullopt;
  return it->second;
}

std::string Session::newPreparedName() { return fmt::format("importmivo_{}", ++preparedCount_); }

void Session::forgetPrepared(std::string_view name) {
  // Removes every SQL text recorded under that name.
  std::erase_if(prepared_, [&](const auto& entry) { return entry.second == name; });
}

void Session::forgetTables(const std::vector<std::string>& tables) {
  for (const auto& table : tables)
    if (const auto it = tables_.find(table); it != tables_.end()) tables_.erase(it);
}

// ---- StagingQuery ----

StagingQuery::StagingQuery(Session& s, std::string component, std::string table, std::vector<Column> declared)
    : s_(s), component_(std::move(component)), table_(std::move(table)), declared_(std::move(declared)) {
  // Enrolment lets endFile close this query; the destructor leaves so the session holds no
  // dangling pointer.
  s_.enrol(*this);
}

StagingQuery::~StagingQuery() { s_.leave(*this); }

void StagingQuery::Open() {
  info_ = s_.tableInfo(table_, declared_);
  row_.assign(info_->columns.size(), std::nullopt);
  editing_ = false;
  // Row numbers in Post's labels restart at 1 on every Open.
  posted_ = 0;
}

void StagingQuery::Close() {
  editing_ = false;
  info_.reset();
}

void StagingQuery::Append() {
  if (!info_) throw StagingError(fmt::format("Interogarea {} nu este deschisa", component_));
  row_.assign(info_->columns.size(), std::nullopt);
  editing_ = true;
}

void StagingQuery::requireEditing(const char* what) const {
  if (!info_ || !editing_)
    throw StagingError(fmt::format("{}: interogarea {} nu are un rand adaugat", what, component_));
}

std::size_t StagingQuery::index(std::string_view column) const {
  if (!info_) throw StagingError(fmt::format("Interogarea {} nu este deschisa", component_));
  const auto it = info_->byName.find(column);
  if (it == info_->byName.end())
    throw StagingError(fmt::format("Coloana \"{}\" nu exista in tabela \"{}\"", column, table_));
  return it->second;
}

void StagingQuery::set(std::string_view column, std::string_view text, const Source& from) {
  requireEditing("Atribuire");
  const std::size_t i = index(column);
  const Column& col = info_->columns[i];
  // convert yields nullopt when the text does not fit the column type, which becomes the error
  // below.
  auto v = convert(col.type, text);
  if (!v)
    throw StagingError(
        fmt::format("Valoarea {} din {} nu poate fi convertita in {} pentru coloana \"{}\" a "
                    "tabelei \"{}\"",
                    util::quotedValue(text), describe(from), typeName(col.type), col.name, table_));
  row_[i] = std::move(v);
}

void StagingQuery::setPosition(std::string_view column, std::int64_t position) {
  requireEditing("Atribuire");
  // The position is written as decimal text without going through convert.
  row_[index(column)] = std::to_string(position);
}

void StagingQuery::copy(std::string_view column, const StagingQuery& from, std::string_view fromColumn) {
  requireEditing("Copiere");
  const std::size_t i = index(column);
  const auto& v = from.value(fromColumn);
  // A NULL source stays NULL; any other value goes through set, so it is converted to this
  // column's type and errors name table.column.
  if (!v) {
    row_[i].reset();
    return;
  }
  const std::string source = fmt::format("{}.{}", from.table(), fromColumn);
  set(column, *v, Source{source});
}

// Needs an open query but not an appended row, so after Post it still reads the posted row.
const std::optional<std::string>& StagingQuery::value(std::string_view column) const { return row_[index(column)]; }

void StagingQuery::Post() {
  requireEditing("Salvare");
  ++posted_;
  // E.g. the third row posted by component Q is labelled "Q, randul 3".
  s_.insert(info_, row_, fmt::format("{}, randul {}", component_, posted_));
  // row_ is kept for value() and copy(), but another set needs a new Append.
  editing_ = false;
}

}  // namespace staging
