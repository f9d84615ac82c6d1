// KivWEB's entry point. For now the console mode: "kivweb NAME" runs
// NAME.kvm from the current directory, its output going to standard output.
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/runner.h"
#include "support/log.h"

namespace {

void Line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void WriteToStdout(std::string_view text, bool newline) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (newline) std::fputc('\n', stdout);
}

int CommandLineMode(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  Line("");
  Line("");
  Line("KIVWEB; CGI interface to KivBBS, Version " + std::string(kiv::kProgramVersion));
  Line("The web gateway of the KivBBS bulletin-board system");
  Line("");
  Line("");
  if (argc < 2 || argv[1][0] == '\0') {
    Line("Missing scriptname on command line!");
    Line("");
    Line("Usage: KivWEB.EXE <scriptname> [parameters]");
    Line("");
    Line("example: KivWEB.EXE initevent eventid=1&runtime=12&tt=12");
    Line("");
    return 255;
  }
  kiv::ProcessSession().outputHook = WriteToStdout;
  kiv::ProcessRunContext().scriptDirectory.clear();
  kiv::RunResult r = kiv::RunNamedScript(argv[1], "", true, false);
  if (!r.success)
    Line("Unable to run " + std::string(argv[1]) + " (#" + std::to_string(r.errorCode) + " - " +
         r.errorText + ")");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::InstallFatalReport();
  int code = CommandLineMode(argc, argv);
  std::fflush(stdout);
  return code;
}
