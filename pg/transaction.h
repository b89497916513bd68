// Transactions: a scope for a connection that runs one statement at a time, and one for a pipeline, where no
// scope can wait for the answers. The words BEGIN, COMMIT and ROLLBACK are written here only.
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

// A transaction in a pipeline, as a scope: the statements sent through it run as one transaction. Nothing is
// sent to open it (the server runs what comes after a sync point, or after the transaction before it, in a
// transaction of its own); commit() ends it with BEGIN and COMMIT, rollback() with BEGIN and ROLLBACK. BEGIN
// takes the statements before it into a block, which the word after it ends: a statement that fails does so
// before any block is open, the server skips the rest of the batch, and the batch's sync point ends the failed
// transaction. No failure can leave the session in a block that a later batch, already sent, would run into,
// and the server warns of nothing. Left without commit() or rollback() (an exception on the way), it is rolled
// back as the scope ends, while the pipeline still takes statements: the destructor never commits.
class PipelinedTransaction {
 public:
  PipelinedTransaction(Pipeline& pipe, Origin origin) : pipe_(pipe), origin_(origin) {}
  ~PipelinedTransaction();
  PipelinedTransaction(const PipelinedTransaction&) = delete;
  PipelinedTransaction& operator=(const PipelinedTransaction&) = delete;

  void send(const Statement& st) { pipe_.send(st); }
  // Its commit returns once it is on disk (and on a synchronous standby), whatever the session's
  // synchronous_commit: sent before the statements it concerns.
  void waitForDisk();
  void commit();
  void rollback();

 private:
  void end(const char* word);

  Pipeline& pipe_;
  Origin origin_;
  bool ended_ = false;
};

// SQL text that runs `statement` in a transaction of its own, for a text of several statements sent at
// once (Connection::execEach).
std::string inTransactionOfItsOwn(std::string_view statement);

}  // namespace pg
