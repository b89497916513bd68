// The text[] parameter that hands a list of names to the server (the journal lookup, history NAME...,
// errors --pending): every name arrives as the database keeps it, whatever it holds, and nothing else
// arrives.
#include "pg/text_array.h"

#include <gtest/gtest.h>

#include "support/testing.h"
#include "util/text.h"

namespace {

using testing_support::Row;
using testing_support::Rows;

TEST(TextArray, EveryNameReachesTheServerAsTheDatabaseKeepsIt) {
  testing_support::TestDb db;
  const std::vector<std::string> names = {
      "plain_balance.xml",
      "",
      "NULL",
      "null",
      " leading and trailing white space ",
      "comma,inside",
      "{braces}",
      "\"quoted\"",
      "back\\slash",
      "two \\\\ backslashes",
      "\\x41 written like an escape",
      "tab\tand\nline break",
      "apostrophe's",
      "\xc8\x99i diacritice \xc8\x9b_balance.xml",  // UTF-8: kept as it is
      std::string("bad\xff\xfe_balance.xml"),       // not UTF-8: kept with its bytes as \xNN
  };
  const Rows rows =
      db.query("SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS t(x, n) ORDER BY n", {pg::textArray(names)});
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(rows[i], Row{util::storable(names[i])}) << util::printable(names[i]);
  EXPECT_EQ(rows.back(), Row{"bad\\xFF\\xFE_balance.xml"});

  EXPECT_EQ(db.scalar("SELECT cardinality($1::text[])", {pg::textArray({})}), "0");
}

}  // namespace
