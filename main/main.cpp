// KivWEB's entry point. The request flow (CGI or console mode) is built up in
// the main line; for now the program only installs its run-time services.
#include "support/log.h"

int main(int, char**) {
  kiv::InstallFatalReport();
  return 0;
}
