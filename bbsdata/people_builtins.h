// The script built-ins of the board's people (families User, Online and
// Language of engine/builtins.def): the user base and user flags, online
// users, exit information, limits and statistics, and language records.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

class BuiltinCall;

// The handler of families User, Online and Language; installed by the gate.
bool PeopleBuiltins(BuiltinCall& call);

// The host hooks these built-ins rely on: the session user's record image
// for the machine's own built-ins (getscreenlength, getuserage,
// formatdatestring) and the runner of the user-support module. Installed
// with the session's built-in hooks (InstallBuiltinHooks).
void InstallPeopleHooks();

// The user-support runner: runs module through the script runner with the
// process's module cache and run context (script directory prefixed, ".kvm"
// appended) and gives the value the module set with setreturnvalue. The
// return value and error state of a run in progress are kept; a call made
// while the module is already running through it is refused. False when the
// module cannot be found or run.
bool RunUserSupportModule(std::string_view module, std::string_view params,
                          std::string& returnValue);

}  // namespace kiv
