// The script runner: machine set-up, the module loader, the module cache and
// the two entry points RunNamedScript and RunScriptFile.
//
// Runner error codes: 0 success, 1 module file not found (RunScriptFile),
// 3 the machine's tables cannot be allocated, 4 the module file cannot be
// opened or has a bad section, 5 wrong format version, 6 run-time error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/state.h"

namespace kiv {

enum RunnerError : int32_t {
  kRunOk = 0,
  kRunNotFound = 1,
  kRunNoMemory = 3,
  kRunBadModule = 4,
  kRunBadVersion = 5,
  kRunRuntimeError = 6,
};

// The process-wide records (created on first use).
ScriptSession& ProcessSession();
RunContext& ProcessRunContext();  // its session is ProcessSession()
ModuleCache& ProcessModuleCache();

// Allocates the tables and the empty-string slot 0; clears the hooks.
bool InitMachine(InterpreterState& state);
// Frees tables (freeTables) and strings: without freeStrings only the
// strings created by runs are emptied, the constants stay.
void ReleaseMachine(InterpreterState& state, bool freeTables, bool freeStrings);

// Reads a module image into an initialised state. False for a file that
// ends inside the header or a section, a count beyond a table's capacity, a
// bad index, or an unknown section type; the tables are never overrun.
bool LoadModuleBytes(InterpreterState& state, std::span<const std::byte> bytes);
// Reads path through source (FileModuleSource() when nullptr).
bool LoadModule(InterpreterState& state, const std::string& path, ModuleSource* source = nullptr);

// The module file name: name with its last extension replaced by ".kvm".
std::string ModuleFileName(std::string_view name);

// Loads (when state is empty) and runs the module name. keep: the state
// stays loaded for the next run; otherwise it is freed. Error code and text
// go to context.
bool RunModule(std::string_view name, std::string_view parameters,
               std::unique_ptr<InterpreterState>& state, bool keep, RunContext& context);

struct RunResult {
  bool success = false;
  int32_t errorCode = 0;
  std::string errorText;
};

// Runs a script through the module cache. filter keeps only "-", digits,
// letters and "_"; addPath prefixes the script directory and appends ".kvm"
// when the name lacks them.
RunResult RunNamedScript(ModuleCache& cache, RunContext& context, std::string_view name,
                         std::string_view parameters, bool filter, bool addPath);
RunResult RunNamedScript(std::string_view name, std::string_view parameters, bool filter,
                         bool addPath);

// For a process about to exit: closes the cached modules' script files and
// leaves the rest of their memory to the exit (freeing it would be most of
// the work of ending a CGI request). The cache must not be used after.
void LeaveModulesToProcessExit(ModuleCache& cache);

// Runs a module file without the cache; the return value is left in the
// session, error code and text in the context.
bool RunScriptFile(RunContext& context, std::string_view path, std::string_view parameters,
                   bool log);
bool RunScriptFile(std::string_view path, std::string_view parameters, bool log);

}  // namespace kiv
