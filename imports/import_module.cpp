// The module's own steps around the import methods: the connection and one import with its failure.
#include "imports/import_module.h"

#include "imports/kinds.h"
#include "pg/faults.h"

void ImportModule::Connect(const std::string& conninfo, double statementTimeoutSeconds) {
  pgConn = pg::Connection::open(conninfo, {statementTimeoutSeconds});
  staging.attach();
}

ImportModule::Attempt ImportModule::Import(ImportMethod method, const std::string& numeFisier) {
  staging.beginFile(numeFisier);
  document.clear();
  Attempt attempt;
  try {
    (this->*method)(numeFisier);
  } catch (const pg::DbError& e) {
    if (e.runFault()) throw;
    attempt.failure = e.what();
    attempt.dbFailure = e;
  } catch (const std::exception& e) {
    attempt.failure = e.what();
  } catch (...) {
    attempt.failure = "Eroare necunoscuta";
  }
  if (attempt.failure) {
    // A row posted before the failure may have been refused by the server: that came first.
    if (auto earlier = staging.reconcileFailure()) {
      attempt.failure = earlier->what();
      attempt.dbFailure = std::move(earlier);
    }
  }
  staging.endFile();
  attempt.stagingTablesGone = attempt.dbFailure && attempt.dbFailure->sqlstate() == "42P01" &&
                              attempt.dbFailure->origin() == pg::Origin::Staging && staging.forgetScripts();
  return attempt;
}

ImportModule::Script ImportModule::scriptOf(const char* component, ImportMethod method) {
  const imports::DocumentKind& kind = imports::kindOf(method);
  return Script(staging, component, std::string(kind.stagingScript), kind.stagingTables);
}

ImportModule::Proc ImportModule::procOf(const char* component, ImportMethod method) {
  return Proc(staging, component, std::string(imports::kindOf(method).serverFunction));
}
