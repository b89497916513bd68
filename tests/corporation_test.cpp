// The corporation import: its rows staged column by column with the bank rows in order, and data the
// server cannot post. (Failures while staging: bad_documents_test; the posting that an import of the same
// corporation updates, never duplicates: reference_test.)
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/testing.h"

namespace {

using testing_support::ImportTest;
using testing_support::Rows;

// n stands for a NULL cell in the expected Rows.
const auto n = std::nullopt;

// This file name is also the name stored in every staged row and in the posted nume_fisier.
const char* kExample = "2014-06-30_13-52-45.74308705329895_corporations.xml";

std::string example() { return testing_support::example(kExample); }

// A corporation document with these attributes and children.
std::string corporation(const std::string& children, const std::string& attributes = "id='5' operation='insert'") {
  // The default attributes give id 5 and the insert operation; tests that need another id or no id
  // pass their own attributes.
  return "<corporation " + attributes + ">" + children + "</corporation>";
}

// Ordering by ctid reads the rows back in the order they were inserted, because these tables are
// only ever inserted into; each expectation therefore checks the staging order as well as the
// values.
const char* kCorporations = "SELECT * FROM mivo_import_corporatii ORDER BY ctid";
const char* kOffices = "SELECT * FROM mivo_import_corporatii_oficii ORDER BY ctid";
const char* kBanks = "SELECT * FROM mivo_import_corporatii_oficii_banci ORDER BY ctid";

class CorporationImport : public ImportTest {
 protected:
  // expectStaged counts the three staging tables; the label names the case in a failure message.
  void expectStaged(long corporations, long offices, long banks, const std::string& label) {
    EXPECT_EQ(db.count("mivo_import_corporatii"), corporations) << label;
    EXPECT_EQ(db.count("mivo_import_corporatii_oficii"), offices) << label;
    EXPECT_EQ(db.count("mivo_import_corporatii_oficii_banci"), banks) << label;
  }
};

TEST_F(CorporationImport, RealisticFileIsStagedColumnByColumnAndPosted) {
  TDataModule2 dm(settings());
  // importText returns nullopt on success and the error text otherwise; ASSERT stops the test so
  // that the queries do not run against a failed import.
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, kExample, example()), std::nullopt);
  const std::string f = kExample;

  // Every column is compared as text. An empty element, such as the prefix here, is staged as ""
  // and not as NULL.
  EXPECT_EQ(db.query(kCorporations),
            (Rows{{f, "insert", "48213", "corporate", "CARPATICA IND", "SA", "", "Carpatica Industrial",
                   "Grup Carpatica", "RO4141187", "RO4141187", "J40/1923/1991", "+40 21 404 2131", "+40 21 404 2195",
                   "office@carpatica-industrial.ro", "Ioana Popescu", "mivo.admin"}}));

  // Each office gives one row in document order. mainOffice is staged as "true" or "false",
  // elements that are absent are NULL, and the last four columns stay NULL for every office in
  // this file.
  EXPECT_EQ(db.query(kOffices), (Rows{
                                    {f,
                                     "insert",
                                     "48213",
                                     "90311",
                                     "true",
                                     "Sediul central",
                                     "RO",
                                     "Romania",
                                     "Bucuresti",
                                     "Sector 5",
                                     "Calea Rahovei nr. 266-268",
                                     "Calea Rahovei nr. 266-268, corp 1, et. 2",
                                     "050912",
                                     "+40 21 404 2131",
                                     "+40 21 404 2195",
                                     "contabilitate@carpatica-industrial.ro",
                                     n,
                                     n,
                                     n,
                                     n},
                                    {f,
                                     "insert",
                                     "48213",
                                     "90312",
                                     "false",
                                     "Punct de lucru Cluj",
                                     "RO",
                                     "Romania",
                                     "Cluj-Napoca",
                                     "Cluj",
                                     "Str. Fabricii nr. 93-103",
                                     n,
                                     "400620",
                                     "+40 264 415 200",
                                     n,
                                     "cluj@carpatica-industrial.ro",
                                     n,
                                     n,
                                     n,
                                     n},
                                    {f,
                                     "insert",
                                     "48213",
                                     "90313",
                                     "false",
                                     "Punct de lucru Constanta",
                                     "RO",
                                     "Romania",
                                     "Constanta",
                                     "Constanta",
                                     "Bd. Tomis nr. 141",
                                     n,
                                     "900591",
                                     "+40 241 555 010",
                                     n,
                                     n,
                                     n,
                                     n,
                                     n,
                                     n},
                                }));

  // Per office: the default bank row, then the listed ones in document order.
  EXPECT_EQ(db.query(kBanks), (Rows{
                                  {f, "insert", "48213", "90311", "Banca Comerciala Romana", "Sucursala Rahova",
                                   "RO49 RNCB 0082 0446 2811 0001", "RON", n, n, n, n, n},
                                  {f, "insert", "48213", "90311", "", "", "", "", "true", "RON",
                                   "RO49RNCB0082044628110001", "Banca Comerciala Romana", "Sucursala Rahova"},
                                  {f, "insert", "48213", "90311", "", "", "", "", "false", "EUR",
                                   "RO22RNCB0082044628110002", "Banca Comerciala Romana", "Sucursala Rahova"},
                                  {f, "insert", "48213", "90311", "", "", "", "", "false", "USD",
                                   "RO66BRDE445SV12345674450", "BRD - Groupe Societe Generale", n},
                                  {f, "insert", "48213", "90312", "Banca Transilvania", "Agentia Marasti",
                                   "RO34BTRL01301202A1234567", "RON", n, n, n, n, n},
                                  {f, "insert", "48213", "90313", n, n, n, n, n, n, n, n, n},
                              }));

  // Posted: the office's own account and its listed twin are one account.
  EXPECT_EQ(db.query("SELECT id_client::text, denumire, sufix, prefix, cod_tva, reg_com, activ::text, nume_fisier "
                     "FROM contab_corporatie"),
            (Rows{{"48213", "Carpatica Industrial", "SA", "", "RO4141187", "J40/1923/1991", "true", f}}));
  // Three offices are posted, one for each id, with the principal flag, city and county as staged.
  EXPECT_EQ(db.query("SELECT id_office::text, principal::text, oras, judet FROM contab_corporatie_sediu "
                     "ORDER BY id_office"),
            (Rows{{"90311", "true", "Bucuresti", "Sector 5"},
                  {"90312", "false", "Cluj-Napoca", "Cluj"},
                  {"90313", "false", "Constanta", "Constanta"}}));
  // Six staged bank rows post as four accounts. The RON row of office 90311 is written with spaces
  // in its own row and without them in the list, and both rows become one account. The all-NULL
  // row of 90313 posts nothing. The own account of 90312 is posted as the default although it
  // carries no flag.
  EXPECT_EQ(db.query("SELECT id_office::text, cont, moneda, banca, sucursala, implicit::text "
                     "FROM contab_corporatie_cont ORDER BY id_office, cont"),
            (Rows{{"90311", "RO22RNCB0082044628110002", "EUR", "Banca Comerciala Romana", "Sucursala Rahova", "false"},
                  {"90311", "RO49RNCB0082044628110001", "RON", "Banca Comerciala Romana", "Sucursala Rahova", "true"},
                  {"90311", "RO66BRDE445SV12345674450", "USD", "BRD - Groupe Societe Generale", n, "false"},
                  {"90312", "RO34BTRL01301202A1234567", "RON", "Banca Transilvania", "Agentia Marasti", "true"}}));
}

// Children of offices are read whatever their names (office, branch), and so are the entries of
// bankAccountsList (bankAccount, entry).
TEST_F(CorporationImport, BankRowsOfAnOfficeAreItsDefaultRowThenItsListInDocumentOrder) {
  TDataModule2 dm(settings());
  // Children of offices and of bankAccountsList count whatever their names; "bankAccountList" is not the
  // list; an office without bank data still has its default bank row.
  const std::string doc = corporation(
      "<company>C</company><offices>"
      "<office id='1'><bankName>Banca A</bankName><bankAccountsList>"
      "<bankAccount default='true'><account currency='RON'>A1</account><bankName>Banca B</bankName></bankAccount>"
      "<entry default=''><account>A2</account><bankOfficeName>Agentia 2</bankOfficeName></entry>"
      "<bankAccount><account currency='EUR'>A3</account></bankAccount>"
      "</bankAccountsList></office>"
      "<branch id='2'><bankAccountList><bankAccount><account>X</account></bankAccount></bankAccountList></branch>"
      "</offices>");
  // Each office's default row comes from its own bank elements; the list entries then follow in
  // document order.
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, "b_corporations.xml", doc), std::nullopt);
  const std::string f = "b_corporations.xml";
  // Office 1 gives four rows: its default row, which holds only its bankName, and then A1, A2 and
  // A3. List rows hold "" in the first four bank columns and take their currency from the
  // account's currency attribute. The default flag is "true" as given, "" for an empty attribute
  // and NULL when absent. Office 2's misspelt list is ignored, which leaves only an all-NULL row.
  EXPECT_EQ(db.query(kBanks), (Rows{
                                  {f, "insert", "5", "1", "Banca A", n, n, n, n, n, n, n, n},
                                  {f, "insert", "5", "1", "", "", "", "", "true", "RON", "A1", "Banca B", n},
                                  {f, "insert", "5", "1", "", "", "", "", "", n, "A2", n, "Agentia 2"},
                                  {f, "insert", "5", "1", "", "", "", "", n, "EUR", "A3", n, n},
                                  {f, "insert", "5", "2", n, n, n, n, n, n, n, n, n},
                              }));
  // office_name is NULL for both offices because neither has a name child.
  EXPECT_EQ(db.query("SELECT id_office::text, office_name FROM mivo_import_corporatii_oficii ORDER BY ctid"),
            (Rows{{"1", n}, {"2", n}}));
  // The default row without an account number is no account; an empty default flag is not the default.
  EXPECT_EQ(db.query("SELECT id_office::text, cont, implicit::text FROM contab_corporatie_cont ORDER BY cont"),
            (Rows{{"1", "A1", "true"}, {"1", "A2", "false"}, {"1", "A3", "false"}}));
}

// The server function is replaced by one that only returns true. The posting test below shows that
// a corporation without an id fails to post, so here the document is only staged and its rows can
// be inspected.
TEST_F(CorporationImport, WithoutIdEveryRowHasNoClientId) {
  TDataModule2 dm(settings());
  db.exec("CREATE OR REPLACE FUNCTION o_insert_corporatii_mivo() RETURNS boolean LANGUAGE sql AS 'SELECT true'");
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, "c_corporations.xml",
                       corporation("<offices><office id='3'><bankAccountsList><b><account>A</account></b>"
                                   "</bankAccountsList></office><office id='4'/></offices>",
                                   "operation='update'")),
            std::nullopt);
  // Expected row counts: one corporation, two offices, and three bank rows (office 3 has its
  // default row plus one listed entry, office 4 only its default row).
  const std::pair<const char*, const char*> tables[] = {{"mivo_import_corporatii", "1"},
                                                        {"mivo_import_corporatii_oficii", "2"},
                                                        {"mivo_import_corporatii_oficii_banci", "3"}};
  // count(id_client) counts the non-NULL ids, so "0" means that no row in any of the tables
  // received an id; min(operation) is "update" because every row carries the same operation.
  for (const auto& [table, rows] : tables)
    EXPECT_EQ(db.query(std::string("SELECT count(*), count(id_client), min(operation) FROM ") + table),
              (Rows{{rows, "0", "update"}}))
        << table;
  // The bank rows keep their offices' ids: two rows for office 3, then one for office 4.
  EXPECT_EQ(db.query("SELECT id_office::text FROM mivo_import_corporatii_oficii_banci ORDER BY ctid"),
            (Rows{{"3"}, {"3"}, {"4"}}));
}

// Each case holds a spelling of an element or attribute, the staging column it should fill, and
// the expected value, where nullopt means NULL.
struct NameCase {
  const char* name;
  const char* children;
  const char* column;
  std::optional<std::string> expected;
};

// PrintTo makes gtest print the case's label instead of the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// These cases fix the exact names the staging reads: the misspelt vatCertificateNumbeer is read
// and the correct spelling is not; reg is read but regNo is not; the attribute suffix is read but
// sufix is not. An empty attribute stages "" while an empty element stages NULL, letter case
// matters, and surrounding spaces are kept.
const NameCase kNameCases[] = {
    {"MisspeltVatElementIsTheOneRead", "<vatCertificateNumbeer>RO1</vatCertificateNumbeer>", "vat", "RO1"},
    {"CorrectlySpeltVatElementIsNot", "<vatCertificateNumber>RO1</vatCertificateNumber>", "vat", n},
    {"RegIsRead", "<reg>J40/1/2000</reg>", "reg_com", "J40/1/2000"},
    {"RegNoIsNot", "<regNo>J40/1/2000</regNo>", "reg_com", n},
    {"SuffixAttributeIsRead", "<company suffix='SRL' prefix='SC'>C</company>", "company_sufix", "SRL"},
    {"SufixAttributeIsNot", "<company sufix='SRL'>C</company>", "company_sufix", n},
    {"EmptyAttributeIsEmptyText", "<company suffix='' prefix=''>C</company>", "company_prefix", ""},
    {"EmptyElementIsNull", "<type></type>", "tip", n},
    {"LetterCaseCounts", "<Type>x</Type>", "tip", n},
    {"SpacesAreKept", "<alias>  spatii  </alias>", "alias", "  spatii  "},
};

class Names : public CorporationImport, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, AreMatchedExactly) {
  const NameCase& c = GetParam();
  TDataModule2 dm(settings());
  std::string children = c.children;
  // A company element is added unless the case brings its own, since the posting test below shows
  // that a corporation without company fails the file.
  if (children.find("<company") == std::string::npos) children += "<company>C</company>";
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, "n_corporations.xml", corporation(children)), std::nullopt);
  // Exactly one staged row is expected, holding the chosen column.
  EXPECT_EQ(db.query(std::string("SELECT ") + c.column + " FROM mivo_import_corporatii"), (Rows{{c.expected}}));
}

// The name generator uses each case's label, so the test instances are named after the rows and
// not numbered.
INSTANTIATE_TEST_SUITE_P(CorporationImport, Names, ::testing::ValuesIn(kNameCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Three forms of "no offices" are tried: no element, a self-closed element, and an empty pair of
// tags. ++id gives them ids 11, 12 and 13, so each one is posted as its own corporation.
TEST_F(CorporationImport, WithoutOfficesOnlyTheCorporationIsStagedAndItIsStillPosted) {
  TDataModule2 dm(settings());
  int id = 10;
  for (const char* offices : {"", "<offices/>", "<offices></offices>"}) {
    const std::string attributes = "id='" + std::to_string(++id) + "'";
    ASSERT_EQ(importText(dm, &TDataModule2::Corporation, "o_corporations.xml",
                         corporation(std::string("<company>C</company>") + offices, attributes)),
              std::nullopt)
        << offices;
    expectStaged(1, 0, 0, offices);
  }
  // string_agg joins the three posted ids in order into "11,12,13", which shows that every form
  // was posted.
  EXPECT_EQ(db.query("SELECT string_agg(id_client::text, ',' ORDER BY id_client) FROM contab_corporatie"),
            (Rows{{"11,12,13"}}));
  // None of the three forms posts an office.
  EXPECT_EQ(db.count("contab_corporatie_sediu"), 0);
}

// The server side: posting into the accounting tables.
using CorporationPosting = ImportTest;

// The example is posted first. Each bad document then updates corporation 48213, except the first,
// which has no id, and each one must fail with its own message.
TEST_F(CorporationPosting, DataThatCannotBePostedFailsTheFileAndLeavesThePostingAlone) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, kExample, example()), std::nullopt);
  struct Case {
    std::string doc;
    std::string message;
  };
  const std::string attributes = "id='48213' operation='update'";
  // One case each for: no id, no company, an office without an id (named by its name), a repeated
  // office id, a listed account without a number, a default flag that is not a boolean, and a
  // mainOffice that is not a boolean.
  const Case cases[] = {
      {corporation("<company>Alta</company>", "operation='update'"),
       "Corporatia din fisierul e_corporations.xml nu are id (atributul id al elementului corporation)"},
      {corporation("<alias>Fara nume</alias>", attributes),
       "Corporatia 48213 din fisierul e_corporations.xml nu are denumire (company)"},
      {corporation("<company>Alta</company><offices><office id='1'/><office><name>Iasi</name></office></offices>",
                   attributes),
       "Corporatia 48213 din fisierul e_corporations.xml: sediul \"Iasi\" nu are id (atributul id al sediului)"},
      {corporation("<company>Alta</company><offices><office id='1'/><office id='1'/></offices>", attributes),
       "Corporatia 48213 din fisierul e_corporations.xml: sediul cu id 1 apare de mai multe ori"},
      {corporation("<company>Alta</company><offices><office id='7'><bankAccountsList><b default='true'>"
                   "<bankName>B</bankName></b></bankAccountsList></office></offices>",
                   attributes),
       "Corporatia 48213 din fisierul e_corporations.xml: un cont din bankAccountsList al sediului 7 nu are numar de "
       "cont (account)"},
      {corporation("<company>Alta</company><offices><office id='7'><bankAccountsList><b default='poate'>"
                   "<account>A</account></b></bankAccountsList></office></offices>",
                   attributes),
       "Fisierul e_corporations.xml: valoarea \"poate\" a atributului default al unui cont al sediului 7 nu este "
       "da/nu"},
      {corporation("<company>Alta</company><offices><office id='7' mainOffice='principal'/></offices>", attributes),
       "Fisierul e_corporations.xml: valoarea \"principal\" a atributului mainOffice al sediului 7 nu este da/nu"},
  };
  // The cases run one after another against the same database, so each one also shows that the
  // failures before it changed nothing.
  for (const Case& c : cases) {
    const auto err = importText(dm, &TDataModule2::Corporation, "e_corporations.xml", c.doc);
    ASSERT_TRUE(err.has_value()) << c.doc;
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    // P0001 is the SQLSTATE PostgreSQL gives to an exception raised in PL/pgSQL, so the error text
    // must show that the failure came from the server.
    EXPECT_NE(err->find("P0001"), std::string::npos) << *err;
    // The staged rows stay; the earlier posting is untouched.
    EXPECT_EQ(db.count("mivo_import_corporatii"), 1);
    // The staged count stays at the example's single row, and the posted corporation keeps the
    // example's name and file name. The 3 offices and 4 accounts match what the example posted.
    EXPECT_EQ(db.query("SELECT denumire, nume_fisier FROM contab_corporatie"),
              (Rows{{"Carpatica Industrial", kExample}}));
    EXPECT_EQ(db.count("contab_corporatie_sediu"), 3);
    EXPECT_EQ(db.count("contab_corporatie_cont"), 4);
  }
}

}  // namespace
