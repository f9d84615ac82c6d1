// The script built-ins of areas, groups and access rules (family Area of
// engine/builtins.def).
#pragma once

namespace kiv {

class BuiltinCall;

bool AreaBuiltins(BuiltinCall& call);

}  // namespace kiv
