// What the tests' program runs share on every platform (process.cpp, process_windows.cpp start it).
#include <csignal>

#include "support/process.h"

namespace testing_support {

// The files that the constructor redirected standard output and error into.
std::string Program::out() const { return readFile(io_.path() + "out"); }
std::string Program::err() const { return readFile(io_.path() + "err"); }

ProgramResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asJournal) {
  Program program(args, env, asJournal);
  ProgramResult r;
  // Waits for the end first, so both files are complete when read.
  r.exitCode = program.wait();
  r.out = program.out();
  r.err = program.err();
  return r;
}

ProcessResult runImportmivo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Never marks stderr as the journal.
  return runProgram(args, env);
}

std::vector<std::string> ProgramTest::runArgs(const std::vector<std::string>& extra) const {
  // The fixture's folders and database come first, so options in `extra` follow them on the
  // command line.
  std::vector<std::string> args = {"--work-dir", work.path(), "--state-dir", state.path(), "--db", db.conninfo()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::optional<int> killProgram(Program& program, TestDb& db, const std::string& appName) {
  // If the program has not ended within 10 s the status is empty. Under wine its sessions are
  // ended anyway.
  program.signal(SIGKILL);
  const std::optional<int> status = program.waitFor(std::chrono::seconds(10));
  if (underWine()) db.endSessionsOfKilledClient(appName);
  return status;
}

}  // namespace testing_support
