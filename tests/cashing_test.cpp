// The cashing imports (payment order, receipt, credit card, trade exchange): each kind staged column by
// column with its remarks and posted, and the four kinds together through their one server function.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "support/testing.h"

namespace {

using testing_support::ImportTest;
using testing_support::Row;
using testing_support::Rows;

// The four cashing kinds, the minute of refund counted apart.
struct Kind {
  // Printed by PrintTo and used by kindName as the test-name suffix; kind() also finds a Kind by
  // this label.
  const char* label;
  // Member function of TDataModule2 that importText calls for this kind; Receipt and
  // MinuteOfRefund share CashingReceipt and its staging table.
  TDataModule2::ImportMethod method;
  const char* type;                   // the root's @type
  const char* table;                  // main staging table; its remarks table adds "_remarks"
  const char* file;                   // a file name of the kind
  // expectedColumns drops these names from the payment-order list; only PaymentOrder has none, so
  // the posting test treats an empty list as "banca_office is kept".
  std::vector<std::string> noColumn;  // columns of the payment-order table that this table lacks
  // When true, invoice_id is a text column that keeps the attribute as written ("00042"), and an
  // empty id is staged as ""; when false it is bigint (42), and an empty id fails the import.
  bool textInvoiceId;
  const char* modalitate;  // how the posting records the kind
  const char* example;     // sample in examples/
};

// Five rows and four import methods, one CashingKind instantiation per row. MinuteOfRefund differs
// from Receipt only in its root type, file names and sample, so both post as CHITANTA.
const Kind kKinds[] = {
    {"PaymentOrder",
     &TDataModule2::CashingPaymentOrder,
     "cashing_paymentOrder",
     "mivo_import_op_inc",
     "a_cashing_paymentOrder.xml",
     {},
     false,
     "OP",
     "2014-06-30_13-52-45.74308705329895_cashing_paymentOrder.xml"},
    {"CreditCard",
     &TDataModule2::CashingCreditCard,
     "cashing_creditCard",
     "mivo_import_card_inc",
     "a_cashing_creditCard.xml",
     {"banca_office"},
     false,
     "CARD",
     "2014-06-30_14-05-12.11873520940527_cashing_creditCard.xml"},
    {"Receipt",
     &TDataModule2::CashingReceipt,
     "cashing_receipt",
     "mivo_import_ch_inc",
     "a_cashing_receipt.xml",
     {"cont_banca", "nume_banca", "banca_office"},
     true,
     "CHITANTA",
     "2014-06-30_15-20-33.50218834112909_cashing_receipt.xml"},
    {"MinuteOfRefund",
     &TDataModule2::CashingReceipt,
     "cashing_minuteOfRefund",
     "mivo_import_ch_inc",
     "a_cashing_minuteOfRefund.xml",
     {"cont_banca", "nume_banca", "banca_office"},
     true,
     "CHITANTA",
     "2014-06-30_16-41-07.93310263457821_cashing_minuteOfRefund.xml"},
    {"TradeExchange",
     &TDataModule2::CashingTradeExchange,
     "cashing_tradeExchange",
     "mivo_import_pvcomp",
     "a_cashing_tradeExchange.xml",
     {"cont_banca", "nume_banca", "banca_office"},
     true,
     "COMPENSARE",
     "2014-06-30_17-02-58.27746190388214_cashing_tradeExchange.xml"},
};

// gtest prints a Kind parameter through this in failure messages, so a failing case shows its
// label rather than raw bytes.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.label; }

// A full cashing of the given type: every block, a bank account with its office name, a responsible user
// with more than the short form, an invoice id with leading zeros, a second invoiceDetails, a client with
// both an individual and a corporate part, and three coded remarks.
std::string fullDocument(const std::string& type) {
  // The values here are what paymentOrderColumns expects after reading. For example, value 2450.50
  // comes back as "2450.5" and invoiceDate 12.06.2014 as date 2014-06-12. The central office is
  // second in the XML but lands in the pj_c_ columns, so offices are placed by their type
  // attribute. Only the first invoiceDetails (id 00042) reaches the row. The client is corporate,
  // yet its individual part is still staged.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<cashing operation="insert" type="{}" id="90211">
  <docNumber>OP-4512</docNumber>
  <cashingSeries>BTR</cashingSeries>
  <docDate>2014-06-30T00:00:00</docDate>
  <value>2450.50</value>
  <currency exchangeRate="4.3881">EUR</currency>
  <invoiceCashedValue>2000.00</invoiceCashedValue>
  <bankAccount><account>RO49BTRL01301202N12345XX</account><bankName>Banca Transilvania</bankName>
    <bankOfficeName>Sucursala Cluj</bankOfficeName></bankAccount>
  <explanations>Contravaloare servicii turistice</explanations>
  <comments>Plata partiala</comments>
  <remarks>
    <text>Verificat la extras</text>
    <attributes><item code="SRC">extras bancar</item><item code="VER"/><item>fara cod</item></attributes>
  </remarks>
  <invoiceDetails id="00042">
    <invoiceNumber>MV-4417</invoiceNumber>
    <invoiceDate>12.06.2014</invoiceDate>
    <invoiceTotalValue>3100.75</invoiceTotalValue>
    <invoiceCurrency>RON</invoiceCurrency>
    <client id="3307" type="corporate">
      <individualDetails>
        <firstName>Ion</firstName><middleName/><lastName>Ionescu</lastName><PNC>1800101123456</PNC>
        <address>Str. Lunga 5</address><zipCode>400001</zipCode><country code="RO">Romania</country>
        <city district="Cluj">Cluj-Napoca</city><bankName>BCR</bankName><bankOfficeName>Agentia Gheorgheni</bankOfficeName>
        <bankAccount currency="RON">RO12RNCB0000000000000001</bankAccount>
      </individualDetails>
      <corporateDetails>
        <type>SRL</type><alias>Alfa</alias><company prefix="SC" suffix="SRL">Alfa Turism</company>
        <trust>Grup Alfa</trust><fiscalCode>RO1234567</fiscalCode><vatCertificateNumber>RO1234567</vatCertificateNumber>
        <regNo>J12/345/2001</regNo>
        <offices>
          <office type="selected"><name>Punct de lucru Brasov</name><country code="RO">Romania</country>
            <city district="Brasov">Brasov</city><address>Str. Republicii 10</address><zipCode>500030</zipCode>
            <bankName>BRD</bankName><bankOfficeName>BRD Brasov</bankOfficeName>
            <bankAccount currency="EUR">RO77BRDE0000000000000002</bankAccount></office>
          <office type="central"><name>Sediu central</name><country code="RO">Romania</country>
            <city district="Cluj">Cluj-Napoca</city><address>Bd. Eroilor 1</address><zipCode>400129</zipCode>
            <bankName>ING</bankName><bankOfficeName>ING Cluj</bankOfficeName>
            <bankAccount currency="RON">RO66INGB0000999900000001</bankAccount></office>
        </offices>
      </corporateDetails>
    </client>
  </invoiceDetails>
  <invoiceDetails id="999">
    <invoiceNumber>MV-9999</invoiceNumber><invoiceTotalValue>1</invoiceTotalValue>
    <client id="1" type="individual"><individualDetails><firstName>Altul</firstName></individualDetails></client>
  </invoiceDetails>
  <responsibleUser>
    <firstName>Ana</firstName><lastName>Popescu</lastName><PNC>2800101123456</PNC><ID_series>CJ</ID_series>
    <office>Bucuresti Centru</office><department>Contabilitate</department>
  </responsibleUser>
  <exportConfigs><contc>5121</contc><contd>4111</contd><dosar>D-2014-118</dosar><costCenter>CC01</costCenter></exportConfigs>
</cashing>)",
                     type);
}

struct Column {
  const char* name;
  // The SQL type as information_schema.columns.data_type spells it, e.g. "double precision",
  // compared against the live table.
  const char* type;
  std::optional<std::string> value;  // staged from fullDocument
};

// The payment-order table, column by column, with what fullDocument stages there.
std::vector<Column> paymentOrderColumns(const std::string& file, const std::string& type) {
  // NULL shorthand; the empty <middleName/> is expected to stage NULL, not "".
  const auto n = std::nullopt;
  // Order matters: the layout check compares these against the table's columns by
  // ordinal_position.
  return {
      {"nume_fisier", "text", file},
      {"operation", "text", "insert"},
      {"doc_type", "text", type},
      {"id", "bigint", "90211"},
      {"doc_number", "text", "OP-4512"},
      {"cashing_series", "text", "BTR"},
      {"doc_date", "date", "2014-06-30"},
      {"valoare", "double precision", "2450.5"},
      {"moneda", "text", "EUR"},
      {"curs", "double precision", "4.3881"},
      {"invoice_cashed_value", "double precision", "2000"},
      {"cont_banca", "text", "RO49BTRL01301202N12345XX"},
      {"nume_banca", "text", "Banca Transilvania"},
      {"banca_office", "text", "Sucursala Cluj"},
      {"explicatie", "text", "Contravaloare servicii turistice"},
      {"comentarii", "text", "Plata partiala"},
      {"remarks", "text", "Verificat la extras"},
      {"invoice_id", "bigint", "42"},
      {"invoice_number", "text", "MV-4417"},
      {"invoice_date", "date", "2014-06-12"},
      {"invoice_total_value", "double precision", "3100.75"},
      {"invoice_currency", "text", "RON"},
      {"partener_id", "bigint", "3307"},
      {"partener_tip", "text", "corporate"},
      {"pf_firstname", "text", "Ion"},
      {"pf_middlename", "text", n},
      {"pf_lastname", "text", "Ionescu"},
      {"pf_cnp", "text", "1800101123456"},
      {"pf_adresa", "text", "Str. Lunga 5"},
      {"pf_cod_postal", "text", "400001"},
      {"pf_cod_tara", "text", "RO"},
      {"pf_tara", "text", "Romania"},
      {"pf_judet", "text", "Cluj"},
      {"pf_oras", "text", "Cluj-Napoca"},
      {"pf_banca_nume", "text", "BCR"},
      {"pf_banca_office", "text", "Agentia Gheorgheni"},
      {"pf_cont_banca", "text", "RO12RNCB0000000000000001"},
      {"pj_tip", "text", "SRL"},
      {"pj_alias", "text", "Alfa"},
      {"pj_company_sufix", "text", "SRL"},
      {"pj_company_prefix", "text", "SC"},
      {"pj_company", "text", "Alfa Turism"},
      {"pj_trust", "text", "Grup Alfa"},
      {"pj_cod_fiscal", "text", "RO1234567"},
      {"pj_vat", "text", "RO1234567"},
      {"pj_reg_com", "text", "J12/345/2001"},
      {"pj_c_tip_office", "text", "central"},
      {"pj_c_office_name", "text", "Sediu central"},
      {"pj_c_office_cod_tara", "text", "RO"},
      {"pj_c_office_tara", "text", "Romania"},
      {"pj_c_office_oras", "text", "Cluj-Napoca"},
      {"pj_c_office_judet", "text", "Cluj"},
      {"pj_c_office_adresa", "text", "Bd. Eroilor 1"},
      {"pj_c_office_cod_postal", "text", "400129"},
      {"pj_c_office_banca_nume", "text", "ING"},
      {"pj_c_office_banca_office", "text", "ING Cluj"},
      {"pj_c_office_cont_moneda", "text", "RON"},
      {"pj_c_office_cont_banca", "text", "RO66INGB0000999900000001"},
      {"pj_s_tip_office", "text", "selected"},
      {"pj_s_office_name", "text", "Punct de lucru Brasov"},
      {"pj_s_office_cod_tara", "text", "RO"},
      {"pj_s_office_tara", "text", "Romania"},
      {"pj_s_office_oras", "text", "Brasov"},
      {"pj_s_office_judet", "text", "Brasov"},
      {"pj_s_office_adresa", "text", "Str. Republicii 10"},
      {"pj_s_office_cod_postal", "text", "500030"},
      {"pj_s_office_banca_nume", "text", "BRD"},
      {"pj_s_office_banca_office", "text", "BRD Brasov"},
      {"pj_s_office_cont_moneda", "text", "EUR"},
      {"pj_s_office_cont_banca", "text", "RO77BRDE0000000000000002"},
      {"emitent_resp_firstname", "text", "Ana"},
      {"emitent_resp_lastname", "text", "Popescu"},
      {"emitent_resp_office", "text", "Bucuresti Centru"},
      {"emitent_resp_departament", "text", "Contabilitate"},
      {"contc", "text", "5121"},
      {"contd", "text", "4111"},
      {"dosar", "text", "D-2014-118"},
      {"cost_center", "text", "CC01"},
  };
}

// The same for a kind's own table: its columns only, and invoice_id as text where the table says so.
std::vector<Column> expectedColumns(const Kind& k) {
  std::vector<Column> cols;
  // Each kind starts from the payment-order list, so all tables share one column order; c is a
  // copy so it can be replaced below.
  for (Column c : paymentOrderColumns(k.file, k.type)) {
    if (std::find(k.noColumn.begin(), k.noColumn.end(), c.name) != k.noColumn.end()) continue;
    // For Receipt, for example, the expected entry becomes text "00042" with its leading zeros,
    // where PaymentOrder expects bigint "42".
    if (k.textInvoiceId && std::string(c.name) == "invoice_id") c = {"invoice_id", "text", "00042"};
    cols.push_back(c);
  }
  return cols;
}

// A small cashing: what the posting needs, and `body` inside the root.
std::string smallDocument(const std::string& type, const std::string& id, const std::string& body = "",
                          const std::string& operation = "insert") {
  // docDate and value are what the server function refuses to post without (see
  // AFileTheServerRefusesFailsAloneAndKeepsItsRows); the root attribute supplies the id it posts
  // under.
  return fmt::format(
      "<cashing operation='{}' type='{}' id='{}'><docDate>2014-07-01</docDate><value>100</value>{}</cashing>",
      operation, type, id, body);
}

// For example, mivo_import_op_inc becomes mivo_import_op_inc_remarks.
std::string remarksTable(const Kind& k) { return std::string(k.table) + "_remarks"; }

// Every column of every row of a staging table, by name.
std::map<std::string, std::optional<std::string>> onlyRow(testing_support::TestDb& db, const std::string& table) {
  std::map<std::string, std::optional<std::string>> row;
  // to_jsonb turns each row into one object, and jsonb_each_text yields its columns as text
  // key/value pairs, with SQL NULL for null columns. With several rows, later rows overwrite
  // earlier keys in the map, so callers check the count first. The table name is formatted into
  // the SQL, not bound.
  for (const Row& r : db.query(fmt::format("SELECT key, value FROM {} t, jsonb_each_text(to_jsonb(t))", table)))
    row[*r[0]] = r[1];
  return row;
}

// ORDER BY ctid returns rows in their stored order, which the tests compare with the order of the
// items in the document. id is cast to text so that every cell compares as a string.
Rows remarksRows(testing_support::TestDb& db, const Kind& k) {
  return db.query(
      fmt::format("SELECT nume_fisier, operation, doc_type, id::text, remarks, item_code, item FROM {} "
                  "ORDER BY ctid",
                  remarksTable(k)));
}

// Used by the instantiation's name generator, giving names such as
// Kinds/CashingKind.TheSampleFileImportsAndPosts/Receipt.
std::string kindName(const Kind& k) { return k.label; }

// ---- Each kind on its own ----

class CashingKind : public ImportTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(CashingKind, StagesTheDocumentColumnByColumnWithItsRemarksAndPostsIt) {
  const Kind& k = GetParam();
  TDataModule2 dm(settings());
  // importText yields nullopt on success, otherwise the error text; everything after depends on
  // this succeeding.
  ASSERT_EQ(importText(dm, k.method, k.file, fullDocument(k.type)), std::nullopt);

  // The table as declared: names, types and order.
  const std::vector<Column> expected = expectedColumns(k);
  Rows layout;
  for (const Column& c : expected) layout.push_back({c.name, c.type});
  // The table name is bound as $1; current_schema() keeps other schemas' tables of the same name
  // out of the result.
  const auto layoutOf = [&](const std::string& table) {
    return db.query(
        "SELECT column_name::text, data_type::text FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = $1 ORDER BY ordinal_position",
        {table});
  };
  EXPECT_EQ(layoutOf(k.table), layout);
  EXPECT_EQ(layoutOf(remarksTable(k)), (Rows{{"nume_fisier", "text"},
                                             {"operation", "text"},
                                             {"doc_type", "text"},
                                             {"id", "bigint"},
                                             {"remarks", "text"},
                                             {"item_code", "text"},
                                             {"item", "text"}}));

  // One main row, every column as read.
  ASSERT_EQ(db.count(k.table), 1);
  // Safe to read as a single row only because the count above is 1.
  const auto row = onlyRow(db, k.table);
  for (const Column& c : expected) {
    const auto it = row.find(c.name);
    // ASSERT stops at the first missing column, so the value check never dereferences end().
    ASSERT_NE(it, row.end()) << c.name;
    EXPECT_EQ(it->second, c.value) << c.name;
  }

  // One remarks row per item, each repeating the posted main row's key columns and remark text.
  const std::string f = k.file;
  const auto n = std::nullopt;
  // Item VER has a code but no text, so its item is NULL. The last item has text but no code, so
  // its item_code is NULL. All three rows repeat the remark text.
  EXPECT_EQ(remarksRows(db, k), (Rows{{f, "insert", k.type, "90211", "Verificat la extras", "SRC", "extras bancar"},
                                      {f, "insert", k.type, "90211", "Verificat la extras", "VER", n},
                                      {f, "insert", k.type, "90211", "Verificat la extras", n, "fara cod"}}));

  // Posted once, under the kind's own type.
  const bool bank = k.noColumn.empty();
  // partener_nume and partener_cod_fiscal come from the corporate part ("Alfa Turism", RO1234567).
  // invoice_id appears as each table staged it: "00042" or "42".
  EXPECT_EQ(db.query("SELECT modalitate, tip_doc, id::text, valoare::text, invoice_id, partener_nume, "
                     "partener_cod_fiscal, banca_office, nume_fisier FROM contab_incasare"),
            (Rows{{k.modalitate, k.type, "90211", "2450.5", k.textInvoiceId ? "00042" : "42", "Alfa Turism",
                   "RO1234567", bank ? std::optional<std::string>("Sucursala Cluj") : n, f}}));
  // coalesce turns NULLs into '-' so they stay visible; ORDER BY nr checks that the posted items
  // keep the document's order.
  EXPECT_EQ(db.scalar("SELECT string_agg(coalesce(item_code, '-') || '=' || coalesce(item, '-'), ',' ORDER BY nr) "
                      "FROM contab_incasare_remarks"),
            "SRC=extras bancar,VER=-,-=fara cod");
}

TEST_P(CashingKind, ADocumentWithOnlyItsKeyStagesNullsAndIsStillPosted) {
  const Kind& k = GetParam();
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, k.method, k.file,
                       fmt::format("<cashing type='{}' id='7'><docDate>2014-07-01</docDate><value>12.5</value>"
                                   "<remarks><text></text></remarks><invoiceDetails/></cashing>",
                                   k.type)),
            std::nullopt);
  // Only non-null columns are kept, so the map lists exactly what was staged. The missing
  // operation attribute, the empty <text> and the empty invoiceDetails therefore all stage NULL,
  // not "".
  auto row = onlyRow(db, k.table);
  std::map<std::string, std::optional<std::string>> set;
  for (const auto& [column, value] : row)
    if (value) set[column] = value;
  EXPECT_EQ(set, (std::map<std::string, std::optional<std::string>>{{"nume_fisier", k.file},
                                                                    {"doc_type", k.type},
                                                                    {"id", "7"},
                                                                    {"doc_date", "2014-07-01"},
                                                                    {"valoare", "12.5"}}));
  // A remarks block with no attributes produces no remark rows.
  EXPECT_EQ(db.count(remarksTable(k)), 0);
  // Posting needs no invoice or client: the row exists with NULL invoice_id and partener_id.
  EXPECT_EQ(db.query("SELECT id::text, invoice_id, partener_id FROM contab_incasare"),
            (Rows{{"7", std::nullopt, std::nullopt}}));
}

TEST_P(CashingKind, AnEmptyInvoiceIdIsKeptAsTextAndFailsANumber) {
  const Kind& k = GetParam();
  TDataModule2 dm(settings());
  const auto err = importText(dm, k.method, k.file, smallDocument(k.type, "8", "<invoiceDetails id=''/>"));
  // Text kinds keep the empty attribute as "", distinct from NULL.
  if (k.textInvoiceId) {
    ASSERT_EQ(err, std::nullopt);
    EXPECT_EQ(db.scalar(fmt::format("SELECT invoice_id FROM {}", k.table)), "");
  } else {
    // For bigint kinds the error names the column and its type, and neither the staging table nor
    // contab_incasare gets a row.
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("invoice_id"), std::string::npos) << *err;
    EXPECT_NE(err->find("bigint"), std::string::npos) << *err;
    EXPECT_EQ(db.count(k.table), 0);
    EXPECT_EQ(db.count("contab_incasare"), 0);
  }
}

TEST_P(CashingKind, TheSampleFileImportsAndPosts) {
  const Kind& k = GetParam();
  TDataModule2 dm(settings());
  // Read from examples/ under the source directory; empty text means the sample was not found, so
  // the test stops there.
  const std::string text = testing_support::readFile(testing_support::sourceDir() + "/examples/" + k.example);
  ASSERT_FALSE(text.empty()) << k.example;
  ASSERT_EQ(importText(dm, k.method, k.example, text), std::nullopt);
  EXPECT_EQ(db.query("SELECT tip_doc, modalitate, nume_fisier FROM contab_incasare"),
            (Rows{{k.type, k.modalitate, k.example}}));
  // Whatever the sample holds, each staged remark item must be posted: both counts must match.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM contab_incasare_remarks"),
            db.scalar(fmt::format("SELECT count(*) FROM {}", remarksTable(k))));
}

TEST_P(CashingKind, ANewFileReplacesTheStagedRowsAndAnUpdateKeepsOnePosting) {
  const Kind& k = GetParam();
  TDataModule2 dm(settings());
  // The first file stages the full document with id 90211 and posts it.
  ASSERT_EQ(importText(dm, k.method, "1.xml", fullDocument(k.type)), std::nullopt);
  // Remarks without a text: the items copy its NULL.
  ASSERT_EQ(
      importText(dm, k.method, "2.xml",
                 smallDocument(k.type, "2", "<remarks><attributes><item code='X'>y</item></attributes></remarks>")),
      std::nullopt);
  // Only 2.xml's row is left: a new file replaces the kind's staged rows, while postings
  // accumulate in contab_incasare.
  EXPECT_EQ(db.query(fmt::format("SELECT nume_fisier, id::text FROM {}", k.table)), (Rows{{"2.xml", "2"}}));
  // The remarks have no <text>, so the item row carries NULL in remarks.
  EXPECT_EQ(remarksRows(db, k), (Rows{{"2.xml", "insert", k.type, "2", std::nullopt, "X", "y"}}));
  EXPECT_EQ(db.query("SELECT id::text, nume_fisier FROM contab_incasare ORDER BY id"),
            (Rows{{"2", "2.xml"}, {"90211", "1.xml"}}));

  // The first document again, changed: its posting is updated, not doubled, and its remarks replaced.
  ASSERT_EQ(importText(dm, k.method, "3.xml", smallDocument(k.type, "90211")), std::nullopt);
  // Same id 90211 again: its single posting now holds 3.xml and value 100 in place of 2450.5, with
  // no second row.
  EXPECT_EQ(db.query("SELECT id::text, nume_fisier, valoare::text FROM contab_incasare ORDER BY id"),
            (Rows{{"2", "2.xml", "100"}, {"90211", "3.xml", "100"}}));
  // 90211's three posted remarks are gone because 3.xml has none, and id 2's item X is untouched.
  EXPECT_EQ(db.query("SELECT id::text, item_code FROM contab_incasare_remarks ORDER BY id"), (Rows{{"2", "X"}}));
  // 3.xml has no remarks, so nothing is staged in the remarks table either.
  EXPECT_EQ(db.count(remarksTable(k)), 0);

  // Operation "delete" removes the posting with its remarks.
  ASSERT_EQ(importText(dm, k.method, "4.xml", smallDocument(k.type, "2", "", "delete")), std::nullopt);
  // Removes only id 2; 90211 from 3.xml remains, and no posted remarks are left.
  EXPECT_EQ(db.query("SELECT id::text FROM contab_incasare"), (Rows{{"90211"}}));
  EXPECT_EQ(db.count("contab_incasare_remarks"), 0);
}

// ValuesIn runs every test above once for each of the five kKinds rows.
INSTANTIATE_TEST_SUITE_P(Kinds, CashingKind, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return kindName(p.param); });

// ---- The kinds together: one server function for all four ----

const Kind& kind(const char* label) {
  // Linear search by label; an unknown label throws logic_error carrying the label, which fails
  // the calling test.
  for (const Kind& k : kKinds)
    if (std::string(k.label) == label) return k;
  throw std::logic_error(label);
}

class CashingsTogether : public ImportTest {};

TEST_F(CashingsTogether, EachFilePostsOnlyItsOwnKindAndNeverAFailedFile) {
  TDataModule2 dm(settings());
  const Kind& receipt = kind("Receipt");
  const Kind& card = kind("CreditCard");
  const Kind& order = kind("PaymentOrder");
  const Kind& exchange = kind("TradeExchange");

  // Receipt id 10 is posted with value 100 from smallDocument.
  ASSERT_EQ(importText(dm, receipt.method, "r.xml", smallDocument(receipt.type, "10")), std::nullopt);
  // The accounting side changes the posting; later cashings of other kinds must leave it alone.
  db.exec("UPDATE contab_incasare SET valoare = 1 WHERE id = 10");
  ASSERT_EQ(importText(dm, card.method, "c.xml", smallDocument(card.type, "20")), std::nullopt);

  // A payment order that fails at its second remark: its main row and first remark stay staged, and the
  // server function does not run.
  const auto err = importText(dm, order.method, "o.xml",
                              smallDocument(order.type, "30",
                                            "<remarks><attributes><item code='A'>a</item><item><b/></item>"
                                            "<item code='C'>c</item></attributes></remarks>"));
  ASSERT_TRUE(err.has_value());
  // notASingleTextNode builds the expected message for an item element that is not a single text
  // node.
  EXPECT_NE(err->find(testing_support::notASingleTextNode("item")), std::string::npos) << *err;
  EXPECT_EQ(db.count(order.table), 1);
  // The failed file's staged remark has NULL remark text because the block has no <text>.
  EXPECT_EQ(remarksRows(db, order), (Rows{{"o.xml", "insert", order.type, "30", std::nullopt, "A", "a"}}));

  // The trade-exchange import succeeds even though order 30's rows are still staged.
  ASSERT_EQ(importText(dm, exchange.method, "t.xml", smallDocument(exchange.type, "40")), std::nullopt);
  // Id 30 is absent: the failed order is not posted, and the trade-exchange run does not pick up
  // its leftover staged rows. Id 10 keeps the value 1 set above.
  EXPECT_EQ(db.query("SELECT id::text, modalitate, valoare::text FROM contab_incasare ORDER BY id"),
            (Rows{{"10", "CHITANTA", "1"}, {"20", "CARD", "100"}, {"40", "COMPENSARE", "100"}}));
}

TEST_F(CashingsTogether, AFileTheServerRefusesFailsAloneAndKeepsItsRows) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Kind& order = kind("PaymentOrder");
  const Kind& card = kind("CreditCard");
  // The three cases are a missing root id, a missing docDate and an empty value. Each message
  // names the file and, once it is known, the id.
  const Case cases[] = {
      {"<cashing type='cashing_paymentOrder'><docDate>2014-07-01</docDate><value>1</value></cashing>",
       "Incasarea din fisierul bad.xml nu are id (atributul id al radacinii)"},
      {"<cashing type='cashing_paymentOrder' id='5'><value>1</value></cashing>",
       "Incasarea 5 din fisierul bad.xml nu are data (docDate)"},
      {"<cashing type='cashing_paymentOrder' id='5'><docDate>2014-07-01</docDate><value/></cashing>",
       "Incasarea 5 din fisierul bad.xml nu are valoare (value)"},
  };
  for (const Case& c : cases) {
    // A fresh TDataModule2 for each case; the database carries over between cases.
    TDataModule2 dm(settings());
    const auto err = importText(dm, order.method, "bad.xml", c.doc);
    ASSERT_TRUE(err.has_value()) << c.doc;
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    // P0001 is the SQLSTATE PostgreSQL gives a RAISE EXCEPTION that sets no code of its own, so
    // the refusal comes from the server function rather than from staging.
    EXPECT_NE(err->find("P0001"), std::string::npos) << *err;
    // Exactly one staged row: each case's bad.xml replaces the previous case's row.
    EXPECT_EQ(db.query(fmt::format("SELECT nume_fisier FROM {}", order.table)), (Rows{{"bad.xml"}})) << c.doc;
    // The refused rows are still staged, and the next cashing of another kind is not held up by them.
    ASSERT_EQ(importText(dm, card.method, "ok.xml", smallDocument(card.type, "6")), std::nullopt) << c.doc;
    // Every case posts card id 6, so later cases update that posting and the table stays at one
    // row.
    EXPECT_EQ(db.query("SELECT tip_doc, id::text FROM contab_incasare"), (Rows{{card.type, "6"}})) << c.doc;
  }
}

// The whole run: list 5 goes by the root's type, whatever cashing text the name carries.
TEST_F(CashingsTogether, TheRunRoutesCashingsByTheirRootType) {
  struct Case {
    const char* file;
    const char* type;      // nullptr: no type attribute
    const char* postedAs;  // modalitate, or nullptr when not imported
  };
  // The file names are mismatched on purpose. A tradeExchange root type posts only when the name
  // also says tradeExchange (7); case 6 and case 8, where name and type disagree on tradeExchange,
  // are not posted, and neither is a root with no type (5).
  const Case cases[] = {
      {"1_cashing_receipt.xml", "cashing_creditCard", "CARD"},
      {"2_cashing_paymentOrder.xml", "cashing_minuteOfRefund", "CHITANTA"},
      {"3_cashing_creditCard.xml", "cashing_paymentOrder", "OP"},
      {"4_cashing_minuteOfRefund.xml", "cashing_receipt", "CHITANTA"},
      {"5_cashing_minuteOfRefund.xml", nullptr, nullptr},
      {"6_cashing_receipt.xml", "cashing_tradeExchange", nullptr},
      {"7_cashing_tradeExchange.xml", "cashing_tradeExchange", "COMPENSARE"},
      {"8_cashing_tradeExchange.xml", "cashing_receipt", nullptr},
  };
  Rows expected;
  // Ids run 101 to 108 in case order, so expected is already in the ORDER BY id order.
  int id = 100;
  for (const Case& c : cases) {
    ++id;
    const std::string type = c.type ? fmt::format(" type='{}'", c.type) : "";
    // drop places the file with this name and text where runBatch will pick it up.
    drop(c.file, fmt::format("<cashing{} id='{}'><docDate>2014-07-01</docDate><value>5</value></cashing>", type, id));
    if (c.postedAs) expected.push_back({std::to_string(id), c.postedAs, c.file});
  }
  // Of the eight files, five are posted and three are not.
  EXPECT_EQ(runBatch(), (Fates{5, 3, 0}));
  EXPECT_EQ(db.query("SELECT id::text, modalitate, nume_fisier FROM contab_incasare ORDER BY id"), expected);
  // Every file, posted or not, ends up in the processed folder.
  EXPECT_EQ(testing_support::listFolder(processed()).size(), std::size(cases));
  // The three unposted files leave no row in mivo_import_log_err.
  EXPECT_EQ(db.count("mivo_import_log_err"), 0);
}

}  // namespace
