// The import journal: its table, the lookup that keeps a file from being posted twice, the history
// listing and the deliberate second import (requeue --again).
#include "app/journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/claimed_file.h"
#include "support/testing.h"

namespace {

using app::JournalEntry;
using app::JournalFate;
using testing_support::exists;
using testing_support::ImportTest;
using testing_support::listFolder;
using testing_support::readFile;
using testing_support::Rows;
using testing_support::runImportmivo;
using testing_support::sourceDir;
using testing_support::writeFile;
using Names = std::vector<std::string>;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Journal : public ImportTest {
 protected:
  void record(const JournalEntry& e, const std::string& runId = "run-1") {
    db.conn().run(app::journalInsert(e, runId));
  }
  static JournalEntry imported(const std::string& name, const std::string& bytes) {
    JournalEntry e;
    e.name = name;
    e.sha256 = app::sha256Hex(bytes);
    e.size = bytes.size();
    e.kind = "deconturi";
    e.method = "Balance";
    e.rows = 2;
    e.fate = JournalFate::Imported;
    return e;
  }
  bool alreadyImported(const std::string& name, const std::string& bytes) {
    return app::alreadyImported(db.conn(), name, app::sha256Hex(bytes));
  }
  testing_support::ProcessResult history(Names extra = {}) {
    Names args = {"history", "--db", db.conninfo()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
  testing_support::ProcessResult again(Names names) {
    Names args = {"requeue", "--again", "--work-dir", work.path(), "--db", db.conninfo()};
    args.insert(args.end(), names.begin(), names.end());
    return runImportmivo(args);
  }
};

// Only an imported row of the same name and the same bytes counts; the other fates, another name or
// other bytes (a new version) do not.
TEST_F(Journal, LookupMatchesNameAndContentOfAnImportedFileOnly) {
  record(imported("a_balance.xml", "v1"));
  JournalEntry failed = imported("b_balance.xml", "b");
  failed.fate = JournalFate::Failed;
  failed.error = "refuzat";
  record(failed);
  JournalEntry interrupted = imported("c_balance.xml", "c");
  interrupted.fate = JournalFate::Interrupted;
  record(interrupted);
  record(interrupted);

  EXPECT_TRUE(alreadyImported("a_balance.xml", "v1"));
  EXPECT_FALSE(alreadyImported("a_balance.xml", "v2"));
  EXPECT_FALSE(alreadyImported("A_balance.xml", "v1"));
  EXPECT_FALSE(alreadyImported("b_balance.xml", "b"));
  EXPECT_FALSE(alreadyImported("c_balance.xml", "c"));
  EXPECT_EQ(app::interruptedAttempts(db.conn(), "c_balance.xml", app::sha256Hex("c")), 2u);
  EXPECT_EQ(app::interruptedAttempts(db.conn(), "a_balance.xml", app::sha256Hex("v1")), 0u);
  // The table fills who and when itself.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal WHERE cine = current_user AND cand IS NOT NULL "
                      "AND id_rulare = 'run-1'"),
            "4");
}

// Installing again keeps the journal's rows and brings an older journal (fewer columns, no indexes) up
// to date.
TEST_F(Journal, InstallIsRerunnableAndUpgradesAnOlderJournal) {
  record(imported("a_balance.xml", "v1"));
  db.exec(
      "DROP INDEX mivo_import_jurnal_nume_sha256; ALTER TABLE mivo_import_jurnal DROP COLUMN anulat, "
      "DROP COLUMN id_rulare, DROP CONSTRAINT mivo_import_jurnal_soarta");
  const std::string cmd = "PGOPTIONS='-c search_path=" + db.schema() + "' psql -X -q -v ON_ERROR_STOP=1 -f '" +
                          sourceDir() + "/sql/server/install.sql' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mivo_import_jurnal"), "1");
  EXPECT_TRUE(alreadyImported("a_balance.xml", "v1"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                      "AND indexname = 'mivo_import_jurnal_nume_sha256'"),
            "1");
  EXPECT_THROW(db.exec("INSERT INTO mivo_import_jurnal (nume_fisier, soarta) VALUES ('x', 'lost')"), pg::DbError);
}

TEST_F(Journal, HistoryListsRowsInLocalTimeAndFiltersByTimeAndName) {
  record(imported("a_balance.xml", "v1"));
  JournalEntry failed = imported("b_balance.xml", "b");
  failed.fate = JournalFate::Failed;
  failed.rows.reset();
  failed.error = "prima linie\na doua \x1b[31m linie";
  record(failed);
  JournalEntry again = imported("a_balance.xml", "v1");
  again.fate = JournalFate::AlreadyImported;
  again.rows.reset();
  record(again);
  // An old row, written at a known local time.
  db.exec("UPDATE mivo_import_jurnal SET cand = '2020-01-02 03:04:05+00' WHERE nume_fisier = 'b_balance.xml'");

  auto r = runImportmivo({"history", "--db", db.conninfo()}, {"TZ=Europe/Bucharest"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  // 03:04:05 UTC is 05:04:05 in Bucharest in winter.
  EXPECT_EQ(out[0].substr(0, 19), "2020-01-02 05:04:05") << out[0];
  EXPECT_NE(out[0].find("cu eroare"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("b_balance.xml"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], "    prima linie");
  EXPECT_EQ(out[2], "    a doua \\x1B[31m linie");
  EXPECT_EQ(out[3].find("importat "), 21u) << out[3];
  EXPECT_NE(out[3].find("  a_balance.xml  deconturi (Balance), 2 randuri, 2 octeti, sha256 " +
                        app::sha256Hex("v1").substr(0, 12)),
            std::string::npos)
      << out[3];
  EXPECT_NE(out[4].find("deja importat  a_balance.xml"), std::string::npos) << out[4];
  EXPECT_EQ(out[5], "3 randuri in jurnal.");

  struct Case {
    Names args;
    Names files;  // the files of the rows listed, in order
  };
  const Case cases[] = {
      {{"--since", "7d"}, {"a_balance.xml", "a_balance.xml"}},
      {{"--since", "2020-01-01"}, {"b_balance.xml", "a_balance.xml", "a_balance.xml"}},
      {{"b_balance.xml"}, {"b_balance.xml"}},
      {{"--since", "7d", "b_balance.xml", "a_balance.xml"}, {"a_balance.xml", "a_balance.xml"}},
      {{"nothing.xml"}, {}},
  };
  for (const Case& c : cases) {
    r = history(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Names listed;
    for (const std::string& line : lines(r.out))
      for (const char* name : {"a_balance.xml", "b_balance.xml"})
        if (line.rfind("    ", 0) != 0 && line.find(name) != std::string::npos) listed.push_back(name);
    EXPECT_EQ(listed, c.files) << r.out;
  }
  EXPECT_EQ(history({"nothing.xml"}).out, "Niciun fisier in jurnal.\n");
  r = runImportmivo({"history", "--db", "host=/nonexistent-socket-dir port=1 connect_timeout=2"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Nu se poate face conexiunea la baza de date"), std::string::npos) << r.err;
}

// requeue --again: the named processed file goes back to the work folder and the journal no longer
// keeps it from being imported; nothing else changes, and a name taken in the work folder is kept.
TEST_F(Journal, RequeueAgainMovesAProcessedFileBackAndVoidsItsImport) {
  std::filesystem::create_directories(processed());
  writeFile(processed() + "a_balance.xml", "v1");
  writeFile(processed() + "b_balance.xml", "b");
  writeFile(processed() + "c_balance.xml", "c");
  writeFile(work.path() + "c_balance.xml", "newer c");
  record(imported("a_balance.xml", "v1"));
  record(imported("a_balance.xml", "v0"));  // an older version of the same name
  record(imported("b_balance.xml", "b"));
  record(imported("c_balance.xml", "c"));

  auto r = again({"a_balance.xml", "c_balance.xml", "missing_balance.xml"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("Repus pentru un nou import: a_balance.xml"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("c_balance.xml exista deja in directorul de lucru"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing_balance.xml nu este un fisier din " + processed()), std::string::npos) << r.err;
  EXPECT_EQ(readFile(work.path() + "a_balance.xml"), "v1");
  EXPECT_EQ(readFile(work.path() + "c_balance.xml"), "newer c");
  EXPECT_EQ(listFolder(processed()), (Names{"b_balance.xml", "c_balance.xml"}));

  EXPECT_FALSE(alreadyImported("a_balance.xml", "v1"));
  EXPECT_TRUE(alreadyImported("a_balance.xml", "v0"));  // only the bytes requeued are voided
  EXPECT_TRUE(alreadyImported("b_balance.xml", "b"));
  EXPECT_TRUE(alreadyImported("c_balance.xml", "c"));
  EXPECT_EQ(db.query("SELECT nume_fisier, soarta FROM mivo_import_jurnal WHERE soarta = 'requeued'"),
            (Rows{{"a_balance.xml", "requeued"}}));
  EXPECT_NE(history({"a_balance.xml"}).out.find("repus pentru reimport"), std::string::npos);

  // Without a database nothing moves.
  writeFile(processed() + "d_balance.xml", "d");
  r = runImportmivo({"requeue", "--again", "--work-dir", work.path(), "--db",
                     "host=/nonexistent-socket-dir port=1 connect_timeout=2", "d_balance.xml"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(exists(processed() + "d_balance.xml"));
}

}  // namespace
