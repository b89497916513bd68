// Waits on the server that last: the watcher tells each one once, with what the backend waits for as a
// second connection reads it, and again when it ends; short statements are not told, and stopping the
// watcher never waits for a second look that gets no answer.
#include "pg/wait_watch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "pg/pg.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TestDb;

constexpr auto kThreshold = 300ms;

// What the hook was told, in order.
class Told {
 public:
  pg::WaitHook hook() {
    return [this](const pg::ServerWait& w, pg::WaitPhase phase) {
      const std::lock_guard lock(m_);
      told_.emplace_back(phase, w);
    };
  }
  std::vector<std::pair<pg::WaitPhase, pg::ServerWait>> all() {
    const std::lock_guard lock(m_);
    return told_;
  }
  // The waits told in `phase`.
  std::vector<pg::ServerWait> in(pg::WaitPhase phase) {
    std::vector<pg::ServerWait> out;
    for (const auto& [p, w] : all())
      if (p == phase) out.push_back(w);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<pg::WaitPhase, pg::ServerWait>> told_;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Checks that one wait was told once when it began and once when it ended, with nothing after its end.
void expectToldOnce(Told& told, const std::string& what, int pid, double atLeastSeconds) {
  const auto began = told.in(pg::WaitPhase::Began);
  const auto ended = told.in(pg::WaitPhase::Ended);
  ASSERT_EQ(began.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(began[0].what, what);
  EXPECT_EQ(began[0].backendPid, pid);
  EXPECT_GE(seconds(began[0].lasted), seconds(kThreshold));
  EXPECT_GE(seconds(ended[0].lasted), atLeastSeconds);
  EXPECT_LT(seconds(ended[0].lasted), atLeastSeconds + 5);
  EXPECT_EQ(told.all().back().first, pg::WaitPhase::Ended);
  EXPECT_EQ(told.all().front().first, pg::WaitPhase::Began);
}

TEST(ServerWaits, LongWaitIsToldOnceWithTheBackendsWaitEventAndAgainWhenItEnds) {
  TestDb db;
  db.exec("CREATE TABLE held (id int)");
  struct Case {
    const char* name;
    const char* what;  // the label of the statement that waits
    const char* waitEventType;
    const char* waitEvent;
    std::function<void(pg::Connection&)> wait;  // waits at least 1.2 s on the server
  };
  const Case cases[] = {
      {"a statement", "somn lung", "Timeout", "PgSleep",
       [](pg::Connection& c) { c.exec("SELECT pg_sleep(1.2)", "somn lung"); }},
      // The server sends a batch's results at its end: the wait is named by its last statement, the
      // statement the server runs is the query of the second look.
      {"a statement of a pipeline", "dupa", "Timeout", "PgSleep",
       [](pg::Connection& c) {
         pg::Pipeline p(c);
         p.send({"SELECT 1", {}, "rapid"});
         p.send({"SELECT pg_sleep(1.2)", {}, "functie lenta"});
         p.send({"SELECT 2", {}, "dupa"});
         p.endBatch();
         EXPECT_FALSE(p.readBatch());
         p.leave();
       }},
      {"a lock that another session holds", "blocare", "Lock", "relation",
       [&db](pg::Connection& c) {
         pg::Connection other = pg::Connection::open(db.conninfo());
         other.exec("BEGIN; LOCK TABLE held", "blocheaza");
         c.exec("BEGIN; SET LOCAL lock_timeout = '1200ms'", "test");
         EXPECT_THROW(c.exec("LOCK TABLE held", "blocare"), pg::DbError);
         c.exec("ROLLBACK", "test");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg::Connection conn = pg::Connection::open(db.conninfo());
    Told told;
    pg::WaitWatcher watcher(db.conninfo(), kThreshold, told.hook());
    c.wait(conn);
    watcher.stop();
    expectToldOnce(told, c.what, conn.backendPid(), 1.2);
    const auto began = told.in(pg::WaitPhase::Began);
    ASSERT_EQ(began.size(), 1u);
    EXPECT_EQ(began[0].lookError, "");
    EXPECT_EQ(began[0].waitEventType, c.waitEventType);
    EXPECT_EQ(began[0].waitEvent, c.waitEvent);
    EXPECT_EQ(began[0].state, "active");
    EXPECT_NE(began[0].query.find(c.waitEventType == std::string("Lock") ? "LOCK TABLE" : "pg_sleep(1.2)"),
              std::string::npos)
        << began[0].query;
    EXPECT_FALSE(told.in(pg::WaitPhase::Lasting).empty());
  }
}

TEST(ServerWaits, StatementsShorterThanTheThresholdAreNotTold) {
  TestDb db;
  pg::Connection conn = pg::Connection::open(db.conninfo());
  Told told;
  pg::WaitWatcher watcher(db.conninfo(), kThreshold, told.hook());
  // Many short waits one after the other last longer than the threshold together, none alone.
  for (int i = 0; i < 8; ++i) conn.exec("SELECT pg_sleep(0.1)", "scurt");
  pg::Pipeline p(conn);
  // The batch's results come together: its wait lasts as long as its statements do (0.2 s).
  for (int i = 0; i < 2; ++i) p.send({"SELECT pg_sleep(0.1)", {}, "scurt in flux"});
  p.endBatch();
  EXPECT_FALSE(p.readBatch());
  p.leave();
  watcher.stop();
  EXPECT_TRUE(told.all().empty());
}

TEST(ServerWaits, WaitIsToldEvenWhenTheSecondLookCannotConnect) {
  TestDb db;
  pg::Connection conn = pg::Connection::open(db.conninfo());
  Told told;
  pg::WaitWatcher watcher("host=/nonexistent/importmivo port=5432", kThreshold, told.hook());
  conn.exec("SELECT pg_sleep(1)", "fara a doua privire");
  watcher.stop();
  expectToldOnce(told, "fara a doua privire", conn.backendPid(), 1.0);
  const auto began = told.in(pg::WaitPhase::Began);
  ASSERT_EQ(began.size(), 1u);
  EXPECT_NE(began[0].lookError.find("a doua conexiune nu s-a putut face"), std::string::npos) << began[0].lookError;
  EXPECT_EQ(began[0].waitEvent, "");
}

// A server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string conninfo() const { return fmt::format("host=127.0.0.1 port={} sslmode=disable", port_); }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
};

TEST(ServerWaits, StoppingNeverWaitsForASecondLookWithoutAnswer) {
  TestDb db;
  SilentServer silent;
  pg::Connection conn = pg::Connection::open(db.conninfo());
  Told told;
  pg::WaitWatcher watcher(silent.conninfo(), kThreshold, told.hook());
  conn.exec("SELECT pg_sleep(1)", "privire fara raspuns");
  const auto stopping = std::chrono::steady_clock::now();
  watcher.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
  expectToldOnce(told, "privire fara raspuns", conn.backendPid(), 1.0);
  const auto began = told.in(pg::WaitPhase::Began);
  ASSERT_EQ(began.size(), 1u);
  EXPECT_NE(began[0].lookError.find("oprita"), std::string::npos) << began[0].lookError;
}

TEST(ServerWaits, OneWatcherAtATime) {
  Told told;
  pg::WaitWatcher first("", kThreshold, told.hook());
  EXPECT_THROW(pg::WaitWatcher("", kThreshold, told.hook()), std::logic_error);
  first.stop();
  pg::WaitWatcher second("", kThreshold, told.hook());  // once the first stopped
}

}  // namespace
