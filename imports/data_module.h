// TDataModule2: the one data module of a run. It owns the connection, the XML document, and for every
// document kind its staging script, staging queries and server import procedure; it has one import
// method per document kind.
//
// The import methods are defined in imports/, one source per kind. The run itself (DataModuleCreate),
// the file mover (MutaFisier) and the error log (ScrieLogErr) are defined in app/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/claimed_file.h"
#include "app/file_mover.h"
#include "app/journal.h"
#include "app/run.h"
#include "app/run_journal.h"
#include "staging/pg.h"
#include "staging/sinks.h"
#include "staging/staging.h"
#include "xml/xml.h"

class TDataModule2 {
 public:
  // An import method of this class.
  using ImportMethod = void (TDataModule2::*)(const std::string& numeFisier);

  explicit TDataModule2(RunSettings settings);
  TDataModule2(const TDataModule2&) = delete;
  TDataModule2& operator=(const TDataModule2&) = delete;

  // The whole run: folders, scan, connection, the eight lists, the unrecognised files. Exceptions that
  // leave it (the connection cannot be made or is lost) end the run; files not handled stay in place.
  void DataModuleCreate();

  // Connects pgConn (settings.conninfo over libpq's defaults) and prepares the staging session.
  void Connect();

  // Runs one import method on the document loaded in X for the file numeFisier. Returns the message
  // that fails the file, or nothing when the import succeeded. Errors of the run itself (the database
  // connection is lost) are thrown.
  std::optional<std::string> Import(ImportMethod method, const std::string& numeFisier);

  // Adds one row to the error log mivo_import_log_err.
  void ScrieLogErr(const std::string& numeFisier, const std::string& eroare);
  // Moves a file between folders (full paths ending in '/'), replacing a file of the same name in the
  // target. Raises nothing: returns false when the file was not moved. The folders whose entries changed
  // are noted in `sync` (without it they are fsynced at once).
  static bool MutaFisier(const std::string& numeFisier, const std::string& dirFisiereSursa,
                         const std::string& dirFisiereDest, app::DirSync* sync = nullptr);

  // What every import method hands to its server import procedure: the import journal's row of the
  // file in hand, committed with the function's work and only with it, so that a file posted is known
  // to be posted whatever happens afterwards.
  std::vector<pg::Statement> JurnalImport();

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

  RunSettings settings;
  RunTotals totals;

  // The program's view of the run (app/run.h).
  ScanCallback onScan;
  FileStartCallback onFileStart;
  FileCallback onFile;
  StopQuestion stopRequested;

  // The folders of the run (full paths ending in '/').
  std::string dirLucru;               // work folder
  std::string dirFisiereTransferate;  // processed
  std::string dirFisiereNetratate;    // unrecognised
  std::string dirFisiereCuEroare;     // failed

  pg::Connection pgConn;
  // The staging session; its sink is the pipelined one, or the dry run's (settings.dryRun).
  staging::Session staging{std::make_unique<staging::PipelineSink>(pgConn)};
  // The import journal of the run, on the staging session; a dry run's only reads.
  std::unique_ptr<app::RunJournal> journal = std::make_unique<app::RunJournal>(staging, std::string());

  // The XML document of the file in hand, and its document element.
  xml::Document X;
  xml::Node root;

  // ---- Components, by document kind ----
  using Script = staging::StagingScript;
  using Query = staging::StagingQuery;
  using Proc = staging::StoredProc;

  // corporation
  Script PgScript_temp_mivo_import_corporatii{
      staging,
      "PgScript_temp_mivo_import_corporatii",
      "corporation",
      {"mivo_import_corporatii", "mivo_import_corporatii_oficii", "mivo_import_corporatii_oficii_banci"}};
  Query dsmivo_import_corporatii{staging, "dsmivo_import_corporatii", "mivo_import_corporatii"};
  Query dsmivo_import_corporatii_oficii{staging, "dsmivo_import_corporatii_oficii", "mivo_import_corporatii_oficii"};
  Query dsmivo_import_corporatii_oficii_banci{staging, "dsmivo_import_corporatii_oficii_banci",
                                              "mivo_import_corporatii_oficii_banci"};
  Proc PgStoredProc_o_insert_corporatii_mivo{staging, "PgStoredProc_o_insert_corporatii_mivo",
                                             "o_insert_corporatii_mivo"};

  // supplier
  Script PgScript_temp_mivo_import_supplier{staging,
                                            "PgScript_temp_mivo_import_supplier",
                                            "supplier",
                                            {"mivo_import_supplier", "mivo_import_supplier_banci"}};
  Query dsmivo_import_supplier{staging, "dsmivo_import_supplier", "mivo_import_supplier"};
  Query dsmivo_import_supplier_banci{staging, "dsmivo_import_supplier_banci", "mivo_import_supplier_banci"};
  Proc PgStoredProc_o_insert_furnizori_mivo{staging, "PgStoredProc_o_insert_furnizori_mivo", "o_insert_furnizori_mivo"};

  // client invoice
  Script PgScript_temp_mivo_import_fc{
      staging, "PgScript_temp_mivo_import_fc", "invoice", {"mivo_import_fc", "mivo_import_fc_poz"}};
  Query dsmivo_import_fc{staging, "dsmivo_import_fc", "mivo_import_fc"};
  Query dsmivo_import_fc_poz{staging, "dsmivo_import_fc_poz", "mivo_import_fc_poz"};
  Proc PgStoredProc_o_insert_factci_mivo{staging, "PgStoredProc_o_insert_factci_mivo", "o_insert_factci_mivo"};

  // supplier invoice
  Script PgScript_temp_mivo_import_ff{
      staging, "PgScript_temp_mivo_import_ff", "supplier_invoice", {"mivo_import_ff", "mivo_import_ff_poz"}};
  Query dsmivo_import_ff{staging, "dsmivo_import_ff", "mivo_import_ff"};
  Query dsmivo_import_ff_poz{staging, "dsmivo_import_ff_poz", "mivo_import_ff_poz"};
  Proc PgStoredProc_o_insert_factfi_mivo{staging, "PgStoredProc_o_insert_factfi_mivo", "o_insert_factfi_mivo"};

  // cashings: payment order, credit card, receipt (and minute of refund), trade exchange
  Script PgScript_temp_mivo_import_op_inc{staging,
                                          "PgScript_temp_mivo_import_op_inc",
                                          "cashing_payment_order",
                                          {"mivo_import_op_inc", "mivo_import_op_inc_remarks"}};
  Query dsmivo_import_op_inc{staging, "dsmivo_import_op_inc", "mivo_import_op_inc"};
  Query dsmivo_import_op_inc_remarks{staging, "dsmivo_import_op_inc_remarks", "mivo_import_op_inc_remarks"};
  Script PgScript_temp_mivo_import_card_inc{staging,
                                            "PgScript_temp_mivo_import_card_inc",
                                            "cashing_credit_card",
                                            {"mivo_import_card_inc", "mivo_import_card_inc_remarks"}};
  Query dsmivo_import_card_inc{staging, "dsmivo_import_card_inc", "mivo_import_card_inc"};
  Query dsmivo_import_card_inc_remarks{staging, "dsmivo_import_card_inc_remarks", "mivo_import_card_inc_remarks"};
  Script PgScript_temp_mivo_import_ch_inc{staging,
                                          "PgScript_temp_mivo_import_ch_inc",
                                          "cashing_receipt",
                                          {"mivo_import_ch_inc", "mivo_import_ch_inc_remarks"}};
  Query dsmivo_import_ch_inc{staging, "dsmivo_import_ch_inc", "mivo_import_ch_inc"};
  Query dsmivo_import_ch_inc_remarks{staging, "dsmivo_import_ch_inc_remarks", "mivo_import_ch_inc_remarks"};
  Script PgScript_temp_mivo_import_PVComp{staging,
                                          "PgScript_temp_mivo_import_PVComp",
                                          "cashing_trade_exchange",
                                          {"mivo_import_pvcomp", "mivo_import_pvcomp_remarks"}};
  Query dsmivo_import_PVComp{staging, "dsmivo_import_PVComp", "mivo_import_pvcomp"};
  Query dsmivo_import_PVComp_remarks{staging, "dsmivo_import_PVComp_remarks", "mivo_import_pvcomp_remarks"};
  Proc PgStoredProc_o_mivo_import_incas_pl{staging, "PgStoredProc_o_mivo_import_incas_pl", "o_mivo_import_incas_pl"};

  // payment
  Script PgScript_temp_mivo_import_op_pl{
      staging, "PgScript_temp_mivo_import_op_pl", "payment", {"mivo_import_op_pl", "mivo_import_op_pl_remarks"}};
  Query dsmivo_import_op_pl{staging, "dsmivo_import_op_pl", "mivo_import_op_pl"};
  Query dsmivo_import_op_pl_remarks{staging, "dsmivo_import_op_pl_remarks", "mivo_import_op_pl_remarks"};
  Proc PgStoredProc_o_mivo_import_plati{staging, "PgStoredProc_o_mivo_import_plati", "o_mivo_import_plati"};

  // invoice balance; its query declares its fields rather than learning them from the table
  Script PgScript_tab_temp_import_invoice_balances{
      staging, "PgScript_tab_temp_import_invoice_balances", "balance", {"mivo_import_invoice_balances"}};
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
  Proc PgStoredProc_o_balance_mivo{staging, "PgStoredProc_o_balance_mivo", "o_balance_mivo"};

 private:
  // The per-file procedure for one name of lists 1 to 8; `next` is the name that comes after it (of lists
  // 1 to 8), if any, which is read while the server runs this file's import function. The file waits in
  // `awaiting_` for its move; only the outcome of a file that vanished before its turn is returned.
  std::optional<FileOutcome> ProcessFile(app::FileList list, const std::string& numeFisier, const std::string* next);
  // The files handled and not moved yet: imported (their server import function committed), failed (their
  // error-log row written), and the rest, each with its journal row. What they wrote becomes durable
  // together (staging.makeDurable()), then they move in the order they came.
  struct Awaiting {
    FileOutcome outcome;
    app::ClaimedFile claimed;
  };
  std::vector<Awaiting> awaiting_;
  std::chrono::steady_clock::time_point awaitingSince_;  // when the first of them came
  void Await(FileOutcome outcome, app::ClaimedFile claimed);
  // Waits until the postings of the awaiting files are durable, then moves and counts them.
  void SettleAwaiting();
  // What is still awaiting when the run breaks down stays in the work folder, for the next run (which
  // finds the postings that became durable in the journal and only moves those files).
  void LeaveAwaiting();
  // Reads the document of the next file ahead of its turn; what it finds (or the error) waits in `ahead_`.
  void ReadAhead(const std::string& numeFisier);
  struct ReadAheadDocument {
    std::string name;  // empty: nothing read ahead
    app::ClaimedFile file;
    xml::Document document;
    std::optional<std::string> error;
  };
  ReadAheadDocument ahead_;
  // Moves the file to the folder of its fate, once `claimed` (if given) shows that its name still
  // denotes the file that was read.
  void Settle(FileOutcome& outcome, const app::ClaimedFile* claimed = nullptr);
  // Records the file's fate in the import journal (durable with the next staging.makeDurable()).
  void Jurnal(const FileOutcome& outcome, const app::ClaimedFile* claimed);

  // The file in hand as the journal knows it.
  app::JournalEntry inHand_;
  std::uint64_t rowsBefore_ = 0;  // staging rows posted before the file in hand
  app::DirSync dirSync_;          // the output and work folders whose entries changed
};
