// The supplier payment import: the payment and its remark rows staged and posted, and a run of supplier
// invoices and payments. (Failures while staging: bad_documents_test; the posting replaced and deleted:
// reference_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using testing_support::ImportTest;
using testing_support::Row;
using testing_support::Rows;

// Short for a NULL cell in the expected rows, so a column the document leaves out reads as N
// beside the texts it does give.
constexpr auto N = std::nullopt;

// The name the example is staged under; every staged and posted row below carries it in
// nume_fisier.
const std::string kExampleName = "2014-07-03_11-40-08.12873409871235_payment.xml";

// The example document's text; tests that need a variant edit their own copy of it.
std::string example() { return testing_support::example(kExampleName); }

// Every staging column in a fixed order that the expected rows follow. Numbers and dates are cast
// to text, so 2625.15 is compared as the text the table shows, not as a double.
const char* kPaymentSelect =
    "SELECT nume_fisier, operation, doc_type, id::text, doc_number, cashing_series, doc_date::text, valoare::text, "
    "moneda, curs::text, invoice_payed_value::text, cont_banca, nume_banca, banca_office, explicatie, comentarii, "
    "remarks, invoice_id::text, invoice_number, invoice_date::text, invoice_total_value::text, invoice_currency, "
    "partener_id::text, alias, company_sufix, company_prefix, company, trust, adresa, adresa_corespondenta, "
    "cod_postal, tara_cod, tara, judet, oras, cod_fiscal, reg_com, vat, telefon, fax, email, "
    "emitent_resp_firstname, emitent_resp_lastname, emitent_resp_office, emitent_resp_departament, contc, contd, "
    "dosar, cost_center FROM mivo_import_op_pl";

// The remark rows in the order they were staged (they carry no position of their own).
const char* kRemarksSelect =
    "SELECT nume_fisier, operation, doc_type, id::text, remarks, item_code, item FROM mivo_import_op_pl_remarks "
    "ORDER BY ctid";

// Adds nothing to ImportTest: each test stages into the database and folders that ImportTest gives
// it.
class PaymentImport : public ImportTest {};

TEST_F(PaymentImport, ExampleFileIsStagedColumnByColumnAndPosted) {
  TDataModule2 dm(settings());
  // importText gives no value when the file is staged and posted, and the error text otherwise.
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, kExampleName, example()), std::nullopt);

  const std::string& f = kExampleName;
  // Exactly one payment row. Each value comes from the example, including the invoice it pays
  // (48213) and that invoice's supplier (3071).
  EXPECT_EQ(db.query(kPaymentSelect), (Rows{{f,
                                             "insert",
                                             "paymentOrder",
                                             "7720",
                                             "1187",
                                             "OP",
                                             "2014-07-03",
                                             "2625.15",
                                             "EUR",
                                             "4.3862",
                                             "598.5",
                                             "RO49AAAA1B31007593840000",
                                             "Banca Transilvania",
                                             "Sucursala Unirii",
                                             "Plata factura HBV 0004512",
                                             "Plata partiala, diferenta la sosirea grupului",
                                             "Plata aprobata de director",
                                             "48213",
                                             "HBV 0004512",
                                             "2014-06-30",
                                             "648.5",
                                             "EUR",
                                             "3071",
                                             "Hotel Belvedere",
                                             "SRL",
                                             "SC",
                                             "Belvedere Turism",
                                             "Grup Belvedere",
                                             "Str. Mihai Eminescu nr. 14",
                                             "CP 22, Mamaia",
                                             "900178",
                                             "RO",
                                             "Romania",
                                             "Constanta",
                                             "Mamaia",
                                             "14823390",
                                             "J13/1544/2002",
                                             "RO14823390",
                                             "0241 831 114",
                                             "0241 831 115",
                                             "rezervari@belvedere.ro",
                                             "Andrei",
                                             "Georgescu",
                                             "Bucuresti Unirii",
                                             "Financiar",
                                             "401",
                                             "5124",
                                             "ANT-0614",
                                             "CC-TUR"}}));
  // Every remark row repeats the payment's remark text beside its own item.
  const std::string r = "Plata aprobata de director";
  // One row per item, in staging order. An item without a code, or without text, stages NULL in
  // that column.
  EXPECT_EQ(db.query(kRemarksSelect), (Rows{{f, "insert", "paymentOrder", "7720", r, "APR", "Director economic"},
                                            {f, "insert", "paymentOrder", "7720", r, "URG", N},
                                            {f, "insert", "paymentOrder", "7720", r, N, "Confirmare telefonica"}}));

  // Posted by the server function.
  EXPECT_EQ(db.query("SELECT id_plata::text, numar, serie, data_plata::text, valoare::text, id_factura::text, "
                     "id_furnizor::text, furnizor, emitent, nume_fisier FROM contab_plata"),
            (Rows{{"7720", "1187", "OP", "2014-07-03", "2625.15", "48213", "3071", "Belvedere Turism",
                   "Andrei Georgescu", f}}));
  // The mentions are ordered by cod with NULLS LAST, so the code-less item comes last whatever
  // order they were posted in.
  EXPECT_EQ(db.query("SELECT cod, text FROM contab_plata_mentiune ORDER BY cod NULLS LAST"),
            (Rows{{"APR", "Director economic"}, {"URG", N}, {N, "Confirmare telefonica"}}));
}

TEST_F(PaymentImport, RemarkItemsCopyThePaymentRow) {
  TDataModule2 dm(settings());
  // Counts the server function's calls in the calls table: one for each file imported below, 2 in
  // all.
  db.countCalls("o_mivo_import_plati");
  // Items of any name; a code that is present but empty is kept as an empty text.
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, "a_payment.xml",
                       "<payment operation='update' docType='op' id='12'><remarks><text>R</text><attributes>"
                       "<item code='A'>x</item><item>y</item><item code='C'/><note code=''>z</note>"
                       "</attributes></remarks></payment>"),
            std::nullopt);
  const std::string a = "a_payment.xml";
  // Items of any element name are taken, so note counts too. code='' stays the empty text, while a
  // missing code stays NULL. An empty item element gives NULL text.
  EXPECT_EQ(db.query(kRemarksSelect), (Rows{{a, "update", "op", "12", "R", "A", "x"},
                                            {a, "update", "op", "12", "R", N, "y"},
                                            {a, "update", "op", "12", "R", "C", N},
                                            {a, "update", "op", "12", "R", "", "z"}}));
  // Without a remark text, or without operation and type, the items copy NULL.
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, "b_payment.xml",
                       "<payment id='13'><remarks><attributes><item code='A'>x</item></attributes></remarks>"
                       "</payment>"),
            std::nullopt);
  // Only b's row is left, so staging a file replaces the earlier file's rows. The payment has no
  // operation, type or remark text, so its item copies NULL for all three.
  EXPECT_EQ(db.query(kRemarksSelect), (Rows{{"b_payment.xml", N, N, "13", N, "A", "x"}}));
  EXPECT_EQ(db.count("calls"), 2);
}

TEST_F(PaymentImport, WithoutRemarkItemsOnlyThePaymentIsStagedAndTheFunctionStillRuns) {
  TDataModule2 dm(settings());
  // The example is imported first, so there are earlier rows for each document below to replace.
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, kExampleName, example()), std::nullopt);
  // Counting starts after the example, so only the three documents below are counted.
  db.countCalls("o_mivo_import_plati");
  // No remarks at all, remarks with a text but no attributes, and an empty attributes element.
  for (const char* doc : {"<payment id='1'/>", "<payment id='2'><remarks><text>T</text></remarks></payment>",
                          "<payment id='3'><remarks><attributes/></remarks></payment>"}) {
    ASSERT_EQ(importText(dm, &TDataModule2::Payment, "e_payment.xml", doc), std::nullopt) << doc;
    // The earlier file's rows are gone.
    EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_op_pl"), (Rows{{"e_payment.xml"}})) << doc;
    // None of these shapes stages a remark row.
    EXPECT_EQ(db.count("mivo_import_op_pl_remarks"), 0) << doc;
  }
  // The function runs for every file, even when it has no remark rows.
  EXPECT_EQ(db.count("calls"), 3);
}

TEST_F(PaymentImport, InvoiceWithoutSupplierLeavesThePartnerNull) {
  TDataModule2 dm(settings());
  std::string doc = example();
  // The cut runs from the supplier element up to the closing invoiceDetails tag. The invoice's own
  // fields before it stay.
  const auto from = doc.find("<supplier id="), to = doc.find("</invoiceDetails>");
  ASSERT_NE(from, std::string::npos);
  doc.erase(from, to - from);
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, kExampleName, doc), std::nullopt);
  // num_nulls over the 19 partner columns; "19" means all of them are NULL.
  EXPECT_EQ(db.query("SELECT invoice_id::text, invoice_number, invoice_date::text, invoice_total_value::text, "
                     "invoice_currency, num_nulls(partener_id, alias, company_sufix, company_prefix, company, trust, "
                     "adresa, adresa_corespondenta, cod_postal, tara_cod, tara, judet, oras, cod_fiscal, reg_com, vat, "
                     "telefon, fax, email)::text FROM mivo_import_op_pl"),
            (Rows{{"48213", "HBV 0004512", "2014-06-30", "648.5", "EUR", "19"}}));
  // The payment is posted without a supplier.
  EXPECT_EQ(db.query("SELECT id_plata::text, id_furnizor, furnizor FROM contab_plata"), (Rows{{"7720", N, N}}));
}

TEST_F(PaymentImport, SeriesCurrencyAndSupplierDetails) {
  struct Case {
    const char* xml;  // children of the root
    Row expected;     // cashing_series, moneda, curs, company_sufix, company_prefix, company, judet, oras
  };
  // An empty element, written as <x/> or <x></x>, stages NULL, but prefix='' stages the empty
  // text. exchangeRate goes to curs even when the currency has no text. A city's district goes to
  // judet.
  const Case cases[] = {
      {"<cashingSeries>OP</cashingSeries><currency>RON</currency>", {"OP", "RON", N, N, N, N, N, N}},
      {"<cashingSeries/><currency exchangeRate='4.41'>EUR</currency>", {N, "EUR", "4.41", N, N, N, N, N}},
      {"<cashingSeries></cashingSeries><currency exchangeRate='1'/>", {N, N, "1", N, N, N, N, N}},
      {"<invoiceDetails><supplier><company suffix='SA' prefix=''>Alfa</company><city district='Cluj'>Dej</city>"
       "</supplier></invoiceDetails>",
       {N, N, N, "SA", "", "Alfa", "Cluj", "Dej"}},
      {"<invoiceDetails><supplier><company>Beta</company><city>Iasi</city></supplier></invoiceDetails>",
       {N, N, N, N, N, "Beta", N, "Iasi"}},
  };
  TDataModule2 dm(settings());
  db.countCalls("o_mivo_import_plati");
  // Each case is staged under the same name and replaces the one before, so the query sees one
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    ASSERT_EQ(
        importText(dm, &TDataModule2::Payment, "s_payment.xml", std::string("<payment id='1'>") + c.xml + "</payment>"),
        std::nullopt);
    EXPECT_EQ(db.query("SELECT cashing_series, moneda, curs::text, company_sufix, company_prefix, company, judet, "
                       "oras FROM mivo_import_op_pl"),
              Rows{c.expected});
  }
}

// The server function rejects a payment that lacks an id, a date or a value. Its staged rows are
// kept, and the earlier posting is unchanged.
TEST_F(PaymentImport, ServerRefusesAPaymentItCannotPostAndKeepsTheStagedRows) {
  struct Case {
    const char* doc;
    std::optional<std::string> id;  // as staged
    const char* message;
  };
  // The message names the payment by its number, and adds the id in parentheses when there is one
  // (55 (8)).
  const Case cases[] = {
      // Staged with NULL ids: the staging tables have no key.
      {"<payment><docNumber>55</docNumber><docDate>2014-07-01</docDate><value>1</value>"
       "<remarks><attributes><item>x</item></attributes></remarks></payment>",
       N, "Plata 55 din fisierul s_payment.xml nu are id (atributul id al elementului payment)"},
      {"<payment id='8'><docNumber>55</docNumber><value>1</value>"
       "<remarks><attributes><item>x</item></attributes></remarks></payment>",
       "8", "Plata 55 (8) din fisierul s_payment.xml nu are data (docDate)"},
      {"<payment id='8'><docDate>2014-07-01</docDate><remarks><attributes><item>x</item></attributes></remarks>"
       "</payment>",
       "8", "nu are valoare (value)"},
  };
  TDataModule2 dm(settings());
  // A posted payment that each refusal must leave in place.
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, kExampleName, example()), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto err = importText(dm, &TDataModule2::Payment, "s_payment.xml", c.doc);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    // P0001 is the SQLSTATE that a PL/pgSQL RAISE EXCEPTION gives by default, so the refusal comes
    // from the server function.
    EXPECT_NE(err->find("P0001"), std::string::npos) << *err;
    // A cross join gives exactly one row only when each table holds one row. So the payment and
    // its one remark are both staged, each with the id as staged: NULL in the first case.
    EXPECT_EQ(db.query("SELECT p.nume_fisier, p.id::text, r.id::text FROM mivo_import_op_pl p, "
                       "mivo_import_op_pl_remarks r"),
              (Rows{{"s_payment.xml", c.id, c.id}}));
    // The earlier posting is untouched.
    EXPECT_EQ(db.query("SELECT id_plata::text, nume_fisier FROM contab_plata"), (Rows{{"7720", kExampleName}}));
  }
}

// A run over the work folder: both kinds are admitted by their root element and dispatched.
using SupplierInvoicesAndPaymentsRun = ImportTest;

TEST_F(SupplierInvoicesAndPaymentsRun, FilesAreAdmittedImportedOrFailed) {
  // The supplier invoice example, read from the examples folder. The invoice it posts (48213) is
  // the one the payment example pays.
  const std::string invoice = "2014-07-02_09-15-22.51230498761234_supplierInvoices.xml";
  drop(invoice, testing_support::readFile(testing_support::sourceDir() + "/examples/" + invoice));
  drop(kExampleName, example());
  // Its root element is cashing, not payment, so nothing from it is posted. Yet it ends in the
  // processed folder, not the failed one.
  drop("b_payment.xml", "<cashing type='payment' id='1'/>");
  // Two rows share id 1. The failure names the second row of dsmivo_import_ff_poz.
  drop("c_supplierInvoices.xml",
       "<supplierInvoice id='3'><invoiceRows><row id='1'/><row id='1'/></invoiceRows></supplierInvoice>");
  // The counts for the four files: the invoice and the example imported, b_payment.xml set aside
  // and c_supplierInvoices.xml failed.
  EXPECT_EQ(runBatch(), (Fates{2, 1, 1}));
  EXPECT_EQ(testing_support::listFolder(processed()),
            (std::vector<std::string>{invoice, kExampleName, "b_payment.xml"}));
  EXPECT_EQ(testing_support::listFolder(failed()), (std::vector<std::string>{"c_supplierInvoices.xml"}));
  const auto log = db.query("SELECT nume_fisier, log_err FROM mivo_import_log_err");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], "c_supplierInvoices.xml");
  // value_or("") lets a NULL log_err fail the check instead of the test.
  EXPECT_NE(log[0][1].value_or("").find("dsmivo_import_ff_poz, randul 2"), std::string::npos) << *log[0][1];
  // One invoice posted from the two invoice files: the failed file posts nothing.
  EXPECT_EQ(db.query("SELECT id_factura::text FROM contab_factfi"), (Rows{{"48213"}}));
  EXPECT_EQ(db.query("SELECT id_plata::text FROM contab_plata"), (Rows{{"7720"}}));
}

}  // namespace
