#include "pg/transaction.h"

#include <fmt/format.h>

namespace pg {

Transaction::Transaction(Connection& conn, std::string label, Origin origin)
    : conn_(conn), label_(std::move(label)), origin_(origin) {
  conn_.exec("BEGIN", labelOf("BEGIN"), origin_);
}

Transaction::~Transaction() {
  if (ended_) return;
  try {
    conn_.rollbackIfInTransaction();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a lost connection has ended the transaction anyway
  }
}

std::string Transaction::labelOf(std::string_view word) const { return label_.empty() ? std::string(word) : label_; }

void Transaction::commit() {
  if (conn_.inFailedTransaction())
    throw DbError(fmt::format("o instructiune a tranzactiei a esuat: tranzactia se anuleaza, nu se confirma [{}; "
                              "SQLSTATE 25P02]",
                              labelOf("COMMIT")),
                  "25P02", false, labelOf("COMMIT"), origin_);
  ended_ = true;
  conn_.exec("COMMIT", labelOf("COMMIT"), origin_);
}

void Transaction::rollback() {
  ended_ = true;
  if (!conn_.idle()) conn_.exec("ROLLBACK", labelOf("ROLLBACK"), origin_);
}

Statement beginStatement(Origin origin) { return Statement{"BEGIN", {}, "BEGIN", false, origin}; }
Statement commitStatement(Origin origin) { return Statement{"COMMIT", {}, "COMMIT", false, origin}; }
Statement rollbackStatement(Origin origin) { return Statement{"ROLLBACK", {}, "ROLLBACK", false, origin}; }
Statement synchronousCommitStatement(Origin origin) {
  return Statement{"SET LOCAL synchronous_commit TO on", {}, "synchronous_commit", false, origin};
}

std::string inTransactionOfItsOwn(std::string_view statement) {
  return fmt::format("BEGIN;\n{}\n;\nCOMMIT;\n", statement);
}

}  // namespace pg
