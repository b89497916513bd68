// The client invoice import: the samples staged column by column, header and row edge cases, an invoice
// the server refuses, and the staging tables as declared. (Values that fail the file: bad_documents_test;
// the posting that an import of the same invoice replaces: reference_test.)
#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace {

using testing_support::ImportTest;
using testing_support::Rows;

// Checks how client invoice XML is staged into mivo_import_fc (the header) and mivo_import_fc_poz
// (one row per invoice row), and how the server function o_insert_factci_mivo then posts the
// invoice into contab_factci and contab_factci_poz. The InvoiceImport fixture sends a document
// through its own data module's Invoice method and reads staged rows back as ordered {column,
// value} pairs. This lets a whole expected table, such as kHeader or kRow1, be compared in one
// EXPECT_EQ. Tests that call countCalls replace the server function and check only what is staged;
// the sample tests let it post. InvoiceTables checks the declared columns, key and defaults, and a
// batch run over dropped files; n marks an expected NULL.
constexpr auto n = std::nullopt;

// The name is also the value expected in nume_fisier, and example(kExample) supplies the XML
// imported under that name.
const std::string kExample = "2014-06-30_13-52-45.74308705329895_invoice.xml";
const std::string kCorporateExample = "2014-07-02_09-15-03.11820394857122_invoice.xml";

using testing_support::example;

// Fixture with one TDataModule2 per test, built from settings(); gtest builds a fresh fixture for
// each TEST_F, so modules are not shared between tests.
class InvoiceImport : public ImportTest {
 protected:
  // Runs the module's Invoice import on `xml` as if read from file `name`; the result is
  // std::nullopt on success and the error text otherwise, which the failure tests search for codes
  // and messages.
  std::optional<std::string> import(const std::string& name, const std::string& xml) {
    return importText(dm, &TDataModule2::Invoice, name, xml);
  }
  // Every column of the rows of `table` that `where` selects, in table order, as {column, value}.
  Rows columns(const std::string& table, const std::string& where = "true") {
    // row_to_json turns each selected row into one JSON object, json_each_text splits it into text
    // key/value pairs, and WITH ORDINALITY numbers them in declared column order; sorting by
    // t.ctid and then j.n keeps rows in their physical order and columns in declared order. A NULL
    // column comes back as a NULL value, so expectations must list it with n.
    return db.query("SELECT j.key, j.value FROM " + table +
                    " t, json_each_text(row_to_json(t)) WITH ORDINALITY AS j(key, value, n) WHERE " + where +
                    " ORDER BY t.ctid, j.n");
  }
  // Only the columns that are not NULL.
  Rows filled(const std::string& table, const std::string& where = "true") {
    // Keeps the pairs whose value (r[1]) is set, moving them out of `all`, which is discarded. For
    // `<invoice id='5'/>` this leaves just nume_fisier and id, so such tests list only what the
    // document filled.
    Rows all = columns(table, where), out;
    for (auto& r : all)
      if (r[1]) out.push_back(std::move(r));
    return out;
  }
  // Replaces the server function by one that counts its calls in `calls`.
  void countCalls() { db.countCalls("o_insert_factci_mivo"); }

  // The module every import in this fixture goes through; InvoiceTables has no such member and
  // builds its own.
  TDataModule2 dm{settings()};
};

// ---- The full sample invoice, column by column ----

const Rows kHeader = {
    {"nume_fisier", kExample},
    {"operation", "insert"},
    {"id", "48213"},
    {"doc_type", "invoice"},
    {"invoice_number", "0004217"},
    {"invoice_series", "MVB"},
    {"invoice_date", "2014-06-30"},
    {"moneda", "EUR"},
    {"curs", "4.3892"},
    {"data_scadenta", "2014-07-15"},
    {"comentarii", "Conferinta anuala Tehnoplast, Frankfurt, 10-14 iulie 2014"},
    {"partener_id", "1587"},
    {"partener_tip", "corporate"},
    {"pf_firstname", "Andrei"},
    {"pf_middlename", "Mihai"},
    {"pf_lastname", "Popescu"},
    {"pf_cnp", "1780512400123"},
    {"pf_adresa", "Str. Lalelelor 12, bl. A3, ap. 7"},
    {"pf_cod_postal", "021345"},
    {"pf_cod_tara", "RO"},
    {"pf_tara", "Romania"},
    {"pf_judet", "Bucuresti"},
    {"pf_oras", "Sector 2"},
    {"pf_banca_nume", "Banca Comerciala Romana"},
    {"pf_banca_office", "Sucursala Obor"},
    {"pf_cont_banca", "RO49RNCB0082004435910001"},
    {"pf_cont_moneda", "RON"},
    {"pj_tip", "SRL"},
    {"pj_alias", "Tehnoplast"},
    {"pj_company_sufix", "SRL"},
    {"pj_company_prefix", "SC"},
    {"pj_company", "Tehnoplast Industrie"},
    {"pj_trust", "Grupul Tehno"},
    {"pj_cod_fiscal", "RO14399012"},
    {"pj_vat", "RO14399012"},
    {"pj_reg_com", "J40/1234/2001"},
    {"pj_c_tip_office", "central"},
    {"pj_c_office_name", "Sediul central"},
    {"pj_c_office_cod_tara", "RO"},
    {"pj_c_office_tara", "Romania"},
    {"pj_c_office_oras", "Voluntari"},
    {"pj_c_office_judet", "Ilfov"},
    {"pj_c_office_adresa", "Bd. Pipera 1/VII"},
    {"pj_c_office_cod_postal", "077190"},
    {"pj_c_office_banca_nume", "ING Bank"},
    {"pj_c_office_banca_office", "Agentia Pipera"},
    {"pj_c_office_cont_moneda", "RON"},
    {"pj_c_office_cont_banca", "RO66INGB0000999901234567"},
    {"pj_s_tip_office", "selected"},
    {"pj_s_office_name", "Punct de lucru Cluj"},
    {"pj_s_office_cod_tara", "RO"},
    {"pj_s_office_tara", "Romania"},
    {"pj_s_office_oras", "Cluj-Napoca"},
    {"pj_s_office_judet", "Cluj"},
    {"pj_s_office_adresa", "Str. Fabricii 22"},
    {"pj_s_office_cod_postal", "400632"},
    {"pj_s_office_banca_nume", "Banca Transilvania"},
    {"pj_s_office_banca_office", "Sucursala Cluj"},
    {"pj_s_office_cont_moneda", "EUR"},
    {"pj_s_office_cont_banca", "RO21BTRLEURCRT0123456701"},
    {"emitent_resp_firstname", "Ioana"},
    {"emitent_resp_lastname", "Marinescu"},
    {"emitent_resp_cnp", "2850923410056"},
    {"emitent_resp_ci_seria", "RT"},
    {"emitent_resp_ci_numar", "482913"},
    {"emitent_resp_ci_elib", "SPCEP Sector 3"},
    {"emitent_resp_ci_data_elib", "2011-03-15"},
    {"emitent_resp_office", "Bucuresti Unirii"},
    {"emitent_resp_departament", "Corporate"},
};

// The first eight columns of a row of the sample: the header's, then the row's id and position.
Rows rowStart(const char* idScv, const char* scv) {
  // Every staged row repeats five header columns, then dp_id (the invoice id, 48213 in the
  // sample), dp_id_scv (the row's own id) and dp_scv (its position). For example,
  // rowStart("90311", "1") gives the start of the first sample row.
  return {
      {"nume_fisier", kExample},      {"operation", "insert"}, {"invoice_number", "0004217"}, {"invoice_series", "MVB"},
      {"invoice_date", "2014-06-30"}, {"dp_id", "48213"},      {"dp_id_scv", idScv},          {"dp_scv", scv}};
}
// Appends b to a copy of a. The order of the pairs matters because Rows compare in order, so a
// row's expectation is its rowStart columns followed by its own columns in table order.
Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two tickets: the first one's number. Offer components, a reservation with its MICE project and user.
const Rows kRow1 = rowStart("90311", "1") + Rows{
                                                {"dp_tip", "service"},
                                                {"dp_location_code", "OTP"},
                                                {"dp_calculation_type_code", "COM"},
                                                {"dp_calculation_type", "Comision"},
                                                {"dp_service_code", "AIR"},
                                                {"dp_service_name", "Bilet avion"},
                                                {"dp_ticket_number", "2202412345678"},
                                                {"dp_offer_ext_id", "AMA-5XK2LP"},
                                                {"dp_offer_moneda", "EUR"},
                                                {"dp_offer_commissionable", "true"},
                                                {"dp_offer_supplier_value", "824.6"},
                                                {"dp_offer_supplier_vat", "0"},
                                                {"dp_offer_commission_value", "40"},
                                                {"dp_offer_commission_vat", "9.6"},
                                                {"dp_offer_discount_value", "0"},
                                                {"dp_offer_discount_vat", "0"},
                                                {"dp_offer_service_fee_value", "15"},
                                                {"dp_offer_service_fee_vat", "3.6"},
                                                {"dp_offer_tax_value", "212.4"},
                                                {"dp_offer_tax_vat", "0"},
                                                {"dp_offer_penalty_value", "0"},
                                                {"dp_offer_penalty_vat", "0"},
                                                {"dp_reservation_number", "R-2014-06-1187"},
                                                {"dp_reservation_start_date", "2014-07-10"},
                                                {"dp_reservation_end_date", "2014-07-14"},
                                                {"dp_reservation_miceproject_id", "311"},
                                                {"dp_reservation_miceproject_name", "Conferinta anuala Tehnoplast"},
                                                {"dp_reservation_miceproject_code", "CONF14"},
                                                {"dp_reservation_user_lastname", "Dinu"},
                                                {"dp_reservation_user_firstname", "Radu"},
                                                {"dp_reservation_user_office", "Bucuresti Unirii"},
                                                {"dp_reservation_user_departament", "MICE"},
                                                {"dp_description", "Bilet avion OTP-FRA-OTP, 2 pasageri"},
                                                {"dp_measureunit", "buc"},
                                                {"dp_quantity", "2"},
                                                {"dp_unitprice", "546.3"},
                                                {"dp_value", "1092.6"},
                                                {"dp_vat", "13.2"},
                                                {"dp_vatpercent", "24"},
                                                {"dp_vatquota", "S"},
                                                {"dp_company", "Deutsche Lufthansa AG"},
                                                {"dp_company_cui", "DE122119035"},
                                                {"dp_departament", "Aviatie"},
                                                {"dp_cont_debit", "4111"},
                                                {"dp_cont_credit", "704"},
                                                {"dp_cont_tva", "4427"},
                                            };

// An empty ticket list, negative discounts, a reservation without a MICE project.
const Rows kRow2 =
    rowStart("90312", "2") + Rows{
                                 {"dp_tip", "service"},
                                 {"dp_location_code", "FRA"},
                                 {"dp_calculation_type_code", "NET"},
                                 {"dp_calculation_type", "Cost plus adaos"},
                                 {"dp_service_code", "HOT"},
                                 {"dp_service_name", "Cazare hotel"},
                                 {"dp_ticket_number", n},
                                 {"dp_offer_ext_id", "HB-77812093"},
                                 {"dp_offer_moneda", "EUR"},
                                 {"dp_offer_commissionable", "false"},
                                 {"dp_offer_supplier_value", "1120"},
                                 {"dp_offer_supplier_vat", "78.4"},
                                 {"dp_offer_commission_value", "112"},
                                 {"dp_offer_commission_vat", "26.88"},
                                 {"dp_offer_discount_value", "-20"},
                                 {"dp_offer_discount_vat", "-4.8"},
                                 {"dp_offer_service_fee_value", "0"},
                                 {"dp_offer_service_fee_vat", "0"},
                                 {"dp_offer_tax_value", "32"},
                                 {"dp_offer_tax_vat", "0"},
                                 {"dp_offer_penalty_value", "0"},
                                 {"dp_offer_penalty_vat", "0"},
                                 {"dp_reservation_number", "R-2014-06-1188"},
                                 {"dp_reservation_start_date", "2014-07-10"},
                                 {"dp_reservation_end_date", "2014-07-14"},
                                 {"dp_reservation_miceproject_id", n},
                                 {"dp_reservation_miceproject_name", n},
                                 {"dp_reservation_miceproject_code", n},
                                 {"dp_reservation_user_lastname", "Dinu"},
                                 {"dp_reservation_user_firstname", "Radu"},
                                 {"dp_reservation_user_office", "Bucuresti Unirii"},
                                 {"dp_reservation_user_departament", "MICE"},
                                 {"dp_description", "Cazare Frankfurt Marriott, 2 camere duble, 4 nopti"},
                                 {"dp_measureunit", "noapte"},
                                 {"dp_quantity", "8"},
                                 {"dp_unitprice", "155.5"},
                                 {"dp_value", "1244"},
                                 {"dp_vat", "100.48"},
                                 {"dp_vatpercent", "9"},
                                 {"dp_vatquota", "R"},
                                 {"dp_company", "Marriott Hotel Frankfurt"},
                                 {"dp_company_cui", "DE811234567"},
                                 {"dp_departament", "Cazare"},
                                 {"dp_cont_debit", "4111"},
                                 {"dp_cont_credit", "7041"},
                                 {"dp_cont_tva", "4427"},
                             };

// A fee: no location, tickets, offer, reservation or supplier; the quantity is kept as written.
const Rows kRow3 = rowStart("90313", "3") + Rows{
                                                {"dp_tip", "fee"},
                                                {"dp_location_code", n},
                                                {"dp_calculation_type_code", "FIX"},
                                                {"dp_calculation_type", "Tarif fix"},
                                                {"dp_service_code", "SF"},
                                                {"dp_service_name", "Taxa de serviciu"},
                                                {"dp_ticket_number", n},
                                                {"dp_offer_ext_id", n},
                                                {"dp_offer_moneda", n},
                                                {"dp_offer_commissionable", n},
                                                {"dp_offer_supplier_value", n},
                                                {"dp_offer_supplier_vat", n},
                                                {"dp_offer_commission_value", n},
                                                {"dp_offer_commission_vat", n},
                                                {"dp_offer_discount_value", n},
                                                {"dp_offer_discount_vat", n},
                                                {"dp_offer_service_fee_value", n},
                                                {"dp_offer_service_fee_vat", n},
                                                {"dp_offer_tax_value", n},
                                                {"dp_offer_tax_vat", n},
                                                {"dp_offer_penalty_value", n},
                                                {"dp_offer_penalty_vat", n},
                                                {"dp_reservation_number", n},
                                                {"dp_reservation_start_date", n},
                                                {"dp_reservation_end_date", n},
                                                {"dp_reservation_miceproject_id", n},
                                                {"dp_reservation_miceproject_name", n},
                                                {"dp_reservation_miceproject_code", n},
                                                {"dp_reservation_user_lastname", n},
                                                {"dp_reservation_user_firstname", n},
                                                {"dp_reservation_user_office", n},
                                                {"dp_reservation_user_departament", n},
                                                {"dp_description", "Consultanta organizare eveniment"},
                                                {"dp_measureunit", "ora"},
                                                {"dp_quantity", "1,5"},
                                                {"dp_unitprice", "40"},
                                                {"dp_value", "60"},
                                                {"dp_vat", "14.4"},
                                                {"dp_vatpercent", "24"},
                                                {"dp_vatquota", "S"},
                                                {"dp_company", n},
                                                {"dp_company_cui", n},
                                                {"dp_departament", n},
                                                {"dp_cont_debit", "4111"},
                                                {"dp_cont_credit", "706"},
                                                {"dp_cont_tva", "4427"},
                                            };

// Compares every staged column, NULLs included, and then checks the posting. The posted totals are
// sums over the three rows: 1092.6 + 1244 + 60 = 2396.6 for value and 13.2 + 100.48 + 14.4 =
// 128.08 for VAT. Each value is quantity times unit price: 2 × 546.3, 8 × 155.5 and 1.5 × 40.
TEST_F(InvoiceImport, SampleInvoiceIsStagedColumnByColumnAndPosted) {
  // ASSERT stops the test here, so the column checks never run against tables a failed import left
  // empty.
  ASSERT_EQ(import(kExample, example(kExample)), std::nullopt);
  EXPECT_EQ(columns("mivo_import_fc"), kHeader);
  // One staged row per invoice row; the three expectations below then pick each row by its
  // position.
  EXPECT_EQ(db.count("mivo_import_fc_poz"), 3);
  EXPECT_EQ(columns("mivo_import_fc_poz", "dp_scv = 1"), kRow1);
  EXPECT_EQ(columns("mivo_import_fc_poz", "dp_scv = 2"), kRow2);
  EXPECT_EQ(columns("mivo_import_fc_poz", "dp_scv = 3"), kRow3);

  // The posted header copies the staged id, series, number, dates, currency, rate and client.
  // partener_nume and partener_cod_fiscal carry the staged pj_company and pj_cod_fiscal values,
  // and emitent joins the responsible user's first and last name.
  EXPECT_EQ(db.query("SELECT id::text, doc_type, serie, numar, data::text, data_scadenta::text, moneda, curs::text, "
                     "comentarii, partener_id::text, partener_tip, partener_nume, partener_cod_fiscal, emitent, "
                     "total_valoare::text, total_tva::text, nume_fisier FROM contab_factci"),
            (Rows{{"48213", "invoice", "MVB", "0004217", "2014-06-30", "2014-07-15", "EUR", "4.3892",
                   "Conferinta anuala Tehnoplast, Frankfurt, 10-14 iulie 2014", "1587", "corporate",
                   "Tehnoplast Industrie", "RO14399012", "Ioana Marinescu", "2396.6", "128.08", kExample}}));
  // Row 3 shows the staged text quantity "1,5" posted as the number 1.5. Its ticket, reservation,
  // start date and supplier are NULL because the fee has none; id_rand is the staged dp_id_scv.
  EXPECT_EQ(db.query("SELECT id_factura::text, pozitie::text, id_rand::text, tip, cod_serviciu, bilet, rezervare, "
                     "data_inceput::text, um, cantitate::text, pret_unitar::text, valoare::text, tva::text, "
                     "procent_tva::text, cota_tva, furnizor, cont_debit, cont_credit, cont_tva "
                     "FROM contab_factci_poz ORDER BY pozitie"),
            (Rows{{"48213", "1", "90311", "service", "AIR", "2202412345678", "R-2014-06-1187", "2014-07-10", "buc", "2",
                   "546.3", "1092.6", "13.2", "24", "S", "Deutsche Lufthansa AG", "4111", "704", "4427"},
                  {"48213", "2", "90312", "service", "HOT", n, "R-2014-06-1188", "2014-07-10", "noapte", "8", "155.5",
                   "1244", "100.48", "9", "R", "Marriott Hotel Frankfurt", "4111", "7041", "4427"},
                  {"48213", "3", "90313", "fee", "SF", n, n, n, "ora", "1.5", "40", "60", "14.4", "24", "S", n, "4111",
                   "706", "4427"}}));
}

// A second sample with a corporate client and no person data (pf_firstname NULL), whose two
// central offices merge column by column.
TEST_F(InvoiceImport, CorporateSampleMixesTwoCentralOffices) {
  ASSERT_EQ(import(kCorporateExample, example(kCorporateExample)), std::nullopt);
  // The later central office lacks a bank: its name and address win, the bank stays the earlier one's.
  EXPECT_EQ(db.query("SELECT pj_c_office_name, pj_c_office_adresa, pj_c_office_banca_nume, pj_s_office_name, "
                     "pf_firstname FROM mivo_import_fc"),
            (Rows{{"Sediul social (mutat)", "Bd. Republicii 9", "CEC Bank", "Sucursala Timisoara", n}}));
  // An offer value that the sample does not give stays NULL rather than 0: neither row has a
  // discount, and only row 2 has a penalty.
  EXPECT_EQ(db.query("SELECT dp_scv::text, dp_ticket_number, dp_offer_discount_value::text, "
                     "dp_offer_penalty_value::text FROM mivo_import_fc_poz ORDER BY dp_scv"),
            (Rows{{"1", "2812400011223", n, n}, {"2", n, n, "100"}}));
  // The posted client name and fiscal code come from this sample's company data, just as in the
  // first sample.
  EXPECT_EQ(db.query("SELECT partener_nume, partener_cod_fiscal, total_valoare::text FROM contab_factci"),
            (Rows{{"Energo Montaj", "RO2817734", "2616.96"}}));
}

// ---- Header ----

TEST_F(InvoiceImport, OnlyAnIdYieldsOneBareHeaderAndTheFunctionStillRuns) {
  // From here on, each import stages its rows and only counts the server function's calls, so
  // nothing is posted.
  countCalls();
  // A self-closed invoice and one with an empty invoiceRows list must stage the same bare header
  // and no rows.
  for (const char* doc : {"<invoice id='5'/>", "<invoice id='5'><invoiceRows/></invoice>"}) {
    ASSERT_EQ(import("a_invoice.xml", doc), std::nullopt) << doc;
    // Only the file name and id are filled; operation, number and every other header column stay
    // NULL.
    EXPECT_EQ(filled("mivo_import_fc"), (Rows{{"nume_fisier", "a_invoice.xml"}, {"id", "5"}})) << doc;
    EXPECT_EQ(db.count("mivo_import_fc_poz"), 0) << doc;
  }
  // Two calls for two imports: the function runs even when an invoice has no rows.
  EXPECT_EQ(db.count("calls"), 2);
}

TEST_F(InvoiceImport, EmptyOrMissingHeaderValuesLeaveNulls) {
  countCalls();
  // invoiceDate and invoiceSeries are present but empty and stay NULL, while the empty docType
  // attribute is staged as "". Only lastName of responsibleUser is given, so only
  // emitent_resp_lastname is filled.
  ASSERT_EQ(import("a_invoice.xml",
                   "<invoice id='6' docType=''><invoiceDate/><invoiceSeries></invoiceSeries>"
                   "<currency>RON</currency><responsibleUser><lastName>Marinescu</lastName></responsibleUser>"
                   "</invoice>"),
            std::nullopt);
  // An empty attribute is an empty text; no client, no exchange rate, no release date: NULL.
  EXPECT_EQ(filled("mivo_import_fc"), (Rows{{"nume_fisier", "a_invoice.xml"},
                                            {"id", "6"},
                                            {"doc_type", ""},
                                            {"moneda", "RON"},
                                            {"emitent_resp_lastname", "Marinescu"}}));
}

// A header without id must stop the import before anything reaches staging or the function.
TEST_F(InvoiceImport, MissingIdFailsBeforeAnyRowIsStaged) {
  // Posts the sample first, so there is an earlier posting whose survival can be checked.
  ASSERT_EQ(import(kExample, example(kExample)), std::nullopt);
  // The document has rows but no id attribute; the not-null id column of mivo_import_fc rejects
  // the header.
  const auto err = import("b_invoice.xml",
                          "<invoice operation='insert'><invoiceNumber>7</invoiceNumber>"
                          "<invoiceRows><row id='1'/><row id='2'/></invoiceRows></invoice>");
  // The failure is reported as text, not thrown, so has_value is the check.
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("23502"), std::string::npos) << *err;  // not-null violation
  EXPECT_NE(err->find("\"id\""), std::string::npos) << *err;
  // Both counts are 0 although the sample was staged just before: nothing from either file is left
  // in staging.
  EXPECT_EQ(db.count("mivo_import_fc"), 0);
  EXPECT_EQ(db.count("mivo_import_fc_poz"), 0);
  // The function did not run: the earlier posting is untouched.
  EXPECT_EQ(db.scalar("SELECT nume_fisier FROM contab_factci"), kExample);
}

// ---- Invoice rows ----

TEST_F(InvoiceImport, RowsTakeTheirPositionAndTheHeaderColumns) {
  // Staging only; the function is not allowed to post these header-only invoices.
  countCalls();
  // Rows named row and line both count, the operation attribute is staged as given, and a date
  // written as day.month.year is staged as a date.
  ASSERT_EQ(import("c_invoice.xml",
                   "<invoice id='900' operation='update'><invoiceNumber>0042</invoiceNumber>"
                   "<invoiceSeries>MVB</invoiceSeries><invoiceDate>01.07.2014</invoiceDate>"
                   "<invoiceRows><row id='13'/><line><type>fee</type></line><row id='11'/></invoiceRows></invoice>"),
            std::nullopt);
  // Document order, whatever the rows' names; an invoice row without id has dp_id_scv NULL.
  EXPECT_EQ(db.query("SELECT nume_fisier, operation, invoice_number, invoice_series, invoice_date::text, "
                     "dp_id::text, dp_id_scv::text, dp_scv::text, dp_tip FROM mivo_import_fc_poz ORDER BY ctid"),
            (Rows{{"c_invoice.xml", "update", "0042", "MVB", "2014-07-01", "900", "13", "1", n},
                  {"c_invoice.xml", "update", "0042", "MVB", "2014-07-01", "900", n, "2", "fee"},
                  {"c_invoice.xml", "update", "0042", "MVB", "2014-07-01", "900", "11", "3", n}}));

  // Header columns that are NULL are copied as NULL.
  ASSERT_EQ(import("d_invoice.xml", "<invoice id='901'><invoiceRows><row/></invoiceRows></invoice>"), std::nullopt);
  // Only the d_invoice row appears, so the earlier file's rows are gone. Because this header has
  // only an id, the copied header columns are NULL and only the file name, dp_id and dp_scv are
  // filled.
  EXPECT_EQ(filled("mivo_import_fc_poz"), (Rows{{"nume_fisier", "d_invoice.xml"}, {"dp_id", "901"}, {"dp_scv", "1"}}));
}

// Six rows, one edge case each, checked one by one against the columns they should fill.
TEST_F(InvoiceImport, RowEdgeCases) {
  countCalls();
  ASSERT_EQ(
      import("e_invoice.xml",
             "<invoice id='1'><invoiceRows>"
             // 1: the first of two tickets
             "<row><service><ticketsList><ticket number='A1'/><ticket number='A2'/></ticketsList></service></row>"
             // 2: a first ticket without number hides the second's
             "<row><service><ticketsList><ticket/><ticket number='B2'/></ticketsList></service></row>"
             // 3: the supplier's Departament only; exportConfigs names matched exactly
             "<row><supplier><Departament>Aviatie</Departament><departament>x</departament></supplier>"
             "<exportConfigs><Departament>Alt</Departament><Cont_tva>4427</Cont_tva><cont_debit>1</cont_debit>"
             "<Cont_credit>704</Cont_credit></exportConfigs></row>"
             // 4: a quantity with a comma stays text, the same text as a price converts
             "<row><quantity>1,5</quantity><unitPrice>1,5</unitPrice><vatQuota>9,0</vatQuota></row>"
             // 5: empty attributes are texts; an empty element is NULL
             "<row><location code=''/><calculationType code='C'/><service code='' name='X'/></row>"
             // 6: the invoice's responsibleUser is not the reservation's
             "<row><responsibleUser><lastName>Nu</lastName></responsibleUser>"
             "<reservation number='R1'><responsibleUser><lastName>Da</lastName></responsibleUser></reservation></row>"
             "</invoiceRows></invoice>"),
      std::nullopt);
  // The filled columns of the staged row at position scv.
  const auto row = [&](int scv) { return filled("mivo_import_fc_poz", "dp_scv = " + std::to_string(scv)); };
  // Every row here carries only these header columns, because the header has nothing but an id.
  const Rows key = {{"nume_fisier", "e_invoice.xml"}, {"dp_id", "1"}};
  // The columns every row of this document has before its own.
  const auto at = [&](int scv) { return key + Rows{{"dp_scv", std::to_string(scv)}}; };
  // Of two tickets only the first one's number is staged.
  EXPECT_EQ(row(1), (at(1) + Rows{{"dp_ticket_number", "A1"}}));
  // Row 2 stages no ticket number at all: B2 is not used when the first ticket has none.
  EXPECT_EQ(row(2), at(2));
  // Only the supplier's Departament (capital D) fills dp_departament; the lower-case one and the
  // exportConfigs one are ignored. Of the exportConfigs children, only Cont_credit lands; the
  // Cont_tva and cont_debit given here leave dp_cont_tva and dp_cont_debit NULL.
  EXPECT_EQ(row(3), (at(3) + Rows{{"dp_departament", "Aviatie"}, {"dp_cont_credit", "704"}}));
  // dp_quantity and dp_vatquota are text and keep "1,5" and "9,0", but dp_unitprice is double
  // precision and turns the same "1,5" into 1.5.
  EXPECT_EQ(row(4), (at(4) + Rows{{"dp_quantity", "1,5"}, {"dp_unitprice", "1.5"}, {"dp_vatquota", "9,0"}}));
  // code='' is staged as an empty text, not NULL, for both location and service; the service name
  // is taken from its attribute.
  EXPECT_EQ(row(5), (at(5) + Rows{{"dp_location_code", ""},
                                  {"dp_calculation_type_code", "C"},
                                  {"dp_service_code", ""},
                                  {"dp_service_name", "X"}}));
  // Only the reservation's own responsibleUser fills dp_reservation_user_lastname, giving "Da" and
  // not the row-level "Nu".
  EXPECT_EQ(row(6), (at(6) + Rows{{"dp_reservation_number", "R1"}, {"dp_reservation_user_lastname", "Da"}}));
}

// ---- An invoice the server refuses ----

TEST_F(InvoiceImport, UnpostableInvoiceFailsWithAClearMessage) {
  // Posts the sample so each failing case below can be checked against an existing posting.
  ASSERT_EQ(import(kExample, example(kExample)), std::nullopt);
  // One document the function must refuse, with the message expected somewhere in the error text.
  struct Case {
    const char* doc;
    const char* message;
  };
  // Number, date and client: the header parts whose absence the first three cases test.
  // badQuantity includes all three, so only a quantity can be at fault.
  const char* valid = "<invoiceNumber>0004217</invoiceNumber><invoiceDate>2014-06-30</invoiceDate><client id='1'/>";
  // Each document lacks exactly one of number, date or client/@id, and the message names the
  // missing one with the invoice id and file name.
  const Case cases[] = {
      {"<invoice id='48213'><invoiceDate>2014-06-30</invoiceDate><client id='1'/></invoice>",
       "Factura 48213 din fisierul u_invoice.xml nu are numar (invoiceNumber)"},
      {"<invoice id='48213'><invoiceNumber>1</invoiceNumber><client id='1'/></invoice>",
       "Factura 48213 din fisierul u_invoice.xml nu are data (invoiceDate)"},
      {"<invoice id='48213'><invoiceNumber>1</invoiceNumber><invoiceDate>2014-06-30</invoiceDate></invoice>",
       "Factura 48213 din fisierul u_invoice.xml nu are client (client/@id)"},
  };
  // A vector, so a case built at run time can be added to the fixed ones.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Rows with quantities "1", "doi" and "1."; the expected message names row 2 and its text "doi".
  const std::string badQuantity = std::string("<invoice id='48213'>") + valid +
                                  "<invoiceRows><row><quantity>1</quantity></row><row><quantity>doi</quantity></row>"
                                  "<row><quantity>1.</quantity></row></invoiceRows></invoice>";
  // c_str() points into badQuantity, which stays alive until the end of the test, past the loop
  // that reads it.
  all.push_back({badQuantity.c_str(),
                 "Factura 48213 din fisierul u_invoice.xml: randul 2 are cantitatea \"doi\", care nu este un numar "
                 "(quantity)"});
  // Every case goes through the same import under the same file name, replacing what the previous
  // case staged.
  for (const auto& c : all) {
    const auto err = import("u_invoice.xml", c.doc);
    ASSERT_TRUE(err.has_value()) << c.doc;
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    // Besides the message, each error must carry this code.
    EXPECT_NE(err->find("P0001"), std::string::npos) << *err;
    // The staged rows stay; the earlier posting is untouched.
    EXPECT_EQ(db.scalar("SELECT nume_fisier FROM mivo_import_fc"), "u_invoice.xml");
    // The sample's posting, with number 0004217, is unchanged by every refused invoice.
    EXPECT_EQ(db.query("SELECT nume_fisier, numar FROM contab_factci"), (Rows{{kExample, "0004217"}}));
    // The sample's three posted rows also stay.
    EXPECT_EQ(db.count("contab_factci_poz"), 3);
  }
  // The connection is usable after the failures.
  EXPECT_EQ(import(kCorporateExample, example(kCorporateExample)), std::nullopt);
}

// ---- The staging tables as declared, and a whole run ----

using InvoiceTables = ImportTest;

// Creates the staging tables through the module's script and checks them in the database
// catalogue.
TEST_F(InvoiceTables, DeclaredTypesKeyAndNoDefaults) {
  // InvoiceTables has no module member, so this test builds and connects its own.
  TDataModule2 dm(settings());
  dm.Connect();
  // The script runs inside a file started here; the tables exist after the file is ended as
  // failed, as the catalogue queries below require.
  dm.staging.beginFile("t_invoice.xml");
  dm.PgScript_temp_mivo_import_fc.Execute();
  // The script goes to the server with the file's statements.
  dm.staging.endFailedFile();
  dm.staging.quiesce();
  // Lists only the columns that are not text or not nullable, so each expectation names just the
  // exceptions; $1 is the table name.
  const std::string columns =
      "SELECT column_name::text, data_type::text, is_nullable::text FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = $1 AND (data_type <> 'text' OR is_nullable = 'NO') "
      "ORDER BY ordinal_position";
  // Every other column is a nullable text.
  EXPECT_EQ(db.query(columns, {"mivo_import_fc"}), (Rows{{"nume_fisier", "text", "NO"},
                                                         {"id", "bigint", "NO"},
                                                         {"invoice_date", "date", "YES"},
                                                         {"curs", "double precision", "YES"},
                                                         {"data_scadenta", "date", "YES"},
                                                         {"partener_id", "bigint", "YES"},
                                                         {"emitent_resp_ci_data_elib", "date", "YES"}}));
  // A short name for the repeated type.
  const std::string d = "double precision";
  // No rows column is NOT NULL. dp_quantity and dp_vatquota do not appear, so they are text, which
  // is why "1,5" and "9,0" stay as written while dp_unitprice converts.
  EXPECT_EQ(db.query(columns, {"mivo_import_fc_poz"}), (Rows{{"invoice_date", "date", "YES"},
                                                             {"dp_id", "bigint", "YES"},
                                                             {"dp_id_scv", "bigint", "YES"},
                                                             {"dp_scv", "integer", "YES"},
                                                             {"dp_offer_supplier_value", d, "YES"},
                                                             {"dp_offer_supplier_vat", d, "YES"},
                                                             {"dp_offer_commission_value", d, "YES"},
                                                             {"dp_offer_commission_vat", d, "YES"},
                                                             {"dp_offer_discount_value", d, "YES"},
                                                             {"dp_offer_discount_vat", d, "YES"},
                                                             {"dp_offer_service_fee_value", d, "YES"},
                                                             {"dp_offer_service_fee_vat", d, "YES"},
                                                             {"dp_offer_tax_value", d, "YES"},
                                                             {"dp_offer_tax_vat", d, "YES"},
                                                             {"dp_offer_penalty_value", d, "YES"},
                                                             {"dp_offer_penalty_vat", d, "YES"},
                                                             {"dp_reservation_start_date", "date", "YES"},
                                                             {"dp_reservation_end_date", "date", "YES"},
                                                             {"dp_reservation_miceproject_id", "bigint", "YES"},
                                                             {"dp_unitprice", d, "YES"},
                                                             {"dp_value", d, "YES"},
                                                             {"dp_vat", d, "YES"},
                                                             {"dp_vatpercent", d, "YES"}}));
  // The only constraint on either table is the header's key on (nume_fisier, id); the rows table
  // has none, so no foreign key ties a row to its header.
  EXPECT_EQ(db.query("SELECT conrelid::regclass::text, conname::text, pg_get_constraintdef(oid) FROM pg_constraint "
                     "WHERE conrelid IN ('mivo_import_fc'::regclass, 'mivo_import_fc_poz'::regclass)"),
            (Rows{{"mivo_import_fc", "r_mivo_import_fc", "PRIMARY KEY (nume_fisier, id)"}}));
  // No column has a default, so a value the document lacks is staged as NULL and never filled in.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                      "AND table_name IN ('mivo_import_fc', 'mivo_import_fc_poz') AND column_default IS NOT NULL"),
            "0");
}

// Four files are dropped in the input folder: the two samples, an invoice without id, and a
// supplierInvoice document.
TEST_F(InvoiceTables, RunPostsTheSamplesAndFailsABadFile) {
  drop(kExample, example(kExample));
  drop(kCorporateExample, example(kCorporateExample));
  drop("2014-07-03_10-00-00.1_invoice.xml", "<invoice><invoiceNumber>1</invoiceNumber></invoice>");
  drop("2014-07-03_10-00-01.1_invoice.xml", "<supplierInvoice id='1'/>");
  // runBatch processes every dropped file in one run and reports a Fates value compared in one
  // EXPECT_EQ.
  EXPECT_EQ(runBatch(), (Fates{2, 1, 1}));
  // The supplierInvoice file goes to processed with the two samples, even though it posts nothing.
  EXPECT_EQ(testing_support::listFolder(processed()),
            (std::vector<std::string>{kExample, kCorporateExample, "2014-07-03_10-00-01.1_invoice.xml"}));
  // Only the invoice without id ends up in failed.
  EXPECT_EQ(testing_support::listFolder(failed()), (std::vector<std::string>{"2014-07-03_10-00-00.1_invoice.xml"}));
  // Only the two samples post invoices; the supplierInvoice file adds no row to contab_factci.
  EXPECT_EQ(db.query("SELECT id::text FROM contab_factci ORDER BY id"), (Rows{{"48213"}, {"48240"}}));
  // The error log gets one row, naming the failed file.
  EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_log_err"), (Rows{{"2014-07-03_10-00-00.1_invoice.xml"}}));
}

}  // namespace
