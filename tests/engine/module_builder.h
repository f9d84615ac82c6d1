// Builds .kvm module images for the engine tests.
//
// The default program: identifier 1 is the program (level 0, its code at
// index 0), block 1 names it, block 2 is its variable area (7 header cells
// plus the program's variables, which live at level 1 from cell 7).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/module.h"
#include "engine/opcodes.h"
#include "engine/state.h"

namespace kivtest {

class ModuleBuilder {
 public:
  explicit ModuleBuilder(int programVariables = 4);

  // Appends an instruction; returns its index.
  int Emit(kiv::Op op, int16_t x = 0, int32_t y = 0);
  int EmitRaw(int16_t opcode, int16_t x, int32_t y);
  int Here() const { return static_cast<int>(code_.size()); }
  void PatchY(int index, int32_t y) { code_[static_cast<size_t>(index)].y = y; }

  // A procedure or function declared in the program (level 1), with
  // `locals` cells after the 7 header cells (parameters included). Returns
  // its identifier index; its code starts at the next Emit after Begin().
  int AddRoutine(bool function, int locals);
  void BeginRoutine(int ident);

  int AddArray(int16_t low, int16_t high, int16_t elementSize = 1);
  int AddReal(long double value);
  // A string constant at a fixed slot (text gets a NUL appended).
  void AddString(int32_t slot, const std::string& text);
  int AddCallSite(const std::string& text);
  int AddMap();
  // An extra raw section appended after the generated ones.
  void AddRawSection(int32_t type, int32_t count, const std::vector<std::byte>& entries);

  int32_t version = kiv::kModuleFormatVersion;
  std::string title = "test module";
  std::vector<kiv::IdentEntry> idents;
  std::vector<kiv::BlockEntry> blocks;  // index 0 unused

  std::vector<std::byte> Build() const;

 private:
  std::vector<kiv::Instruction> code_;
  std::vector<kiv::ArrayEntry> arrays_;
  std::vector<kiv::Real48> reals_;
  std::vector<std::pair<int32_t, std::string>> strings_;
  std::vector<std::string> callSites_;
  int maps_ = 0;
  std::vector<std::byte> extra_;
};

// Serves modules from memory and counts reads per path.
class MemorySource : public kiv::ModuleSource {
 public:
  std::map<std::string, std::vector<std::byte>> files;
  std::map<std::string, int> reads;
  bool Exists(const std::string& path) override { return files.count(path) != 0; }
  bool Read(const std::string& path, kiv::ModuleBytes& bytes) override {
    ++reads[path];
    auto it = files.find(path);
    if (it == files.end()) return false;
    bytes.Assign(it->second);
    return true;
  }
};

// Result of running a module image directly on a fresh machine.
struct MachineRun {
  bool ok = false;
  int status = 0;
  std::string message;
  std::string output;               // everything written
  std::vector<std::string> writes;  // one entry per output call
};

// Loads and runs image; inspect (when given) sees the state afterwards.
MachineRun RunImage(const std::vector<std::byte>& image, int64_t budget = 1000000,
                    const std::function<void(kiv::InterpreterState&)>& prepare = {},
                    const std::function<void(kiv::InterpreterState&)>& inspect = {});

}  // namespace kivtest
