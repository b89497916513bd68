// The window of files in flight without a server: each case is a sequence of what happens to the files
// (claimed, sent, answered, concluded, written, made durable, moved) with what the window then asks of the
// run, which file it charges with a breakdown and which files it moves.
#include "app/run/window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using app::FileState;
using app::WindowGoal;
using app::WindowStep;
using namespace std::chrono_literals;

// The file type the window is built for. Only its name is used: to check which file a window call
// hands back, and to record the order of moves.
struct Named {
  std::string name;
};

// name labels the test and its printed parameter, limits builds the window, and script is the run
// of steps for Player.
struct Case {
  const char* name;
  app::WindowLimits limits;
  const char* script;  // steps separated by "; "
};
// gtest prints a failing parameter with this function, so a failure shows the case's name rather
// than a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Maps a step to the word that "next GOAL STEP" compares against. A value outside the listed steps
// gives "?", which no script word matches, so the check fails.
const char* nameOf(WindowStep s) {
  switch (s) {
    case WindowStep::Nothing: return "nothing";
    case WindowStep::Conclude: return "conclude";
    case WindowStep::Read: return "read";
    case WindowStep::Flush: return "flush";
    case WindowStep::Move: return "move";
  }
  return "?";
}

// Maps a state to the word used in "states F:STATE" checks. "?" matches no script word.
const char* nameOf(FileState s) {
  switch (s) {
    case FileState::Read: return "read";
    case FileState::Sent: return "sent";
    case FileState::Settled: return "settled";
    case FileState::Parked: return "parked";
    case FileState::Concluding: return "concluding";
    case FileState::Journalled: return "journalled";
    case FileState::Durable: return "durable";
  }
  return "?";
}

// An unknown goal word throws, so a misspelled script ends the test instead of playing with some
// default goal.
WindowGoal goalOf(const std::string& word) {
  if (word == "keep") return WindowGoal::Keep;
  if (word == "settle") return WindowGoal::Settle;
  if (word == "empty") return WindowGoal::Empty;
  throw std::invalid_argument("goal " + word);
}

// Plays a script line by line. Events:
//   claim F [BYTES]        send F [STATEMENTS [VALUE_BYTES]]    known F        answer F
//   conclude [WRITES]      conclude-nothing-to-write            concluding     again
//   written N [refused]
//   flush                  flush-none                            flushed N      durable [refused N]
//   move                   wait MS
// Checks:
//   next GOAL STEP         states F:STATE ...                    moved F ...    charged F|-
//   leave N                leave-all N                           throws EVENT...
class Player {
 public:
  // One Player serves one whole script: the window, the tickets, the write and flush counters and
  // the clock carry over from step to step.
  explicit Player(app::WindowLimits limits) : window_(limits) {}

  // The first word is the event and the rest are its arguments. For "throws", the text after the
  // first space is played as a step of its own, which must throw logic_error. For example, "throws
  // answer a" plays "answer a" and expects the window to refuse it.
  void play(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    if (op == "throws") {
      std::string rest = line.substr(line.find(' ') + 1);
      EXPECT_THROW(play(rest), std::logic_error) << rest;
      return;
    }
    run(op, args);
  }

 private:
  // Returns the i-th argument as a number, or otherwise when the script leaves it out. So "send a"
  // reports 10 statements and 100 value bytes, and "claim a" reports 1000 bytes held.
  static std::uint64_t number(const std::vector<std::string>& args, std::size_t i, std::uint64_t otherwise) {
    return i < args.size() ? std::stoull(args[i]) : otherwise;
  }

  void run(const std::string& op, const std::vector<std::string>& args) {
    // The claimed file becomes the file in hand. Its bytes count against the in-flight byte
    // budget; the 20000000-byte case relies on this.
    if (op == "claim") {
      window_.enter(Named{args.at(0)});
      window_.holdsBytes(number(args, 1, 1000));
    } else if (op == "send") {
      EXPECT_EQ(window_.inHand().name, args.at(0));
      tickets_[args.at(0)] = ++ticket_;
      window_.sent(ticket_, number(args, 1, 10), number(args, 2, 100));
    } else if (op == "known") {
      EXPECT_EQ(window_.inHand().name, args.at(0));
      window_.known();
    } else if (op == "answer") {
      EXPECT_EQ(window_.answered(tickets_.at(args.at(0))).name, args.at(0));
    } else if (op == "conclude") {
      window_.concluding();
      writes_ += number(args, 0, 0);
      window_.wrote(number(args, 0, 0));
      window_.concluded(writes_, true, now_);
    } else if (op == "conclude-nothing-to-write") {
      window_.concluding();
      window_.concluded(writes_, false, now_);
    } else if (op == "concluding") {
      window_.concluding();
    } else if (op == "again") {
      const std::string name = window_.head()->file.name;
      window_.concluding();
      tickets_[name] = ++ticket_;
      window_.sentAgain(ticket_, 10, 100);
    } else if (op == "written") {
      window_.written(number(args, 0, 0), args.size() > 1 && args[1] == "refused");
    } else if (op == "flush") {
      window_.flushSent(++flushes_, now_);
    } else if (op == "flush-none") {
      window_.flushSent(std::nullopt, now_);
    } else if (op == "flushed") {
      window_.flushed(number(args, 0, 0));
    } else if (op == "durable") {
      window_.madeDurable(args.empty() ? std::nullopt : std::optional<std::uint64_t>(number(args, 1, 0)));
    } else if (op == "move") {
      for (std::size_t n = window_.movable(); n > 0; --n) {
        moved_.push_back(window_.front().file.name);
        window_.moved();
      }
    } else if (op == "wait") {
      now_ += std::chrono::milliseconds(number(args, 0, 0));
    } else if (op == "next") {
      EXPECT_STREQ(nameOf(window_.next(goalOf(args.at(0)), now_)), args.at(1).c_str());
    } else if (op == "states") {
      std::vector<std::string> seen;
      for (std::size_t i = 0; i < window_.size(); ++i)
        seen.push_back(fmt::format("{}:{}", window_.at(i).file.name, nameOf(window_.at(i).state)));
      EXPECT_EQ(seen, args);
    } else if (op == "moved") {
      EXPECT_EQ(moved_, args);
    } else if (op == "charged") {
      // "-" stands for no charged file, the answer between files and after a forced stop.
      const Named* f = window_.charged();
      EXPECT_EQ(f == nullptr ? "-" : f->name, args.at(0));
    } else if (op == "leave") {
      EXPECT_EQ(window_.leaveUnconcluded(), number(args, 0, 0));
    } else if (op == "leave-all") {
      EXPECT_EQ(window_.leaveAll(), number(args, 0, 0));
    } else {
      ADD_FAILURE() << "unknown step " << op;
    }
  }

  app::Window<Named> window_;
  // Maps each file name to its latest ticket. "again" overwrites the entry, so an answer sent
  // after it uses the new ticket.
  std::map<std::string, std::uint64_t> tickets_;
  // ticket_ and flushes_ number sends and flushes from 1. writes_ is the running total of writes
  // reported to concluded.
  std::uint64_t ticket_ = 0, writes_ = 0, flushes_ = 0;
  std::vector<std::string> moved_;
  std::chrono::steady_clock::time_point now_{};
};

// Changes only the file budget and keeps the other limits at their defaults. With small(2),
// sending a third file makes "next keep" ask for a read.
app::WindowLimits small(std::size_t files) {
  app::WindowLimits l;
  l.files = files;
  return l;
}

// Limits how many concluded files wait for a durability point. With 3, concluding a third file
// makes "next keep" ask for a flush.
app::WindowLimits awaitingAtMost(std::size_t files) {
  app::WindowLimits l;
  l.awaiting = files;
  return l;
}

// Each script interleaves events with checks. In the durability case, d is concluded 100 ms after
// the flush and "next keep" still says nothing. After 200 ms more it says read, so an unanswered
// flush is read once it has waited that long.
const Case kCases[] = {
    {"answers in order conclude and move the files in the order they came",
     {},
     "claim a; send a; claim b; send b; next keep nothing; answer a; next keep conclude; conclude; next keep nothing; "
     "answer b; conclude; states a:journalled b:journalled; next empty flush; flush; next empty read; next keep "
     "nothing; flushed 1; next keep move; move; moved a b; next empty nothing"},
    {"a file whose fate was known sooner waits for the file sent before it",
     {},
     "claim a; send a; claim b; known b; claim c; send c; next keep nothing; states a:sent b:parked c:sent; answer a; "
     "next keep conclude; conclude; next keep conclude; conclude 1; next keep nothing; states a:journalled "
     "b:journalled c:sent"},
    {"a file the server refused (a row, its function) is concluded in its turn, its two rows written alone after it",
     {},
     "claim a; send a; claim b; send b; answer a; conclude 2; states a:journalled b:sent; answer b; conclude; "
     "next empty flush; flush; written 1; written 2; flushed 1; move; moved a b"},
    {"a parked file with nothing before it is concluded at once",
     {},
     "claim a; known a; next keep conclude; conclude 1; next keep nothing"},
    {"a file tried again goes after the files already sent",
     {},
     "claim a; send a; claim b; send b; answer a; again; states b:sent a:sent; throws answer a; answer b; conclude; "
     "answer a; conclude; flush; flushed 1; move; moved b a"},
    {"an answer must be the oldest file sent's",
     {},
     "claim a; send a; claim b; send b; throws answer b; answer a; answer b"},
    {"the files sent over their budget are read before the next file", small(2),
     "claim a; send a; claim b; send b; next keep nothing; claim c; send c; next keep read; answer a; next keep "
     "conclude; conclude; next keep nothing"},
    {"statements over their budget",
     {},
     "claim a; send a 600; claim b; send b 300; next keep nothing; claim c; send c 200; next keep read"},
    {"values over their budget",
     {},
     "claim a; send a 10 3000000; next keep nothing; claim b; send b 10 2000000; next keep read"},
    {"the bytes of the files in flight over their budget, the file in hand's among them",
     {},
     "claim a 20000000; send a; claim b 20000000; next keep read; known b; next keep nothing"},
    {"the end of a list reads every file sent, the end of the run moves every file",
     {},
     "claim a; send a; claim b; known b; next settle read; answer a; next settle conclude; conclude; conclude 1; next "
     "settle nothing; next empty flush; flush; next empty read; written 1; next empty read; flushed 1; next empty "
     "move; move; moved a b; next empty nothing"},
    {"a durability point after so many files or so long a wait, read once it waited as long", awaitingAtMost(3),
     "claim a; known a; conclude 1; claim b; known b; conclude 1; next keep nothing; claim c; known c; conclude 1; "
     "next keep flush; flush; next keep nothing; wait 100; claim d; known d; conclude 1; next keep nothing; wait 200; "
     "next keep read; written 1; written 2; written 3; flushed 1; next keep move; move; moved a b c; next keep "
     "nothing; wait 100; next keep flush; flush; written 4; flushed 2; move; moved a b c d"},
    {"files concluded before the first durability point's answer are not moved by it",
     {},
     "claim a; known a; conclude 1; flush; claim b; known b; conclude 1; flushed 1; move; moved a; states "
     "b:journalled; next empty flush"},
    {"nothing to wait for: what was concluded is durable at once",
     {},
     "claim a; known a; conclude 1; flush-none; states a:durable; next keep move"},
    {"a file that needs nothing on disk still moves in its turn",
     {},
     "claim a; known a; conclude 1; claim b; known b; conclude-nothing-to-write; states a:journalled b:durable; next "
     "keep nothing; flush; flushed 1; move; moved a b"},
    {"a refused statement written alone keeps its file and those after it",
     {},
     "claim a; known a; conclude 1; claim b; known b; conclude 1; claim c; known c; conclude 1; flush; written 1; "
     "written 2 refused; written 3; flushed 1; states a:durable b:journalled c:journalled; move; moved a"},
    {"made durable at once up to the refused statement",
     {},
     "claim a; known a; conclude 1; claim b; known b; conclude 2; claim c; known c; conclude 1; durable refused 3; "
     "states a:durable b:journalled c:journalled; move; moved a"},
    {"a breakdown is charged to the file being concluded",
     {},
     "claim a; send a; claim b; send b; answer a; concluding; charged a"},
    {"a breakdown while files are in flight is charged to the oldest sent; they and the file in hand stay",
     {},
     "claim a; known a; conclude 1; claim b; send b; claim c; send c; claim d; charged b; leave 3; states "
     "a:journalled; charged -"},
    {"a breakdown with nothing in flight is charged to the file in hand, between files to none",
     {},
     "claim a; known a; conclude 1; charged -; claim b; charged b; leave 1; charged -"},
    {"a stop finishes the files in flight, then moves everything",
     {},
     "claim a; send a; claim b; send b; claim c; known c; next empty read; answer a; next empty conclude; conclude; "
     "next empty read; answer b; conclude; conclude 1; next empty flush; flush; next empty read; written 1; next empty "
     "read; flushed 1; next empty move; move; moved a b c; next empty nothing"},
    {"a forced stop charges no file: the files concluded and made durable move, every other stays",
     {},
     "claim a; known a; conclude 1; claim b; known b; conclude 1; claim c; send c; claim d; known d; leave 2; states "
     "a:journalled b:journalled; durable refused 2; move; moved a; leave-all 1; charged -"},
    {"a file tried again is charged with a breakdown only once the files sent before it are answered",
     {},
     "claim a; send a; claim b; send b; answer a; again; charged b; answer b; conclude; charged a; leave 1; states "
     "b:journalled"},
};

class WindowCases : public ::testing::TestWithParam<Case> {};

// Splits the script at ';' and strips the blank that follows each separator. SCOPED_TRACE puts the
// current step in every failure message.
TEST_P(WindowCases, Play) {
  Player player(GetParam().limits);
  std::istringstream steps(GetParam().script);
  for (std::string line; std::getline(steps, line, ';');) {
    line.erase(0, line.find_first_not_of(' '));
    SCOPED_TRACE(line);
    player.play(line);
  }
}

// gtest needs test names made only of letters, digits and underscores, so all other characters are
// dropped and the name is cut to 60. The index appended at the end keeps two names with the same
// first 60 characters apart.
INSTANTIATE_TEST_SUITE_P(Window, WindowCases, ::testing::ValuesIn(kCases), [](const auto& p) {
  std::string name;
  for (const char* c = p.param.name; *c != '\0'; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name.substr(0, 60) + std::to_string(p.index);
});

}  // namespace
