// The script built-ins of the file base and the tag list (family FileBase
// of engine/builtins.def): the fb_* and tag* built-ins.
#pragma once

namespace kiv {

class BuiltinCall;

bool FileBaseBuiltins(BuiltinCall& call);

}  // namespace kiv
