// The document's own identity in the import journal: what each import method reads for it, that a
// failing document keeps it, and install.sql bringing an older journal up to date. (importmivo history
// --document: history_test.)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/journal/journal.h"
#include "imports/document_identity.h"
#include "support/testing.h"
#include "xml/xml.h"

namespace {

using app::JournalEntry;
using imports::DocumentIdentity;
using testing_support::balance;
using testing_support::ImportTest;
using testing_support::lines;
using testing_support::Rows;
using testing_support::runImportmivo;
using testing_support::TempDir;
using Names = std::vector<std::string>;

// ---- The text ----

TEST(DocumentText, PresentPartsOnlyInTheirPlaces) {
  struct Case {
    DocumentIdentity id;
    const char* text;
  };
  const Case cases[] = {
      {{.series = "MVC", .number = "4417", .date = "2014-06-30"}, "MVC 4417 din 2014-06-30"},
      {{.number = "4417", .date = "2014-06-30"}, "4417 din 2014-06-30"},
      {{.series = "MVC", .number = "4417"}, "MVC 4417"},
      {{.series = "MVC", .date = "2014-06-30"}, "MVC din 2014-06-30"},
      {{.date = "2014-06-30"}, "din 2014-06-30"},
      {{.name = "Furnizor SRL", .fiscalCode = "RO123"}, "Furnizor SRL (RO123)"},
      {{.name = "Furnizor SRL"}, "Furnizor SRL"},
      {{.fiscalCode = "RO123"}, "(RO123)"},
      {{.series = "HBV", .number = "12", .name = "Furnizor SRL", .fiscalCode = "RO123"},
       "HBV 12 de la Furnizor SRL (RO123)"},
      {{.number = "12", .fiscalCode = "RO123"}, "12 de la (RO123)"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(imports::documentText(c.id), c.text);
}

// The parts are read as written and never fail: trimmed, a timestamp cut to its day, a part holding
// elements left out.
TEST(DocumentText, PartsAreReadAsWrittenAndNeverFail) {
  xml::Document doc;
  doc.loadMemory(
      "<r><number>\n  MVC 4417\t</number><nested><b>1</b></nested><stamp>2014-06-30T13:52:45</stamp>"
      "<day>2014-06-30</day><local>30.06.2014</local><spaced>2014-06-30 13:52</spaced>"
      "<company prefix='SC' suffix=' SRL '> Alfa Turism </company></r>");
  const xml::Node r = doc.documentElement();
  EXPECT_EQ(imports::identityPart(r, "number"), "MVC 4417");
  EXPECT_EQ(imports::identityPart(r, "nested"), "");
  EXPECT_EQ(imports::identityPart(r, "missing"), "");
  EXPECT_EQ(imports::identityDate(r, "stamp"), "2014-06-30");
  EXPECT_EQ(imports::identityDate(r, "day"), "2014-06-30");
  EXPECT_EQ(imports::identityDate(r, "local"), "30.06.2014");
  EXPECT_EQ(imports::identityDate(r, "spaced"), "2014-06-30 13:52");
  EXPECT_EQ(imports::identityDate(r, "nested"), "");
  EXPECT_EQ(imports::companyName(r), "SC Alfa Turism SRL");

  doc.loadMemory("<r><company prefix=''>Beta</company></r>");
  EXPECT_EQ(imports::companyName(doc.documentElement()), "Beta");
  doc.loadMemory("<r><company suffix='SA'/></r>");
  EXPECT_EQ(imports::companyName(doc.documentElement()), "SA");
  doc.loadMemory("<r/>");
  EXPECT_EQ(imports::companyName(doc.documentElement()), "");
}

// ---- Through a run ----

class Documents : public ImportTest {
 protected:
  // The journal's fate and document of each file, by name.
  Rows journal() {
    return db.query("SELECT nume_fisier, metoda, soarta, document FROM mivo_import_jurnal ORDER BY nume_fisier, id");
  }
};

// One file of every kind, imported by a run: each journal row names its document as the accountant does.
TEST_F(Documents, EveryKindNamesItsDocumentInTheJournal) {
  struct Case {
    const char* example;
    const char* method;
    const char* document;
  };
  const Case cases[] = {
      {"2014-06-30_13-52-45.74308705329895_cashing_paymentOrder.xml", "CashingPaymentOrder",
       "BTR OP-4512 din 2014-06-30"},
      {"2014-06-30_13-52-45.74308705329895_corporations.xml", "Corporation", "Carpatica Industrial SA (RO4141187)"},
      {"2014-06-30_13-52-45.74308705329895_invoice.xml", "Invoice", "MVB 0004217 din 2014-06-30"},
      {"2014-06-30_13-52-47.10226184931077_suppliers.xml", "Supplier", "SC Hotel Bulevard Regina SRL (RO15633350)"},
      {"2014-06-30_14-05-12.11873520940527_cashing_creditCard.xml", "CashingCreditCard",
       "CARD POS-88120 din 2014-06-30"},
      {"2014-06-30_15-20-33.50218834112909_cashing_receipt.xml", "CashingReceipt", "CH-BUC 0001187 din 2014-06-30"},
      {"2014-06-30_16-20-11.51207788193411_balance.xml", "Balance", "DEC-2014-0617 din 2014-06-30"},
      {"2014-06-30_16-41-07.93310263457821_cashing_minuteOfRefund.xml", "CashingReceipt",
       "PVR PVR-0031 din 2014-06-30"},
      {"2014-06-30_17-02-58.27746190388214_cashing_tradeExchange.xml", "CashingTradeExchange",
       "PVC PVC-0017 din 2014-06-30"},
      {"2014-07-02_09-15-03.11820394857122_invoice.xml", "Invoice", "MVB 0004231 din 2014-07-02"},
      {"2014-07-02_09-15-22.51230498761234_supplierInvoices.xml", "SupplierInvoice",
       "HBV 0004512 de la SC Belvedere Turism SRL (RO14823390)"},
      {"2014-07-03_11-40-08.12873409871235_payment.xml", "Payment", "OP 1187 din 2014-07-03"},
  };
  Rows expected;
  for (const Case& c : cases) {
    drop(c.example, testing_support::example(c.example));
    expected.push_back({c.example, c.method, "imported", c.document});
  }
  EXPECT_EQ(runBatch(), (Fates{.imported = std::size(cases)}));
  EXPECT_EQ(journal(), expected);
}

// A document that fails after its number was read keeps it, wherever it fails: a value the staging
// refuses (read before the number or after it), a part that holds elements (left out, the file failing
// as it always did), the server import function refusing it.
TEST_F(Documents, AFailingDocumentKeepsItsNumber) {
  drop("a_invoice.xml",
       "<invoice id='1' operation='insert'><invoiceNumber>77</invoiceNumber><invoiceSeries>MVB</invoiceSeries>"
       "<invoiceDate>2014-02-30</invoiceDate></invoice>");
  drop("b_invoice.xml",
       "<invoice id='not a number' operation='insert'><invoiceNumber>78</invoiceNumber>"
       "<invoiceSeries>MVB</invoiceSeries><invoiceDate>2014-06-30</invoiceDate></invoice>");
  drop("c_balance.xml",
       "<invoiceBalance operation='insert'><balanceDetails><number><x>1</x></number><date>2014-06-30</date>"
       "</balanceDetails><supplierInvoices><s idInvoice='1' id='1'/></supplierInvoices></invoiceBalance>");
  drop("d_balance.xml", balance("REFUZAT"));
  db.wrap("o_balance_mivo", testing_support::balanceStaged("REFUZAT"), "RAISE EXCEPTION 'decont refuzat';");

  EXPECT_EQ(runBatch(), (Fates{.failed = 4}));
  EXPECT_EQ(journal(), (Rows{{"a_invoice.xml", "Invoice", "failed", "MVB 77 din 2014-02-30"},
                             {"b_invoice.xml", "Invoice", "failed", "MVB 78 din 2014-06-30"},
                             {"c_balance.xml", "Balance", "failed", "din 2014-06-30"},
                             {"d_balance.xml", "Balance", "failed", "REFUZAT din 2014-06-30"}}));
  EXPECT_NE(db.scalar("SELECT eroare FROM mivo_import_jurnal WHERE nume_fisier = 'c_balance.xml'")
                ->find(testing_support::notASingleTextNode("number")),
            std::string::npos);
  EXPECT_NE(db.scalar("SELECT eroare FROM mivo_import_jurnal WHERE nume_fisier = 'd_balance.xml'")->find("refuzat"),
            std::string::npos);
}

// A run that breaks down with the document in hand (the server ends its session) journals the attempt
// with the document, by way of the state folder when the database is what broke down.
TEST_F(Documents, ABreakdownKeepsTheDocumentInHand) {
  db.terminateBackendWhen("o_balance_mivo", testing_support::balanceStaged("CRASH"));
  drop("a_balance.xml", balance("CRASH"));
  const Names args = {"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()};
  auto r = runImportmivo(args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(testing_support::readFile(state.path() + "intrerupere.json").find("CRASH din 2014-06-30"),
            std::string::npos);
  db.unwrap("o_balance_mivo");
  r = runImportmivo(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(journal(), (Rows{{"a_balance.xml", "Balance", "interrupted", "CRASH din 2014-06-30"},
                             {"a_balance.xml", "Balance", "imported", "CRASH din 2014-06-30"}}));
}

// Files that are never read by an import method have no document.
TEST_F(Documents, FilesNoImportMethodReadHaveNone) {
  drop("a_invoice.xml", "<balance/>");
  drop("b_invoice.xml", "<invoice");
  drop("c_unknown.xml", "<x/>");
  runBatch();
  const Rows rows = journal();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row[3], std::nullopt) << *row[0];
}

// ---- install.sql over an older journal ----

// A journal from before the document column: the program asks for install.sql (and posts nothing), which
// adds the column and keeps every row; the run then journals documents.
TEST_F(Documents, InstallScriptAddsTheColumnToAnOlderJournalKeepingItsRows) {
  db.exec("ALTER TABLE mivo_import_jurnal DROP COLUMN document; UPDATE mivo_import_versiune SET versiune = 2");
  db.exec("INSERT INTO mivo_import_jurnal (nume_fisier, sha256, soarta) VALUES ('old_balance.xml', 'ab', 'imported')");
  TempDir empty;
  auto r = runImportmivo({"check", "--work-dir", empty.path(), "--db", db.conninfo()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("[EROARE] versiunea instalata (install.sql): versiunea 2, mai veche decat versiunea 4"),
            std::string::npos)
      << r.out;
  drop("a_balance.xml", balance("D1"));
  r = runImportmivo({"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()});
  EXPECT_EQ(r.exitCode, 78) << r.err;
  EXPECT_NE(r.err.find("install.sql"), std::string::npos) << r.err;
  EXPECT_TRUE(testing_support::exists(work.path() + "a_balance.xml"));

  db.runScript("/sql/server/install.sql");
  db.runScript("/sql/server/install.sql");
  EXPECT_EQ(db.query("SELECT versiune FROM mivo_import_versiune"), (Rows{{"4"}}));
  EXPECT_EQ(journal(), (Rows{{"old_balance.xml", std::nullopt, "imported", std::nullopt}}));
  EXPECT_EQ(runBatch(), (Fates{.imported = 1}));
  EXPECT_EQ(db.scalar("SELECT document FROM mivo_import_jurnal WHERE nume_fisier = 'a_balance.xml'"),
            "D1 din 2014-06-30");
}

}  // namespace
