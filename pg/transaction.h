// Transactions: a scope for a connection that runs one statement at a time, and the statements that open
// and end one where no scope can wait for their answers (a pipeline). The words BEGIN, COMMIT and ROLLBACK
// are written here only.
#pragma once

#include <string>
#include <string_view>

#include "pg/pg.h"

namespace pg {

// A transaction for as long as the object lives: opened when it is made, committed only by commit().
// Left without commit() (a return, an exception), it is rolled back: the destructor only cleans up, it
// never commits. Its statements carry `label` in their errors (empty: each its own word, "BEGIN",
// "COMMIT", "ROLLBACK") and `origin`. The connection must outlive it.
class Transaction {
 public:
  explicit Transaction(Connection& conn, std::string label = {}, Origin origin = Origin::Own);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits. A transaction that a statement failed in is not committed: it throws (SQLSTATE 25P02) and
  // the transaction is rolled back when the scope ends. A COMMIT the server refuses throws as well; the
  // transaction is over then.
  void commit();
  // Rolls back now (a session in no transaction has nothing to roll back); a lost connection throws. The
  // scope has nothing left to do.
  void rollback();

 private:
  std::string labelOf(std::string_view word) const;

  Connection& conn_;
  std::string label_;
  Origin origin_;
  bool ended_ = false;
};

// The statements of a transaction that travels in a pipeline, each labelled by its word ("BEGIN",
// "COMMIT", "ROLLBACK") and written by `origin`. A ROLLBACK outside a transaction only warns.
Statement beginStatement(Origin origin);
Statement commitStatement(Origin origin);
Statement rollbackStatement(Origin origin);
// In the open transaction: its commit returns once it is on disk, whatever the session's
// synchronous_commit (labelled "synchronous_commit").
Statement synchronousCommitStatement(Origin origin);

// SQL text that runs `statement` in a transaction of its own, for a text of several statements sent at
// once (Connection::execEach).
std::string inTransactionOfItsOwn(std::string_view statement);

}  // namespace pg
