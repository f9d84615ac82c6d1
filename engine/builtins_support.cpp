// Built-ins that are thin calls into the support routines: strings, dates,
// CRC and the system log.
#include "engine/gate.h"

namespace kiv {

bool SupportBuiltins(BuiltinCall& call) {
  switch (call.Number()) {
    default:
      return false;
  }
}

}  // namespace kiv
