/*
 * Turns everything written to standard error into single lines, each with the prefix and, on a
 * journal stream, a syslog priority. StderrLines swaps std::cerr's buffer for Buffer. Buffer
 * gathers characters up to a line break, asks guess() for a priority and passes the line to
 * emit(). write() and writeFromThread() split text themselves and call emit() directly. emit()
 * drops Notice and Info when quiet, decorates the line, may also report it as an event, and writes
 * it to descriptor 2. One process-wide State holds the flags and the last guessed priority.
 */
#include "app/report/log.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "util/system_log.h"

namespace app::log {
namespace {

constexpr std::string_view kPrefix = "importmivo:";

struct State {
  bool systemdJournal = false;  // standard error is the systemd journal's syslog stream
  bool events = false;          // every line is an event of the system's log too (the Windows Event Log)
  bool quiet = false;
  // Starts at Info, so a first std::cerr line that begins with white space is Info.
  Priority lastGuess = Priority::Info;
};

// A function-local static, built on first use and shared by the std::cerr path and the write()
// path alike.
State& state() {
  static State s;
  return s;
}

// Writes to the descriptor rather than std::cerr, which, while a StderrLines lives, is routed into
// Buffer and would feed the line back in.
void emit(std::string_view line, Priority p) {
  if (state().quiet && (p == Priority::Notice || p == Priority::Info)) return;
  std::string out = decorate(line, p, state().systemdJournal);
  if (state().events) util::reportEvent(static_cast<util::LogPriority>(p), out);
  out += '\n';
  const char* data = out.data();
  std::size_t left = out.size();
  // write() may take only part of the buffer, so it loops. EINTR retries; any other failure, or a
  // zero return, gives up the rest of the line silently.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// substr clamps to the length of s, so a shorter s just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Collects what is written to std::cerr and hands it on line by line.
class StderrLines::Buffer : public std::streambuf {
 public:
  // Runs on each line break and once from the destructor, so a last line without its break still
  // goes out. The stored priority lets a following indented line inherit it.
  void finishLine() {
    if (pending_.empty()) return;
    const Priority p = guess(pending_, state().lastGuess);
    state().lastGuess = p;
    emit(pending_, p);
    pending_.clear();
  }

 protected:
  // With no put area set up, every single character arrives here. An eof is answered as success
  // and stores nothing.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    put(traits_type::to_char_type(c));
    return c;
  }
  // A chunk goes through put() one character at a time, so a line break inside it ends a line as a
  // lone character would.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    // An empty line only separates; it is dropped, since every line must carry the prefix.
    if (c == '\n')
      finishLine();
    else
      pending_ += c;
  }
  std::string pending_;
};

// Members are built in declaration order: buffer_ first, then previous_ receives the buffer
// std::cerr had as buffer_ is swapped in.
StderrLines::StderrLines() : buffer_(new Buffer), previous_(std::cerr.rdbuf(buffer_)) {
  state().systemdJournal = util::standardErrorIsJournal();
  state().events = util::systemLogTakesEvents();
}

// Flushes a partial line before restoring the old buffer, and deletes buffer_ only once std::cerr
// no longer points at it.
StderrLines::~StderrLines() {
  buffer_->finishLine();
  std::cerr.rdbuf(previous_);
  delete buffer_;
}

void write(Priority p, std::string_view text) {
  std::cerr.flush();
  writeFromThread(p, text);
}

// Emits each non-empty segment between breaks. For "a\n\nb" the segments are "a", "" and "b", and
// the empty one is skipped. A final break sets start to text.size(), which ends the loop.
void writeFromThread(Priority p, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end > start) emit(text.substr(start, end - start), p);
    start = end + 1;
  }
}

void setQuiet(bool quiet) { state().quiet = quiet; }

bool toSystemLog() { return state().systemdJournal || state().events; }

std::string decorate(std::string_view line, Priority p, bool syslogStream) {
  // Appended piece by piece: "<" + std::to_string(...) + ">" makes g++ 12 at -O3 warn (-Wrestrict) about
  // an overlap that cannot happen.
  std::string out;
  if (syslogStream) out.append("<").append(std::to_string(static_cast<int>(p))).append(">");
  // A line that already starts with the prefix, even with no space after it, is left as it is.
  if (!startsWith(line, kPrefix)) out.append("importmivo: ");
  out.append(line);
  return out;
}

// Continuation lines keep the previous priority. Otherwise the prefix and the spaces after it are
// skipped before the fixed phrases are matched, so prefixed and bare lines are judged alike.
Priority guess(std::string_view line, Priority previous) {
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return previous;
  if (startsWith(line, kPrefix)) {
    line.remove_prefix(kPrefix.size());
    while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  }
  if (startsWith(line, "Nu exista directorul") || startsWith(line, "Simulare: directorul")) return Priority::Info;
  if (startsWith(line, "Nu se poate") || line.find(" nu se poate ") != std::string_view::npos) return Priority::Error;
  return Priority::Warning;
}

}  // namespace app::log
