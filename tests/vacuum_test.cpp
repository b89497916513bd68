// The staging tables over a long run: later files empty them with DELETE, and the pipelined sink vacuums
// them now and then. Runs alone: a vacuum cannot clear rows that another session's snapshot may still
// see, and the other tests share the database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing.h"

namespace {

using testing_support::balance;
using testing_support::ImportTest;
using testing_support::Rows;

class StagingRun : public ImportTest {
 protected:
  long tableBytes() {
    return std::stol(db.scalar("SELECT pg_total_relation_size('mivo_import_invoice_balances')").value());
  }
};

// Later files empty the tables with DELETE, which leaves the old rows behind until they are vacuumed:
// the tables must not grow with the number of files, and every file still sees only its own rows.
TEST_F(StagingRun, TablesStaySmallOverALongRun) {
  TDataModule2 dm(settings());
  long early = 0;
  for (int n = 1; n <= 150; ++n) {
    const std::string name = fmt::format("{:03}_balance.xml", n);
    ASSERT_EQ(importText(dm, &TDataModule2::Balance, name, balance(n, 100)), std::nullopt) << name;
    if (n == 15) early = tableBytes();
  }
  EXPECT_GE(dm.staging.stats().vacuums, 10u);
  EXPECT_EQ(dm.staging.stats().scriptsRun, 1u);
  // Without the vacuums the table would hold the rows of all 150 files, ten times as many as after 15. A
  // vacuum cannot clear rows that another session's snapshot may still see: this test runs alone (other
  // tests share the database), and the table stays within a few times its early size.
  EXPECT_LT(tableBytes(), early * 4) << "after 15 files: " << early;
  EXPECT_EQ(db.query("SELECT DISTINCT nume_fisier FROM mivo_import_invoice_balances"), (Rows{{"150_balance.xml"}}));
  EXPECT_EQ(db.count("mivo_import_invoice_balances"), 100);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM contab_decont_doc"), "15000");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT nr_decont FROM contab_decont_doc GROUP BY nr_decont "
                      "HAVING count(*) = 100) d"),
            "150");
}

}  // namespace
