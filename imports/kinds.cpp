/*
 * Holds the table of document kinds and answers lookups against it. Those lookups give the list a
 * file name falls into, the kind of a list that admits a loaded document, the row of an import
 * method, and the server functions the lists need. The table is built once, on first call. Each
 * lookup walks it in row order, so a row's place decides which one wins when several could match.
 */
#include "imports/kinds.h"

#include <algorithm>
#include <optional>

namespace imports {

// clang-format off
const std::vector<DocumentKind>& documentKinds() {
  using M = ImportModule;
  // A function-local static built on first call and shared by every caller afterwards. The
  // pointers admit() returns into it stay valid for the rest of the program.
  static const std::vector<DocumentKind> kinds = {
      {{"_corporations.xml"}, FileList::Corporations, AdmitBy::RootName, {"corporation"},
       &M::Corporation, "Corporation", "corporation",
       {"mivo_import_corporatii", "mivo_import_corporatii_oficii", "mivo_import_corporatii_oficii_banci"},
       "o_insert_corporatii_mivo"},
      {{"_suppliers.xml"}, FileList::Suppliers, AdmitBy::RootName, {"supplier"},
       &M::Supplier, "Supplier", "supplier", {"mivo_import_supplier", "mivo_import_supplier_banci"},
       "o_insert_furnizori_mivo"},
      {{"_invoice.xml"}, FileList::ClientInvoices, AdmitBy::RootName, {"invoice"},
       &M::Invoice, "Invoice", "invoice", {"mivo_import_fc", "mivo_import_fc_poz"},
       "o_insert_factci_mivo"},
      {{"_supplierInvoices.xml"}, FileList::SupplierInvoices, AdmitBy::RootName, {"supplierInvoice"},
       &M::SupplierInvoice, "SupplierInvoice", "supplier_invoice", {"mivo_import_ff", "mivo_import_ff_poz"},
       "o_insert_factfi_mivo"},
      {{"_cashing_paymentOrder.xml"}, FileList::Cashings, AdmitBy::TypeAttribute, {"cashing_paymentOrder"},
       &M::CashingPaymentOrder, "CashingPaymentOrder", "cashing_payment_order",
       {"mivo_import_op_inc", "mivo_import_op_inc_remarks"}, "o_mivo_import_incas_pl"},
      {{"_cashing_creditCard.xml"}, FileList::Cashings, AdmitBy::TypeAttribute, {"cashing_creditCard"},
       &M::CashingCreditCard, "CashingCreditCard", "cashing_credit_card",
       {"mivo_import_card_inc", "mivo_import_card_inc_remarks"}, "o_mivo_import_incas_pl"},
      {{"_cashing_receipt.xml", "_cashing_minuteOfRefund.xml"}, FileList::Cashings, AdmitBy::TypeAttribute,
       {"cashing_receipt", "cashing_minuteOfRefund"},
       &M::CashingReceipt, "CashingReceipt", "cashing_receipt",
       {"mivo_import_ch_inc", "mivo_import_ch_inc_remarks"}, "o_mivo_import_incas_pl"},
      {{"_payment.xml"}, FileList::Payments, AdmitBy::RootName, {"payment"},
       &M::Payment, "Payment", "payment", {"mivo_import_op_pl", "mivo_import_op_pl_remarks"},
       "o_mivo_import_plati"},
      {{"_cashing_tradeExchange.xml"}, FileList::TradeExchanges, AdmitBy::TypeAttribute, {"cashing_tradeExchange"},
       &M::CashingTradeExchange, "CashingTradeExchange", "cashing_trade_exchange",
       {"mivo_import_pvcomp", "mivo_import_pvcomp_remarks"}, "o_mivo_import_incas_pl"},
      {{"_balance.xml"}, FileList::Balances, AdmitBy::RootName, {"invoiceBalance"},
       &M::Balance, "Balance", "balance", {"mivo_import_invoice_balances"},
       "o_balance_mivo"},
  };
  return kinds;
}
// clang-format on

const DocumentKind& kindOf(ImportModule::ImportMethod method) {
  for (const DocumentKind& k : documentKinds())
    if (k.method == method) return k;
  // A method with no row falls back to the first row, corporations, rather than failing.
  return documentKinds().front();  // every import method has its row
}

const char* listName(FileList list) {
  switch (list) {
    case FileList::Corporations: return "corporatii";
    case FileList::Suppliers: return "furnizori";
    case FileList::ClientInvoices: return "facturi client";
    case FileList::SupplierInvoices: return "facturi furnizor";
    case FileList::Cashings: return "incasari";
    case FileList::Payments: return "plati";
    case FileList::TradeExchanges: return "compensari";
    case FileList::Balances: return "deconturi";
    case FileList::Unrecognised: return "netratate";
  }
  // Reached only for a value outside the enumerators, since the switch names every one of them.
  return "";
}

// For "x_cashing_minuteOfRefund.xml", no text of the first six rows occurs in the name. The
// CashingReceipt row's second text does, so the file goes to Cashings.
FileList listOf(std::string_view name) {
  for (const DocumentKind& k : documentKinds())
    for (std::string_view text : k.nameTests)
      if (name.find(text) != std::string_view::npos) return k.list;
  return FileList::Unrecognised;
}

namespace {

// By its element's name, or, for the cashings, by the element's `type` attribute alone, whatever the
// element is called and whichever name text put the file into its list.
bool admits(const DocumentKind& kind, const xml::Node& root) {
  std::optional<std::string> value;
  // RootName needs an existing element. Without one, value stays empty and the kind admits
  // nothing.
  if (kind.admitBy == AdmitBy::RootName && root.exists()) value = root.name();
  if (kind.admitBy == AdmitBy::TypeAttribute) value = root.attribute("type");
  // Only an exact, case-sensitive match with one of the kind's admits values passes.
  return value && std::find(kind.admits.begin(), kind.admits.end(), *value) != kind.admits.end();
}

}  // namespace

// Four kinds share Cashings, and the first of their rows that admits the document wins. A document
// whose type is cashing_creditCard goes to CashingCreditCard, whichever name text put the file
// into the list.
const DocumentKind* admit(FileList list, const xml::Node& root) {
  for (const DocumentKind& k : documentKinds())
    if (k.list == list && admits(k, root)) return &k;
  return nullptr;
}

// The outer loop walks the lists, so names come in list order, not row order. A function shared by
// several rows, such as o_mivo_import_incas_pl for the four cashing kinds, is added once. With
// null lists the result has seven names. With only Cashings and Balances holding files, it is
// o_mivo_import_incas_pl and then o_balance_mivo. Unrecognised has no row, so it adds nothing.
std::vector<std::string> serverFunctions(const std::array<std::vector<std::string>, kFileLists>* lists) {
  std::vector<std::string> names;
  for (std::size_t l = 0; l < kFileLists; ++l)
    for (const DocumentKind& k : documentKinds())
      if (static_cast<std::size_t>(k.list) == l && (lists == nullptr || !(*lists)[l].empty()) &&
          std::find(names.begin(), names.end(), k.serverFunction) == names.end())
        names.emplace_back(k.serverFunction);
  return names;
}

}  // namespace imports
