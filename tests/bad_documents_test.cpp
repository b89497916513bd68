// A document of any kind that fails while it is staged: the failure says what was wrong and where, the
// rows staged before the failing one stay staged, no server function posts the file, and the next file
// of the kind is imported as usual. One table of cases for every kind.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using testing_support::example;
using testing_support::ImportTest;
using testing_support::notASingleTextNode;
using testing_support::readFile;
using testing_support::Row;
using testing_support::Rows;

constexpr auto n = std::nullopt;

// What the table's cases share for one kind.
struct Kind {
  const char* name;
  TDataModule2::ImportMethod method;
  const char* example;  // a good file of examples/
  const char* badFile;  // the name the bad document is imported under
  const char* staged;   // one row: what the kind's staging tables hold (counts, or the keys of their rows)
  const char* posted;   // the accounting table the kind's server function posts into
};

const Kind kSupplier = {"Supplier",
                        &TDataModule2::Supplier,
                        "2014-06-30_13-52-47.10226184931077_suppliers.xml",
                        "f_suppliers.xml",
                        "SELECT (SELECT count(*) FROM mivo_import_supplier)::text, "
                        "(SELECT count(*) FROM mivo_import_supplier_banci)::text",
                        "contab_furnizor"};
const Kind kCorporation = {"Corporation",
                           &TDataModule2::Corporation,
                           "2014-06-30_13-52-45.74308705329895_corporations.xml",
                           "f_corporations.xml",
                           "SELECT (SELECT count(*) FROM mivo_import_corporatii)::text, "
                           "(SELECT count(*) FROM mivo_import_corporatii_oficii)::text, "
                           "(SELECT count(*) FROM mivo_import_corporatii_oficii_banci)::text",
                           "contab_corporatie"};
const Kind kPayment = {"Payment",
                       &TDataModule2::Payment,
                       "2014-07-03_11-40-08.12873409871235_payment.xml",
                       "f_payment.xml",
                       "SELECT (SELECT count(*) FROM mivo_import_op_pl)::text, "
                       "(SELECT count(*) FROM mivo_import_op_pl_remarks)::text",
                       "contab_plata"};
const Kind kSupplierInvoice = {"SupplierInvoice",
                               &TDataModule2::SupplierInvoice,
                               "2014-07-02_09-15-22.51230498761234_supplierInvoices.xml",
                               "f_supplierInvoices.xml",
                               "SELECT (SELECT count(*) FROM mivo_import_ff)::text, "
                               "(SELECT string_agg(dp_id_scv::text, ',' ORDER BY dp_scv) FROM mivo_import_ff_poz)",
                               "contab_factfi"};
const Kind kBalance = {"Balance",
                       &TDataModule2::Balance,
                       "2014-06-30_16-20-11.51207788193411_balance.xml",
                       "b_balance.xml",
                       "SELECT string_agg(id_invoice::text, ',' ORDER BY ctid) FROM mivo_import_invoice_balances",
                       "contab_decont"};
const Kind kInvoice = {"Invoice",
                       &TDataModule2::Invoice,
                       "2014-06-30_13-52-45.74308705329895_invoice.xml",
                       "f_invoice.xml",
                       "SELECT string_agg(dp_id_scv::text, ',' ORDER BY dp_scv) FROM mivo_import_fc_poz",
                       "contab_factci"};

std::string supplier(const std::string& children, const std::string& attributes = "id='9' operation='insert'") {
  return "<supplier " + attributes + ">" + children + "</supplier>";
}

std::string corporation(const std::string& children, const std::string& attributes = "id='5' operation='insert'") {
  return "<corporation " + attributes + ">" + children + "</corporation>";
}

// An invoice of five rows with `header` in its header and `badRow` as its third row.
std::string invoice(const std::string& header, const std::string& badRow) {
  return "<invoice id='77'>" + header + "<invoiceRows><row id='1'/><row id='2'/>" + badRow +
         "<row id='4'/><row id='5'/></invoiceRows></invoice>";
}

const std::string kBankList = "<bankAccountsList><b><account>A</account></b></bankAccountsList>";
const std::string kOffice = "<office id='1'>" + kBankList + "</office>";

struct BadDocument {
  const Kind* kind;
  const char* what;  // the case's name
  std::string doc;
  std::vector<std::string> message;  // parts of the failure
  Row staged;                        // the kind's `staged` row after the failure
};

void PrintTo(const BadDocument& c, std::ostream* os) { *os << c.kind->name << "_" << c.what; }

const BadDocument kBadDocuments[] = {
    // The district is an attribute of city: a city holding a district element fails the supplier row.
    {&kSupplier,
     "CityHoldingADistrict",
     supplier("<company>S</company><city>Otopeni<district>Ilfov</district></city>" + kBankList),
     {testing_support::notASingleTextNode("city")},
     {"0", "0"}},
    {&kSupplier,
     "EmptyId",
     supplier("<company>S</company>" + kBankList, "id=''"),
     {"id_furnizor", "bigint"},
     {"0", "0"}},
    {&kSupplier,
     "FractionalId",
     supplier("<company>S</company>" + kBankList, "id='12.5'"),
     {"\"12.5\"", "id_furnizor"},
     {"0", "0"}},
    // A failing bank row keeps the rows before it.
    {&kSupplier,
     "BankRowHoldingElements",
     supplier("<company>S</company><bankAccountsList><b><account>A</account></b><b><account>B</account>"
              "<bankName><short>X</short></bankName></b></bankAccountsList>"),
     {testing_support::notASingleTextNode("bankName")},
     {"1", "1"}},

    // The corporation row fails before its post: nothing of the file is staged.
    {&kCorporation,
     "IdThatIsNotANumber",
     corporation("<company>C</company><offices>" + kOffice + "</offices>", "id='4x1'"),
     {"\"4x1\"", "id_client", "bigint"},
     {"0", "0", "0"}},
    {&kCorporation,
     "CompanyHoldingElements",
     corporation("<company><b>C</b></company>"),
     {testing_support::notASingleTextNode("company")},
     {"0", "0", "0"}},
    // A failing second office keeps the first office and its bank rows.
    {&kCorporation,
     "SecondOfficeIdThatIsNotANumber",
     corporation("<company>C</company><offices>" + kOffice + "<office id='x'/></offices>"),
     {"\"x\"", "id_office"},
     {"1", "1", "2"}},
    {&kCorporation,
     "SecondOfficeCityHoldingElements",
     corporation("<company>C</company><offices>" + kOffice +
                 "<office id='2'><city><name>Cluj</name></city></office></offices>"),
     {testing_support::notASingleTextNode("city")},
     {"1", "1", "2"}},
    // A failing listed bank row keeps the rows before it.
    {&kCorporation,
     "BankRowAccountHoldingElements",
     corporation("<company>C</company><offices><office id='1'><bankAccountsList><b><account>A</account></b>"
                 "<b><account><iban>B</iban></account></b></bankAccountsList></office></offices>"),
     {testing_support::notASingleTextNode("account")},
     {"1", "1", "2"}},

    {&kPayment,
     "ValueThatIsNotANumber",
     "<payment id='1'><value>12,5 lei</value></payment>",
     {"12,5 lei", "valoare", "double precision"},
     {"0", "0"}},
    {&kPayment,
     "BadInvoiceDate",
     "<payment id='1'><invoiceDetails><invoiceDate>2014-02-30</invoiceDate></invoiceDetails></payment>",
     {"2014-02-30", "invoice_date"},
     {"0", "0"}},
    {&kPayment,
     "RemarkItemHoldingElements",
     "<payment id='1'><remarks><attributes><item code='A'>x</item><item><b>y</b></item><item>z</item>"
     "</attributes></remarks></payment>",
     {testing_support::notASingleTextNode("item")},
     {"1", "1"}},

    // The message names the row, and what was wrong with it.
    {&kSupplierInvoice,
     "RootWithoutId",
     "<supplierInvoice><invoiceRows><row id='1'/></invoiceRows></supplierInvoice>",
     {"23502", "dsmivo_import_ff, randul 1"},
     {"0", n}},
    {&kSupplierInvoice,
     "LineWithoutId",
     "<supplierInvoice id='7'><invoiceRows><row id='1'/><row/><row id='3'/></invoiceRows></supplierInvoice>",
     {"23502", "dp_id_scv", "dsmivo_import_ff_poz, randul 2"},
     {"1", "1"}},
    {&kSupplierInvoice,
     "DuplicateLineId",
     "<supplierInvoice id='7'><invoiceRows><row id='1'/><row id='2'/><row id='1'/><row id='4'/></invoiceRows>"
     "</supplierInvoice>",
     {"23505", "ff_poz", "dsmivo_import_ff_poz, randul 3"},
     {"1", "1,2"}},
    {&kSupplierInvoice,
     "QuantityThatIsNotANumber",
     "<supplierInvoice id='7'><invoiceRows><row id='1'><quantity>1.5</quantity></row>"
     "<row id='2'><quantity>2 buc</quantity></row></invoiceRows></supplierInvoice>",
     {"2 buc", "dp_quantity", "double precision"},
     {"1", "1"}},
    {&kSupplierInvoice,
     "BadDueDate",
     "<supplierInvoice id='7'><dueDate>31.06.2014</dueDate></supplierInvoice>",
     {"31.06.2014", "data_scadenta"},
     {"0", n}},
    {&kSupplierInvoice,
     "ElementWhereATextIsExpected",
     "<supplierInvoice id='7'><invoiceRows><row id='1'/><row id='2'><passenger><lastName><b>X</b></lastName>"
     "</passenger></row></invoiceRows></supplierInvoice>",
     {testing_support::notASingleTextNode("lastName")},
     {"1", "1"}},

    // The statement's date is read into every row: it fails at the first one, before anything is posted.
    {&kBalance,
     "BadDetailsDate",
     "<invoiceBalance><balanceDetails><date>31.02.2014</date></balanceDetails>"
     "<supplierInvoices><s id='1'/></supplierInvoices></invoiceBalance>",
     {"31.02.2014", "data_decont", "date"},
     {n}},
    {&kBalance,
     "LaterRecordWithAnEmptyId",
     "<invoiceBalance><balanceDetails><number>D</number></balanceDetails><supplierInvoices>"
     "<s idInvoice='1' id='1'/><s idInvoice='2' id='2'/><s idInvoice='3' id=''/>"
     "<s idInvoice='4' id='4'/></supplierInvoices></invoiceBalance>",
     {"atributul \"id\"", "id_row", "bigint"},
     {"1,2"}},

    {&kInvoice,
     "UnitPrice",
     invoice("", "<row id='3'><unitPrice>12 lei</unitPrice></row>"),
     {"12 lei", "dp_unitprice", "double precision"},
     {"1,2"}},
    {&kInvoice,
     "OfferValue",
     invoice("", "<row id='3'><service><offerComponents><taxValue>1.2.3</taxValue></offerComponents></service></row>"),
     {"1.2.3", "taxValue", "dp_offer_tax_value"},
     {"1,2"}},
    {&kInvoice,
     "ReservationDate",
     invoice("", "<row id='3'><reservation><endDate>2014-02-30</endDate></reservation></row>"),
     {"2014-02-30", "dp_reservation_end_date", "date"},
     {"1,2"}},
    {&kInvoice,
     "MiceProjectId",
     invoice("", "<row id='3'><reservation><miceProject id='P-1'/></reservation></row>"),
     {"P-1", "dp_reservation_miceproject_id", "bigint"},
     {"1,2"}},
    {&kInvoice, "EmptyRowId", invoice("", "<row id=''/>"), {"atributul \"id\"", "dp_id_scv", "bigint"}, {"1,2"}},
    {&kInvoice,
     "ElementInText",
     invoice("", "<row id='3'><description>Bilet <b>avion</b></description></row>"),
     {testing_support::notASingleTextNode("description")},
     {"1,2"}},
    {&kInvoice,
     "ExchangeRate",
     invoice("<currency exchangeRate='4.38.92'>EUR</currency>", "<row id='3'/>"),
     {"4.38.92", "curs", "double precision"},
     {n}},
    {&kInvoice,
     "DueDate",
     invoice("<dueDate>31/07/2014</dueDate>", "<row id='3'/>"),
     {"31/07/2014", "data_scadenta", "date"},
     {n}},
    {&kInvoice, "PartnerId", invoice("<client id='C1587'/>", "<row id='3'/>"), {"C1587", "partener_id", "bigint"}, {n}},
};

class BadDocuments : public ImportTest, public ::testing::WithParamInterface<BadDocument> {
 protected:
  // The rows of the kind's accounting table, whole.
  Rows posted(const Kind& k) { return db.query(std::string("SELECT t::text FROM ") + k.posted + " t ORDER BY 1"); }
};

TEST_P(BadDocuments, FailKeepingTheRowsStagedBeforeAndPostingNothing) {
  const BadDocument& c = GetParam();
  const Kind& k = *c.kind;
  TDataModule2 dm(settings());
  // A good file first: the bad one's staging starts from tables that hold rows, and a posting is there.
  ASSERT_EQ(importText(dm, k.method, k.example, example(k.example)), std::nullopt);
  const Rows stagedGood = db.query(k.staged);
  const Rows postedBefore = posted(k);

  const auto err = importText(dm, k.method, k.badFile, c.doc);
  ASSERT_TRUE(err.has_value());
  for (const std::string& part : c.message) EXPECT_NE(err->find(part), std::string::npos) << part << " in: " << *err;
  EXPECT_EQ(db.query(k.staged), Rows{c.staged});
  EXPECT_EQ(posted(k), postedBefore) << "a server function ran for the failed file";

  // The connection and the staging tables serve the next file.
  ASSERT_EQ(importText(dm, k.method, k.example, example(k.example)), std::nullopt);
  EXPECT_EQ(db.query(k.staged), stagedGood);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, BadDocuments, ::testing::ValuesIn(kBadDocuments),
                         [](const auto& p) { return std::string(p.param.kind->name) + "_" + p.param.what; });

// The XML layer's text for an element that holds elements where a text is expected is the same, byte for
// byte, for every kind and rule (a block's child, a main row's child, a date, a remark item), and it
// reaches the error log, the journal, the report and the page as it was raised.
TEST_F(ImportTest, TheXmlLayersTextReachesEveryPlaceAsItIs) {
  struct Case {
    const char* file;
    std::string doc;
    const char* element;
  };
  const auto cashing = [](const char* type, const std::string& body) {
    return std::string("<cashing operation='insert' type='") + type + "' id='3'>" + body + "</cashing>";
  };
  const Case cases[] = {
      {"a_corporations.xml", corporation("<company>C<b/></company>"), "company"},
      {"b_suppliers.xml", supplier("<company>S</company><alias><b>A</b></alias>" + kBankList), "alias"},
      {"c_invoice.xml", invoice("<invoiceDate><d>2014-06-30</d></invoiceDate>", "<row id='3'/>"), "invoiceDate"},
      {"d_invoice.xml",
       invoice("<client><individualDetails><firstName>A<b/></firstName></individualDetails></client>", "<row id='3'/>"),
       "firstName"},
      {"e_supplierInvoices.xml",
       "<supplierInvoice id='7'><invoiceRows><row id='1'><description><i>x</i></description></row>"
       "</invoiceRows></supplierInvoice>",
       "description"},
      {"f_cashing_paymentOrder.xml", cashing("cashing_paymentOrder", "<docDate><x/></docDate>"), "docDate"},
      {"g_cashing_creditCard.xml",
       cashing("cashing_creditCard", "<remarks><attributes><item code='A'><b/></item></attributes></remarks>"), "item"},
      {"h_cashing_receipt.xml", cashing("cashing_receipt", "<value><v>1</v></value>"), "value"},
      {"i_cashing_minuteOfRefund.xml", cashing("cashing_minuteOfRefund", "<docDate>x<!-- y --></docDate>"), "docDate"},
      {"j_cashing_tradeExchange.xml", cashing("cashing_tradeExchange", "<value><v>1</v></value>"), "value"},
      {"k_payment.xml", "<payment id='1'><value>1<b/></value></payment>", "value"},
      {"l_balance.xml",
       "<invoiceBalance><balanceDetails><number><x>1</x></number></balanceDetails><supplierInvoices>"
       "<s idInvoice='1' id='1'/></supplierInvoices></invoiceBalance>",
       "number"},
  };
  for (const Case& c : cases) drop(c.file, c.doc);
  const std::string report = work.path() + "../report.json", page = work.path() + "../page.html";
  const auto r = testing_support::runImportmivo(
      {"--work-dir", work.path(), "--db", db.conninfo(), "--report", report, "--page", page});
  ASSERT_EQ(r.exitCode, 1) << r.err;

  std::map<std::string, std::string> reported;
  const nlohmann::json parsed = nlohmann::json::parse(readFile(report));
  for (const auto& f : parsed["files"])
    if (f["error"].is_string()) reported[f["name"].get<std::string>()] = f["error"].get<std::string>();
  const std::string html = readFile(page);
  for (const Case& c : cases) {
    const std::string text = notASingleTextNode(c.element);
    SCOPED_TRACE(c.file);
    EXPECT_EQ(db.scalar("SELECT log_err FROM mivo_import_log_err WHERE nume_fisier = $1", {c.file}), text);
    EXPECT_EQ(db.scalar("SELECT eroare FROM mivo_import_jurnal WHERE nume_fisier = $1", {c.file}), text);
    EXPECT_EQ(reported[c.file], text);
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    EXPECT_NE(html.find("Element &quot;" + std::string(c.element) + "&quot; does not contain a single text node"),
              std::string::npos);
  }
}

}  // namespace
