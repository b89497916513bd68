// Which database errors fail the file, which stop the run, and the fix a setup fault names.
#include "pg/faults.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pg::Fault;
using pg::Origin;

TEST(Faults, EachSqlstateGoesToWhoeverCanFixIt) {
  struct Case {
    const char* sqlstate;
    Origin origin;
    Fault expected;
  };
  const Case cases[] = {
      // The connection or the server going away.
      {"08006", Origin::Staging, Fault::RunBreaksDown},
      {"08001", Origin::Own, Fault::RunBreaksDown},
      {"57P01", Origin::ServerFunction, Fault::RunBreaksDown},
      {"57P02", Origin::Staging, Fault::RunBreaksDown},
      {"57P03", Origin::Own, Fault::RunBreaksDown},
      {"53300", Origin::Own, Fault::RunBreaksDown},
      // The setup, whoever wrote the statement.
      {"42883", Origin::ServerFunction, Fault::SetupWrong},
      {"42883", Origin::Own, Fault::SetupWrong},
      {"42501", Origin::Staging, Fault::SetupWrong},
      {"42501", Origin::ServerFunction, Fault::SetupWrong},
      {"25006", Origin::Staging, Fault::SetupWrong},
      {"26000", Origin::Staging, Fault::SetupWrong},
      {"42P05", Origin::ServerFunction, Fault::SetupWrong},
      {"53100", Origin::Staging, Fault::SetupWrong},
      {"58030", Origin::ServerFunction, Fault::SetupWrong},
      {"58P01", Origin::Own, Fault::SetupWrong},
      {"3F000", Origin::Staging, Fault::SetupWrong},
      // A missing table: ours is the installation's; a staging table is re-created; one that a server
      // function looks for is that function's.
      {"42P01", Origin::Own, Fault::SetupWrong},
      {"42P01", Origin::Staging, Fault::FileFails},
      {"42P01", Origin::ServerFunction, Fault::FileFails},
      // Passing contention.
      {"40001", Origin::ServerFunction, Fault::Retry},
      {"40P01", Origin::ServerFunction, Fault::Retry},
      {"55P03", Origin::Staging, Fault::Retry},
      // The document's: a statement timeout and an internal error while it is posted too.
      {"57014", Origin::ServerFunction, Fault::FileFails},
      {"57014", Origin::Staging, Fault::FileFails},
      {"XX000", Origin::ServerFunction, Fault::FileFails},
      {"P0001", Origin::ServerFunction, Fault::FileFails},
      {"22P02", Origin::Staging, Fault::FileFails},
      {"23505", Origin::ServerFunction, Fault::FileFails},
      {"40002", Origin::ServerFunction, Fault::FileFails},
      {"", Origin::Staging, Fault::FileFails},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pg::classify(c.sqlstate, false, c.origin), c.expected)
        << c.sqlstate << " origin " << static_cast<int>(c.origin);
}

TEST(Faults, ALostConnectionBreaksTheRunWhateverTheSqlstate) {
  for (const char* sqlstate : {"", "57014", "XX000", "42501", "40001"})
    EXPECT_EQ(pg::classify(sqlstate, true, Origin::ServerFunction), Fault::RunBreaksDown) << sqlstate;
}

TEST(Faults, OnlyALostConnectionOrAServerGoingAwayIsARunFault) {
  const auto error = [](const char* sqlstate, bool lost = false) { return pg::DbError("x", sqlstate, lost, "label"); };
  EXPECT_TRUE(error("", true).runFault());
  EXPECT_TRUE(error("57P01").runFault());
  for (const char* other : {"57014", "XX000", "23505", "42501", "55P03"})
    EXPECT_FALSE(error(other).runFault()) << other;
}

TEST(Faults, ASetupFaultNamesItsFix) {
  const pg::SetupContext where{"importer", "contab", "o_balance_mivo"};
  struct Case {
    const char* sqlstate;
    Origin origin;
    const char* fix;  // a part of the fix text
  };
  const Case cases[] = {
      {"42501", Origin::Staging, "GRANT CREATE ON SCHEMA contab TO importer"},
      {"42501", Origin::ServerFunction, "GRANT EXECUTE ON FUNCTION o_balance_mivo() TO importer"},
      {"42501", Origin::Own, "GRANT SELECT, INSERT ON mivo_import_log_err TO importer"},
      {"42P01", Origin::Own, "run install.sql"},
      {"42883", Origin::Own, "run install.sql"},
      {"42883", Origin::ServerFunction, "o_balance_mivo()"},
      {"26000", Origin::Staging, "use session pooling"},
      {"42P05", Origin::ServerFunction, "use session pooling"},
      {"25006", Origin::Staging, "default_transaction_read_only"},
      {"53100", Origin::ServerFunction, "discul serverului este plin"},
  };
  for (const Case& c : cases) {
    const std::string fix = pg::fixFor(c.sqlstate, c.origin, where);
    EXPECT_NE(fix.find(c.fix), std::string::npos) << c.sqlstate << ": " << fix;
  }
  // A missing server import function is the accounting database's; the reference ones are for trials.
  EXPECT_NE(pg::fixFor("42883", Origin::ServerFunction, where).find("sql/reference/install.sql pentru probe"),
            std::string::npos);
  for (const char* other : {"57014", "XX000", "40001", "08006", "42P01"})
    EXPECT_EQ(pg::fixFor(other, Origin::Staging, where), "") << other;
}

}  // namespace
