#include "bench/original_sink.h"

#include "pg/transaction.h"

namespace bench {
namespace {
constexpr pg::Origin kStaging = pg::Origin::Staging;
}  // namespace

void OriginalSink::attach(bool hadPrepared) {
  if (hadPrepared) conn_.exec("DEALLOCATE ALL", "DEALLOCATE", kStaging);
  conn_.exec("SET synchronous_commit TO DEFAULT", "setari sesiune", kStaging);
}

void OriginalSink::executeScript(std::string_view component, std::string_view kind,
                                 const std::vector<std::string>& tables) {
  runScript(component, kind, tables);
}

void OriginalSink::insert(const std::shared_ptr<const staging::TableInfo>& table, const pg::Params& values,
                          std::string label) {
  conn_.execParams(table->insertSql, values, label, kStaging);
  ++session().stats().rowsStaged;
}

void OriginalSink::callFunction(const std::string& function, std::string_view component,
                                std::span<const pg::Statement> alongside) {
  staging::ScopedTimer t(session().stats().functionTime);
  const std::string call = staging::functionCall(function);
  const auto runFunction = [&] { conn_.exec(call, component, pg::Origin::ServerFunction, function); };
  if (alongside.empty()) {
    runFunction();
  } else {
    // What goes with the function commits with it.
    pg::Transaction withFunction(conn_, {}, kStaging);
    runFunction();
    for (const pg::Statement& st : alongside) conn_.run(st);
    withFunction.commit();
  }
  ++session().stats().functionsCalled;
}

}  // namespace bench
