// Arbitrary bytes as a module file: loaded through the runner (module
// cache, memory source) and run with an instruction budget. Any outcome is
// fine except a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "engine/runner.h"
#include "engine/state.h"

namespace {

class OneModule final : public kiv::ModuleSource {
 public:
  std::vector<std::byte> bytes;
  bool Exists(const std::string&) override { return true; }
  bool Read(const std::string&, kiv::ModuleBytes& out) override {
    out.Assign(bytes);
    return true;
  }
};

// A few signatures of every shape, so the built-in call path sees
// arguments, variable parameters, records and results.
void Register(kiv::InterpreterState& s, bool) {
  const char* shapes[] = {"P", "fiIs", "FsS", "PEe", "fA", "FcC", "PIBCS", "fr", "Fsiisbbsiiisss"};
  for (int n = 0; n < 9; ++n) s.signatures.Own()[static_cast<size_t>(n)] = shapes[n];
}

void Gate(int32_t number, kiv::InterpreterState&, kiv::BuiltinArgs& args, kiv::StackCell& result,
          kiv::ScriptSession&, std::string_view) {
  // Variable parameters get new values; results keep what they hold.
  if (number == 1) args[1].SetInt(args[0].Int() + 1);
  if (number == 6) args[0].SetInt(7);
  (void)result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The read instructions look at standard input: make it empty.
  if (!std::freopen("/dev/null", "r", stdin)) return 0;
  // The file functions can create, rename and erase files named by the
  // module: let them do so in a scratch directory of their own.
  char scratch[] = "/tmp/kivfuzz.XXXXXX";
  if (::mkdtemp(scratch) && ::chdir(scratch) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OneModule source;
  static kiv::ScriptSession session;
  source.bytes.assign(reinterpret_cast<const std::byte*>(data),
                      reinterpret_cast<const std::byte*>(data) + size);
  session.outputHook = [](std::string_view, bool) {};
  session.registerBuiltins = Register;
  session.builtinDispatcher = Gate;
  session.instructionLimit = 20000;
  kiv::RunContext context;
  context.session = &session;
  context.source = &source;
  kiv::ModuleCache cache;
  // Twice: the second run starts from the cached state.
  kiv::RunNamedScript(cache, context, "fuzz", "", false, false);
  kiv::RunNamedScript(cache, context, "fuzz", "", false, false);
  for (auto& e : cache.entries)
    if (e.state) kiv::ReleaseMachine(*e.state, true, true);
  return 0;
}
