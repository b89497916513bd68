/*
 * Runs importmivo on POSIX for the tests. The Program constructor forks a child, redirects its
 * standard output and error to files in the Program's temporary folder, and execs the binary. wait
 * and waitFor reap the child and turn its wait status into one exit code; they then set pid_ to
 * -1, so the destructor, which otherwise kills and reaps a still-running child, leaves it alone.
 * runOnTerminal instead runs the child under a pseudo-terminal and collects what the terminal
 * received.
 */
#include "support/process.h"

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/testing.h"
#include "util/fd.h"

namespace testing_support {
namespace {

// In a child process: replaces it by importmivo with these arguments and settings. Never returns.
[[noreturn]] void execProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // putenv keeps pointers to these strings, and they stay alive until execv replaces the process.
  for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
  std::string binary = IMPORTMIVO_BINARY;
  // execv needs mutable char pointers, so the arguments are copied. The binary's path is argv[0],
  // and the list ends with a null pointer.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{binary.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// A normal exit gives its code; a death by signal gives 128 plus the signal number, so SIGKILL (9)
// gives 137.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asJournal) {
  // io_.path() ends with a separator, so these are two files inside the temporary folder.
  const std::string out = io_.path() + "out", err = io_.path() + "err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In the child, a failed redirection exits with 127, the same status as a failed exec.
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(127);
    if (asJournal) {
      struct stat st {};
      ::fstat(STDERR_FILENO, &st);
      // The device and inode of stderr, as "dev:ino", which is the form systemd sets, so the
      // program takes its stderr for the journal.
      const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }
    execProgram(args, env);
  }
}

Program::~Program() {
  // A pid of -1 means the child was already reaped by wait or waitFor.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Program::signal(int signo) const { ::kill(pid_, signo); }

int Program::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return exitStatus(status);
}

std::optional<int> Program::waitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running; the loop polls every 20 ms
  // until the deadline.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return exitStatus(status);
}

ProgramResult runOnTerminal(const std::vector<std::string>& args) {
  int master = -1;
  // The child gets the terminal's other side as its standard streams. Standard output is then sent
  // to /dev/null, so only standard error reaches the terminal.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    execProgram(args, {});
  }
  const util::Fd terminal(master);
  ProgramResult r;
  char buf[4096];
  // Reads until a read returns 0 or fails, which happens once the child's side of the terminal is
  // closed; only then is the child reaped.
  for (ssize_t n; (n = ::read(terminal.get(), buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = exitStatus(status);
  return r;
}

// The POSIX build never runs under wine.
bool underWine() { return false; }

}  // namespace testing_support
