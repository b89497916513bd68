/*
 * Reads a staging script's text without running it. lowerNoComments folds the text to lower case
 * and drops line comments, so tablesOfScript can find each table by plain substring search and
 * split its column list at top-level commas, while typeOf maps each type's text to a ColumnType by
 * prefix. scriptStatements scans the original text once, stepping over comments, quoted strings
 * and dollar-quoted bodies, so only a bare ';' ends a statement.
 */
#include "staging/ddl.h"

#include <cctype>

namespace staging {
namespace {

std::string lowerNoComments(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // A line comment becomes one newline, keeping the words around it apart; the loop's ++i then
    // steps over that newline.
    if (sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      out += '\n';
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i])));
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Order matters: int8 also starts with int, so bigint and int8 are tried first; anything
// unmatched, such as numeric(10,2), is Text.
ColumnType typeOf(std::string_view t) {
  if (t.starts_with("bigint") || t.starts_with("int8")) return ColumnType::Bigint;
  if (t.starts_with("double precision") || t.starts_with("float8")) return ColumnType::Double;
  if (t.starts_with("date")) return ColumnType::Date;
  if (t.starts_with("integer") || t.starts_with("int4") || t.starts_with("int")) return ColumnType::Integer;
  return ColumnType::Text;
}

}  // namespace

std::map<std::string, std::vector<Column>, std::less<>> tablesOfScript(std::string_view script) {
  std::map<std::string, std::vector<Column>, std::less<>> tables;
  const std::string sql = lowerNoComments(script);
  std::size_t pos = 0;
  while ((pos = sql.find("create table", pos)) != std::string::npos) {
    const std::size_t open = sql.find('(', pos);
    if (open == std::string::npos) break;
    // 12 and 13 are the lengths of "create table" and "if not exists"; the name is what lies
    // before the first '('.
    std::string name = trim(std::string_view(sql).substr(pos + 12, open - pos - 12));
    if (name.starts_with("if not exists")) name = trim(name.substr(13));
    std::vector<Column> columns;
    int depth = 1;
    std::size_t start = open + 1, i = open + 1;
    for (; i < sql.size() && depth > 0; ++i) {
      const char c = sql[i];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // In (a int, b numeric(10,2)) only the comma after int splits: the inner comma is at depth
      // 2, and the final ')' at depth 0 ends b numeric(10,2).
      if ((c == ',' && depth == 1) || depth == 0) {
        const std::string item = trim(std::string_view(sql).substr(start, i - start));
        start = i + 1;
        if (item.empty() || item.starts_with("constraint") || item.starts_with("primary key")) continue;
        const std::size_t space = item.find_first_of(" \t\n");
        if (space == std::string::npos) continue;
        columns.push_back({item.substr(0, space), typeOf(trim(item.substr(space)))});
      }
    }
    // A table defined twice keeps its last definition's columns.
    tables[name] = std::move(columns);
    pos = i;
  }
  return tables;
}

std::vector<std::string> scriptStatements(std::string_view sql) {
  std::vector<std::string> statements;
  std::size_t start = 0, i = 0;
  // An unterminated comment, string or dollar body runs to the end of the text.
  const auto skipPast = [&](std::string_view end) {
    const std::size_t at = sql.find(end, i);
    i = at == std::string_view::npos ? sql.size() : at + end.size();
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '-' && sql.substr(i, 2) == "--") {
      skipPast("\n");
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      i += 2;
      skipPast("*/");
    } else if (c == '\'' || c == '"') {
      // A doubled quote inside is one more quoted string right after the first, which this also skips.
      ++i;
      skipPast(std::string_view(&c, 1));
    } else if (c == '$') {
      // $tag$ ... $tag$, where the tag is empty or an identifier.
      std::size_t e = i + 1;
      while (e < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_')) ++e;
      // $1 or a lone $ is passed over; $$ or $body$ becomes the closing delimiter.
      if (e < sql.size() && sql[e] == '$') {
        const std::string tag(sql.substr(i, e + 1 - i));
        i = e + 1;
        skipPast(tag);
      } else {
        ++i;
      }
    } else if (c == ';') {
      std::string st = trim(sql.substr(start, i - start));
      // A piece holding only line comments is left out.
      if (!trim(lowerNoComments(st)).empty()) statements.push_back(std::move(st));
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text after the last ';' counts too, so a script need not end with one.
  std::string last = trim(sql.substr(start));
  if (!trim(lowerNoComments(last)).empty()) statements.push_back(std::move(last));
  return statements;
}

}  // namespace staging
