#include "util/service_manager.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "util/stop_requests.h"

namespace util {
namespace {

struct Service {
  const std::function<int()>* body = nullptr;
  std::chrono::seconds stopWithin{0};
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex m;  // the status, set from the service's thread and the control handler's
  SERVICE_STATUS status{};
  int exitStatus = 0;
};

Service service;

void setState(DWORD state, DWORD waitHintMs = 0) {
  const std::lock_guard<std::mutex> lock(service.m);
  if (service.handle == nullptr) return;
  SERVICE_STATUS& s = service.status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWaitHint = waitHintMs;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    s.dwCheckPoint = 0;
  else
    ++s.dwCheckPoint;
  SetServiceStatus(service.handle, &s);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The grace for the files in flight, then the forced stop, then the end of the run.
      setState(SERVICE_STOP_PENDING, static_cast<DWORD>(std::chrono::milliseconds(service.stopWithin).count()) + 5000);
      requestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  service.handle = RegisterServiceCtrlHandlerExW(L"", onControl, nullptr);
  if (service.handle == nullptr) return;
  setState(SERVICE_START_PENDING, 10000);
  service.exitStatus = (*service.body)();
  const std::lock_guard<std::mutex> lock(service.m);
  SERVICE_STATUS& s = service.status;
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwControlsAccepted = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 0;
  // A status other than 0 stops the service with an error, which its failure actions act on.
  s.dwWin32ExitCode = service.exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = static_cast<DWORD>(service.exitStatus);
  SetServiceStatus(service.handle, &s);
}

}  // namespace

int runAsService(const std::function<int()>& body, std::chrono::seconds stopWithin) {
  service.body = &body;
  service.stopWithin = stopWithin;
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Started by the service control manager, the dispatcher runs serviceMain on a thread of its own and
  // returns once the service has stopped; started any other way, it fails at once.
  if (StartServiceCtrlDispatcherW(table)) return service.exitStatus;
  return body();
}

void serviceReady(const std::string&) { setState(SERVICE_RUNNING); }

// The service control manager keeps a state, not a line of text: the log tells the rest.
void serviceStatus(const std::string&) {}

void serviceStopping(const std::string&) {
  setState(SERVICE_STOP_PENDING, static_cast<DWORD>(std::chrono::milliseconds(service.stopWithin).count()) + 5000);
}

// The service control manager watches no heartbeat: it acts when the process ends.
std::chrono::microseconds watchdogPeriod() { return std::chrono::microseconds(0); }

void watchdogPing(const std::string&) {}

}  // namespace util
