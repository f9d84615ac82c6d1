// Standard functions: not built yet, every number stops the machine with
// status 9 ("Bug in compiler (internal error)").
#include "engine/stdfuncs.h"

#include "engine/machine.h"

namespace kiv {

void StdFunction(InterpreterState& state, int) { Stop(state, kStatusInternal); }

}  // namespace kiv
