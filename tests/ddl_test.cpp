// What the program reads from its own staging scripts must match what the server makes of them.
#include "staging/ddl.h"

#include <gtest/gtest.h>

#include "staging/scripts.h"
#include "support/testing.h"

namespace {

using testing_support::TestDb;

// Each embedded script is run on the test schema, then parsed; every table the parser finds must
// have the server's column names and types, in the same order.
TEST(StagingScripts, TablesReadFromTheScriptMatchTheServer) {
  TestDb db;
  ASSERT_FALSE(staging::embeddedScripts().empty());
  for (const auto& [kind, text] : staging::embeddedScripts()) {
    // Running the script first creates the tables, so the regclass cast below can resolve each
    // parsed name.
    db.exec(text);
    const auto tables = staging::tablesOfScript(text);
    EXPECT_FALSE(tables.empty()) << kind;
    for (const auto& [table, columns] : tables) {
      // attnum > 0 leaves out system columns, NOT attisdropped leaves out dropped ones, and ORDER
      // BY attnum gives declaration order, which is the order the parser's columns are compared
      // in.
      const auto rows = db.query(
          "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
          "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
          {table});
      // ASSERT rather than EXPECT, so the loop below never indexes past the shorter list.
      ASSERT_EQ(rows.size(), columns.size()) << kind << ": " << table;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], columns[i].name) << kind << ": " << table << " column " << i + 1;
        // format_type gives the server's spelling, such as "double precision", which typeName must
        // reproduce.
        EXPECT_EQ(rows[i][1], staging::typeName(columns[i].type)) << kind << ": " << table << "." << columns[i].name;
      }
    }
  }
}

// Table t declares five columns plus a CONSTRAINT clause; the clause, the comment lines and the
// drop statement add no columns, and "ID" comes back as "id".
TEST(StagingScripts, ParserSkipsConstraintsAndComments) {
  const auto tables = staging::tablesOfScript(
      "-- Invoice - facturi client\ndrop table if exists t;\nCREATE TABLE t (\n  nume_fisier text, -- the file\n"
      "  ID bigint NOT NULL, curs double precision, d DATE, n integer,\n"
      "  CONSTRAINT t_pk PRIMARY KEY (nume_fisier, id)\n);\ncreate table u (a text);");
  ASSERT_EQ(tables.size(), 2u);
  const auto& t = tables.at("t");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1].name, "id");
  EXPECT_EQ(t[1].type, staging::ColumnType::Bigint);
  EXPECT_EQ(t[2].type, staging::ColumnType::Double);
  EXPECT_EQ(t[3].type, staging::ColumnType::Date);
  EXPECT_EQ(t[4].type, staging::ColumnType::Integer);
  EXPECT_EQ(tables.at("u").size(), 1u);
}

// A script runs statement by statement, so that each takes effect as it runs: only a ';' that ends a
// statement splits it.
TEST(StagingScripts, StatementsOfAScript) {
  struct Case {
    const char* sql;
    std::vector<std::string> statements;
  };
  // A ';' inside quotes, a quoted identifier, a comment or a dollar-quoted body does not split; a
  // leading comment stays with the statement after it, and empty statements are dropped.
  const Case cases[] = {
      {"drop table if exists a;\ncreate table a (x text);\n", {"drop table if exists a", "create table a (x text)"}},
      {"create table a (x text default ';')", {"create table a (x text default ';')"}},
      {"create table \"a;b\" (x int); select 'it''s; fine'", {"create table \"a;b\" (x int)", "select 'it''s; fine'"}},
      {"-- a comment; not a statement\nselect 1; /* nor; this */ select 2;",
       {"-- a comment; not a statement\nselect 1", "/* nor; this */ select 2"}},
      {"do $body$ begin perform 1; end $body$; select $$;$$",
       {"do $body$ begin perform 1; end $body$", "select $$;$$"}},
      {" ;; \n-- only a comment\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(staging::scriptStatements(c.sql), c.statements) << c.sql;
}

}  // namespace
