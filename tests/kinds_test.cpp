// The table of document kinds: every row names a staging script that is compiled in and creates exactly
// the tables the row lists, every list but the unrecognised one has a kind, every import method one row,
// and the name tests and admission read the table in its order.
#include "imports/kinds.h"

#include <gtest/gtest.h>

#include <set>

#include "staging/ddl.h"
#include "staging/scripts.h"

namespace {

using imports::documentKinds;
using imports::FileList;

TEST(Kinds, EveryRowsStagingScriptIsCompiledInAndCreatesItsTables) {
  for (const imports::DocumentKind& k : documentKinds()) {
    const auto& scripts = staging::embeddedScripts();
    const auto script = scripts.find(k.stagingScript);
    ASSERT_NE(script, scripts.end()) << k.methodName << ": no sql/staging/" << k.stagingScript << ".sql";
    std::set<std::string> created;
    for (const auto& [table, columns] : staging::tablesOfScript(script->second)) created.insert(table);
    EXPECT_EQ(created, std::set<std::string>(k.stagingTables.begin(), k.stagingTables.end())) << k.methodName;
    EXPECT_FALSE(k.serverFunction.empty()) << k.methodName;
    EXPECT_FALSE(k.nameTests.empty()) << k.methodName;
    EXPECT_FALSE(k.admits.empty()) << k.methodName;
  }
}

TEST(Kinds, EveryListButTheUnrecognisedHasAKindAndEveryMethodOneRow) {
  std::set<FileList> lists;
  std::set<std::string_view> methods, names;
  for (const imports::DocumentKind& k : documentKinds()) {
    lists.insert(k.list);
    EXPECT_TRUE(methods.insert(k.methodName).second) << "two rows for " << k.methodName;
    EXPECT_EQ(&imports::kindOf(k.method), &k) << k.methodName;
    for (std::string_view text : k.nameTests) {
      EXPECT_TRUE(names.insert(text).second) << "name test " << text << " twice";
      // A name made of the test alone goes to the row's list (no earlier row takes it).
      std::string name = "x";
      name += text;
      EXPECT_EQ(imports::listOf(name), k.list) << text;
    }
  }
  for (std::size_t l = 0; l + 1 < imports::kFileLists; ++l)
    EXPECT_TRUE(lists.count(static_cast<FileList>(l))) << imports::listName(static_cast<FileList>(l));
  EXPECT_FALSE(lists.count(FileList::Unrecognised));
}

TEST(Kinds, TheSetupCheckAsksForTheFunctionsOfTheListsPresentEachOnce) {
  std::array<std::vector<std::string>, imports::kFileLists> lists;
  lists[static_cast<std::size_t>(FileList::Cashings)] = {"a_cashing_receipt.xml"};
  lists[static_cast<std::size_t>(FileList::TradeExchanges)] = {"b_cashing_tradeExchange.xml"};
  lists[static_cast<std::size_t>(FileList::Balances)] = {"c_balance.xml"};
  lists[static_cast<std::size_t>(FileList::Unrecognised)] = {"d.xml"};
  EXPECT_EQ(imports::serverFunctions(&lists), (std::vector<std::string>{"o_mivo_import_incas_pl", "o_balance_mivo"}));
  EXPECT_EQ(imports::serverFunctions(nullptr),
            (std::vector<std::string>{"o_insert_corporatii_mivo", "o_insert_furnizori_mivo", "o_insert_factci_mivo",
                                      "o_insert_factfi_mivo", "o_mivo_import_incas_pl", "o_mivo_import_plati",
                                      "o_balance_mivo"}));
}

}  // namespace
