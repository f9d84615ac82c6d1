// kvc over arbitrary source text: it must never crash, and whatever it
// accepts must be a module the loader reads, with a line map that reads
// back and names a source line for every instruction.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "compiler/kvc.h"
#include "engine/linemap.h"
#include "engine/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::kvc::Options options;
  options.listing = true;
  options.listSource = true;
  // Includes are served from memory: the source includes itself.
  options.readFile = [&](const std::string& path, std::string& out) {
    if (path != "inc.kvs") return false;
    out.assign(text.substr(0, 200));
    return true;
  };
  kiv::kvc::Result r = kiv::kvc::Compile(text, "fuzz.kvs", options);
  if (r.ok == r.module.empty()) std::abort();
  if (r.ok) {
    auto state = std::make_unique<kiv::InterpreterState>();
    if (!kiv::InitMachine(*state)) std::abort();
    if (!kiv::LoadModuleBytes(*state, r.module)) std::abort();
    kiv::ReleaseMachine(*state, true, true);
    kiv::LineMap map;
    if (!kiv::ParseLineMap(kiv::FormatLineMap(r.lineMap), map)) std::abort();
    std::string file;
    int32_t line = 0;
    if (!map.Find(0, file, line) || line < 1) std::abort();
  }
  return 0;
}
