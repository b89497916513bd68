// Supplier: one supplier row and one bank row per account of its bankAccountsList. The address lives on
// the root; the district is an attribute of `city`.
#include "imports/document_identity.h"
#include "imports/import_module.h"
#include "imports/rules.h"

using namespace imports;

// Stages one supplier document in a set order. The identity is named before any database call, and
// the kind's script readies the staging tables. The supplier row and its bank rows are then
// appended and posted. Finally the stored procedure moves them with the import journal, and both
// queries are closed.
void ImportModule::Supplier(const std::string& numeFisier) {
  // The document as the accountant knows it, read before anything can fail.
  nameDocument(documentText({.name = companyName(root), .fiscalCode = identityPart(root, "fiscalCode")}));
  PgScript_temp_mivo_import_supplier.Execute();
  StagingQuery& supplier = dsmivo_import_supplier;
  StagingQuery& bank = dsmivo_import_supplier_banci;
  supplier.Open();
  bank.Open();

  supplier.Append();
  fileName(supplier, numeFisier);
  attribute(supplier, "id_furnizor", root, "id");
  attribute(supplier, "operation", root, "operation");
  childText(supplier, "alias", root, "alias");
  const xml::Node company = root.child("company");
  attribute(supplier, "company_sufix", company, "suffix");
  attribute(supplier, "company_prefix", company, "prefix");
  childText(supplier, "company", root, "company");
  childText(supplier, "trust", root, "trust");
  childText(supplier, "adresa", root, "address");
  childText(supplier, "adresa_corespondenta", root, "deliveryAddress");
  childText(supplier, "cod_postal", root, "zipCode");
  attribute(supplier, "tara_cod", root.child("country"), "code");
  childText(supplier, "tara", root, "country");
  attribute(supplier, "judet", root.child("city"), "district");
  childText(supplier, "oras", root, "city");
  childText(supplier, "cod_fiscal", root, "fiscalCode");
  childText(supplier, "reg_com", root, "regNo");
  childText(supplier, "vat", root, "vatCertificateNumber");
  childText(supplier, "telefon", root, "telephone");
  childText(supplier, "fax", root, "fax");
  childText(supplier, "email", root, "email");
  childText(supplier, "comentarii", root, "comments");
  childText(supplier, "cine_adauga", root, "addUser");
  // Posted before the loop, because each bank row copies id_furnizor and operation from this row,
  // which ties every account to its supplier.
  supplier.Post();

  // Each child of bankAccountsList gives one bank row, whatever its element name. An empty list
  // stages the supplier with no bank rows.
  for (const xml::Node entry : root.child("bankAccountsList").children()) {
    bank.Append();
    fileName(bank, numeFisier);
    copy(bank, "id_furnizor", supplier);
    copy(bank, "operation", supplier);
    attribute(bank, "banca_da_nu_default", entry, "default");
    // The currency is an attribute of the account element, whose text is the account number read
    // below.
    attribute(bank, "cont_moneda", entry.child("account"), "currency");
    childText(bank, "cont_banca", entry, "account");
    childText(bank, "banca_nume", entry, "bankName");
    childText(bank, "banca_office", entry, "bankOfficeName");
    bank.Post();
  }

  // Runs only once both staging tables hold their rows.
  PgStoredProc_o_insert_furnizori_mivo.Execute(JurnalImport());
  supplier.Close();
  bank.Close();
}
