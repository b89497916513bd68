// Sorting the work folder: each file name into its list, the root elements and cashing types admitted,
// and the scan of the folder.
#include "app/run/classify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.h"

namespace {

using app::FileList;

struct NameCase {
  const char* name;
  FileList list;
};

class Classification : public ::testing::TestWithParam<NameCase> {};

TEST_P(Classification, NameGoesToItsList) {
  EXPECT_EQ(imports::listOf(GetParam().name), GetParam().list) << GetParam().name;
}

const NameCase kNames[] = {
    {"2014-06-30_13-52-45.74308705329895_invoice.xml", FileList::ClientInvoices},
    {"a_corporations.xml", FileList::Corporations},
    {"a_suppliers.xml", FileList::Suppliers},
    {"a_supplierInvoices.xml", FileList::SupplierInvoices},  // not "_invoice.xml": capital I
    {"a_cashing_paymentOrder.xml", FileList::Cashings},
    {"a_cashing_creditCard.xml", FileList::Cashings},
    {"a_cashing_receipt.xml", FileList::Cashings},
    {"a_cashing_minuteOfRefund.xml", FileList::Cashings},
    {"a_payment.xml", FileList::Payments},
    {"a_cashing_tradeExchange.xml", FileList::TradeExchanges},
    {"a_balance.xml", FileList::Balances},
    {"x_corporations.xml_balance.xml", FileList::Corporations},  // first row that matches wins
    {"x_balance.xml_corporations.xml", FileList::Corporations},
    {"report_invoice.xml.xml", FileList::ClientInvoices},  // anywhere in the name
    {"a_CORPORATIONS.xml", FileList::Unrecognised},        // case matters
    {"a_invoice.XML", FileList::Unrecognised},
    {"invoice.xml", FileList::Unrecognised},
    {"a_cashing.xml", FileList::Unrecognised},
};

INSTANTIATE_TEST_SUITE_P(NameTests, Classification, ::testing::ValuesIn(kNames));

// admit takes the list a file was sorted into and the document's root element, and returns a
// DocumentKind or null; the test compares only the kind's method pointer, so it checks which
// import a document would get and not the rest of the kind.
TEST(Admission, RootNamesAndCashingTypes) {
  struct Case {
    FileList list;
    const char* doc;
    TDataModule2::ImportMethod expected;
  };
  // Each name list admits one exact root name, with letter case and singular form as written
  // ("balance" is refused in Balances, "invoiceBalance" is admitted). Cashings and TradeExchanges
  // read the type attribute byte for byte: no trimming and no case folding. A type given as a
  // child element counts for nothing. The tradeExchange type is refused in Cashings and admitted
  // only in TradeExchanges, while minuteOfRefund shares the receipt's method.
  const Case cases[] = {
      {FileList::Corporations, "<corporation/>", &TDataModule2::Corporation},
      {FileList::Corporations, "<Corporation/>", nullptr},
      {FileList::Corporations, "<supplier/>", nullptr},
      {FileList::Suppliers, "<supplier id='7'/>", &TDataModule2::Supplier},
      {FileList::Suppliers, "<suppliers/>", nullptr},
      {FileList::Suppliers, "<corporation/>", nullptr},
      {FileList::ClientInvoices, "<supplierInvoice/>", nullptr},
      {FileList::ClientInvoices, "<invoice/>", &TDataModule2::Invoice},
      {FileList::ClientInvoices, "<Invoice/>", nullptr},
      {FileList::SupplierInvoices, "<supplierInvoice/>", &TDataModule2::SupplierInvoice},
      {FileList::SupplierInvoices, "<SupplierInvoice/>", nullptr},
      {FileList::SupplierInvoices, "<supplierInvoices/>", nullptr},
      {FileList::SupplierInvoices, "<invoice/>", nullptr},
      // Cashings go by the root's type alone; the root's name plays no part.
      {FileList::Cashings, "<cashing type='cashing_paymentOrder'/>", &TDataModule2::CashingPaymentOrder},
      {FileList::Cashings, "<cashing type='cashing_creditCard'/>", &TDataModule2::CashingCreditCard},
      {FileList::Cashings, "<cashing type='cashing_receipt'/>", &TDataModule2::CashingReceipt},
      {FileList::Cashings, "<cashing type='cashing_minuteOfRefund'/>", &TDataModule2::CashingReceipt},
      {FileList::Cashings, "<invoice type='cashing_creditCard'/>", &TDataModule2::CashingCreditCard},
      {FileList::Cashings, "<cashing type='cashing_tradeExchange'/>", nullptr},
      {FileList::Cashings, "<cashing type='Cashing_receipt'/>", nullptr},
      {FileList::Cashings, "<cashing type='cashing_receipt '/>", nullptr},
      {FileList::Cashings, "<cashing type=''/>", nullptr},
      {FileList::Cashings, "<cashing/>", nullptr},
      {FileList::Cashings, "<cashing><type>cashing_receipt</type></cashing>", nullptr},
      {FileList::Payments, "<payment/>", &TDataModule2::Payment},
      {FileList::Payments, "<Payment/>", nullptr},
      {FileList::Payments, "<cashing type='payment'/>", nullptr},
      {FileList::TradeExchanges, "<cashing type='cashing_tradeExchange'/>", &TDataModule2::CashingTradeExchange},
      {FileList::TradeExchanges, "<x type='cashing_receipt'/>", nullptr},
      {FileList::TradeExchanges, "<cashing type='cashing_TradeExchange'/>", nullptr},
      {FileList::TradeExchanges, "<cashing/>", nullptr},
      {FileList::Balances, "<payment/>", nullptr},
      {FileList::Balances, "<invoiceBalance/>", &TDataModule2::Balance},
      {FileList::Balances, "<balance/>", nullptr},
      // The root's name as written, prefix included; a default namespace adds none.
      {FileList::ClientInvoices, "<m:invoice xmlns:m='urn:mivo'/>", nullptr},
      {FileList::Balances, "<m:invoiceBalance xmlns:m='urn:mivo'/>", nullptr},
      {FileList::Balances, "<invoiceBalance xmlns='urn:mivo'/>", &TDataModule2::Balance},
      {FileList::Cashings, "<m:cashing xmlns:m='urn:mivo' type='cashing_receipt'/>", &TDataModule2::CashingReceipt},
  };
  // Each document is parsed into a fresh Document, so no state from one case can carry into the
  // next.
  for (const auto& c : cases) {
    xml::Document d;
    d.loadMemory(c.doc);
    const imports::DocumentKind* kind = imports::admit(c.list, d.documentElement());
    // Mapping a null kind to a null method lets one comparison cover both admitted and refused
    // rows; the list's name and the text label a failure.
    EXPECT_EQ(kind != nullptr ? kind->method : nullptr, c.expected) << app::listName(c.list) << " " << c.doc;
  }
}

// scan takes an already opened folder and returns entry names that end in ".xml" in any letter
// case, sorted by byte value. Here "c.txt" and "notes.xml.bak" stay out, while a directory and a
// dangling link with an .xml name are listed like files.
TEST(Scan, ListsXmlEntriesOfEveryKindInByteOrder) {
  testing_support::TempDir dir;
  // Every file holds the same small document, so only the names can set them apart in the listing.
  for (const char* name : {"b_invoice.xml", "A_invoice.XML", "a_payment.Xml", "c.txt", "notes.xml.bak", "Z.xml"})
    testing_support::writeFile(dir.path() + name, "<x/>");
  std::filesystem::create_directory(dir.path() + "folder_invoice.xml");
  // In byte order, 'A' and 'Z' come before 'a', so "Z.xml" precedes "a_payment.Xml".
  std::vector<std::string> listed{"A_invoice.XML", "Z.xml", "a_payment.Xml", "b_invoice.xml", "folder_invoice.xml"};
  // Windows lets only some accounts make a symbolic link, and wine none.
  std::error_code linkError;
  // The link points at a target that does not exist; the error_code overload reports a refusal
  // instead of throwing.
  std::filesystem::create_symlink("nowhere", dir.path() + "link_invoice.xml", linkError);
  // The link is expected in the listing only when it could be made.
  if (!linkError) listed.push_back("link_invoice.xml");
  EXPECT_EQ(app::scan(app::openWorkFolder(dir.path())), listed);
}

// A work folder that cannot be opened is the run's failure, with the system's reason and the folder.
TEST(Scan, AFolderThatCannotBeOpenedThrowsWithTheReason) {
  // Two paths that cannot be opened as folders are tried: one that does not exist, and a regular
  // file named with a trailing slash.
  testing_support::TempDir dir;
  testing_support::writeFile(dir.path() + "file", "x");
  for (const std::string& folder : {dir.path() + "missing/", dir.path() + "file/"}) {
    try {
      app::openWorkFolder(folder);
      // This is reached only when openWorkFolder returned instead of throwing.
      ADD_FAILURE() << folder << " was opened";
    } catch (const app::WorkFolderError& e) {
      // The message must quote the folder exactly as it was passed, trailing slash included,
      // before the system's reason.
      EXPECT_NE(std::string(e.what()).find("Directorul de lucru " + folder + " nu poate fi citit: "), std::string::npos)
          << e.what();
      // The message must also name the --work-dir option.
      EXPECT_NE(std::string(e.what()).find("--work-dir"), std::string::npos) << e.what();
    }
  }
}

// The folder opened for the run must still be where its path says: moved away, or removed, it is not.
TEST(Scan, AWorkFolderMovedOrRemovedAfterItWasOpenedThrows) {
  testing_support::TempDir dir;
  const std::string work = dir.path() + "work/", moved = dir.path() + "moved/";
  std::filesystem::create_directory(work);
  // The returned Directory stays alive for the whole test, so each check below refers to this same
  // opened folder.
  const util::Directory opened = app::openWorkFolder(work);
  EXPECT_NO_THROW(app::checkWorkFolder(opened));
  std::filesystem::rename(work, moved);
  EXPECT_THROW(app::checkWorkFolder(opened), app::WorkFolderError);
  std::filesystem::create_directory(work);  // another folder of the same name
  // A new folder at the old path still fails the check, so the check compares the opened folder
  // itself and not just its path.
  EXPECT_THROW(app::checkWorkFolder(opened), app::WorkFolderError);
  std::filesystem::remove(work);
  std::filesystem::rename(moved, work);
  // Moving the original folder back makes the check pass again.
  EXPECT_NO_THROW(app::checkWorkFolder(opened));
  std::filesystem::remove(work);
  // The skip sits before the last check only, so every earlier check still runs under wine.
  if (testing_support::underWine())
    GTEST_SKIP() << "wine 8 keeps a folder removed while it is open at its path until its last handle closes, "
                    "and its FileStandardInformation says DeletePending FALSE: the folder is still there";
  EXPECT_THROW(app::checkWorkFolder(opened), app::WorkFolderError);
}

}  // namespace
