// The system log, the texts of error codes, and the fatal-error report.
#pragma once

#include <cstdint>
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

void LogEntry(char severity, std::string_view text);
std::string IoErrorText(int32_t code);

// The contact the fatal report asks the sysop to send "bugrep.frm" to; a
// setting (KIVWEB_MAINTAINER overrides the default).
std::string MaintainerContact();

// The exit code ShowError ends the program with.
extern uint8_t defExitCode;

// Installs the fatal-error report for fatal signals and uncaught exceptions;
// a second call does nothing.
void InstallFatalReport();
// Writes the report (console, fatal.err, system log, bugrep.frm) for a
// run-time error number.
void FatalReport(int32_t exitCode, uint64_t address, std::string_view errorText);

}  // namespace kiv
