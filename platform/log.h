// The system log, the texts of error codes, and the fatal-error report.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kiv {

constexpr std::string_view kProgramName = "KivBBS/OS2";
constexpr std::string_view kProgramVersion = "0.10.rc1";

// What the log needs from the configuration and the session. Until start-up
// has loaded the configuration (configured == false) entries are dropped.
struct LogSettings {
  bool configured = false;
  std::string fileName;  // the system-log file
  uint8_t logStyle = 0;  // 0 dated lines, otherwise time-only lines
  int32_t nodeNumber = 0;
  // Shown in the bug-report form when configured.
  std::string systemName, sysopName, location, sysPath;
  bool multiLine = false;
};
LogSettings& Log();

// Appends one entry (one CR LF line, plus the creation line for a new file
// and the day separator for an empty text in the time-only layout).
void LogEntry(char severity, std::string_view text);
// LogEntry with the local time given instead of read from the clock.
void LogEntryAt(char severity, std::string_view text, const std::tm& when);

std::string IoErrorText(int32_t code);

// The contact the fatal report asks the sysop to send "bugrep.frm" to; a
// setting (KIVWEB_MAINTAINER overrides the default).
std::string MaintainerContact();

// The exit code ShowError ends the program with.
extern uint8_t defExitCode;

// Run-time error numbers the fatal report gives the program's own faults.
constexpr int32_t kErrDivisionByZero = 200;
constexpr int32_t kErrRangeCheck = 201;
constexpr int32_t kErrStackOverflow = 202;
constexpr int32_t kErrHeapOverflow = 203;
constexpr int32_t kErrInvalidPointer = 204;
constexpr int32_t kErrFloatOverflow = 205;
constexpr int32_t kErrFloatUnderflow = 206;
constexpr int32_t kErrInvalidFloat = 207;
constexpr int32_t kErrArithmeticOverflow = 215;
constexpr int32_t kErrGeneralProtection = 216;
constexpr int32_t kErrUnhandledException = 217;

// Installs the fatal-error report for fatal signals and uncaught exceptions
// and the exit-time title restore; a second call does nothing.
//   SIGSEGV, SIGBUS, SIGILL         216 (202 when the stack ran out)
//   SIGFPE                          200 integer division, 215 integer
//                                   overflow, 205/206 float overflow and
//                                   underflow, 207 any other float fault
//   SIGABRT                         204 (the C library's heap checks abort)
//   uncaught std::bad_alloc         203
//   uncaught std::out_of_range,
//            std::length_error      201
//   uncaught std::overflow_error    215, std::underflow_error 206
//   any other uncaught exception    217
// After the report the process exits with that number.
void InstallFatalReport();

// Called before the report's console lines, so that they follow what the
// response has committed to its output (installed at start-up).
void SetBeforeFatalConsole(void (*hook)());

// Writes the report (console, fatal.err, system log, bugrep.frm) for a
// run-time error number; the caller ends the process.
void FatalReport(int32_t exitCode, uint64_t address, std::string_view errorText);
// One report line: appended to fatal.err in the current directory, then
// written to the system log with severity "!".
void FatalLine(std::string_view text);

// A run-time error raised by the program itself (201 for a range check):
// reports it and exits with that number.
[[noreturn]] void RunError(int32_t code);

// The task-list title. Setting it keeps the title before the change; the
// exit-time handler writes that one back and forgets it. No visible effect
// on this host.
void SetWindowTitle(std::string_view text);
const std::string& WindowTitle();
void RestoreWindowTitle();

}  // namespace kiv
