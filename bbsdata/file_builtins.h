// The script built-ins of files, directories and semaphores (family Files of
// engine/builtins.def), and the few routines of theirs that no other part of
// the program uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

class BuiltinCall;
class DirSearchSlots;
struct ScriptSession;

// The handler of family Files; installed by the gate.
bool FileBuiltins(BuiltinCall& call);

// The session's five directory-search slots, made on first use.
DirSearchSlots& SearchSlots(ScriptSession& session);

// The current directory. Inside the directory a drive letter is mapped to
// (the longest such mapping): the letter, ":" and the rest with "/", a
// drive's root as "X:/". Elsewhere the host path as it is. "" when the
// system cannot tell.
std::string GetCurDir();

// A file object with openMode opens name (record size 1) and is closed
// again; true when the open succeeded. Modes outside 0 to 65535 and entries
// other than regular files are refused. "dir\nul", when no such file
// exists, opens when dir is a directory, as on the old system.
bool OpenFile(std::string_view name, int32_t openMode);

}  // namespace kiv
