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

PipelinedTransaction::~PipelinedTransaction() {
  if (ended_) return;
  try {
    rollback();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a connection that takes nothing more ends the transaction anyway
  }
}

void PipelinedTransaction::waitForDisk() {
  // A function, not SET LOCAL: the server warns of a SET LOCAL outside a block.
  pipe_.send(
      {"SELECT pg_catalog.set_config('synchronous_commit', 'on', true)", {}, "synchronous_commit", false, origin_});
}

void PipelinedTransaction::end(const char* word) {
  ended_ = true;
  pipe_.send({"BEGIN", {}, "BEGIN", false, origin_});
  pipe_.send({word, {}, word, false, origin_});
}

void PipelinedTransaction::commit() { end("COMMIT"); }
void PipelinedTransaction::rollback() { end("ROLLBACK"); }

std::string inTransactionOfItsOwn(std::string_view statement) {
  return fmt::format("BEGIN;\n{}\n;\nCOMMIT;\n", statement);
}

}  // namespace pg
