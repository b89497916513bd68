// ImportModule: what the import methods work with. It owns the connection, the staging session, the XML
// document, and for every document kind its staging script, staging queries and server import procedure;
// it has one import method per document kind, defined in imports/, one source per kind, and the error
// log (ScrieLogErr). The run's data module TDataModule2 (app/run/data_module.h) is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imports/file_in_hand.h"
#include "pg/pg.h"
#include "staging/sinks.h"
#include "staging/staging.h"
#include "xml/xml.h"

namespace imports {

class ImportModule {
 public:
  // An import method of this class.
  using ImportMethod = void (ImportModule::*)(const std::string& numeFisier);

  ImportModule() = default;
  ImportModule(const ImportModule&) = delete;
  ImportModule& operator=(const ImportModule&) = delete;
  virtual ~ImportModule() = default;

  // Connects pgConn (`conninfo` over libpq's defaults) and prepares the staging session.
  void Connect(const std::string& conninfo, double statementTimeoutSeconds);

  // What became of one import: nothing failed, or the message that fails the file, with the database
  // error behind it (whether the file is to blame for it is the run's to judge, pg/faults.h).
  struct Attempt {
    std::optional<std::string> failure;
    std::optional<pg::DbError> dbFailure;
    // A staging table was missing although its script ran earlier in the run: a server import function
    // dropped it. The scripts run again for the next try.
    bool stagingTablesGone = false;
    // Sent with files in flight: the server has not answered yet (the failure, if any, is the one the
    // program met; the server's may come first). Its outcome comes from staging.settled() under `ticket`.
    bool inFlight = false;
    std::uint64_t ticket = 0;
    staging::InFlightCost cost;  // of its statements while in flight
  };
  // Runs one import method on the document loaded in X for the file in hand, and waits for its outcome.
  // The method names the document and the rows it posted in `file`. A lost connection
  // (pg::DbError::runFault) is thrown: the run cannot go on.
  Attempt Import(ImportMethod method, imports::FileInHand& file);
  // The same for a file known by its name alone (no journal row goes with its posting).
  Attempt Import(ImportMethod method, const std::string& numeFisier);
  // The same without waiting where the sink keeps files in flight: the attempt may come back inFlight.
  Attempt Send(ImportMethod method, imports::FileInHand& file);
  // An attempt in flight, completed with what the server made of it.
  static Attempt completed(Attempt sent, staging::Settled settled);

  // Adds one row to the error log mivo_import_log_err.
  void ScrieLogErr(const std::string& numeFisier, const std::string& eroare);

  // What every import method hands to its server import procedure: the statements committed in the
  // function's transaction and only with it (the journal row of the file in hand, with the rows it posted
  // and its document), so that a file posted is known to be posted whatever happens afterwards.
  std::vector<pg::Statement> JurnalImport();

  // Names the document in hand as the accountant knows it (its series, number and date, ...): each import
  // method does so first, as it reads the document.
  void nameDocument(std::string identity);

  // The import methods, one per document kind.
  void Corporation(const std::string& numeFisier);
  void Supplier(const std::string& numeFisier);
  void Invoice(const std::string& numeFisier);
  void SupplierInvoice(const std::string& numeFisier);
  void CashingPaymentOrder(const std::string& numeFisier);
  void CashingCreditCard(const std::string& numeFisier);
  void CashingReceipt(const std::string& numeFisier);
  void CashingTradeExchange(const std::string& numeFisier);
  void Payment(const std::string& numeFisier);
  void Balance(const std::string& numeFisier);

  pg::Connection pgConn;
  // The staging session; its sink is the pipelined one, or the dry run's (settings.dryRun).
  staging::Session staging{std::make_unique<staging::PipelineSink>(pgConn)};

  // The XML document of the file in hand, and its document element.
  xml::Document X;
  xml::Node root;

 private:
  imports::FileInHand* inHand_ = nullptr;  // while an import method runs

 public:
  // ---- Components, by document kind ----
  using Script = staging::StagingScript;
  using Query = staging::StagingQuery;
  using Proc = staging::StoredProc;
  // The staging script and the server import function of an import method's kind (imports/kinds.h).
  Script scriptOf(const char* component, ImportMethod method);
  Proc procOf(const char* component, ImportMethod method);

  // corporation
  Script PgScript_temp_mivo_import_corporatii =
      scriptOf("PgScript_temp_mivo_import_corporatii", &ImportModule::Corporation);
  Query dsmivo_import_corporatii{staging, "dsmivo_import_corporatii", "mivo_import_corporatii"};
  Query dsmivo_import_corporatii_oficii{staging, "dsmivo_import_corporatii_oficii", "mivo_import_corporatii_oficii"};
  Query dsmivo_import_corporatii_oficii_banci{staging, "dsmivo_import_corporatii_oficii_banci",
                                              "mivo_import_corporatii_oficii_banci"};
  Proc PgStoredProc_o_insert_corporatii_mivo =
      procOf("PgStoredProc_o_insert_corporatii_mivo", &ImportModule::Corporation);

  // supplier
  Script PgScript_temp_mivo_import_supplier = scriptOf("PgScript_temp_mivo_import_supplier", &ImportModule::Supplier);
  Query dsmivo_import_supplier{staging, "dsmivo_import_supplier", "mivo_import_supplier"};
  Query dsmivo_import_supplier_banci{staging, "dsmivo_import_supplier_banci", "mivo_import_supplier_banci"};
  Proc PgStoredProc_o_insert_furnizori_mivo = procOf("PgStoredProc_o_insert_furnizori_mivo", &ImportModule::Supplier);

  // client invoice
  Script PgScript_temp_mivo_import_fc = scriptOf("PgScript_temp_mivo_import_fc", &ImportModule::Invoice);
  Query dsmivo_import_fc{staging, "dsmivo_import_fc", "mivo_import_fc"};
  Query dsmivo_import_fc_poz{staging, "dsmivo_import_fc_poz", "mivo_import_fc_poz"};
  Proc PgStoredProc_o_insert_factci_mivo = procOf("PgStoredProc_o_insert_factci_mivo", &ImportModule::Invoice);

  // supplier invoice
  Script PgScript_temp_mivo_import_ff = scriptOf("PgScript_temp_mivo_import_ff", &ImportModule::SupplierInvoice);
  Query dsmivo_import_ff{staging, "dsmivo_import_ff", "mivo_import_ff"};
  Query dsmivo_import_ff_poz{staging, "dsmivo_import_ff_poz", "mivo_import_ff_poz"};
  Proc PgStoredProc_o_insert_factfi_mivo = procOf("PgStoredProc_o_insert_factfi_mivo", &ImportModule::SupplierInvoice);

  // cashings: payment order, credit card, receipt (and minute of refund), trade exchange
  Script PgScript_temp_mivo_import_op_inc =
      scriptOf("PgScript_temp_mivo_import_op_inc", &ImportModule::CashingPaymentOrder);
  Query dsmivo_import_op_inc{staging, "dsmivo_import_op_inc", "mivo_import_op_inc"};
  Query dsmivo_import_op_inc_remarks{staging, "dsmivo_import_op_inc_remarks", "mivo_import_op_inc_remarks"};
  Script PgScript_temp_mivo_import_card_inc =
      scriptOf("PgScript_temp_mivo_import_card_inc", &ImportModule::CashingCreditCard);
  Query dsmivo_import_card_inc{staging, "dsmivo_import_card_inc", "mivo_import_card_inc"};
  Query dsmivo_import_card_inc_remarks{staging, "dsmivo_import_card_inc_remarks", "mivo_import_card_inc_remarks"};
  Script PgScript_temp_mivo_import_ch_inc = scriptOf("PgScript_temp_mivo_import_ch_inc", &ImportModule::CashingReceipt);
  Query dsmivo_import_ch_inc{staging, "dsmivo_import_ch_inc", "mivo_import_ch_inc"};
  Query dsmivo_import_ch_inc_remarks{staging, "dsmivo_import_ch_inc_remarks", "mivo_import_ch_inc_remarks"};
  Script PgScript_temp_mivo_import_PVComp =
      scriptOf("PgScript_temp_mivo_import_PVComp", &ImportModule::CashingTradeExchange);
  Query dsmivo_import_PVComp{staging, "dsmivo_import_PVComp", "mivo_import_pvcomp"};
  Query dsmivo_import_PVComp_remarks{staging, "dsmivo_import_PVComp_remarks", "mivo_import_pvcomp_remarks"};
  Proc PgStoredProc_o_mivo_import_incas_pl =
      procOf("PgStoredProc_o_mivo_import_incas_pl", &ImportModule::CashingReceipt);

  // payment
  Script PgScript_temp_mivo_import_op_pl = scriptOf("PgScript_temp_mivo_import_op_pl", &ImportModule::Payment);
  Query dsmivo_import_op_pl{staging, "dsmivo_import_op_pl", "mivo_import_op_pl"};
  Query dsmivo_import_op_pl_remarks{staging, "dsmivo_import_op_pl_remarks", "mivo_import_op_pl_remarks"};
  Proc PgStoredProc_o_mivo_import_plati = procOf("PgStoredProc_o_mivo_import_plati", &ImportModule::Payment);

  // invoice balance; its query declares its fields rather than learning them from the table
  Script PgScript_tab_temp_import_invoice_balances =
      scriptOf("PgScript_tab_temp_import_invoice_balances", &ImportModule::Balance);
  Query dsmivo_import_invoice_balances{staging,
                                       "dsmivo_import_invoice_balances",
                                       "mivo_import_invoice_balances",
                                       {{"nume_fisier", staging::ColumnType::Text},
                                        {"operation", staging::ColumnType::Text},
                                        {"nr_decont", staging::ColumnType::Text},
                                        {"data_decont", staging::ColumnType::Date},
                                        {"id_invoice", staging::ColumnType::Bigint},
                                        {"id_row", staging::ColumnType::Bigint},
                                        {"data_doc", staging::ColumnType::Date},
                                        {"tip_doc", staging::ColumnType::Text},
                                        {"nr_doc", staging::ColumnType::Text}}};
  Proc PgStoredProc_o_balance_mivo = procOf("PgStoredProc_o_balance_mivo", &ImportModule::Balance);
};

}  // namespace imports
