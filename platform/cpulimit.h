// The CPU-time limit of one request. When the request has used its seconds
// of CPU time the running scripts are stopped at their next built-in call,
// so the request can still answer with the error page; a request that goes
// on for a few seconds more (a loop that calls nothing, or one inside the
// program) is ended by the hard stop, which must end the process.
#pragma once

namespace kiv {

// Runs in the signal handler when the grace after the limit has run out:
// answers what it can and ends the process.
using CpuHardStop = void (*)();
void SetCpuHardStop(CpuHardStop stop);

// Starts counting the request's CPU time (seconds <= 0: no limit).
void StartCpuLimit(int seconds);
// Ends counting; the request is done.
void StopCpuLimit();

// The request has reached its limit.
bool CpuLimitReached();
// Scripts are being stopped because of it (until LetRunsFinish).
bool CpuLimitStopsRuns();
// Lets the error page run after the limit, within the grace.
void LetRunsFinish();
// The limit the request was started with.
int CpuLimitSeconds();

// CPU seconds the error page and the end of a request may take after the
// limit before the hard stop.
constexpr int kCpuGraceSeconds = 1;

}  // namespace kiv
