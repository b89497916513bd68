// The reference accounting schema's server import functions (sql/reference/) on a document imported
// again: the earlier posting is replaced or updated, never duplicated, and a delete removes it (a partner
// is kept, marked inactive). They test the reference SQL rather than the importer, and carry the CTest
// label `reference` besides `db`.
#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace {

using testing_support::example;
using testing_support::ImportTest;
using testing_support::Rows;

// Each example name is used both to load the document through example() and, in some tests, as the
// file name the import records; the other imports use short names such as b_suppliers.xml so that
// nume_fisier shows which file last wrote a row.
const std::string kSuppliers = "2014-06-30_13-52-47.10226184931077_suppliers.xml";
const std::string kCorporations = "2014-06-30_13-52-45.74308705329895_corporations.xml";
const std::string kInvoice = "2014-06-30_13-52-45.74308705329895_invoice.xml";
const std::string kCorporateInvoice = "2014-07-02_09-15-03.11820394857122_invoice.xml";
const std::string kSupplierInvoice = "2014-07-02_09-15-22.51230498761234_supplierInvoices.xml";
const std::string kPayment = "2014-07-03_11-40-08.12873409871235_payment.xml";
const std::string kBalance = "2014-06-30_16-20-11.51207788193411_balance.xml";

// `doc` with its first `from` replaced by `to`.
void replaceIn(std::string& doc, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced. ASSERT_NE returns from this helper alone, so the
  // calling test goes on with doc unchanged and fails at its own checks.
  const auto at = doc.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  doc.replace(at, from.size(), to);
}

using Reference = ImportTest;

// Every importText call is expected to return std::nullopt; the checks then look at the tables
// directly.
TEST_F(Reference, SupplierImportedAgainIsUpdatedNeverDuplicated) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, kSuppliers, example(kSuppliers)), std::nullopt);

  // Renamed; the EUR account dropped, its entry now naming the ING account (with blanks): one account, with
  // the data of its first entry.
  std::string doc = example(kSuppliers);
  // The example lists three accounts. After these two replacements, two entries name the same ING
  // number, one written with blanks, so the table keeps two rows.
  replaceIn(doc, ">Hotel Bulevard Regina<", ">Hotel Regina Palace<");
  replaceIn(doc, "RO82BACX0000000123456781", "RO17 INGB 0000 9999 0123 4567");
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, "b_suppliers.xml", doc), std::nullopt);
  // Still one row, id 7731: the supplier is updated in place, and nume_fisier follows the latest
  // file.
  EXPECT_EQ(db.query("SELECT id_furnizor::text, denumire, activ::text, nume_fisier FROM contab_furnizor"),
            (Rows{{"7731", "Hotel Regina Palace", "true", "b_suppliers.xml"}}));
  // The blanks are gone from the stored number, and the merged account keeps the currency and bank
  // shown here, not a second row.
  EXPECT_EQ(db.query("SELECT cont, moneda, banca, sucursala, implicit::text FROM contab_furnizor_cont ORDER BY cont"),
            (Rows{{"RO09BACX0000000123456780", "RON", "UniCredit Tiriac Bank", "Sucursala Universitate", "true"},
                  {"RO17INGB0000999901234567", "EUR", "UniCredit Tiriac Bank", "Sucursala Universitate", "false"}}));

  // Deleted upstream: kept, marked inactive, with its accounts.
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, "d_suppliers.xml", "<supplier id='7731' operation='delete'/>"),
            std::nullopt);
  // The delete document carries only the id and operation. The name stays, activ becomes false and
  // operation records 'delete'.
  EXPECT_EQ(db.query("SELECT denumire, activ::text, operation FROM contab_furnizor"),
            (Rows{{"Hotel Regina Palace", "false", "delete"}}));
  // A delete leaves the supplier's accounts in place: still the two rows from the update.
  EXPECT_EQ(db.count("contab_furnizor_cont"), 2);

  // Importing the original document again makes the supplier active again with its first name, and
  // the third account returns.
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, kSuppliers, example(kSuppliers)), std::nullopt);
  EXPECT_EQ(db.query("SELECT denumire, activ::text FROM contab_furnizor"), (Rows{{"Hotel Bulevard Regina", "true"}}));
  EXPECT_EQ(db.count("contab_furnizor_cont"), 3);
}

TEST_F(Reference, CorporationImportedAgainIsUpdatedNeverDuplicated) {
  TDataModule2 dm(settings());
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, kCorporations, example(kCorporations)), std::nullopt);

  // The same corporation, renamed, without its Constanta office, the Cluj office with another account.
  std::string doc = example(kCorporations);
  // The example is written as an insert; this import sends the same corporation as an update.
  replaceIn(doc, "operation=\"insert\"", "operation=\"update\"");
  replaceIn(doc, ">Carpatica Industrial<", ">Carpatica Industrial Group<");
  replaceIn(doc, "RO34BTRL01301202A1234567", "RO51TRWR72706493Y9291312");
  // Cuts from the Constanta office's start tag to the end of the first closing office tag after
  // it, so exactly that office goes.
  const auto constanta = doc.find("<office id=\"90313\"");
  ASSERT_NE(constanta, std::string::npos);
  doc.erase(constanta, doc.find("</office>", constanta) + std::string("</office>").size() - constanta);
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, "b_corporations.xml", doc), std::nullopt);
  EXPECT_EQ(db.query("SELECT id_client::text, denumire, operation, activ::text, nume_fisier FROM contab_corporatie"),
            (Rows{{"48213", "Carpatica Industrial Group", "update", "true", "b_corporations.xml"}}));
  // Unlike the partner itself, an office missing from the document is removed: 90313 is no longer
  // listed.
  EXPECT_EQ(db.query("SELECT id_office::text FROM contab_corporatie_sediu ORDER BY 1"), (Rows{{"90311"}, {"90312"}}));
  EXPECT_EQ(db.query("SELECT cont FROM contab_corporatie_cont WHERE id_office = 90312"),
            (Rows{{"RO51TRWR72706493Y9291312"}}));
  // The Cluj office (90312) now has only its new account.
  EXPECT_EQ(db.count("contab_corporatie_cont"), 4);

  // Deleted upstream: kept, marked inactive.
  ASSERT_EQ(
      importText(dm, &TDataModule2::Corporation, "d_corporations.xml", "<corporation id='48213' operation='delete'/>"),
      std::nullopt);
  // On delete the corporation stays, inactive, and nume_fisier names the deleting file; its two
  // offices remain.
  EXPECT_EQ(db.query("SELECT denumire, activ::text, nume_fisier FROM contab_corporatie"),
            (Rows{{"Carpatica Industrial Group", "false", "d_corporations.xml"}}));
  EXPECT_EQ(db.count("contab_corporatie_sediu"), 2);

  // Imported again after the delete: active again.
  ASSERT_EQ(importText(dm, &TDataModule2::Corporation, kCorporations, example(kCorporations)), std::nullopt);
  // The original document brings back the first name, activ true and the third office.
  EXPECT_EQ(db.query("SELECT denumire, activ::text FROM contab_corporatie"), (Rows{{"Carpatica Industrial", "true"}}));
  EXPECT_EQ(db.count("contab_corporatie_sediu"), 3);
}

TEST_F(Reference, InvoiceImportedAgainReplacesTheEarlierPosting) {
  TDataModule2 dm(settings());
  // Two invoices are imported so the checks can show that the second one, 48240, is untouched by
  // the update and by the delete.
  ASSERT_EQ(importText(dm, &TDataModule2::Invoice, kInvoice, example(kInvoice)), std::nullopt);
  ASSERT_EQ(importText(dm, &TDataModule2::Invoice, kCorporateInvoice, example(kCorporateInvoice)), std::nullopt);
  // The same invoice again, now with one row and another partner.
  ASSERT_EQ(importText(dm, &TDataModule2::Invoice, "z_invoice.xml",
                       "<invoice id='48213' operation='update'><invoiceNumber>0004217</invoiceNumber>"
                       "<invoiceDate>2014-06-30</invoiceDate><client id='9'><individualDetails>"
                       "<firstName>Ana</firstName><lastName>Pop</lastName><PNC>2900101</PNC></individualDetails>"
                       "</client><invoiceRows><row id='1'><quantity> 3 </quantity><value>10.10</value>"
                       "<vat>2.02</vat></row></invoiceRows></invoice>"),
            std::nullopt);
  // The individual client's first and last names become partener_nume "Ana Pop" and the PNC
  // becomes partener_cod_fiscal. The total 10.1 is the row's value 10.10 without its 2.02 VAT.
  EXPECT_EQ(db.query("SELECT id::text, operation, partener_nume, partener_cod_fiscal, total_valoare::text, "
                     "nume_fisier FROM contab_factci ORDER BY id"),
            (Rows{{"48213", "update", "Ana Pop", "2900101", "10.1", "z_invoice.xml"},
                  {"48240", "insert", "Energo Montaj", "RO2817734", "2616.96", kCorporateInvoice}}));
  // Invoice 48213's earlier rows are replaced, not added to, so it has one row; 48240 keeps its
  // two.
  EXPECT_EQ(db.query("SELECT id_factura::text, count(*)::text FROM contab_factci_poz GROUP BY 1 ORDER BY 1"),
            (Rows{{"48213", "1"}, {"48240", "2"}}));
  // The quantity " 3 " is stored as 3 despite the blanks around it.
  EXPECT_EQ(db.scalar("SELECT cantitate::text FROM contab_factci_poz WHERE id_factura = 48213"), "3");

  // Operation "delete" removes the posting, and only that one.
  ASSERT_EQ(importText(dm, &TDataModule2::Invoice, "y_invoice.xml", "<invoice id='48213' operation='delete'/>"),
            std::nullopt);
  // The delete removes invoice 48213 with its rows; 48240 and its two rows stay.
  EXPECT_EQ(db.query("SELECT id::text FROM contab_factci"), (Rows{{"48240"}}));
  EXPECT_EQ(db.count("contab_factci_poz"), 2);
}

TEST_F(Reference, SupplierInvoiceImportedAgainReplacesThePostingAndDeleteRemovesIt) {
  TDataModule2 dm(settings());
  std::string doc = example(kSupplierInvoice);
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "a_supplierInvoices.xml", doc), std::nullopt);
  // The same invoice again, with its second line gone.
  const auto from = doc.find("<row id=\"91002\">"), to = doc.find("</invoiceRows>");
  ASSERT_NE(from, std::string::npos);
  // Removes everything from row 91002 up to, but not including, the closing invoiceRows tag, so
  // the document stays well formed.
  doc.erase(from, to - from);
  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "b_supplierInvoices.xml", doc), std::nullopt);
  // One header row, now naming the second file, with the total expected for the shortened
  // document.
  EXPECT_EQ(db.query("SELECT nume_fisier, total_valoare::text FROM contab_factfi"),
            (Rows{{"b_supplierInvoices.xml", "598.5"}}));
  EXPECT_EQ(db.query("SELECT id_poz::text FROM contab_factfi_poz"), (Rows{{"91001"}}));

  ASSERT_EQ(importText(dm, &TDataModule2::SupplierInvoice, "c_supplierInvoices.xml",
                       "<supplierInvoice operation='delete' id='48213'/>"),
            std::nullopt);
  // A delete leaves neither the supplier invoice nor any of its lines.
  EXPECT_EQ(db.count("contab_factfi"), 0);
  EXPECT_EQ(db.count("contab_factfi_poz"), 0);
}

TEST_F(Reference, PaymentImportedAgainReplacesThePostingAndDeleteRemovesIt) {
  TDataModule2 dm(settings());
  std::string doc = example(kPayment);
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, "a_payment.xml", doc), std::nullopt);
  // The value changes and one mention is dropped; the later checks show both in the replaced
  // posting.
  replaceIn(doc, "<value>2625.15</value>", "<value>100</value>");
  replaceIn(doc, "<item code=\"URG\"/>", "");
  ASSERT_EQ(importText(dm, &TDataModule2::Payment, "b_payment.xml", doc), std::nullopt);
  EXPECT_EQ(db.query("SELECT nume_fisier, valoare::text FROM contab_plata"), (Rows{{"b_payment.xml", "100"}}));
  // The mentions are those of the second document alone, not added to the first ones.
  EXPECT_EQ(db.count("contab_plata_mentiune"), 2);

  ASSERT_EQ(importText(dm, &TDataModule2::Payment, "c_payment.xml", "<payment operation='delete' id='7720'/>"),
            std::nullopt);
  // The delete removes the payment and all of its mentions.
  EXPECT_EQ(db.count("contab_plata"), 0);
  EXPECT_EQ(db.count("contab_plata_mentiune"), 0);
}

TEST_F(Reference, BalanceImportedAgainReplacesTheEarlierPosting) {
  TDataModule2 dm(settings());
  // The same document is imported under two file names.
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "a_balance.xml", example(kBalance)), std::nullopt);
  ASSERT_EQ(importText(dm, &TDataModule2::Balance, "b_balance.xml", example(kBalance)), std::nullopt);
  // Still one balance with five documents, so the second import replaced the first one's rows
  // instead of adding to them.
  EXPECT_EQ(db.count("contab_decont"), 1);
  EXPECT_EQ(db.count("contab_decont_doc"), 5);
  EXPECT_EQ(db.scalar("SELECT nume_fisier FROM contab_decont"), "b_balance.xml");
  // The staging table holds the last file's rows only.
  EXPECT_EQ(db.scalar("SELECT string_agg(DISTINCT nume_fisier, ',') FROM mivo_import_invoice_balances"),
            "b_balance.xml");
}

}  // namespace
