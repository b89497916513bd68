// A wait on the server as the program tells it: the line with the wait event and, for the known waits,
// their cause and fix; the metrics file rewritten while the run waits, every other family kept.
#include <gtest/gtest.h>

#include "app/report/metrics.h"
#include "app/report/server_wait.h"

namespace {

using namespace std::chrono_literals;

// Builds a wait on COMMIT by server process 4242 that began 31 s ago and lasted 31 s; with
// lookError set, the query is left empty, and the state is also empty when no wait event is given,
// as in the "no second look" case.
pg::ServerWait wait(std::string type, std::string event, std::string lookError = {}) {
  pg::ServerWait w;
  w.what = "COMMIT";
  w.backendPid = 4242;
  w.since = std::chrono::system_clock::now() - 31s;
  w.lasted = 31s;
  w.waitEventType = std::move(type);
  w.waitEvent = std::move(event);
  w.state = w.waitEvent.empty() && !lookError.empty() ? "" : "active";
  // The newline and tab in the query let the check at 376 catch any query text that would break
  // the one-line message.
  w.query = lookError.empty() ? "COMMIT\n  -- dupa\tfisier" : "";
  w.lookError = std::move(lookError);
  return w;
}

TEST(ServerWaitLine, SaysWhatIsAwaitedTheWaitEventAndForKnownWaitsTheFix) {
  struct Case {
    const char* name;
    pg::ServerWait wait;
    std::vector<const char*> says, saysNot;
  };
  // Each case lists text the line must contain and text it must not, so a known wait's fix does
  // not leak into other waits' lines.
  const Case cases[] = {
      {"a synchronous standby that does not answer",
       wait("IPC", "SyncRep"),
       {"asteapta serverul de 31 s", "COMMIT", "procesul serverului 4242", "IPC/SyncRep", "standby sincron",
        "synchronous_standby_names", "standby promovat"},
       {"pg_locks"}},
      {"a lock", wait("Lock", "transactionid"), {"Lock/transactionid", "pg_locks"}, {"synchronous_standby_names"}},
      {"a backend that works", wait("", ""), {"fara eveniment de asteptare"}, {"pg_locks", "synchronous_standby"}},
      {"no second look",
       wait("", "", "a doua conexiune nu s-a putut face: refuzata"),
       {"evenimentul de asteptare nu se cunoaste (a doua conexiune nu s-a putut face: refuzata)"},
       {"synchronous_standby_names", "interogarea"}},
  };
  for (const Case& c : cases) {
    const std::string line = app::waitBeganLine(c.wait);
    for (const char* s : c.says) EXPECT_NE(line.find(s), std::string::npos) << c.name << ": " << s << " in " << line;
    for (const char* s : c.saysNot) EXPECT_EQ(line.find(s), std::string::npos) << c.name << ": " << s << " in " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name << ": " << line;
  }
  const std::string ended = app::waitEndedLine(wait("IPC", "SyncRep"));
  // The 31.0 comes from lasted, printed with one decimal.
  EXPECT_NE(ended.find("s-a incheiat dupa 31.0 s: COMMIT"), std::string::npos) << ended;
}

TEST(ServerWaitMetrics, RewrittenWhileWaitingWithEveryOtherFamilyKept) {
  // The last sample shares only a prefix with importmivo_server_wait_seconds, so it must be kept
  // as another family and not replaced.
  const std::string others =
      "# HELP importmivo_last_run_exit_status Exit status of the last run.\n"
      "# TYPE importmivo_last_run_exit_status gauge\n"
      "importmivo_last_run_exit_status 1\n"
      "importmivo_server_wait_seconds_other 5\n";  // a name that only starts like the family's
  pg::ServerWait w = wait("IPC", "SyncRep");
  w.what = "functia \"o_balance\\mivo\"\n";
  const std::string waiting =
      "importmivo_server_wait_seconds{what=\"functia \\\"o_balance\\\\mivo\\\"\\n\",wait_event=\"SyncRep\"} 31\n";
  struct Case {
    const char* name;
    std::string previous;
    const pg::ServerWait* wait;
    std::string sample;
  };
  // The third case passes no wait over a file that held one, so the family falls back to a single
  // 0 sample.
  const Case cases[] = {
      {"no file yet", "", &w, waiting},
      {"the run's file", others + app::serverWaitFamily(nullptr, ""), &w, waiting},
      {"a wait in hand that ended", others + app::serverWaitFamily(&w, ""), nullptr,
       "importmivo_server_wait_seconds 0\n"},
  };
  for (const Case& c : cases) {
    const std::string text = app::withServerWait(c.previous, c.wait, "");
    // Other families stay first in their order; the wait family is always last, so the whole text
    // splits at the kept prefix.
    const std::string kept = c.previous.empty() ? "" : others;
    EXPECT_EQ(text.substr(0, kept.size()), kept) << c.name;
    EXPECT_EQ(text.substr(kept.size()), app::serverWaitFamily(c.wait, "")) << c.name;
    EXPECT_NE(text.find("\n" + c.sample), std::string::npos) << c.name << ":\n" << text;
    // Rewriting the result must change nothing, so the family is never added twice.
    EXPECT_EQ(app::withServerWait(text, c.wait, ""), text) << c.name << ": rewritten twice";
  }
}

}  // namespace
