/*
 * Assembles module images in memory and runs them on a new machine for the engine tests. Entries
 * and instructions pile up in vectors, and Build turns them into one byte image: a header, then
 * sections that each start with a type and a count. RunImage loads such an image, interprets it
 * and copies the outcome into a MachineRun. Indexes returned while building go into later
 * instructions or entries, so a table entry has to be added before code can refer to it.
 */
#include "module_builder.h"

#include <functional>

#include "engine/machine.h"
#include "engine/runner.h"

namespace kivtest {

using namespace kiv;

namespace {

// Lowest byte first; the unsigned cast keeps the shifts well defined for negatives, so -2 becomes
// fe ff ff ff.
void Append32(std::vector<std::byte>& out, int32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
}

template <typename Encode>
void AppendRecord(std::vector<std::byte>& out, size_t size, Encode encode) {
  // The offset is taken before growing and the span after it, because resize may move the buffer.
  // The span is valid only during the encode call.
  size_t at = out.size();
  out.resize(at + size);
  encode(std::span<std::byte>(out).subspan(at, size));
}

}  // namespace

// Entry 0 of both tables keeps its defaults. With 4 program variables, block 2 gets varSize 11.
ModuleBuilder::ModuleBuilder(int programVariables) {
  idents.resize(2);
  idents[1].kind = kIdentProcedure;
  idents[1].level = 0;
  idents[1].address = 0;
  blocks.resize(3);
  blocks[1].lastIdent = 1;
  blocks[2].varSize = static_cast<int16_t>(7 + programVariables);
}

int ModuleBuilder::EmitRaw(int16_t opcode, int16_t x, int32_t y) {
  code_.push_back({opcode, x, y});
  return Here() - 1;
}

int ModuleBuilder::Emit(Op op, int16_t x, int32_t y) {
  return EmitRaw(static_cast<int16_t>(op), x, y);
}

// Adds one block and one identifier that point at each other. On a new builder the first routine
// gets identifier 2 and block 3; 2 locals give varSize 9.
int ModuleBuilder::AddRoutine(bool function, int locals) {
  BlockEntry block;
  block.varSize = static_cast<int16_t>(7 + locals);
  blocks.push_back(block);
  IdentEntry e;
  e.kind = function ? kIdentFunction : kIdentProcedure;
  e.level = 1;
  e.reference = static_cast<int16_t>(blocks.size() - 1);
  idents.push_back(e);
  int ident = static_cast<int>(idents.size() - 1);
  blocks.back().lastIdent = static_cast<int16_t>(ident);
  return ident;
}

// Call this just before emitting the routine's first instruction, since it records the current
// code position.
void ModuleBuilder::BeginRoutine(int ident) { idents[static_cast<size_t>(ident)].address = Here(); }

// Returns a 1-based index: the first array is 1.
int ModuleBuilder::AddArray(int16_t low, int16_t high, int16_t elementSize) {
  ArrayEntry a;
  a.low = low;
  a.high = high;
  a.elementSize = elementSize;
  arrays_.push_back(a);
  return static_cast<int>(arrays_.size());
}

int ModuleBuilder::AddReal(long double value) {
  Real48 r{};
  LongToReal48(value, r);
  reals_.push_back(r);
  return static_cast<int>(reals_.size());
}

void ModuleBuilder::AddString(int32_t slot, const std::string& text) { strings_.emplace_back(slot, text); }

// Unlike arrays and reals, call sites are numbered from 0. Build stores the length in one byte, so
// text must not exceed 255 bytes.
int ModuleBuilder::AddCallSite(const std::string& text) {
  callSites_.push_back(text);
  return static_cast<int>(callSites_.size() - 1);
}

int ModuleBuilder::AddMap() { return ++maps_; }

// The count is written as given, so the caller must make it agree with the entries.
void ModuleBuilder::AddRawSection(int32_t type, int32_t count, const std::vector<std::byte>& entries) {
  Append32(extra_, type);
  Append32(extra_, count);
  extra_.insert(extra_.end(), entries.begin(), entries.end());
}

std::vector<std::byte> ModuleBuilder::Build() const {
  std::vector<std::byte> out(kvm::kHeaderSize);
  ModuleHeader h;
  h.version = version;
  h.title = title;
  h.mainBlock = 1;
  EncodeModuleHeader(h, out);

  // Identifiers: indexes 0..count.
  Append32(out, 1);
  // The count is the last index, not the number of records: two identifiers are written with count
  // 1.
  Append32(out, static_cast<int32_t>(idents.size() - 1));
  for (const auto& e : idents)
    AppendRecord(out, kvm::kIdentSize, [&](std::span<std::byte> b) { EncodeIdentEntry(e, b); });
  Append32(out, 3);
  Append32(out, static_cast<int32_t>(blocks.size() - 1));
  // Block 0 is not written, so here the count does equal the number of records.
  for (size_t i = 1; i < blocks.size(); ++i)
    AppendRecord(out, kvm::kBlockSize, [&](std::span<std::byte> b) { EncodeBlockEntry(blocks[i], b); });
  if (!arrays_.empty()) {
    Append32(out, 2);
    Append32(out, static_cast<int32_t>(arrays_.size()));
    for (const auto& a : arrays_)
      AppendRecord(out, kvm::kArraySize, [&](std::span<std::byte> b) { EncodeArrayEntry(a, b); });
  }
  if (!reals_.empty()) {
    Append32(out, 4);
    Append32(out, static_cast<int32_t>(reals_.size()));
    for (const auto& r : reals_)
      for (uint8_t v : r) out.push_back(std::byte{v});
  }
  if (!strings_.empty()) {
    Append32(out, 5);
    Append32(out, static_cast<int32_t>(strings_.size()));
    for (const auto& [slot, text] : strings_) {
      Append32(out, slot);
      // The length includes the NUL: "ab" is stored with length 3.
      Append32(out, static_cast<int32_t>(text.size() + 1));
      for (char c : text) out.push_back(std::byte(static_cast<uint8_t>(c)));
      out.push_back(std::byte{0});
    }
  }
  if (!callSites_.empty()) {
    // Indexes 0..count: a single call site still needs count 1.
    std::vector<std::string> sites = callSites_;
    if (sites.size() == 1) sites.emplace_back();
    Append32(out, 6);
    Append32(out, static_cast<int32_t>(sites.size() - 1));
    for (const auto& s : sites) {
      out.push_back(std::byte(static_cast<uint8_t>(s.size())));
      for (char c : s) out.push_back(std::byte(static_cast<uint8_t>(c)));
    }
  }
  if (maps_ > 0) {
    Append32(out, 7);
    Append32(out, maps_);
    for (int i = 0; i < maps_; ++i) {
      MapFields f;
      AppendRecord(out, kvm::kMapSize, [&](std::span<std::byte> b) { EncodeMapEntry(f, b); });
    }
  }
  if (!code_.empty()) {
    // Indexes 0..count: a one-instruction program gets a trailing halt.
    std::vector<Instruction> code = code_;
    if (code.size() == 1) code.push_back({static_cast<int16_t>(Op::HALT), 0, 0});
    Append32(out, 255);
    Append32(out, static_cast<int32_t>(code.size() - 1));
    for (const auto& i : code)
      AppendRecord(out, kvm::kInstrSize, [&](std::span<std::byte> b) { EncodeInstruction(i, b); });
  }
  out.insert(out.end(), extra_.begin(), extra_.end());
  return out;
}

// When loading fails, neither callback runs and ok stays false. Otherwise prepare runs after the
// hooks and budget are set, so it can replace them, and inspect runs before the machine is
// released.
MachineRun RunImage(const std::vector<std::byte>& image, int64_t budget,
                    const std::function<void(InterpreterState&)>& prepare,
                    const std::function<void(InterpreterState&)>& inspect) {
  MachineRun run;
  auto state = std::make_unique<InterpreterState>();
  if (!InitMachine(*state) || !LoadModuleBytes(*state, image)) {
    run.message = "load failed";
    return run;
  }
  // A write of "ab" with newline adds "ab" to writes but "ab\n" to output.
  state->outputHook = [&](std::string_view text, bool newline) {
    run.writes.emplace_back(text);
    run.output += text;
    if (newline) run.output += '\n';
  };
  state->inputHook = [](StackCell&, int32_t, int32_t, std::string&) {};
  state->instructionBudget = budget;
  if (prepare) prepare(*state);
  ScriptSession session;
  run.ok = Interpret(*state, "", &session);
  run.status = state->status;
  run.message = state->errorMessage;
  if (inspect) inspect(*state);
  ReleaseMachine(*state, true, true);
  return run;
}

}  // namespace kivtest
