// The window of files in flight: one ordered queue of the run's files, from the moment each is claimed
// until it moves, each with its state as a value. The window alone decides
//  - the order of conclusions: the order the files came, but a file tried again goes after those already
//    sent, and a file whose fate was known sooner waits, parked, for the files before it;
//  - when the run reads the server's answers: while the files, statements, bytes of values or bytes of
//    files in flight are over their budgets, or when the run needs every answer (the end of a list, a stop,
//    the end of the run);
//  - when a durability point is due (enough files concluded, or the first of them waited long enough), and
//    which files may move: those at the front that a durability point answered made durable, up to a file
//    whose statement written alone the server refused;
//  - which file a breakdown is charged to, and which files a breakdown or a forced stop leaves in the work
//    folder.
// It holds no connection and no file (a table of cases tests it without a server, tests/window_test.cpp):
// the run (app/run/batch_run.h) does what it asks and tells it what happened.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace app {

struct WindowLimits {
  std::size_t files = 32;                       // files sent whose answer has not been read
  std::size_t statements = 1000;                // statements whose results the server holds until read
  std::size_t valueBytes = 4 << 20;             // values the sink keeps for the files in flight
  std::uint64_t fileBytes = 32 << 20;           // the files in flight's own bytes, kept until concluded
  std::size_t awaiting = 256;                   // files concluded and not yet under a durability point
  std::chrono::milliseconds awaitingTime{250};  // how long the first of them waits for one
};

// A file's road through the window. It leaves the window once moved and told.
enum class FileState {
  Read,        // claimed: being read, parsed, admitted and sent (the file in hand)
  Sent,        // in flight: the server's answer has not been read
  Settled,     // the answer is read, the file waits for its conclusion
  Parked,      // its fate was known without the server: it waits for the files before it
  Concluding,  // being judged, logged and journalled
  Journalled,  // what the run wrote for it is sent: it waits for a durability point
  Durable,     // what the run wrote for it is on disk: it moves in its turn
};

// What the run does next.
enum class WindowStep {
  Nothing,   // go on with the next file
  Conclude,  // conclude the file at the head (head()): finished (concluded()) or tried again (sentAgain())
  Read,      // read the server's next answer (answered(), written(), flushed())
  Flush,     // send a durability point (flushSent())
  Move,      // move and tell the durable files at the front (movable(), moved())
};

// How far the run wants the window emptied before it goes on.
enum class WindowGoal {
  Keep,    // within the budgets
  Settle,  // every file sent concluded (the end of a list)
  Empty,   // every file moved (the end of the run, a stop)
};

// Each answer, write and durability point costs statements; the sink tells a file's own.
inline constexpr std::size_t kStatementsPerWrite = 4;

template <class File>
class Window {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    File file;
    FileState state = FileState::Read;
    std::uint64_t ticket = 0;         // while sent: the sink's answer comes under it
    std::size_t statements = 0;       // while sent
    std::size_t valueBytes = 0;       // while sent
    std::uint64_t fileBytes = 0;      // until concluded
    std::uint64_t writesThrough = 0;  // journalled: statements written alone so far, its own among them
    std::uint64_t flush = 0;          // journalled: the durability point that covers it; 0: none sent yet
    Clock::time_point journalledAt{};
  };

  explicit Window(WindowLimits limits = {}) : limits_(limits) {}

  // ---- What happened to the file in hand (the last to enter).

  // A file claimed enters at the back; its bytes count until it is concluded.
  File& enter(File file) {
    entries_.push_back(Entry{std::move(file)});
    return entries_.back().file;
  }
  File& inHand() { return inHandEntry().file; }
  void holdsBytes(std::uint64_t bytes) { inHandEntry().fileBytes = bytes; }
  // Its statements were sent: its answer comes under `ticket`.
  void sent(std::uint64_t ticket, std::size_t statements, std::size_t valueBytes) {
    send(inHandEntry(), ticket, statements, valueBytes);
  }
  // It was answered as it was sent (a sink without files in flight).
  void answeredAtOnce() { inHandEntry().state = FileState::Settled; }
  // Its fate was known without the server: it waits for the files before it, without its bytes.
  void known() {
    Entry& e = inHandEntry();
    e.state = FileState::Parked;
    e.fileBytes = 0;
  }

  // ---- The head: the first file not concluded.

  Entry* head() {
    const auto it = unconcluded();
    return it == entries_.end() ? nullptr : &*it;
  }
  void concluding() { expect(head(), {FileState::Settled, FileState::Parked}).state = FileState::Concluding; }
  // Finished: what the run wrote for it (`writes` so far) waits for a durability point, unless nothing
  // it wrote needs the disk.
  void concluded(std::uint64_t writes, bool needsDisk, Clock::time_point now) {
    Entry& e = expect(head(), {FileState::Concluding});
    e.fileBytes = 0;
    e.writesThrough = writes;
    e.state = needsDisk ? FileState::Journalled : FileState::Durable;
    e.journalledAt = now;
  }
  // Tried again: it goes after the files already sent, under a new ticket.
  void sentAgain(std::uint64_t ticket, std::size_t statements, std::size_t valueBytes) {
    entries_.push_back(takeConcluding());
    send(entries_.back(), ticket, statements, valueBytes);
  }
  void answeredAgainAtOnce() {
    entries_.push_back(takeConcluding());
    entries_.back().state = FileState::Settled;
  }

  // ---- The server's answers, in the order their commands were sent.

  // A file's: the oldest file sent.
  File& answered(std::uint64_t ticket) {
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.state == FileState::Sent; });
    if (it == entries_.end() || it->ticket != ticket)
      throw std::logic_error("raspunsul serverului nu corespunde niciunui fisier trimis");
    it->state = FileState::Settled;
    return it->file;
  }
  // Statements written alone: `count` more were sent (each is answered in its turn).
  void wrote(std::uint64_t count) { writesSent_ += count; }
  void written(std::uint64_t number, bool refused) {
    ++writesAnswered_;
    if (refused && !refusedWrite_) refusedWrite_ = number;
  }
  // A durability point sent (its number), or none needed: what was concluded so far is durable now.
  void flushSent(std::optional<std::uint64_t> flush, Clock::time_point now) {
    if (flush) flushesSent_.push_back({*flush, now});
    for (Entry& e : entries_)
      if (e.state == FileState::Journalled && e.flush == 0) {
        if (flush) {
          e.flush = *flush;
        } else {
          makeDurable(e);
        }
      }
  }
  // A durability point answered: the files under it are durable.
  void flushed(std::uint64_t flush) {
    std::erase_if(flushesSent_, [&](const SentFlush& f) { return f.number <= flush; });
    for (Entry& e : entries_)
      if (e.state == FileState::Journalled && e.flush != 0 && e.flush <= flush) makeDurable(e);
  }
  // Everything concluded was made durable at once, up to the statement written alone that the server refused
  // (`refused`), if any.
  void madeDurable(std::optional<std::uint64_t> refused) {
    if (refused && (!refusedWrite_ || *refused < *refusedWrite_)) refusedWrite_ = refused;
    for (Entry& e : entries_)
      if (e.state == FileState::Journalled) makeDurable(e);
  }

  // ---- The front: durable files move in the order they came.

  // How many files at the front are durable.
  std::size_t movable() const {
    std::size_t n = 0;
    while (n < entries_.size() && entries_[n].state == FileState::Durable) ++n;
    return n;
  }
  Entry& front() { return entries_.front(); }
  // The front file moved and was told: it leaves the window.
  void moved() {
    expect(entries_.empty() ? nullptr : &entries_.front(), {FileState::Durable});
    entries_.pop_front();
  }

  // ---- What the run does next.

  WindowStep next(WindowGoal goal, Clock::time_point now) const {
    if (const Entry* h = firstUnconcluded();
        h != nullptr && (h->state == FileState::Settled || h->state == FileState::Parked))
      return WindowStep::Conclude;
    if (movable() > 0) return WindowStep::Move;
    if (flushDue(goal, now)) return WindowStep::Flush;
    if (readDue(goal, now)) return WindowStep::Read;
    return WindowStep::Nothing;
  }

  // ---- A breakdown, a forced stop.

  // The file a breakdown is charged to: the one being concluded, else the oldest in flight (the server was
  // running it), else the one in hand; none between files.
  const File* charged() const {
    for (FileState state : {FileState::Concluding, FileState::Sent, FileState::Read}) {
      const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.state == state; });
      if (it != entries_.end()) return &it->file;
    }
    return nullptr;
  }
  // The files not concluded leave the window: they stay in the work folder. Returns how many.
  std::size_t leaveUnconcluded() {
    const std::size_t before = entries_.size();
    std::erase_if(entries_, [](const Entry& e) { return !concluded(e); });
    return before - entries_.size();
  }
  // Every file leaves the window: those not moved stay in the work folder. Returns how many.
  std::size_t leaveAll() {
    const std::size_t n = entries_.size();
    entries_.clear();
    flushesSent_.clear();
    return n;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Entry& at(std::size_t i) const { return entries_.at(i); }

 private:
  struct SentFlush {
    std::uint64_t number;
    Clock::time_point at;
  };

  static bool concluded(const Entry& e) { return e.state == FileState::Journalled || e.state == FileState::Durable; }

  Entry& inHandEntry() { return expect(entries_.empty() ? nullptr : &entries_.back(), {FileState::Read}); }

  static Entry& expect(Entry* e, std::initializer_list<FileState> states) {
    if (e == nullptr || std::find(states.begin(), states.end(), e->state) == states.end())
      throw std::logic_error("fereastra fisierelor in curs: pas neasteptat");
    return *e;
  }

  const Entry* firstUnconcluded() const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !concluded(e); });
    return it == entries_.end() ? nullptr : &*it;
  }

  typename std::deque<Entry>::iterator unconcluded() {
    return std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !concluded(e); });
  }

  Entry takeConcluding() {
    const auto it = unconcluded();
    expect(it == entries_.end() ? nullptr : &*it, {FileState::Concluding});
    Entry taken = std::move(*it);
    entries_.erase(it);
    return taken;
  }

  static void send(Entry& e, std::uint64_t ticket, std::size_t statements, std::size_t valueBytes) {
    e.state = FileState::Sent;
    e.ticket = ticket;
    e.statements = statements;
    e.valueBytes = valueBytes;
  }

  void makeDurable(Entry& e) {
    // What it wrote after a refused statement written alone is not all there: it never moves.
    if (refusedWrite_ && e.writesThrough >= *refusedWrite_) return;
    e.state = FileState::Durable;
  }

  std::size_t filesSent() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.state == FileState::Sent; }));
  }

  // Something was sent whose answer has not been read.
  bool answersOwed() const { return filesSent() > 0 || writesOwed() > 0 || !flushesSent_.empty(); }
  std::uint64_t writesOwed() const { return writesSent_ > writesAnswered_ ? writesSent_ - writesAnswered_ : 0; }

  bool overBudget() const {
    std::size_t files = 0, statements = 0, valueBytes = 0;
    std::uint64_t fileBytes = 0;
    for (const Entry& e : entries_) {
      fileBytes += e.fileBytes;
      if (e.state != FileState::Sent) continue;
      ++files;
      statements += e.statements;
      valueBytes += e.valueBytes;
    }
    statements += static_cast<std::size_t>(writesOwed() + flushesSent_.size()) * kStatementsPerWrite;
    return files > limits_.files || statements > limits_.statements || valueBytes > limits_.valueBytes ||
           fileBytes > limits_.fileBytes;
  }

  bool flushDue(WindowGoal goal, Clock::time_point now) const {
    std::size_t waiting = 0;
    std::optional<Clock::time_point> since;
    for (const Entry& e : entries_)
      if (e.state == FileState::Journalled && e.flush == 0) {
        ++waiting;
        if (!since) since = e.journalledAt;
      }
    if (waiting == 0) return false;
    // Emptying: once every file sent is concluded, one durability point for all.
    if (goal == WindowGoal::Empty && firstUnconcluded() == nullptr) return true;
    return waiting >= limits_.awaiting || now - *since >= limits_.awaitingTime;
  }

  bool readDue(WindowGoal goal, Clock::time_point now) const {
    if (!answersOwed()) return false;
    switch (goal) {
      case WindowGoal::Empty: return true;
      case WindowGoal::Settle:
        if (filesSent() > 0) return true;
        break;
      case WindowGoal::Keep: break;
    }
    // A durability point that waited long enough is read: its files move without waiting for the end.
    const bool flushWaited = !flushesSent_.empty() && now - flushesSent_.front().at >= limits_.awaitingTime;
    return overBudget() || flushWaited;
  }

  WindowLimits limits_;
  std::deque<Entry> entries_;
  std::uint64_t writesSent_ = 0;
  std::uint64_t writesAnswered_ = 0;
  std::optional<std::uint64_t> refusedWrite_;  // the first statement written alone that the server refused
  std::deque<SentFlush> flushesSent_;          // durability points sent and not answered, oldest first
};

}  // namespace app
