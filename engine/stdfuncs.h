// The standard functions of the machine (instruction 8, y = number).
#pragma once

#include "engine/state.h"

namespace kiv {

// Runs standard function number on the top cells of state's stack. An error
// stops the machine through Stop() with its status; numbers outside the
// table stop it with status 9.
void StdFunction(InterpreterState& state, int number);

}  // namespace kiv
