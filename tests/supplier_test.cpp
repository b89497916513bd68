// The supplier import: its rows staged column by column with the bank accounts in order, data the server
// cannot post, and partner files in a run. (Failures while staging: bad_documents_test; the posting
// updated, never duplicated: reference_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using testing_support::ImportTest;
using testing_support::Rows;

// Stands for an SQL NULL in the expected rows, so a cell compared with `n` must be NULL and not
// the empty text.
const auto n = std::nullopt;

// The example file's name is also the file name that every staged row and the posted supplier
// carry, as `f` in the first test shows.
const char* kExample = "2014-06-30_13-52-47.10226184931077_suppliers.xml";

// Read from the examples folder of the source tree.
std::string example() { return testing_support::example(kExample); }

// A supplier document with these attributes and children.
std::string supplier(const std::string& children, const std::string& attributes = "id='9' operation='insert'") {
  // The attributes are pasted in as they are, so the default gives the id 9 and the operation
  // insert that the bank rows of BankRowsFollowTheListInDocumentOrder expect.
  return "<supplier " + attributes + ">" + children + "</supplier>";
}

// Ordering by ctid compares the rows in their physical order, which follows the staging order in
// these tables as the tests fill them.
const char* kSuppliers = "SELECT * FROM mivo_import_supplier ORDER BY ctid";
const char* kBanks = "SELECT * FROM mivo_import_supplier_banci ORDER BY ctid";

// Adds nothing to ImportTest; the name only groups the staging tests.
class SupplierImport : public ImportTest {};

// Stages the example through the Supplier method, then checks the staging tables column by column
// and the accounting tables the server posting filled.
TEST_F(SupplierImport, RealisticFileIsStagedColumnByColumnAndPosted) {
  TDataModule2 dm(settings());
  // No value means the import did not fail.
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, kExample, example()), std::nullopt);
  const std::string f = kExample;

  // With SELECT * each string is one column in the table's order, so adding, removing or moving a
  // column of mivo_import_supplier changes this row.
  EXPECT_EQ(db.query(kSuppliers), (Rows{{f,
                                         "update",
                                         "7731",
                                         "HOTEL REGINA",
                                         "SRL",
                                         "SC",
                                         "Hotel Bulevard Regina",
                                         "Regina Hotels",
                                         "Bd. Regina Elisabeta nr. 21",
                                         "Str. Academiei nr. 4, et. 3, ap. 12",
                                         "030015",
                                         "RO",
                                         "Romania",
                                         "Sector 3",
                                         "Bucuresti",
                                         "RO15633350",
                                         "J40/1087/2003",
                                         "RO15633350",
                                         "+40 21 313 6004",
                                         "+40 21 312 0134",
                                         "rezervari@hotelregina.ro",
                                         "Plata la 30 de zile de la factura; tarife contractate pentru sezonul 2014.",
                                         "andreea.ionescu"}}));
  // The three bank rows keep the document's order. Each repeats the file, the operation and the
  // supplier id, then gives the default flag as text, the currency, the account, the bank and the
  // branch; the third has no branch and stages NULL.
  EXPECT_EQ(db.query(kBanks), (Rows{
                                  {f, "update", "7731", "true", "RON", "RO09BACX0000000123456780",
                                   "UniCredit Tiriac Bank", "Sucursala Universitate"},
                                  {f, "update", "7731", "false", "EUR", "RO82BACX0000000123456781",
                                   "UniCredit Tiriac Bank", "Sucursala Universitate"},
                                  {f, "update", "7731", "false", "RON", "RO17INGB0000999901234567", "ING Bank", n},
                              }));

  // The posted supplier takes the id 7731 and the example's file name. Its prefix and sufix match
  // the staged SC and SRL, which sit in the opposite order in the staging row.
  EXPECT_EQ(db.query("SELECT id_furnizor::text, denumire, prefix, sufix, judet, oras, reg_com, cod_tva, activ::text, "
                     "nume_fisier FROM contab_furnizor"),
            (Rows{{"7731", "Hotel Bulevard Regina", "SC", "SRL", "Sector 3", "Bucuresti", "J40/1087/2003", "RO15633350",
                   "true", f}}));
  // Ordered by account number and not by staging order, so the account staged third comes second.
  // Only the account flagged true is the posted default.
  EXPECT_EQ(db.query("SELECT cont, moneda, banca, sucursala, implicit::text FROM contab_furnizor_cont ORDER BY cont"),
            (Rows{{"RO09BACX0000000123456780", "RON", "UniCredit Tiriac Bank", "Sucursala Universitate", "true"},
                  {"RO17INGB0000999901234567", "RON", "ING Bank", n, "false"},
                  {"RO82BACX0000000123456781", "EUR", "UniCredit Tiriac Bank", "Sucursala Universitate", "false"}}));
}

// Three entries, two of them named bankAccount and one named entry, give three staged rows.
TEST_F(SupplierImport, BankRowsFollowTheListInDocumentOrder) {
  TDataModule2 dm(settings());
  // Entries count whatever their names; an empty default flag is staged as the empty text.
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, "b_suppliers.xml",
                       supplier("<company>S</company><bankAccountsList>"
                                "<bankAccount default='true'><account currency='RON'>A1</account></bankAccount>"
                                "<entry default=''><account>A2</account><bankName>Banca 2</bankName></entry>"
                                "<bankAccount><bankOfficeName>Agentia 3</bankOfficeName><account currency=''>A3"
                                "</account></bankAccount>"
                                "</bankAccountsList>")),
            std::nullopt);
  const std::string f = "b_suppliers.xml";
  // The second entry has default='' and no currency, so it stages "" and NULL. The third has no
  // default attribute and currency='', so it stages NULL and "".
  EXPECT_EQ(db.query(kBanks), (Rows{
                                  {f, "insert", "9", "true", "RON", "A1", n, n},
                                  {f, "insert", "9", "", n, "A2", "Banca 2", n},
                                  {f, "insert", "9", n, "", "A3", n, "Agentia 3"},
                              }));
  // Posting turns both the empty and the missing default into false, and the empty currency of A3
  // into NULL.
  EXPECT_EQ(db.query("SELECT cont, moneda, implicit::text FROM contab_furnizor_cont ORDER BY cont"),
            (Rows{{"A1", "RON", "true"}, {"A2", n, "false"}, {"A3", n, "false"}}));
}

TEST_F(SupplierImport, WithoutBankAccountsListOnlyTheSupplierIsStagedAndItIsStillPosted) {
  TDataModule2 dm(settings());
  // Pre-incremented below, so the three documents get the ids 21, 22 and 23. Each is a distinct
  // supplier, and all three end up posted.
  int id = 20;
  // No list, an empty list, and a list under a misspelled name whose account is ignored because
  // names are matched exactly.
  for (const char* list :
       {"", "<bankAccountsList/>", "<bankAccountList><b><account>X</account></b></bankAccountList>"}) {
    ASSERT_EQ(importText(dm, &TDataModule2::Supplier, "o_suppliers.xml",
                         supplier(std::string("<company>S</company>") + list, "id='" + std::to_string(++id) + "'")),
              std::nullopt)
        << list;
    // The staging tables hold only the last file's rows, so the count is 1 after each round and
    // not a running total.
    EXPECT_EQ(db.count("mivo_import_supplier"), 1) << list;
    EXPECT_EQ(db.count("mivo_import_supplier_banci"), 0) << list;
  }
  // Each of the three documents was posted, even though none has bank accounts.
  EXPECT_EQ(db.query("SELECT string_agg(id_furnizor::text, ',' ORDER BY id_furnizor) FROM contab_furnizor"),
            (Rows{{"21,22,23"}}));
  EXPECT_EQ(db.count("contab_furnizor_cont"), 0);
}

// A document without an id; the posting would refuse it, as the first case of
// DataThatCannotBePostedFailsTheFileAndLeavesThePostingAlone shows.
TEST_F(SupplierImport, WithoutIdEveryRowHasNoSupplierId) {
  TDataModule2 dm(settings());
  // Replaces the server posting function with one that only returns true, so the file without an
  // id succeeds and its staged rows can be inspected.
  db.exec("CREATE OR REPLACE FUNCTION o_insert_furnizori_mivo() RETURNS boolean LANGUAGE sql AS 'SELECT true'");
  ASSERT_EQ(importText(
                dm, &TDataModule2::Supplier, "c_suppliers.xml",
                supplier("<bankAccountsList><b><account>A</account></b><b/></bankAccountsList>", "operation='update'")),
            std::nullopt);
  // count(id_furnizor) counts only non-NULL ids, so 0 means the supplier row has no id; the
  // operation still comes from the attribute.
  EXPECT_EQ(db.query("SELECT count(*), count(id_furnizor), min(operation) FROM mivo_import_supplier"),
            (Rows{{"1", "0", "update"}}));
  // The empty <b/> entry also stages a row, which gives two bank rows, neither with a supplier id.
  EXPECT_EQ(db.query("SELECT count(*), count(id_furnizor), min(operation) FROM mivo_import_supplier_banci"),
            (Rows{{"2", "0", "update"}}));
}

// Each case gives the document children, the staging column to read and the value expected there.
TEST_F(SupplierImport, NamesAreMatchedExactly) {
  TDataModule2 dm(settings());
  struct Case {
    const char* children;
    const char* column;
    std::optional<std::string> expected;
  };
  // A misspelled element or attribute stages NULL. The district is read only as an attribute of
  // city, so a separate district element leaves judet NULL. An empty comments element stages NULL,
  // while an empty district attribute stages "".
  const Case cases[] = {
      {"<regNo>J40/1/2000</regNo>", "reg_com", "J40/1/2000"},
      {"<reg>J40/1/2000</reg>", "reg_com", n},
      {"<vatCertificateNumber>RO1</vatCertificateNumber>", "vat", "RO1"},
      {"<vatCertificateNumbeer>RO1</vatCertificateNumbeer>", "vat", n},
      {"<city district='Ilfov'>Otopeni</city>", "judet", "Ilfov"},
      {"<city district=''>Otopeni</city>", "judet", ""},
      {"<city>Otopeni</city><district>Ilfov</district>", "judet", n},
      {"<city district='Ilfov'>Otopeni</city>", "oras", "Otopeni"},
      {"<country code='BG'>Bulgaria</country>", "tara_cod", "BG"},
      {"<company suffix='SRL' prefix='SC'>S</company>", "company_sufix", "SRL"},
      {"<company sufix='SRL'>S</company>", "company_sufix", n},
      {"<comments></comments>", "comentarii", n},
  };
  for (const Case& c : cases) {
    std::string children = c.children;
    // Adds a company unless the case already has one; the posting refuses a supplier without one.
    if (children.find("<company") == std::string::npos) children += "<company>S</company>";
    ASSERT_EQ(importText(dm, &TDataModule2::Supplier, "n_suppliers.xml", supplier(children)), std::nullopt)
        << c.children;
    // One row each time, because the staging holds only the last file.
    EXPECT_EQ(db.query(std::string("SELECT ") + c.column + " FROM mivo_import_supplier"), (Rows{{c.expected}}))
        << c.children;
  }
}

// The server side: posting into the accounting tables.
using SupplierPosting = ImportTest;

// Each document here stages but fails on the server. The error must name the cause, and the
// supplier posted from the example must stay as it was.
TEST_F(SupplierPosting, DataThatCannotBePostedFailsTheFileAndLeavesThePostingAlone) {
  TDataModule2 dm(settings());
  // Posted first, so that the failing files have a posting they could overwrite.
  ASSERT_EQ(importText(dm, &TDataModule2::Supplier, kExample, example()), std::nullopt);
  struct Case {
    std::string doc;
    std::string message;
  };
  // The example's id and operation, so any of the documents, had it been posted, would have
  // updated the example's supplier.
  const std::string attributes = "id='7731' operation='update'";
  // The cases are: no id; no company; two accounts without a number (one without the element, one
  // with only a blank, so blanks count as missing); and a default value that is not one of the
  // accepted yes/no values.
  const Case cases[] = {
      {supplier("<company>Alt</company>", "operation='update'"),
       "Furnizorul din fisierul e_suppliers.xml nu are id (atributul id al elementului supplier)"},
      {supplier("<alias>Fara nume</alias>", attributes),
       "Furnizorul 7731 din fisierul e_suppliers.xml nu are denumire (company)"},
      {supplier("<company>Alt</company><bankAccountsList><b><account>A</account></b><b><bankName>B</bankName></b>"
                "<b><account> </account></b></bankAccountsList>",
                attributes),
       "Furnizorul 7731 din fisierul e_suppliers.xml: 2 cont(uri) din bankAccountsList nu au numar de cont (account)"},
      {supplier("<company>Alt</company><bankAccountsList><b default='implicit'><account>A</account></b>"
                "</bankAccountsList>",
                attributes),
       "Fisierul e_suppliers.xml: valoarea \"implicit\" a atributului default al unui cont nu este da/nu"},
  };
  for (const Case& c : cases) {
    const auto err = importText(dm, &TDataModule2::Supplier, "e_suppliers.xml", c.doc);
    ASSERT_TRUE(err.has_value()) << c.doc;
    // The error holds the server's message and its SQLSTATE.
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    // P0001 is the SQLSTATE of a PL/pgSQL RAISE EXCEPTION with no code of its own, so the refusal
    // came from the server functions.
    EXPECT_NE(err->find("P0001"), std::string::npos) << *err;
    EXPECT_EQ(db.count("mivo_import_supplier"), 1);
    // The example's name and file stay, and so do its three accounts below.
    EXPECT_EQ(db.query("SELECT denumire, nume_fisier FROM contab_furnizor"),
              (Rows{{"Hotel Bulevard Regina", kExample}}));
    EXPECT_EQ(db.count("contab_furnizor_cont"), 3);
  }
}

// Corporation and supplier files in a run: admitted by their root element, imported, posted, moved.
TEST_F(SupplierPosting, PartnerFilesOfARunReachTheirImports) {
  // A corporation file from the examples, run alongside the supplier example.
  const std::string corporations = "2014-06-30_13-52-45.74308705329895_corporations.xml";
  drop(corporations, testing_support::readFile(testing_support::sourceDir() + "/examples/" + corporations));
  drop(kExample, example());
  // The root element decides whether a file is admitted, so a corporation document in a suppliers
  // file is not imported. It is still moved to the processed folder.
  drop("x_suppliers.xml", "<corporation id='1'><company>C</company></corporation>");  // not admitted
  // Admitted but refused by the posting, so it goes to the failed folder with a log row.
  drop("y_corporations.xml", "<corporation><company>Fara id</company></corporation>");
  TDataModule2 dm(settings());
  // DataModuleCreate processes the whole work folder in one run.
  dm.DataModuleCreate();
  // listFolder sorts the names, so the order here is alphabetical.
  EXPECT_EQ(testing_support::listFolder(processed()),
            (std::vector<std::string>{corporations, kExample, "x_suppliers.xml"}));
  EXPECT_EQ(testing_support::listFolder(failed()), (std::vector<std::string>{"y_corporations.xml"}));
  EXPECT_EQ(db.query("SELECT nume_fisier FROM mivo_import_log_err WHERE log_err LIKE '%nu are id%'"),
            (Rows{{"y_corporations.xml"}}));
  // Only the admitted, valid files reach the accounting tables.
  EXPECT_EQ(db.query("SELECT id_client::text FROM contab_corporatie"), (Rows{{"48213"}}));
  EXPECT_EQ(db.query("SELECT id_furnizor::text FROM contab_furnizor"), (Rows{{"7731"}}));
}

}  // namespace
