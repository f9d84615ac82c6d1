#include "platform/cpulimit.h"

#include <signal.h>
#include <time.h>

#include <csignal>

namespace kiv {

namespace {

struct CpuLimit {
  volatile sig_atomic_t reached = 0;
  volatile sig_atomic_t stopping = 0;
  volatile sig_atomic_t seconds = 0;
  bool haveTimer = false;
  timer_t timer{};
  CpuHardStop hardStop = nullptr;
};
CpuLimit gLimit;

void Arm(int seconds) {
  struct itimerspec spec {};
  spec.it_value.tv_sec = seconds;
  ::timer_settime(gLimit.timer, 0, &spec, nullptr);
}

void OnCpuTime(int) {
  if (!gLimit.reached) {
    gLimit.reached = 1;
    gLimit.stopping = 1;
    Arm(kCpuGraceSeconds);
    return;
  }
  if (gLimit.hardStop) gLimit.hardStop();
  ::_exit(152);  // the exit status of a process killed by SIGXCPU
}

bool EnsureTimer() {
  if (gLimit.haveTimer) return true;
  struct sigaction sa {};
  sa.sa_handler = OnCpuTime;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  if (::sigaction(SIGXCPU, &sa, nullptr) != 0) return false;
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGXCPU;
  if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &gLimit.timer) != 0) return false;
  gLimit.haveTimer = true;
  return true;
}

}  // namespace

void SetCpuHardStop(CpuHardStop stop) { gLimit.hardStop = stop; }

void StartCpuLimit(int seconds) {
  gLimit.reached = 0;
  gLimit.stopping = 0;
  gLimit.seconds = seconds > 0 ? seconds : 0;
  if (seconds <= 0 || !EnsureTimer()) return;
  Arm(seconds);
}

void StopCpuLimit() {
  if (gLimit.haveTimer) Arm(0);
}

bool CpuLimitReached() { return gLimit.reached != 0; }
bool CpuLimitStopsRuns() { return gLimit.stopping != 0; }
void LetRunsFinish() { gLimit.stopping = 0; }
int CpuLimitSeconds() { return gLimit.seconds; }

}  // namespace kiv
