// The importmivo program run by the tests as the operator runs it: to its end, in the background, or with
// standard error on a terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/testing.h"

#ifdef _WIN32
#include <csignal>
// The signals the tests send, as Program::signal takes them on Windows: SIGKILL ends the program at once,
// any other is a stop request (Ctrl+Break).
inline constexpr int SIGHUP = 1;
inline constexpr int SIGKILL = 9;
#endif

namespace testing_support {

using ProgramResult = ProcessResult;

// The program running in the background, its standard output and error going to files. Killed and
// reaped when it is destroyed while still running.
class Program {
 public:
  // Starts importmivo with these arguments; `env` holds NAME=VALUE settings added to its environment.
  // `asJournal`: its standard error is marked as the systemd journal (JOURNAL_STREAM names the file it
  // goes to, as systemd does).
  explicit Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   bool asJournal = false);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void signal(int signo) const;
  // Waits for the end; the exit status.
  int wait();
  // The exit status, or nothing when the program has not ended within `limit` (it keeps running).
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;

 private:
  TempDir io_;
  pid_t pid_ = -1;
};

// Kills `program` as the kernel or the Task Manager does (SIGKILL; TerminateProcess) and waits for it, 10 s
// at most: its exit status. Under wine the sessions it leaves in `db` (its connections named `appName`) are
// then ended as the server ends them once it sees its client gone (TestDb::endSessionsOfKilledClient).
std::optional<int> killProgram(Program& program, TestDb& db, const std::string& appName);

// Runs importmivo to its end (`asJournal` as for Program).
ProgramResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         bool asJournal = false);

// Runs importmivo to its end with standard error on a pseudo-terminal and standard output discarded;
// the exit status and everything the terminal received.
ProgramResult runOnTerminal(const std::vector<std::string>& args);

// A test that runs the program on its work folder and database.
class ProgramTest : public ImportTest {
 protected:
  // The arguments that point the program at the test's work folder and database, then `extra`.
  std::vector<std::string> runArgs(const std::vector<std::string>& extra = {}) const;
  ProgramResult run(const std::vector<std::string>& extra = {}) const { return runProgram(runArgs(extra)); }
};

}  // namespace testing_support
