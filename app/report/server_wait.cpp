/*
 * Turns a long server wait, given as a pg::ServerWait, into text: a line when the wait passes its
 * threshold, a line when it ends, and a short status line for the service. The first line combines
 * what is awaited with a second look at the server process (wait event, state, query) and, for
 * synchronous-standby and lock waits, a hint with the likely cause and fix. Names, errors and the
 * query text pass through util::printable.
 */
#include "app/report/server_wait.h"

#include <fmt/format.h>

#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The query as pg_stat_activity showed it, on one line and short.
std::string shortQuery(const std::string& query) {
  std::string out;
  // Line breaks and tabs become spaces so the query stays on one log line.
  for (const char c : query) out += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
  // Longer queries are cut to 117 characters plus "...", so a 300-character query ends up as 120
  // characters before printable escaping.
  if (out.size() > 120) out = out.substr(0, 117) + "...";
  return util::printable(out);
}

// What the second look found of the backend.
std::string lookText(const pg::ServerWait& w) {
  // A failed second look replaces every other detail with its error.
  if (!w.lookError.empty()) return "evenimentul de asteptare nu se cunoaste (" + util::printable(w.lookError) + ")";
  // An empty wait event means the server process was not waiting and was still working.
  std::string out = w.waitEvent.empty() ? std::string("fara eveniment de asteptare (serverul lucreaza)")
                                        : fmt::format("evenimentul de asteptare {}/{}", w.waitEventType, w.waitEvent);
  if (!w.state.empty()) out += ", starea " + w.state;
  if (!w.query.empty()) out += ", interogarea: " + shortQuery(w.query);
  return out;
}

// The likely cause and fix of the waits that have a known one.
std::string hint(const pg::ServerWait& w) {
  // Matched by event name first, then by event type for lock waits. Each hint starts with a space
  // because it is appended right after the "." in waitBeganLine, and the function returns an empty
  // string when no cause is known.
  if (w.waitEvent == "SyncRep")
    return " Tranzactia asteapta confirmarea unui standby sincron care nu raspunde: serverul numeste in "
           "synchronous_standby_names un standby care nu e conectat (de pilda un standby promovat care a pastrat "
           "configurarea vechiului primar). Porniti standby-ul numit sau scoateti-l din synchronous_standby_names "
           "pe server (ALTER SYSTEM RESET synchronous_standby_names; SELECT pg_reload_conf()); rularea continua "
           "singura dupa aceea.";
  if (w.waitEventType == "Lock")
    return " Alta sesiune tine un blocaj de care are nevoie instructiunea (pg_locks si pg_stat_activity arata "
           "care).";
  return {};
}

}  // namespace

std::string waitBeganLine(const pg::ServerWait& w) {
  // The wait's length is rounded to whole seconds, and its start is shown in local time.
  return fmt::format("asteapta serverul de {:.0f} s (din {}): {}, procesul serverului {}; {}.{}", seconds(w.lasted),
                     util::localTime(w.since), util::printable(w.what), w.backendPid, lookText(w), hint(w));
}

std::string waitEndedLine(const pg::ServerWait& w) {
  return fmt::format("asteptarea serverului s-a incheiat dupa {:.1f} s: {}, procesul serverului {}.", seconds(w.lasted),
                     util::printable(w.what), w.backendPid);
}

std::string waitStatus(const pg::ServerWait& w, pg::WaitPhase phase) {
  // Any phase other than Ended is reported as still waiting, with the wait event in parentheses
  // when it is known.
  if (phase == pg::WaitPhase::Ended)
    return fmt::format("Asteptarea serverului s-a incheiat dupa {:.0f} s; rularea continua", seconds(w.lasted));
  return fmt::format("Asteapta serverul de {:.0f} s: {}{}", seconds(w.lasted), util::printable(w.what),
                     w.waitEvent.empty() ? std::string() : " (" + w.waitEvent + ")");
}

}  // namespace app
