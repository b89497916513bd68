// importmivo errors: the error log mivo_import_log_err listed readably in local time, filtered by time,
// and with --pending only the files still in FisiereCuEroare/, each with its last error; as text, CSV and
// JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/testing.h"
#include "util/text.h"

namespace {

using testing_support::ImportTest;
using testing_support::lines;
using testing_support::runImportmivo;
using testing_support::writeFile;
using Names = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ErrorsListing : public ImportTest {
 protected:
  testing_support::ProcessResult errors(const Names& extra = {}) {
    Names args = {"errors", "--db", db.conninfo(), "--work-dir", work.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runImportmivo(args);
  }
};

TEST_F(ErrorsListing, ListsTheLogReadablyAndFiltersByTime) {
  db.exec(R"(INSERT INTO mivo_import_log_err (data_log, nume_fisier, log_err) VALUES
    ('2020-01-02 03:04:05', 'old_balance.xml', E'prima linie\na doua linie'),
    (localtimestamp - interval '2 hours', 'recent_balance.xml', E'ceva \x1b[31mrosu'),
    (localtimestamp, 'now_balance.xml', 'acum'))");
  auto r = errors();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;
  EXPECT_EQ(out[0].substr(0, 19), "2020-01-02 03:04:05");
  EXPECT_NE(out[0].find("old_balance.xml"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], "    prima linie");
  EXPECT_EQ(out[2], "    a doua linie");
  EXPECT_NE(out[3].find("recent_balance.xml"), std::string::npos);
  EXPECT_EQ(out[4], "    ceva \\x1B[31mrosu");
  EXPECT_NE(out[5].find("now_balance.xml"), std::string::npos);
  EXPECT_EQ(out[7], "3 erori in jurnal.");

  struct Case {
    const char* since;
    Names files;
  };
  const Case cases[] = {
      {"2020-01-02", {"old_balance.xml", "recent_balance.xml", "now_balance.xml"}},
      {"2020-01-02 03:04:06", {"recent_balance.xml", "now_balance.xml"}},
      {"2021-01-01T00:00", {"recent_balance.xml", "now_balance.xml"}},
      {"3h", {"recent_balance.xml", "now_balance.xml"}},
      {"90m", {"now_balance.xml"}},
      {"7d", {"recent_balance.xml", "now_balance.xml"}},
      {"ieri", {"recent_balance.xml", "now_balance.xml"}},
      {"2999-01-01", {}},
  };
  for (const Case& c : cases) {
    r = errors({"--since", c.since});
    EXPECT_EQ(r.exitCode, 0) << c.since << r.err;
    Names listed;
    for (const std::string& line : lines(r.out))
      for (const char* name : {"old_balance.xml", "recent_balance.xml", "now_balance.xml"})
        if (line.find(name) != std::string::npos && line.rfind("    ", 0) != 0) listed.push_back(name);
    EXPECT_EQ(listed, c.files) << c.since << "\n" << r.out;
  }
  EXPECT_EQ(errors({"--since", "2999-01-01"}).out, "Nicio eroare in jurnal de la 2999-01-01.\n");

  for (const char* bad : {"yesterday", "2024-02-30", "2024-01-01 25:00", "0h", "5w", "-3d", ""})
    EXPECT_EQ(errors({"--since", bad}).exitCode, 64) << bad;
  r = runImportmivo({"errors", "--db", "host=/nonexistent-socket-dir port=1 connect_timeout=2"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Nu se poate face conexiunea la baza de date"), std::string::npos) << r.err;
}

// The times of the log are the server's; they are shown in the local time of the program.
TEST_F(ErrorsListing, TimesAreShownInLocalTime) {
  db.exec(
      "INSERT INTO mivo_import_log_err (data_log, nume_fisier, log_err) VALUES "
      "(now()::timestamp, 'a_balance.xml', 'x')");
  const std::string serverZone = *db.scalar("SHOW TimeZone");
  // The program's zone as TZ names it, and the same zone as the server names it. The Windows C run time
  // reads only the POSIX form of TZ (no zone names): there, a zone without summer time.
  const struct {
    const char *tz, *zone;
  } zones[] = {
#ifdef _WIN32
      {"UTC0", "UTC"},
      {"EAT-3", "Africa/Nairobi"},
#else
      {"UTC", "UTC"},
      {"Europe/Bucharest", "Europe/Bucharest"},
#endif
  };
  for (const auto& z : zones) {
    const auto expected = db.scalar("SELECT to_char(now() AT TIME ZONE $1, 'YYYY-MM-DD HH24:MI')", {z.zone});
    const auto r = runImportmivo({"errors", "--db", db.conninfo()}, {std::string("TZ=") + z.tz});
    EXPECT_EQ(r.out.substr(0, 16), expected) << z.tz << " (server: " << serverZone << ")\n" << r.out;
  }
}

// Thousands of failed files: each listed once with its own last error (or none), oldest first.
TEST_F(ErrorsListing, PendingOnThousandsOfFailedFilesGivesEachItsOwnLastError) {
  constexpr int kFiles = 3000;
  const auto name = [](int i) { return fmt::format("f{:05}_balance.xml", i); };
  std::filesystem::create_directories(failed());
  for (int i = 0; i < kFiles; ++i) writeFile(failed() + name(i), "x");
  // Two rows for each file but every third (an older error, then the last one, which is older for a
  // higher number), and rows of files that are no longer there.
  db.exec(fmt::format(R"(INSERT INTO mivo_import_log_err (data_log, nume_fisier, log_err)
    SELECT timestamp '2024-01-01' - make_interval(secs => i), format('f%s_balance.xml', lpad(i::text, 5, '0')),
           'vechea eroare ' || i FROM generate_series(0, {0}) i WHERE i % 3 <> 2;
    INSERT INTO mivo_import_log_err (data_log, nume_fisier, log_err)
    SELECT timestamp '2024-06-01' - make_interval(secs => i), format('f%s_balance.xml', lpad(i::text, 5, '0')),
           'eroarea ' || i FROM generate_series(0, {0}) i WHERE i % 3 <> 2;
    INSERT INTO mivo_import_log_err (nume_fisier, log_err)
    SELECT format('gone%s_balance.xml', i), 'repus' FROM generate_series(1, 500) i)",
                      kFiles - 1));

  const auto r = errors({"--pending", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
  const int withRow = kFiles - kFiles / 3;
  for (int k = 0; k < kFiles; ++k) {
    const nlohmann::json& row = rows[static_cast<std::size_t>(k)];
    if (k < withRow) {
      // The newest error is the oldest for the highest number: the files with a row come first,
      // from the highest number down, each with its own last error.
      const std::string file = row["file"];
      const int i = std::stoi(file.substr(1, 5));
      ASSERT_EQ(row["error"], "eroarea " + std::to_string(i)) << file;
      if (k > 0) {
        ASSERT_LT(i, std::stoi(rows[static_cast<std::size_t>(k - 1)]["file"].get<std::string>().substr(1, 5)));
      }
    } else {
      ASSERT_TRUE(row["id"].is_null()) << row.dump();
      ASSERT_EQ(std::stoi(row["file"].get<std::string>().substr(1, 5)) % 3, 2) << row.dump();
    }
  }
}

TEST_F(ErrorsListing, PendingListsOnlyTheFilesStillFailedWithTheirLastError) {
  db.exec(R"(INSERT INTO mivo_import_log_err (data_log, nume_fisier, log_err) VALUES
    ('2024-01-01 10:00:00', 'a_balance.xml', 'prima eroare'),
    ('2024-01-02 10:00:00', 'a_balance.xml', E'a doua eroare, cu "ghilimele"\nsi un rand nou'),
    ('2024-01-01 09:00:00', 'gone_balance.xml', 'repus si importat'),
    ('2024-01-01 08:00:00', 'c_balance.xml', 'cea mai veche'))");
  std::filesystem::create_directories(failed());
  for (const char* n : {"a_balance.xml", "c_balance.xml", "d_balance.xml"}) writeFile(failed() + n, "x");

  auto r = errors({"--pending"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0].rfind("2024-01-01 08:00:00  #", 0), 0u) << r.out;
  EXPECT_TRUE(contains(out[0], "c_balance.xml"));
  EXPECT_EQ(out[2].rfind("2024-01-02 10:00:00  #", 0), 0u) << r.out;
  EXPECT_EQ(out[3], "    a doua eroare, cu \"ghilimele\"");
  EXPECT_EQ(out[5], "(fara rand in jurnal)  d_balance.xml");
  EXPECT_EQ(out[6], "3 fisiere in " + failed() + ".");
  EXPECT_FALSE(contains(r.out, "gone_balance.xml"));
  EXPECT_FALSE(contains(r.out, "prima eroare"));

  // For a spreadsheet: RFC 4180, a header, the same rows.
  r = errors({"--pending", "--format", "csv"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string csv = r.out;
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "time,id,file,error");
  EXPECT_TRUE(contains(csv, ",a_balance.xml,\"a doua eroare, cu \"\"ghilimele\"\"\nsi un rand nou\"\r\n")) << csv;
  EXPECT_TRUE(contains(csv, "\r\n,,d_balance.xml,\r\n")) << csv;

  r = errors({"--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json all = nlohmann::json::parse(r.out);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["file"], "c_balance.xml");
  EXPECT_EQ(all[0]["time"], "2024-01-01 08:00:00");
  EXPECT_TRUE(all[0]["id"].is_number());
  EXPECT_EQ(all[3]["error"], "a doua eroare, cu \"ghilimele\"\nsi un rand nou");
  r = errors({"--pending", "--format", "json"});
  const nlohmann::json pending = nlohmann::json::parse(r.out);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_TRUE(pending[2]["id"].is_null());
  EXPECT_TRUE(pending[2]["time"].is_null());
}

// --pending finds each file of the failed folder by its name, also names that need quoting in a list
// or that are not UTF-8 (the log keeps those with their bytes as \xNN).
TEST_F(ErrorsListing, PendingFindsTheLogRowsOfNamesThatNeedQuoting) {
  const std::vector<std::string> odd = testing_support::namesThatNeedQuoting();
  std::filesystem::create_directories(failed());
  for (const std::string& name : odd) {
    writeFile(failed() + name, "x");
    db.conn().execParams("INSERT INTO mivo_import_log_err (nume_fisier, log_err) VALUES ($1, $2)",
                         {util::storable(name), "eroarea lui " + util::storable(name)}, "test");
  }
  const auto r = errors({"--pending", "--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json listed = nlohmann::json::parse(r.out);
  ASSERT_EQ(listed.size(), odd.size()) << r.out;
  for (const nlohmann::json& row : listed) {
    EXPECT_TRUE(row["id"].is_number()) << row.dump();
    EXPECT_EQ(row["error"], "eroarea lui " + row["file"].get<std::string>());
  }
}

}  // namespace
