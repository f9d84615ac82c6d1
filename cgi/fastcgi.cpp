#include "cgi/fastcgi.h"

#include <fcgiapp.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cgi/mainline.h"
#include "cgi/request.h"
#include "platform/cpulimit.h"
#include "platform/log.h"

namespace kiv {

namespace {

// Set by SIGTERM, SIGINT and SIGHUP.
volatile sig_atomic_t gStop = 0;
// Between accepting a request and finishing it.
volatile sig_atomic_t gBusy = 0;

struct Workers {
  std::vector<pid_t> pids;
};
Workers gChildren;

long EnvNumber(const char* name, long fallback, long low, long high) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v) return fallback;
  return std::clamp(n, low, high);
}

// The connection of one request: its body and its response.
class FastCgiStreams final : public RequestStreams {
 public:
  explicit FastCgiStreams(FCGX_Request& request) : request_(request) {}
  long ReadBody(char* data, size_t size) override {
    const int want = static_cast<int>(std::min<size_t>(size, 1 << 20));
    const int n = FCGX_GetStr(data, want, request_.in);
    return n < 0 ? -1 : n;
  }
  bool WriteResponse(const char* data, size_t size) override {
    if (broken_) return false;
    while (size > 0) {
      const int piece = static_cast<int>(std::min<size_t>(size, 1 << 20));
      if (FCGX_PutStr(data, piece, request_.out) != piece) {
        // The client went away: the request runs to its end, its output
        // goes nowhere, and the backend serves the next one.
        broken_ = true;
        return false;
      }
      data += piece;
      size -= static_cast<size_t>(piece);
    }
    return true;
  }
  void Finish() override { FCGX_Finish_r(&request_); }

 private:
  FCGX_Request& request_;
  bool broken_ = false;
};

void OnWorkerStop(int) {
  gStop = 1;
  if (gBusy) return;  // the request is answered first
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(0);
}

void OnSupervisorStop(int) { gStop = 1; }

void Handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a waiting accept or wait returns
  ::sigaction(sig, &sa, nullptr);
}

// One worker: serves requests until it is asked to stop, reaches its
// request count, or a request went over the CPU-time limit.
int ServeRequests(const BackendSettings& settings) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) Handle(sig, OnWorkerStop);
  // A connection the client closed must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  if (FCGX_InitRequest(&request, 0, FCGI_FAIL_ACCEPT_ON_INTR) != 0) return 1;
  long served = 0;
  while (!gStop && (settings.maxRequests == 0 || served < settings.maxRequests)) {
    if (FCGX_Accept_r(&request) < 0) {
      if (gStop) break;
      continue;  // a connection that failed before its request was read
    }
    gBusy = 1;
    ++served;
    {
      std::vector<std::string> variables;
      for (char** e = request.envp; e != nullptr && *e != nullptr; ++e) variables.emplace_back(*e);
      FastCgiStreams streams(request);
      RequestContext context(std::move(variables));
      RequestEnvironment env = RequestEnvironment::FromProcess();
      env.streams = &streams;
      char name[] = "kivweb";
      char* argv[] = {name, nullptr};
      HandleRequest(1, argv, env);
    }
    FCGX_Finish_r(&request);
    gBusy = 0;
    if (CpuLimitReached()) break;  // its state may be anything: a new process serves on
  }
  FCGX_Free(&request, 1);
  return 0;
}

// Starts one worker; its pid, or -1.
pid_t StartWorker(const BackendSettings& settings) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The worker ends with the process that keeps it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) ::_exit(0);
  const int code = ServeRequests(settings);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // a worker ends without the exit handlers
#endif
  ::_exit(code);
}

void StopWorkers() {
  for (pid_t pid : gChildren.pids)
    if (pid > 0) ::kill(pid, SIGTERM);
  for (pid_t pid : gChildren.pids)
    if (pid > 0)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  gChildren.pids.clear();
}

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

BackendSettings BackendSettings::FromEnvironment() {
  BackendSettings s;
  s.processes = static_cast<int>(EnvNumber("KIVWEB_FCGI_PROCESSES", 1, 1, 256));
  s.maxRequests = EnvNumber("KIVWEB_FCGI_MAX_REQUESTS", 0, 0, 1L << 40);
  return s;
}

bool InputIsListeningSocket() {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  return ::getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0;
}

int ServeFastCgi(const BackendSettings& settings) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) Handle(sig, OnSupervisorStop);
  ::signal(SIGPIPE, SIG_IGN);
  gChildren.pids.assign(static_cast<size_t>(settings.processes), -1);
  // Workers that end soon after their start are started again more slowly,
  // so a board that fails every request does not keep the machine busy.
  int quickExits = 0;
  while (!gStop) {
    for (pid_t& pid : gChildren.pids)
      if (pid <= 0 && !gStop) pid = StartWorker(settings);
    int status = 0;
    const time_t waitStart = std::time(nullptr);
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == ECHILD) break;
      continue;  // a signal: gStop says whether to end
    }
    for (pid_t& pid : gChildren.pids)
      if (pid == ended) pid = -1;
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) {
      // The request that was running has got its answer from the server (a
      // failed request); the system log of the board got the worker's own
      // report when it could write one.
      std::fprintf(stderr, "kivweb: FastCGI worker %d %s; starting another\n",
                   static_cast<int>(ended), ExitText(status).c_str());
    }
    quickExits = std::time(nullptr) - waitStart < 1 && !clean ? quickExits + 1 : 0;
    if (quickExits >= 5) ::sleep(1);
  }
  StopWorkers();
  return 0;
}

}  // namespace kiv
