// The document kinds, one row each: which names put a file into which list (and the lists' order), which
// document the kind admits, its import method, its staging script with the tables it creates, and the
// server import function that posts it. The scan, the admission, the setup check, the report and the
// metrics all read this table; adding a kind is its row, its import method (with its components in
// imports/import_module.h) and its staging script (sql/staging/).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "imports/import_module.h"
#include "xml/xml.h"

namespace imports {

// The file lists, in the order in which their files are processed: corporations and suppliers before
// the invoices that name them, balances last. Unrecognised names are the last list.
enum class FileList {
  Corporations,
  Suppliers,
  ClientInvoices,
  SupplierInvoices,
  Cashings,
  Payments,
  TradeExchanges,
  Balances,
  Unrecognised,
};
inline constexpr std::size_t kFileLists = static_cast<std::size_t>(FileList::Unrecognised) + 1;

// What a loaded document must be for the kind to take it: its document element of that name, or a
// `type` attribute of that value on the document element, whatever the element is called.
enum class AdmitBy { RootName, TypeAttribute };

struct DocumentKind {
  // Texts that put a file into `list` when they occur anywhere in its name (case-sensitive); the
  // table's rows are tried in order, the first whose text occurs wins.
  std::vector<std::string_view> nameTests;
  FileList list;
  AdmitBy admitBy;
  std::vector<std::string_view> admits;  // element names or type values
  ImportModule::ImportMethod method;
  std::string_view methodName;             // "Invoice", "CashingReceipt", ...
  std::string_view stagingScript;          // sql/staging/<stagingScript>.sql, compiled in
  std::vector<std::string> stagingTables;  // the tables its script creates
  std::string_view serverFunction;
};

// The rows, in the order their name tests are tried.
const std::vector<DocumentKind>& documentKinds();

// The row of an import method.
const DocumentKind& kindOf(ImportModule::ImportMethod method);

// A short name of the list, for messages, the summary, the report and the metrics ("facturi client").
const char* listName(FileList list);

// The list whose text occurs in the name; Unrecognised when none does.
FileList listOf(std::string_view name);

// The kind of `list` that admits the document whose element is `root`, or nullptr when none does.
const DocumentKind* admit(FileList list, const xml::Node& root);

// The server import functions of the lists that hold names (each once, in list order); of every list
// when `lists` is null.
std::vector<std::string> serverFunctions(const std::array<std::vector<std::string>, kFileLists>* lists);

}  // namespace imports
