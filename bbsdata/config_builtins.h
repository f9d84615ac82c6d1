// The configuration's built-ins: data-file names and paths, the system and
// sysop names, and the network addresses.
#pragma once

namespace kiv {

class BuiltinCall;

// The handler of the Config family of the built-in table.
bool ConfigBuiltins(BuiltinCall& call);

}  // namespace kiv
