/*
 * Decides how the run answers a database error that is not the file's: a SetupFault whose message
 * carries a fix naming the failing function, role and schema; a rethrow of the error; or a Verdict
 * on the file. raiseOwn and judge classify the error by its origin, and setupFaultOf builds the
 * fault they throw.
 */
#include "app/run/run_faults.h"

#include <fmt/format.h>


namespace app {

SetupFault setupFaultOf(pg::Connection& conn, const pg::DbError& e, pg::Origin origin) {
  pg::SetupContext where;
  if (origin == pg::Origin::ServerFunction) where.function = e.function();
  try {
    // Asks the connection for its role and schema so that the fix can name them; if this query
    // fails too, they stay empty.
    pg::Result r = conn.exec("SELECT current_user, current_schema()", "verificare");
    where.role = pg::value(r, 0, 0).value_or("");
    where.schema = pg::value(r, 0, 1).value_or("");
  } catch (const pg::DbError&) {
    // the fix names placeholders instead
  }
  const std::string fix = pg::fixFor(e.sqlstate(), origin, where);
  return SetupFault(fmt::format("instalarea nu este gata pentru import; niciun fisier nu a fost atins: {}{}", e.what(),
                                fix.empty() ? "" : "; remediere: " + fix));
}

void raiseOwn(pg::Connection& conn, const pg::DbError& e) {
  if (pg::classify(e, pg::Origin::Own) == pg::Fault::SetupWrong) throw setupFaultOf(conn, e, pg::Origin::Own);
  throw e;
}

Verdict judge(pg::Connection& conn, const imports::ImportModule::Attempt& attempt) {
  if (attempt.stagingTablesGone) return Verdict::StagingTablesGone;
  // Without a database error, the attempt's own failure decides between FileFails and Imported.
  if (!attempt.dbFailure) return attempt.failure ? Verdict::FileFails : Verdict::Imported;
  const pg::DbError& e = *attempt.dbFailure;
  const pg::Origin origin = e.origin();
  switch (pg::classify(e, origin)) {
    case pg::Fault::FileFails: return Verdict::FileFails;
    case pg::Fault::SetupWrong: throw setupFaultOf(conn, e, origin);
    case pg::Fault::Retry: return Verdict::Contention;
    case pg::Fault::RunBreaksDown: throw e;
  }
  return Verdict::FileFails;
}

}  // namespace app
