// The supplier invoice import: the header and its numbered lines staged and posted, and the keys of its
// staging tables. (Failures while staging: bad_documents_test; the posting replaced and deleted:
// reference_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using testing_support::ImportTest;
using testing_support::Row;
using testing_support::Rows;

// Expected rows use N wherever a column comes back as SQL NULL, which keeps long rows short and
// aligned.
constexpr auto N = std::nullopt;

// The name the example is imported under. Staging stores it in nume_fisier, and the posting stores
// it too, so the expected rows below use it verbatim.
const std::string kExampleName = "2014-07-02_09-15-22.51230498761234_supplierInvoices.xml";

// Reads the example document of that name through the test support. The first test stages it
// column by column, and the tests on emptied and refused documents import it first.
std::string example() { return testing_support::example(kExampleName); }

// Every id, number and date is cast to text so the expected Rows can be plain strings. There is no
// ORDER BY because each test that reads it stages a single header.
const char* kHeaderSelect =
    "SELECT nume_fisier, operation, doc_type, id::text, invoice_number, invoice_series, invoice_date::text, moneda, "
    "curs::text, data_scadenta::text, comentarii, remarks, furnizor_id::text, furnizor_alias, f_company_sufix, "
    "f_company_prefix, f_company, f_adresa, f_cod_postal, f_cod_tara, f_tara, f_localitate, f_judet, f_cui, "
    "f_reg_com, emitent_resp_firstname, emitent_resp_lastname, emitent_resp_cnp, emitent_resp_ci_seria, "
    "emitent_resp_ci_numar, emitent_resp_ci_elib, emitent_resp_ci_data_elib::text, emitent_resp_office, "
    "emitent_resp_departament, invoice_number_zek, invoice_date_zek::text FROM mivo_import_ff";

// Ordered by dp_scv, the sequence number staging gives each line in document order (1, 2, 3 in the
// test on numbering), so the rows compare deterministically.
const char* kLineSelect =
    "SELECT nume_fisier, operation, invoice_number, invoice_series, invoice_date::text, dp_id::text, "
    "dp_id_scv::text, dp_scv::text, dp_service_name, dp_measureUnit, dp_quantity::text, dp_unitPrice::text, "
    "dp_value::text, dp_vat::text, dp_vatPercent::text, dp_vatQuota, dp_description, dp_cod_tara, dp_tara_loc, "
    "dp_tara, dp_localitate, dp_passenger_lastname, dp_passenger_firstname, dp_check_in, dp_reservation_number, "
    "dp_offer_ext_id, dp_supplier_product, dp_ticket_no, dp_cont1, dp_cont2, dp_cont3, dp_cont11, dp_cont21, "
    "dp_cont31, dp_tip_tva FROM mivo_import_ff_poz ORDER BY dp_scv";

// Adds nothing to ImportTest, which supplies db, settings() and importText.
class SupplierInvoiceImport : public ImportTest {};

TEST_F(SupplierInvoiceImport, ExampleFileIsStagedColumnByColumnAndPosted) {
  // importText returns std::nullopt when the import succeeds and the error text otherwise, as the
  // refusal test reads it.
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, kExampleName, example()), std::nullopt);

  const std::string& f = kExampleName;
  // One header row. Its last two columns, invoice_number_zek and invoice_date_zek, come back NULL.
  EXPECT_EQ(db.query(kHeaderSelect), (Rows{{f,
                                            "insert",
                                            "supplierInvoice",
                                            "48213",
                                            "0004512",
                                            "HBV",
                                            "2014-06-30",
                                            "EUR",
                                            "4.3862",
                                            "2014-07-30",
                                            "Cazare grup Antalya, contract 112/2014",
                                            "Factura primita prin e-mail",
                                            "3071",
                                            "Hotel Belvedere",
                                            "SRL",
                                            "SC",
                                            "Belvedere Turism",
                                            "Str. Mihai Eminescu nr. 14",
                                            "900178",
                                            "RO",
                                            "Romania",
                                            "Mamaia",
                                            "Constanta",
                                            "RO14823390",
                                            "J13/1544/2002",
                                            "Ioana",
                                            "Popescu",
                                            "2780512400123",
                                            "RX",
                                            "418273",
                                            "SPCEP Sector 3",
                                            "2011-03-15",
                                            "Bucuresti Unirii",
                                            "Turism extern",
                                            N,
                                            N}}));
  // Two lines in dp_scv order. Each carries the header's operation, number, series, date and id
  // (dp_id 48213). Values the second line lacks come back NULL. The posted header totals them:
  // value 598.5 + 50 = 648.5 and VAT 0 + 9.5 = 9.5.
  EXPECT_EQ(db.query(kLineSelect), (Rows{{f,
                                          "insert",
                                          "0004512",
                                          "HBV",
                                          "2014-06-30",
                                          "48213",
                                          "91001",
                                          "1",
                                          "Cazare",
                                          "noapte",
                                          "7",
                                          "85.5",
                                          "598.5",
                                          "0",
                                          "0",
                                          "SDD",
                                          "Camera dubla, demipensiune",
                                          "TR",
                                          "Antalya",
                                          "Turcia",
                                          "Antalya",
                                          "Ionescu",
                                          "Mihai",
                                          "2014-06-21 14:00",
                                          "BV-77812",
                                          "EXT-5531",
                                          "Belvedere Lara 4*",
                                          N,
                                          "401",
                                          "604",
                                          "4426",
                                          "401.01",
                                          "604.01",
                                          "4426.01",
                                          "TVA marja"},
                                         {f,
                                          "insert",
                                          "0004512",
                                          "HBV",
                                          "2014-06-30",
                                          "48213",
                                          "91002",
                                          "2",
                                          "Transfer",
                                          "buc",
                                          "2",
                                          "25",
                                          "50",
                                          "9.5",
                                          "19",
                                          "S",
                                          "Transfer aeroport - hotel, dus-intors",
                                          "TR",
                                          N,
                                          "Turcia",
                                          "Antalya",
                                          "Ionescu",
                                          "Mihai",
                                          N,
                                          "BV-77812",
                                          N,
                                          N,
                                          N,
                                          "401",
                                          "628",
                                          N,
                                          N,
                                          N,
                                          N,
                                          "TVA normal"}}));

  // Posted by the server function.
  EXPECT_EQ(db.query("SELECT id_factura::text, numar, serie, data_factura::text, id_furnizor::text, furnizor, "
                     "total_valoare::text, total_tva::text, nume_fisier FROM contab_factfi"),
            (Rows{{"48213", "0004512", "HBV", "2014-06-30", "3071", "Belvedere Turism", "648.5", "9.5", f}}));
  // The posted lines follow nr_poz. pasager is the passenger's first name followed by the last
  // name, joined from the two staged columns.
  EXPECT_EQ(
      db.query("SELECT id_poz::text, nr_poz::text, serviciu, valoare::text, pasager FROM contab_factfi_poz "
               "ORDER BY nr_poz"),
      (Rows{{"91001", "1", "Cazare", "598.5", "Mihai Ionescu"}, {"91002", "2", "Transfer", "50", "Mihai Ionescu"}}));
}

// Every child of invoiceRows (row, line or x) becomes a line, numbered 1, 2, 3 in document order.
// Each line copies the header's id, operation, number, series and converted date.
TEST_F(SupplierInvoiceImport, LinesOfAnyNameAreNumberedInOrderAndCarryTheHeader) {
  TDataModule2 dm(settings());
  // From here each call of o_insert_factfi_mivo is counted in the calls table, which the test
  // checks at the end: one import, one call.
  db.countCalls("o_insert_factfi_mivo");
  // The header's series is empty, so the lines copy NULL; its date is converted once and reaches the
  // lines as a date.
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "a_supplierInvoices.xml",
                       "<supplierInvoice operation='update' id='5'><invoiceNumber>F-9</invoiceNumber>"
                       "<invoiceSeries/><invoiceDate>30.06.2014 13:45</invoiceDate><currency>RON</currency>"
                       "<invoiceRows><row id='30'/><line id='10'><service/><country code='IT' location='Roma'>"
                       "Italia</country></line><x id='20'><service name=''/></x></invoiceRows></supplierInvoice>"),
            std::nullopt);
  // A RON invoice with no rate given stages curs as NULL.
  EXPECT_EQ(db.query("SELECT moneda, curs FROM mivo_import_ff"), (Rows{{"RON", N}}));
  // dp_id_scv comes from each element's id and dp_id from the header's id 5. An empty service
  // element stages a NULL name, while name='' stages an empty string. Only the line with a country
  // element fills the three country columns.
  EXPECT_EQ(db.query("SELECT dp_scv::text, dp_id_scv::text, dp_id::text, operation, invoice_number, invoice_series, "
                     "invoice_date::text, dp_service_name, dp_cod_tara, dp_tara_loc, dp_tara FROM mivo_import_ff_poz "
                     "ORDER BY dp_scv"),
            (Rows{{"1", "30", "5", "update", "F-9", N, "2014-06-30", N, N, N, N},
                  {"2", "10", "5", "update", "F-9", N, "2014-06-30", N, "IT", "Roma", "Italia"},
                  {"3", "20", "5", "update", "F-9", N, "2014-06-30", "", N, N, N}}));
  // The join matches only if every line's date equals the header's stored date, so all 3 lines
  // must match.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_ff_poz p JOIN mivo_import_ff h USING (invoice_date)"), "3");
  EXPECT_EQ(db.count("calls"), 1);
}

TEST_F(SupplierInvoiceImport, WithoutLinesOnlyTheHeaderIsStagedAndTheFunctionStillRuns) {
  TDataModule2 dm(settings());
  // The example is imported first so the staging tables hold another file's rows. Each later
  // import must clear them.
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "a_supplierInvoices.xml", example()), std::nullopt);
  // Counting starts after the example import, so the final count of 2 is one call per empty
  // document.
  db.countCalls("o_insert_factfi_mivo");
  // A header with no invoiceRows element, then one with an empty invoiceRows. Both stage the
  // header alone and no line.
  for (const char* doc : {"<supplierInvoice id='1'/>", "<supplierInvoice id='2'><invoiceRows/></supplierInvoice>"}) {
    ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "e_supplierInvoices.xml", doc), std::nullopt) << doc;
    // The earlier file's rows are gone.
    EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_ff"), (Rows{{"e_supplierInvoices.xml"}})) << doc;
    EXPECT_EQ(db.count("mivo_import_ff_poz"), 0) << doc;
  }
  // The function runs even when there is no line to post.
  EXPECT_EQ(db.count("calls"), 2);
}

TEST_F(SupplierInvoiceImport, OnlyTheRemarkTextIsRead) {
  // A table of that name is created beforehand so the test can show that staging removes it.
  db.exec("CREATE TABLE mivo_import_ff_remarks (nume_fisier text)");
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, kExampleName, example()), std::nullopt);
  // Only the remark text reaches the header's remarks column.
  EXPECT_EQ(db.scalar("SELECT remarks FROM mivo_import_ff"), "Factura primita prin e-mail");
  // The staging script drops the remarks table and creates none.
  EXPECT_EQ(db.scalar("SELECT to_regclass('mivo_import_ff_remarks')::text"), N);
}

// Each document lacks one field the server needs. The import fails with the server's message and
// SQLSTATE P0001, PostgreSQL's code for a raised exception. The refused document's staged rows
// stay in place.
TEST_F(SupplierInvoiceImport, ServerRefusesAnInvoiceItCannotPostAndKeepsTheStagedRows) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // Missing in turn: the invoice number, the date, and the supplier's id attribute.
  const Case cases[] = {
      {"<supplierInvoice id='9'><invoiceDate>2014-06-30</invoiceDate><supplier id='1'/>"
       "<invoiceRows><row id='1'/></invoiceRows></supplierInvoice>",
       "Factura furnizor 9 din fisierul s_supplierInvoices.xml nu are numar (invoiceNumber)"},
      {"<supplierInvoice id='9'><invoiceNumber>F1</invoiceNumber><supplier id='1'/>"
       "<invoiceRows><row id='1'/></invoiceRows></supplierInvoice>",
       "nu are data (invoiceDate)"},
      {"<supplierInvoice id='9'><invoiceNumber>F1</invoiceNumber><invoiceDate>2014-06-30</invoiceDate>"
       "<invoiceRows><row id='1'/></invoiceRows></supplierInvoice>",
       "nu are furnizor (atributul id al elementului supplier)"},
  };
  TDataModule2 dm(settings());
  // The example is posted first so each refusal can be shown to leave that posting alone.
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, kExampleName, example()), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto err = importText(dm, &TDataModule2::SupplierInvoice, "s_supplierInvoices.xml", c.doc);
    ASSERT_TRUE(err.has_value());
    // Only the first case checks the whole message with the file's name. The others check its
    // distinctive tail.
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    EXPECT_NE(err->find("P0001"), std::string::npos) << *err;
    // Staging now holds the refused document alone: one header and its single line (row id 1), in
    // place of the example's two lines.
    EXPECT_EQ(db.count("mivo_import_ff"), 1);
    EXPECT_EQ(db.count("mivo_import_ff_poz"), 1);
    // The earlier posting is untouched.
    EXPECT_EQ(db.query("SELECT id_factura::text, nume_fisier FROM contab_factfi"), (Rows{{"48213", kExampleName}}));
  }
}

using SupplierInvoiceTables = ImportTest;

// The keys the server relies on, and the mixed-case line columns as the server stores them.
TEST_F(SupplierInvoiceTables, KeysAndLowerCaseLineColumns) {
  TDataModule2 dm(settings());
  // Counting the calls makes the wrapper this support sets up present, so the constraints and
  // columns are read as they stand when the function runs.
  db.countCalls("o_insert_factfi_mivo");
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "a_supplierInvoices.xml", "<supplierInvoice id='1'/>"),
            std::nullopt);
  // Only the primary keys exist. The header key is (nume_fisier, id) and the line key is
  // (nume_fisier, dp_id, dp_id_scv), so two lines of one file cannot share an element id.
  EXPECT_EQ(
      db.query("SELECT conname::text, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid IN "
               "('mivo_import_ff'::regclass, 'mivo_import_ff_poz'::regclass) ORDER BY conname"),
      (Rows{{"ff_pkey", "PRIMARY KEY (nume_fisier, id)"}, {"ff_poz", "PRIMARY KEY (nume_fisier, dp_id, dp_id_scv)"}}));
  // A shared prefix that ends with a space so each AND clause can be appended to it.
  const std::string columns =
      "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() AND "
      "table_name IN ('mivo_import_ff', 'mivo_import_ff_poz') ";
  // The mixed-case names in kLineSelect, such as dp_measureUnit, reach these lowercase columns
  // because PostgreSQL folds unquoted identifiers to lower case.
  EXPECT_EQ(db.query(columns + "AND column_name IN ('dp_measureunit', 'dp_unitprice', 'dp_vatpercent', "
                               "'dp_vatquota') ORDER BY ordinal_position"),
            (Rows{{"dp_measureunit"}, {"dp_unitprice"}, {"dp_vatpercent"}, {"dp_vatquota"}}));
  // No column of either table keeps an uppercase letter, so no quoted mixed-case name was created.
  EXPECT_EQ(db.query(columns + "AND column_name <> lower(column_name)"), Rows{});
}

}  // namespace
