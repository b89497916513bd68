// The module's own steps around the import methods: the connection and one import with its failure.
#include "imports/import_module.h"

#include <stdexcept>

#include "imports/kinds.h"
#include "pg/faults.h"

namespace imports {

void ImportModule::Connect(const std::string& conninfo, double statementTimeoutSeconds) {
  pgConn = pg::Connection::open(conninfo, {statementTimeoutSeconds});
  staging.attach();
}

ImportModule::Attempt ImportModule::Import(ImportMethod method, const std::string& numeFisier) {
  imports::FileInHand file;
  file.name = numeFisier;
  return Import(method, file);
}

ImportModule::Attempt ImportModule::Import(ImportMethod method, imports::FileInHand& file) {
  Attempt attempt = Send(method, file);
  while (attempt.inFlight) {
    std::optional<staging::Settled> settled = staging.settled(true);
    if (!settled) throw std::logic_error("un fisier in curs fara rezultat");
    if (settled->of == staging::Settled::Of::File && settled->number == attempt.ticket)
      attempt = completed(std::move(attempt), std::move(*settled));
  }
  // What the server still does for the file (the rows before a failure committed again) is done too.
  staging.quiesce();
  return attempt;
}

namespace {

// The file in hand for as long as its import method runs.
class Handling {
 public:
  Handling(imports::FileInHand*& slot, imports::FileInHand& file) : slot_(slot) { slot_ = &file; }
  ~Handling() { slot_ = nullptr; }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  imports::FileInHand*& slot_;
};

}  // namespace

std::vector<pg::Statement> ImportModule::JurnalImport() {
  if (inHand_ == nullptr || !inHand_->posting) return {};
  return {inHand_->posting->filled(staging.rowsOfFile(), inHand_->document)};
}

void ImportModule::nameDocument(std::string identity) {
  if (inHand_ != nullptr) inHand_->document = std::move(identity);
}

ImportModule::Attempt ImportModule::Send(ImportMethod method, imports::FileInHand& file) {
  staging.beginFile(file.name);
  file.document.clear();
  const Handling handling(inHand_, file);
  Attempt attempt;
  try {
    (this->*method)(file.name);
  } catch (const pg::DbError& e) {
    if (e.runFault()) throw;
    attempt.failure = e.what();
    attempt.dbFailure = e;
  } catch (const std::exception& e) {
    attempt.failure = e.what();
  } catch (...) {
    attempt.failure = "Eroare necunoscuta";
  }
  // The rows posted before the failure go to the server; its refusal of one of them, which came first, is
  // the file's outcome (completed()).
  if (attempt.failure) staging.endFailedFile();
  staging.endFile();
  file.rows = staging.rowsOfFile();
  attempt.inFlight = staging.fileInFlight();
  attempt.ticket = staging.ticket();
  attempt.cost = staging.costOfFile();
  attempt.stagingTablesGone =
      !attempt.inFlight && attempt.dbFailure && pg::stagingTableMissing(*attempt.dbFailure) && staging.forgetScripts();
  return attempt;
}

ImportModule::Attempt ImportModule::completed(Attempt sent, staging::Settled settled) {
  sent.inFlight = false;
  if (settled.error) {
    // The server's error came first: a row or the function refused before what failed the program, if
    // anything did.
    sent.failure = settled.error->what();
    sent.dbFailure = std::move(settled.error);
  }
  sent.stagingTablesGone = settled.stagingTablesGone;
  return sent;
}

ImportModule::Script ImportModule::scriptOf(const char* component, ImportMethod method) {
  const imports::DocumentKind& kind = imports::kindOf(method);
  return Script(staging, component, std::string(kind.stagingScript), kind.stagingTables);
}

ImportModule::Proc ImportModule::procOf(const char* component, ImportMethod method) {
  return Proc(staging, component, std::string(imports::kindOf(method).serverFunction));
}

}  // namespace imports
