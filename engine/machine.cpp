// The script machine (being built).
#include "engine/machine.h"

#include "engine/opcodes.h"
#include "engine/runner.h"

namespace kiv {

void Stop(InterpreterState& state, uint8_t status) {
  state.status = status;
  state.running = false;
}

}  // namespace kiv
