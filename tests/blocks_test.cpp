// The shared XML blocks, read into rows of tables made for the test: each test appends a row, runs a block
// reader and looks at the row's values (and, for the remarks rows, at the rows written).
#include "imports/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using imports::StagingQuery;
using testing_support::ImportTest;
using testing_support::Rows;

// Expected values of a row: the columns named hold these texts, every other column checked is NULL.
using Values = std::map<std::string, std::string>;

// Column suffixes of the individual family. clientColumns prefixes each with "pf_", so "cnp"
// becomes pf_cnp, which kIndividualValues expects to hold the PNC element's text.
const char* const kIndividualColumns[] = {"firstname",  "middlename",   "lastname",  "cnp",   "adresa",
                                          "cod_postal", "cod_tara",     "tara",      "judet", "oras",
                                          "banca_nume", "banca_office", "cont_banca"};
// Column suffixes of the corporate family, prefixed with "pj_" by clientColumns.
const char* const kCorporateColumns[] = {"tip",   "alias",      "company_sufix", "company_prefix", "company",
                                         "trust", "cod_fiscal", "vat",           "reg_com"};
// Column suffixes of one office. officeColumns uses them twice: once for the central office and
// once for the selected office.
const char* const kOfficeColumns[] = {"tip_office",          "office_name",        "office_cod_tara",
                                      "office_tara",         "office_oras",        "office_judet",
                                      "office_adresa",       "office_cod_postal",  "office_banca_nume",
                                      "office_banca_office", "office_cont_moneda", "office_cont_banca"};

// Builds the 24 office columns, 2 prefixes times 12 suffixes. These names feed the client tables
// through clientColumns and are also the set that OfficeChoice checks. Example: "pj_c_" plus
// "office_name" gives pj_c_office_name, which the central office's name element fills.
std::vector<std::string> officeColumns() {
  std::vector<std::string> names;
  // The central family comes first. expectValues looks columns up by name, so this order only
  // decides where the columns sit in the created table.
  for (const char* prefix : {"pj_c_", "pj_s_"})
    for (const char* c : kOfficeColumns) names.push_back(std::string(prefix) + c);
  return names;
}

// Every column of the client block; pf_cont_moneda only in the client invoice form.
std::vector<std::string> clientColumns(bool withAccountCurrency) {
  // Comes from the client element's id and type attributes: <client id='1587' type='corporate'>
  // fills these two columns with "1587" and "corporate".
  std::vector<std::string> names = {"partener_id", "partener_tip"};
  for (const char* c : kIndividualColumns) names.push_back(std::string("pf_") + c);
  // Only the invoice table gets this column. readClient called with false must leave it alone,
  // which AccountCurrencyIsReadOnlyInTheInvoiceForm checks on a table that lacks it.
  if (withAccountCurrency) names.push_back("pf_cont_moneda");
  for (const char* c : kCorporateColumns) names.push_back(std::string("pj_") + c);
  for (const auto& c : officeColumns()) names.push_back(c);
  return names;
}

// Returns one CREATE TABLE statement. Every table starts with a nume_fisier text column that no
// test checks. Example: createTable("t", {"id", "curs"}) gives "CREATE TABLE t (nume_fisier text,
// id bigint, curs double precision);".
std::string createTable(const std::string& table, const std::vector<std::string>& columns) {
  std::string sql = "CREATE TABLE " + table + " (nume_fisier text";
  for (const auto& c : columns) {
    // The typed columns are where the readers' conversions show. "4,3892" comes back as "4.3892",
    // "1092.60" as "1092.6", and "15.03.2011" as "2011-03-15". Any other column is text and keeps
    // the XML text as it is.
    const bool bigint = c == "partener_id" || c == "id" || c == "invoice_id";
    const bool dbl = c == "curs" || c == "invoice_total_value";
    const bool date = c == "emitent_resp_ci_data_elib" || c == "invoice_date";
    sql += ", " + c + (bigint ? " bigint" : dbl ? " double precision" : date ? " date" : " text");
  }
  // The closing semicolon lets SetUp join several statements into one exec call.
  return sql + ");";
}

// The long form of the responsible user: names, PNC, the identity card's series, number, issuer
// and release date, office and department.
const std::vector<std::string> kUserLong = {
    "emitent_resp_firstname",    "emitent_resp_lastname", "emitent_resp_cnp",
    "emitent_resp_ci_seria",     "emitent_resp_ci_numar", "emitent_resp_ci_elib",
    "emitent_resp_ci_data_elib", "emitent_resp_office",   "emitent_resp_departament"};
// The short form: the four columns that readResponsibleUser fills with UserForm::Short.
const std::vector<std::string> kUserShort = {"emitent_resp_firstname", "emitent_resp_lastname", "emitent_resp_office",
                                             "emitent_resp_departament"};
// Columns for the currency, bank account, invoice details and export configuration blocks, kept in
// one table so that a single row can take all four readers.
const std::vector<std::string> kSmallBlocks = {
    "moneda",     "curs",           "cont_banca",   "nume_banca",          "banca_office",
    "invoice_id", "invoice_number", "invoice_date", "invoice_total_value", "invoice_currency",
    "contc",      "contd",          "dosar",        "cost_center"};

// Gives every test the block tables, a connected dm, and the two client-block queries over them.
class Blocks : public ImportTest {
 protected:
  // The tables are created through the test's own db connection before dm.Connect is called.
  // blk_main_remarks repeats the first five columns of blk_main and adds item_code and item.
  void SetUp() override {
    db.exec(createTable("blk_invoice", clientColumns(true)) + createTable("blk_cashing", clientColumns(false)) +
            createTable("blk_user_long", kUserLong) + createTable("blk_user_short", kUserShort) +
            createTable("blk_small", kSmallBlocks) +
            "CREATE TABLE blk_main (nume_fisier text, operation text, doc_type text, id bigint, remarks text);"
            "CREATE TABLE blk_main_remarks (nume_fisier text, operation text, doc_type text, id bigint, remarks text,"
            " item_code text, item text);");
    dm.Connect();
  }

  // Opens the query and appends the row that the block readers fill.
  StagingQuery& row(StagingQuery& q) {
    // Open comes before Append. Tests then call Append again on the same query so that each
    // further case starts from a fresh row whose columns are all NULL.
    q.Open();
    q.Append();
    return q;
  }
  // The single doc member is loaded again on each call. The node returned is the root of the
  // latest text, parsed in memory under the name "test.xml".
  xml::Node load(const std::string& text) {
    doc.loadMemory(text, "test.xml");
    return doc.documentElement();
  }
  // Makes two passes. The first fails on any expected column that is not among the columns
  // checked, so a misspelt key cannot go unchecked. The second requires each listed column to hold
  // its expected text, or std::nullopt when it is not expected. Example: columns {"a", "b"} with
  // expected {{"a", "x"}} means a must be "x" and b NULL.
  static void expectValues(const StagingQuery& q, const std::vector<std::string>& columns, const Values& expected,
                           const std::string& label) {
    for (const auto& [column, value] : expected)
      EXPECT_NE(std::find(columns.begin(), columns.end(), column), columns.end()) << label << ": " << column;
    for (const auto& column : columns) {
      const auto it = expected.find(column);
      if (it == expected.end())
        EXPECT_EQ(q.value(column), std::nullopt) << label << ": " << column;
      else
        EXPECT_EQ(q.value(column), it->second) << label << ": " << column;
    }
  }

  // C++ builds members in declaration order, so dm must come before the queries that take
  // dm.staging.
  TDataModule2 dm{settings()};
  // Each query is tied to one of the tables made in SetUp; invoiceRow has pf_cont_moneda and
  // cashingRow does not.
  StagingQuery invoiceRow{dm.staging, "dsblk_invoice", "blk_invoice"};
  StagingQuery cashingRow{dm.staging, "dsblk_cashing", "blk_cashing"};
  xml::Document doc;
};

// ---- Client block: the office choice ----

struct OfficeCase {
  // Used both as the generated test's name and as the label in failure messages.
  const char* name;
  const char* offices;  // the content of corporateDetails
  Values expected;      // office columns; the others stay NULL
};

// gtest prints a case with PrintTo, so failure output shows the case's name instead of the raw
// bytes of the struct.
void PrintTo(const OfficeCase& c, std::ostream* os) { *os << c.name; }

// The cases show the rule. Only a type of exactly "central" or "selected" is taken. Each office of
// a type overwrites the columns it has and keeps the ones it lacks. An absent or empty offices
// element leaves every office column NULL.
const OfficeCase kOfficeCases[] = {
    {"EveryOfficeColumnFromItsOwnSource",
     "<offices><office type='central'><name>Sediu</name><country code='RO'>Romania</country>"
     "<city district='Ilfov'>Voluntari</city><address>Bd. Pipera 1</address><zipCode>077190</zipCode>"
     "<bankName>ING</bankName><bankOfficeName>Pipera</bankOfficeName>"
     "<bankAccount currency='RON'>RO66INGB01</bankAccount></office>"
     "<office type='selected'><name>Cluj</name><country code='HU'>Ungaria</country>"
     "<city district='Cluj'>Cluj-Napoca</city><address>Str. Fabricii 22</address><zipCode>400632</zipCode>"
     "<bankName>BT</bankName><bankOfficeName>Cluj</bankOfficeName>"
     "<bankAccount currency='EUR'>RO21BTRL02</bankAccount></office></offices>",
     {{"pj_c_tip_office", "central"},
      {"pj_c_office_name", "Sediu"},
      {"pj_c_office_cod_tara", "RO"},
      {"pj_c_office_tara", "Romania"},
      {"pj_c_office_oras", "Voluntari"},
      {"pj_c_office_judet", "Ilfov"},
      {"pj_c_office_adresa", "Bd. Pipera 1"},
      {"pj_c_office_cod_postal", "077190"},
      {"pj_c_office_banca_nume", "ING"},
      {"pj_c_office_banca_office", "Pipera"},
      {"pj_c_office_cont_moneda", "RON"},
      {"pj_c_office_cont_banca", "RO66INGB01"},
      {"pj_s_tip_office", "selected"},
      {"pj_s_office_name", "Cluj"},
      {"pj_s_office_cod_tara", "HU"},
      {"pj_s_office_tara", "Ungaria"},
      {"pj_s_office_oras", "Cluj-Napoca"},
      {"pj_s_office_judet", "Cluj"},
      {"pj_s_office_adresa", "Str. Fabricii 22"},
      {"pj_s_office_cod_postal", "400632"},
      {"pj_s_office_banca_nume", "BT"},
      {"pj_s_office_banca_office", "Cluj"},
      {"pj_s_office_cont_moneda", "EUR"},
      {"pj_s_office_cont_banca", "RO21BTRL02"}}},
    // Selected, central, central without bankName: the central family mixes the two central offices.
    {"LaterOfficeOverwritesAndKeepsWhatItLacks",
     "<offices><office type='selected'><name>S1</name><bankName>BS</bankName></office>"
     "<office type='central'><name>C1</name><address>A1</address><bankName>B1</bankName></office>"
     "<office type='central'><name>C2</name><address>A2</address></office></offices>",
     {{"pj_c_tip_office", "central"},
      {"pj_c_office_name", "C2"},
      {"pj_c_office_adresa", "A2"},
      {"pj_c_office_banca_nume", "B1"},
      {"pj_s_tip_office", "selected"},
      {"pj_s_office_name", "S1"},
      {"pj_s_office_banca_nume", "BS"}}},
    {"OtherTypeIsIgnored",
     "<offices><office type='central'><name>C</name></office><office type='selected'><name>S</name></office>"
     "<office type='branch'><name>B</name><address>Depozit</address></office></offices>",
     {{"pj_c_tip_office", "central"},
      {"pj_c_office_name", "C"},
      {"pj_s_tip_office", "selected"},
      {"pj_s_office_name", "S"}}},
    {"LetterCaseMissingOrEmptyTypeIsSkipped",
     "<offices><office type='Central'><name>C</name></office><office type='SELECTED'><name>S</name></office>"
     "<office><name>N</name></office><office type=''><name>E</name></office>"
     "<office type=' central'><name>B</name></office></offices>",
     {}},
    {"NoOfficesElement", "<type>SRL</type>", {}},
    {"EmptyOffices", "<offices/>", {}},
    // Every child of offices is an office, whatever its name; a comment among them is no office.
    {"ChildNameIsNotChecked",
     "<offices><!-- sediu --><branch type='central'><name>C</name></branch>"
     "<office type='selected'><city>Iasi</city></office></offices>",
     {{"pj_c_tip_office", "central"},
      {"pj_c_office_name", "C"},
      {"pj_s_tip_office", "selected"},
      {"pj_s_office_oras", "Iasi"}}},
};

// Combines the fixture's tables and queries with gtest's parameter, one test per OfficeCase.
class OfficeChoice : public Blocks, public ::testing::WithParamInterface<OfficeCase> {};

// Only the office columns are checked. The client's id and any corporate columns filled here are
// not examined.
TEST_P(OfficeChoice, EachOfficeColumnComesFromTheChosenOffice) {
  const OfficeCase& c = GetParam();
  StagingQuery& q = row(invoiceRow);
  const xml::Node client =
      load(std::string("<client id='7'><corporateDetails>") + c.offices + "</corporateDetails></client>");
  // true selects the invoice form, which matches invoiceRow's table with pf_cont_moneda.
  imports::readClient(client, q, true);
  expectValues(q, officeColumns(), c.expected, c.name);
}

// The name generator takes the case name, so each case's name must be a valid gtest name, made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, OfficeChoice, ::testing::ValuesIn(kOfficeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Client block: the two families ----

const char* const kIndividual =
    "<individualDetails><firstName>Andrei</firstName><middleName>Mihai</middleName><lastName>Popescu</lastName>"
    "<PNC>1780512400123</PNC><address>Str. Lalelelor 12</address><zipCode>021345</zipCode>"
    "<country code='RO'>Romania</country><city district='Bucuresti'>Sector 2</city><bankName>BCR</bankName>"
    "<bankOfficeName>Obor</bankOfficeName><bankAccount currency='RON'>RO49RNCB01</bankAccount></individualDetails>";
// Attributes fill three of these columns: country's code gives pf_cod_tara, city's district gives
// pf_judet, and bankAccount's currency gives pf_cont_moneda.
const Values kIndividualValues = {{"pf_firstname", "Andrei"},
                                  {"pf_middlename", "Mihai"},
                                  {"pf_lastname", "Popescu"},
                                  {"pf_cnp", "1780512400123"},
                                  {"pf_adresa", "Str. Lalelelor 12"},
                                  {"pf_cod_postal", "021345"},
                                  {"pf_cod_tara", "RO"},
                                  {"pf_tara", "Romania"},
                                  {"pf_judet", "Bucuresti"},
                                  {"pf_oras", "Sector 2"},
                                  {"pf_banca_nume", "BCR"},
                                  {"pf_banca_office", "Obor"},
                                  {"pf_cont_banca", "RO49RNCB01"},
                                  {"pf_cont_moneda", "RON"}};
// The company element's prefix and suffix attributes fill pj_company_prefix and pj_company_sufix.
// The single central office also fills the two pj_c_ columns listed in kCorporateValues.
const char* const kCorporate =
    "<corporateDetails><type>SRL</type><alias>Tehno</alias><company prefix='SC' suffix='SRL'>Tehnoplast</company>"
    "<trust>Grupul Tehno</trust><fiscalCode>RO14399012</fiscalCode><vatCertificateNumber>RO14399013"
    "</vatCertificateNumber><regNo>J40/1234/2001</regNo>"
    "<offices><office type='central'><name>Sediu</name></office></offices></corporateDetails>";
const Values kCorporateValues = {{"pj_tip", "SRL"},
                                 {"pj_alias", "Tehno"},
                                 {"pj_company_sufix", "SRL"},
                                 {"pj_company_prefix", "SC"},
                                 {"pj_company", "Tehnoplast"},
                                 {"pj_trust", "Grupul Tehno"},
                                 {"pj_cod_fiscal", "RO14399012"},
                                 {"pj_vat", "RO14399013"},
                                 {"pj_reg_com", "J40/1234/2001"},
                                 {"pj_c_tip_office", "central"},
                                 {"pj_c_office_name", "Sediu"}};

// std::map::insert keeps a key that is already present, so a wins on a clash. Example:
// merged({{"k", "1"}}, {{"k", "2"}}) keeps "1". The sets merged here share no keys.
Values merged(Values a, const Values& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// The type attribute says corporate in every case, yet the individual family is still read, and
// both families fill together when both are present.
TEST_F(Blocks, ClientFamiliesAreReadWhateverTheTypeSays) {
  struct Case {
    const char* name;
    std::string content;
    Values expected;
  };
  // Expected in every case because the client element always carries these two attributes.
  const Values partner = {{"partener_id", "1587"}, {"partener_tip", "corporate"}};
  const Case cases[] = {
      {"OnlyIndividual", kIndividual, merged(partner, kIndividualValues)},
      {"OnlyCorporate", kCorporate, merged(partner, kCorporateValues)},
      {"Both", std::string(kCorporate) + kIndividual, merged(merged(partner, kIndividualValues), kCorporateValues)},
      {"NoFamily", "", partner},
  };
  StagingQuery& q = row(invoiceRow);
  for (const auto& c : cases) {
    // A fresh row for each case, so values from the previous case cannot show up as expected ones.
    q.Append();
    imports::readClient(load("<client id='1587' type='corporate'>" + c.content + "</client>"), q, true);
    expectValues(q, clientColumns(true), c.expected, c.name);
  }
  // No client element at all.
  q.Append();
  // <invoice/> has no client child, and readClient then leaves every column NULL without throwing.
  imports::readClient(load("<invoice/>").child("client"), q, true);
  expectValues(q, clientColumns(true), {}, "NoClient");
}

TEST_F(Blocks, AccountCurrencyIsReadOnlyInTheInvoiceForm) {
  // A table without pf_cont_moneda (the cashing form) takes the client block without it.
  StagingQuery& q = row(cashingRow);
  // false: the cashing form, which does not read bankAccount's currency.
  imports::readClient(load(std::string("<client id='3'>") + kIndividual + "</client>"), q, false);
  Values expected = merged({{"partener_id", "3"}}, kIndividualValues);
  // The cashing table has no pf_cont_moneda, so expectValues' first pass would fail if this key
  // were kept.
  expected.erase("pf_cont_moneda");
  expectValues(q, clientColumns(false), expected, "cashing form");
}

// With no id attribute partener_id stays NULL, while type='' gives an empty text. Elements with no
// text, such as firstName and middleName, stay NULL.
TEST_F(Blocks, EmptyOrPartialElementsLeaveNulls) {
  StagingQuery& q = row(invoiceRow);
  imports::readClient(load("<client type=''><individualDetails><firstName/><middleName></middleName>"
                           "<country code='MD'/><city>Iasi</city><bankAccount currency=''/></individualDetails>"
                           "</client>"),
                      q, true);
  // An empty attribute is stored as an empty text; empty elements leave NULL.
  expectValues(q, clientColumns(true),
               {{"partener_tip", ""}, {"pf_cod_tara", "MD"}, {"pf_oras", "Iasi"}, {"pf_cont_moneda", ""}}, "partial");
}

// Each case must throw, and the message must name the offender. An id that is empty or not a
// number names partener_id. A text element holding an element child fails with notASingleTextNode
// for that element, in both the individual and the office blocks.
TEST_F(Blocks, ClientFailures) {
  struct Case {
    const char* client;
    std::string message;
  };
  const Case cases[] = {
      {"<client id='abc'/>", "partener_id"},
      {"<client id=''/>", "partener_id"},
      {"<client><individualDetails><firstName><b>A</b></firstName></individualDetails></client>",
       testing_support::notASingleTextNode("firstName")},
      {"<client><corporateDetails><offices><office type='central'><bankAccount>R<x/></bankAccount></office>"
       "</offices></corporateDetails></client>",
       testing_support::notASingleTextNode("bankAccount")},
  };
  StagingQuery& q = row(invoiceRow);
  for (const auto& c : cases) {
    q.Append();
    try {
      // A read that returns instead of throwing is reported as a failure for that client.
      imports::readClient(load(c.client), q, true);
      ADD_FAILURE() << c.client << " was read";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.client << ": " << e.what();
    }
  }
}

// ---- Responsible user ----

TEST_F(Blocks, ResponsibleUserForms) {
  // The release date is written day.month.year. The long form stores it as an ISO date.
  const std::string user =
      "<responsibleUser><firstName>Ioana</firstName><lastName>Marinescu</lastName><PNC>2850923410056</PNC>"
      "<ID_series>RT</ID_series><ID_number>482913</ID_number><ID_releaseBy>SPCEP S3</ID_releaseBy>"
      "<ID_releaseDate>15.03.2011</ID_releaseDate><office>Unirii</office><department>Corporate</department>"
      "</responsibleUser>";
  StagingQuery longRow{dm.staging, "dsblk_user_long", "blk_user_long"};
  // row(longRow) opens and appends in the same expression, so the reader gets a fresh row.
  imports::readResponsibleUser(load(user), row(longRow), imports::UserForm::Long);
  expectValues(longRow, kUserLong,
               {{"emitent_resp_firstname", "Ioana"},
                {"emitent_resp_lastname", "Marinescu"},
                {"emitent_resp_cnp", "2850923410056"},
                {"emitent_resp_ci_seria", "RT"},
                {"emitent_resp_ci_numar", "482913"},
                {"emitent_resp_ci_elib", "SPCEP S3"},
                {"emitent_resp_ci_data_elib", "2011-03-15"},
                {"emitent_resp_office", "Unirii"},
                {"emitent_resp_departament", "Corporate"}},
               "long");

  // The short form reads four columns only, so a table with just those four takes it.
  StagingQuery shortRow{dm.staging, "dsblk_user_short", "blk_user_short"};
  imports::readResponsibleUser(load(user), row(shortRow), imports::UserForm::Short);
  expectValues(shortRow, kUserShort,
               {{"emitent_resp_firstname", "Ioana"},
                {"emitent_resp_lastname", "Marinescu"},
                {"emitent_resp_office", "Unirii"},
                {"emitent_resp_departament", "Corporate"}},
               "short");

  // No release date, or no user at all.
  longRow.Append();
  // Only lastName is present. A missing release date leaves the date column NULL rather than
  // failing.
  imports::readResponsibleUser(load("<responsibleUser><lastName>M</lastName></responsibleUser>"), longRow,
                               imports::UserForm::Long);
  expectValues(longRow, kUserLong, {{"emitent_resp_lastname", "M"}}, "no date");
  longRow.Append();
  // No responsibleUser child: every column stays NULL and nothing throws.
  imports::readResponsibleUser(load("<invoice/>").child("responsibleUser"), longRow, imports::UserForm::Long);
  expectValues(longRow, kUserLong, {}, "no user");

  longRow.Append();
  // February 30 is no calendar date, so the conversion fails with StagingError instead of storing
  // NULL.
  EXPECT_THROW(imports::readResponsibleUser(
                   load("<responsibleUser><ID_releaseDate>2011-02-30</ID_releaseDate></responsibleUser>"), longRow,
                   imports::UserForm::Long),
               staging::StagingError);
}

// ---- Currency, bank account, invoice details, export configuration ----

TEST_F(Blocks, SmallBlocks) {
  StagingQuery q{dm.staging, "dsblk_small", "blk_small"};
  // One document feeds all four readers. It has a second invoiceDetails whose id 99 never reaches
  // the row.
  const xml::Node root = load(
      "<cashing><currency exchangeRate='4,3892'>EUR</currency>"
      "<bankAccount><account>RO49RNCB01</account><bankName>BCR</bankName><bankOfficeName>Obor</bankOfficeName>"
      "</bankAccount>"
      "<invoiceDetails id='48213'><invoiceNumber>0004217</invoiceNumber><invoiceDate>2014-06-30T13:52:45"
      "</invoiceDate><invoiceTotalValue>1092.60</invoiceTotalValue><invoiceCurrency>EUR</invoiceCurrency>"
      "<client id='1'/></invoiceDetails>"
      "<invoiceDetails id='99'><invoiceNumber>X</invoiceNumber></invoiceDetails>"
      "<exportConfigs><contc>5121</contc><contd>4111</contd><dosar>D-17</dosar><costCenter>CC1</costCenter>"
      "</exportConfigs></cashing>");
  // Both the currency text and the exchangeRate attribute are read. The rate's decimal comma is
  // accepted: "4,3892" becomes 4.3892.
  imports::readCurrency(root, row(q));
  // true reads bankOfficeName into banca_office. The call with false further down leaves
  // banca_office NULL even though the element is there.
  imports::readBankAccount(root.child("bankAccount"), q, true);
  // Reads only the first invoiceDetails. The time part of "2014-06-30T13:52:45" is dropped, and
  // "1092.60" goes into a double column.
  const xml::Node details = imports::readInvoiceDetails(root, q);
  imports::readExportConfigs(root.child("exportConfigs"), q);
  expectValues(q, kSmallBlocks,
               {{"moneda", "EUR"},
                {"curs", "4.3892"},
                {"cont_banca", "RO49RNCB01"},
                {"nume_banca", "BCR"},
                {"banca_office", "Obor"},
                {"invoice_id", "48213"},
                {"invoice_number", "0004217"},
                {"invoice_date", "2014-06-30"},
                {"invoice_total_value", "1092.6"},
                {"invoice_currency", "EUR"},
                {"contc", "5121"},
                {"contd", "4111"},
                {"dosar", "D-17"},
                {"cost_center", "CC1"}},
               "all");
  // The first invoiceDetails is handed on, for the client reader.
  EXPECT_EQ(details.child("client").attribute("id"), "1");

  // Without the office, without an exchange rate, without the blocks.
  q.Append();
  // Here the currency has no exchangeRate, the bank account has no account element, and there are
  // no invoiceDetails or exportConfigs.
  const xml::Node sparse = load(
      "<cashing><currency>RON</currency><bankAccount><bankName>BCR</bankName>"
      "<bankOfficeName>Obor</bankOfficeName></bankAccount></cashing>");
  imports::readCurrency(sparse, q);
  imports::readBankAccount(sparse.child("bankAccount"), q, false);
  imports::readInvoiceDetails(sparse, q);
  imports::readExportConfigs(sparse.child("exportConfigs"), q);
  // A missing exchangeRate leaves curs NULL, and missing blocks leave their columns NULL.
  expectValues(q, kSmallBlocks, {{"moneda", "RON"}, {"nume_banca", "BCR"}}, "sparse");

  q.Append();
  // An empty exchangeRate is not the same as a missing one: it fails with StagingError.
  EXPECT_THROW(imports::readCurrency(load("<c><currency exchangeRate=''>EUR</currency></c>"), q),
               staging::StagingError);
}

// ---- Remarks ----

class Remarks : public Blocks {
 protected:
  // Posts the main row with the remark text of `text`, then writes its remarks rows.
  void write(const std::string& text, bool withOperation = true) {
    // Fills and posts one main row, then writes its remarks rows. The main row already holds the
    // remark text when writeRemarksRows copies its columns.
    const xml::Node root = load(text);
    mainRow.Append();
    mainRow.set("nume_fisier", "r.xml", {"test"});
    // With withOperation false the operation column stays NULL, which
    // NullsOfTheMainRowAreCopiedAsNulls relies on.
    if (withOperation) mainRow.set("operation", "insert", {"test"});
    mainRow.set("doc_type", "cashing_receipt", {"test"});
    mainRow.set("id", "501", {"test"});
    imports::readRemarksText(root.child("remarks"), mainRow);
    mainRow.Post();
    imports::writeRemarksRows(root.child("remarks"), mainRow, remarks, "r.xml");
  }
  // The rows posted so far, once they reach the server as at the end of a file that failed.
  Rows written() {
    // Ends the file as failed so the rows posted so far reach the server. ORDER BY ctid is taken
    // here as the order of writing in these fresh tables.
    dm.staging.endFailedFile();
    dm.staging.quiesce();  // the commit sent is read
    return db.query(
        "SELECT nume_fisier, operation, doc_type, id::text, remarks, item_code, item "
        "FROM blk_main_remarks ORDER BY ctid");
  }
  // Opens both queries only after Blocks::SetUp has made the tables and connected dm.
  void SetUp() override {
    Blocks::SetUp();
    mainRow.Open();
    remarks.Open();
  }

  StagingQuery mainRow{dm.staging, "dsblk_main", "blk_main"};
  StagingQuery remarks{dm.staging, "dsblk_main_remarks", "blk_main_remarks"};
};

// Each child of attributes gives one row, whatever its name. The code attribute fills item_code
// and the text fills item. <item code='B2'/> leaves item NULL, and <other> leaves item_code NULL.
TEST_F(Remarks, OneRowPerItemRepeatingTheMainRow) {
  write(
      "<doc><remarks><text>Plata partiala</text><attributes><item code='A1'>Avans</item>"
      "<item code='B2'/><other>Fara cod</other></attributes></remarks></doc>");
  const auto n = std::nullopt;
  EXPECT_EQ(written(), (Rows{{"r.xml", "insert", "cashing_receipt", "501", "Plata partiala", "A1", "Avans"},
                             {"r.xml", "insert", "cashing_receipt", "501", "Plata partiala", "B2", n},
                             {"r.xml", "insert", "cashing_receipt", "501", "Plata partiala", n, "Fara cod"}}));
  // The main row keeps the remark text from readRemarksText.
  EXPECT_EQ(db.scalar("SELECT remarks FROM blk_main"), "Plata partiala");
}

TEST_F(Remarks, NullsOfTheMainRowAreCopiedAsNulls) {
  // The main row has no operation and no remark text, and both NULLs are repeated in the remarks
  // row. code='' is stored as an empty text.
  write("<doc><remarks><attributes><item code=''>x</item></attributes></remarks></doc>", false);
  const auto n = std::nullopt;
  EXPECT_EQ(written(), (Rows{{"r.xml", n, "cashing_receipt", "501", n, "", "x"}}));
}

// Text alone, an empty attributes element and a missing remarks element each post a main row but
// write no remarks rows. The third main row's remarks is NULL.
TEST_F(Remarks, TextWithoutItemsOrNoRemarksWriteNoRows) {
  write("<doc><remarks><text>Doar text</text></remarks></doc>");
  write("<doc><remarks><text>Lista goala</text><attributes/></remarks></doc>");
  write("<doc/>");
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(db.query("SELECT remarks FROM blk_main ORDER BY ctid"),
            (Rows{{"Doar text"}, {"Lista goala"}, {std::nullopt}}));
}

// The second item holds an element, so writing stops with xml::Error. The first item's row stays,
// and the third item is never reached.
TEST_F(Remarks, ItemWithElementsFailsAndKeepsTheRowsBefore) {
  try {
    write(
        "<doc><remarks><text>T</text><attributes><item code='1'>a</item><item code='2'><b/></item>"
        "<item code='3'>c</item></attributes></remarks></doc>");
    ADD_FAILURE() << "the item with element children was read";
  } catch (const xml::Error& e) {
    EXPECT_EQ(e.what(), testing_support::notASingleTextNode("item"));
  }
  // Ends the file as failed and waits so that the kept row can be read from the server.
  dm.staging.endFailedFile();
  dm.staging.quiesce();
  EXPECT_EQ(db.query("SELECT item_code FROM blk_main_remarks ORDER BY ctid"), (Rows{{"1"}}));
}

}  // namespace
