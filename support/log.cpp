#include "support/log.h"

namespace kiv {
void InstallFatalReport() {}
}  // namespace kiv
