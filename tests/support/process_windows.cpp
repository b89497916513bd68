// The program run by the tests on Windows (under wine): CreateProcessW, its standard output and error to
// files, a stop request as the console's Ctrl+Break, a kill as TerminateProcess.
#include <windows.h>

#include <csignal>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/testing.h"

namespace testing_support {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the C run time splits a command line: quoted, with its backslashes before a quote
// doubled.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// The environment of this process with `env` (NAME=VALUE) added, as CreateProcessW takes it.
std::wstring environmentWith(const std::vector<std::string>& env) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring kv(p);
    const std::size_t eq = kv.find(L'=', 1);
    if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const std::string& kv : env) {
    const std::wstring w = widen(kv);
    const std::size_t eq = w.find(L'=');
    vars[w.substr(0, eq)] = w.substr(eq + 1);
  }
  std::wstring out;
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  return out + L'\0';
}

HANDLE inheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The processes started, by their id.
std::mutex processesMutex;
std::map<pid_t, HANDLE> processes;

HANDLE processOf(pid_t pid) {
  const std::lock_guard<std::mutex> lock(processesMutex);
  const auto it = processes.find(pid);
  return it == processes.end() ? nullptr : it->second;
}

int reap(pid_t pid) {
  HANDLE h = processOf(pid);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  const std::lock_guard<std::mutex> lock(processesMutex);
  processes.erase(pid);
  return static_cast<int>(code);
}

}  // namespace

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env, bool) {
  std::wstring commandLine = quoted(widen(IMPORTMIVO_BINARY));
  for (const std::string& a : args) commandLine += L" " + quoted(widen(a));
  const HANDLE out = inheritableFile(io_.path() + "out"), err = inheritableFile(io_.path() + "err");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring environment = environmentWith(env);
  // A process group of its own: a stop request (Ctrl+Break) reaches it and not the tests.
  const BOOL started =
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(), nullptr, &si, &pi);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) throw std::runtime_error("CreateProcessW failed");
  CloseHandle(pi.hThread);
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  const std::lock_guard<std::mutex> lock(processesMutex);
  processes[pid_] = pi.hProcess;
}

Program::~Program() {
  if (pid_ > 0) {
    TerminateProcess(processOf(pid_), 137);
    WaitForSingleObject(processOf(pid_), INFINITE);
    reap(pid_);
  }
}

// SIGKILL ends the program at once; any other signal is a stop request, as Ctrl+Break to its group.
void Program::signal(int signo) const {
  if (signo == SIGKILL)
    TerminateProcess(processOf(pid_), 128 + SIGKILL);
  else
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

int Program::wait() {
  WaitForSingleObject(processOf(pid_), INFINITE);
  const int status = reap(pid_);
  pid_ = -1;
  return status;
}

std::optional<int> Program::waitFor(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(processOf(pid_), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  const int status = reap(pid_);
  pid_ = -1;
  return status;
}

// No pseudo-terminal here: the test of the progress line on a terminal (operator_test) runs on Linux only.
ProgramResult runOnTerminal(const std::vector<std::string>&) { throw std::runtime_error("no terminal on Windows"); }

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace testing_support
