// Placeholder implementation: replaced by the real system log.
#include "support/log.h"

namespace kiv {
uint8_t defExitCode = 0;
LogSettings& Log() {
  static LogSettings settings;
  return settings;
}
void LogEntry(char, std::string_view) {}
std::string IoErrorText(int32_t code) { return "Unknown error, code " + std::to_string(code); }
std::string MaintainerContact() { return {}; }
void InstallFatalReport() {}
void FatalReport(int32_t, uint64_t, std::string_view) {}
}  // namespace kiv
