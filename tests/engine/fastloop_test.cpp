// The machine's fast loop against its checked loop, the reference: random
// programs built from the instructions the fast loop runs itself, from the
// runs it fuses (operand-operation-store, compare-and-jump, the for-loop
// body with its loop step, the call sequences, a jump to a return, a var
// parameter's field, array elements), and -- in the wide programs -- from
// every instruction of the machine (strings, maps, records, reals, built-in
// calls, recursion, run-time errors, and raw instructions of any opcode),
// must leave the same observable state both ways, with and without an
// instruction limit: every cell at or below the top (a cell above the top is
// not observable), the registers, the string slots, the maps, output, status
// and message; and the same at every built-in call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "engine/machine.h"
#include "engine/opcodes.h"
#include "module_builder.h"

namespace {

using kiv::Op;
using kivtest::ModuleBuilder;

// What a run leaves that the module or the host can see.
struct Observed {
  int32_t t = 0, b = 0, frameMarkDepth = 0;
  std::vector<uint8_t> cells;  // cells 0 to t, byte for byte
  std::vector<std::pair<int32_t, std::string>> strings;  // slots in use
  std::vector<std::string> maps;  // fields and elements of each map
  size_t outputCalls = 0;
  // Not seen by a module, but they decide the slot numbers strings get next.
  std::array<int32_t, kiv::kFreeSlotCacheSize> freeSlotCache{};
  int32_t slotSearchPos = 0;
  bool operator==(const Observed&) const = default;
};

Observed Observe(const kiv::InterpreterState& s, size_t outputCalls) {
  Observed o;
  o.t = s.t;
  o.b = s.b;
  o.frameMarkDepth = s.frameMarkDepth;
  o.freeSlotCache = s.freeSlotCache;
  o.slotSearchPos = s.slotSearchPos;
  const int32_t top = std::clamp(s.t, -1, kiv::kStackTop);
  o.cells.resize(static_cast<size_t>(top + 1) * sizeof(kiv::StackCell));
  if (top >= 0) std::memcpy(o.cells.data(), s.stack.data(), o.cells.size());
  for (int32_t slot = 1; slot < s.slotEntryEnd && slot <= kiv::kMaxSlot; ++slot) {
    const auto& e = s.slots[static_cast<size_t>(slot)];
    if (e && e->inUse) o.strings.emplace_back(slot, std::string(kiv::SlotText(s, slot)));
  }
  for (int32_t i = 1; s.maps && i <= s.mapCount; ++i) {
    const kiv::MapEntry& m = s.maps[static_cast<size_t>(i)];
    std::ostringstream text;
    text << m.fields.currentKey << ' ' << m.fields.fetchedValue << ' ' << m.fields.highKey << ' '
         << m.fields.lowKey;
    std::vector<std::pair<int32_t, int32_t>> elements;
    if (m.map) m.map->ForEach([&](int32_t k, int32_t v) { elements.emplace_back(k, v); });
    std::sort(elements.begin(), elements.end());
    for (auto [k, v] : elements) text << ' ' << k << ':' << v;
    o.maps.push_back(text.str());
  }
  o.outputCalls = outputCalls;
  return o;
}

struct Outcome {
  kivtest::MachineRun run;
  int32_t pc = 0, instrIndex = 0;
  int64_t budget = 0;
  std::array<int32_t, kiv::kDisplayCapacity> display{};
  Observed end;
  std::vector<Observed> atBuiltins;  // at every built-in call, in order
  bool readAboveTop = false;  // what it saw is not defined
};

// Built-ins the wide programs call: 1 "PI" adds 1 to its var integer, 2
// "fii" returns the sum of its two integers; both first record what they
// see.
constexpr int kBuiltinIncrement = 1, kBuiltinSum = 2;

// The step families the translator made of the programs run so far.
std::set<std::string>& FamiliesSeen() {
  static std::set<std::string> seen;
  return seen;
}

Outcome RunOnce(const std::vector<std::byte>& image, int64_t budget, bool checked) {
  Outcome o;
  const kivtest::MachineRun* run = &o.run;
  o.run = kivtest::RunImage(
      image, budget,
      [&](kiv::InterpreterState& s) {
        s.checkedLoopOnly = checked;
        if (!checked)
          for (const std::string& family : kiv::TranslatedStepFamilies(s))
            if (!family.empty()) FamiliesSeen().insert(family);
        s.signatures.Own()[kBuiltinIncrement] = "PI";
        s.signatures.Own()[kBuiltinSum] = "fii";
        s.builtinGate = [&o, run](int32_t number, kiv::InterpreterState& st, kiv::BuiltinArgs& args,
                                  kiv::StackCell& result, kiv::ScriptSession&, std::string_view) {
          o.atBuiltins.push_back(Observe(st, run->writes.size()));
          auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
          if (number == kBuiltinIncrement) args[0].SetInt(wrap(int64_t{args[0].Int()} + 1));
          if (number == kBuiltinSum) result.SetInt(wrap(int64_t{args[0].Int()} + args[1].Int()));
        };
      },
      [&](kiv::InterpreterState& s) {
        o.pc = s.pc;
        o.instrIndex = s.instrIndex;
        o.budget = s.instructionBudget;
        o.display = s.display;
        o.end = Observe(s, 0);
        o.readAboveTop = s.readAboveTop;
      });
  return o;
}

// A random program of nIns instructions. Without backward jumps it always
// ends (the routine it calls does not call).
// Wide programs also use every other instruction, strings, maps, records,
// reals, appends to string variables and built-in calls, and their routine
// calls itself.
class Generator {
 public:
  Generator(uint32_t seed, bool backward, bool wide = false)
      : rng_(seed), backward_(backward), wide_(wide) {}

  std::vector<std::byte> Build() {
    ModuleBuilder m(8);  // program variables: cells 7..14 at level 1
    const int fn = m.AddRoutine(true, 2);
    m.AddArray(0, 5);        // array 1: six cells
    m.AddArray(-1, 2, 2);    // array 2: four elements of two cells
    if (wide_) {
      m.AddString(1, "ab");  // constant slots 1 to 3
      m.AddString(2, "abc");
      m.AddString(3, "x");
      m.AddMap();
      m.AddMap();
      m.AddReal(1.5);
      m.AddReal(-0.1);
      m.AddReal(1e30);
      m.AddCallSite("");
    }
    const int n = wide_ ? 64 : 48;
    while (m.Here() < n) Piece(m, fn, n);
    m.Emit(Op::HALT);
    m.BeginRoutine(fn);  // fn: result at offset 0, parameter at 7, local at 8
    const int body = m.Here() + 12;
    for (int i = 0; i < 6; ++i) Piece(m, wide_ ? fn : -1, body, 2);
    m.Emit(Op::RETF);
    return m.Build();
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Rare() { return Pick(0, 19) == 0; }
  int16_t Level(int home) { return static_cast<int16_t>(Rare() ? Pick(-1, 3) * 60 : home); }
  int32_t Offset() { return Rare() ? Pick(-3, 1) * 3000 : Pick(0, 15); }
  int32_t Constant() { return Rare() ? Pick(-2147483647 - 1, 2147483647) : Pick(-3, 20); }
  int32_t Target(int here, int end) {
    if (Rare()) return Pick(-2, end + 200);
    return backward_ ? Pick(0, end) : Pick(std::min(here + 1, end), end);
  }
  Op IntOp() {
    static constexpr Op kOps[] = {Op::ADDI, Op::SUBI, Op::MULI, Op::DIVI, Op::MODI, Op::EQI,
                                  Op::NEI,  Op::LTI,  Op::LEI,  Op::GTI,  Op::GEI,  Op::OR,
                                  Op::AND};
    return kOps[Pick(0, 12)];
  }
  void Operand(ModuleBuilder& m, int home) {
    if (Pick(0, 1))
      m.Emit(Op::LDV, Level(home), Offset());
    else
      m.Emit(Op::LDC, 0, Constant());
  }

  // One run of instructions; routine < 0 inside the routine (no calls).
  // A variable of the frame at level home (the program's 8, the routine's 2).
  int32_t Var(int home) { return home == 1 ? 7 + Pick(0, 7) : 7 + Pick(0, 1); }

  // The wide programs' pieces.
  void WidePiece(ModuleBuilder& m, int routine, int end, int home) {
    const int16_t level = static_cast<int16_t>(home);
    switch (Pick(0, 19)) {
      case 17:  // v := x op length(s)
        m.Emit(Op::LDA, level, Var(home));
        Operand(m, home);
        m.Emit(Op::LDV, level, Var(home));
        m.Emit(Op::STDFN, 0, 20);
        m.Emit(IntOp());
        m.Emit(Op::STORE);
        break;
      case 16:  // fn(var s, x op y): a string variable parameter and a computed one
        // (rarely: the routine's body often reads above the top)
        if (routine > 0 && Pick(0, 3) == 0) {
          m.Emit(Op::MARK, 0, routine);
          m.Emit(Op::LDA, Level(home), Var(home));
          m.Emit(Op::MKSTR);
          Operand(m, home);
          Operand(m, home);
          m.Emit(IntOp());
          m.Emit(Op::CALL, 0, Rare() ? Pick(0, 12) : 8);
          m.Emit(Op::UPDISP, static_cast<int16_t>(home - 1), home);
          m.Emit(Op::WRITE, 0, 1);
        }
        break;
      case 14:  // a string variable takes a concatenation, or another's slot
        m.Emit(Op::LDA, level, Var(home));
        m.Emit(Op::LDV, level, Var(home));
        if (Pick(0, 1)) m.Emit(Op::LDIND);  // a var parameter's string
        if (Pick(0, 2)) {
          if (Pick(0, 2))
            m.Emit(Op::LDC, 0, Pick(0, 1) ? Pick(1, 3) : Pick(65, 90));
          else
            m.Emit(Op::LDV, level, Var(home));
          m.Emit(Op::CONCAT, 0, Pick(0, 15));
        }
        m.Emit(Op::ASSIGNS);
        break;
      case 15:  // a string function's return: its result variable's slot to the result
      {
        const int32_t result = Var(home);
        m.Emit(Op::LDA, level, 0);
        m.Emit(Op::LDV, level, result);
        m.Emit(Op::STORE);
        m.Emit(Op::LDA, level, result);
        m.Emit(Op::LDC, 0, 0);
        m.Emit(Op::STORE);
        m.Emit(Op::RETF);
        break;
      }
      case 0:  // a string variable takes a copy of a constant, or of another
        m.Emit(Op::LDA, level, Var(home));
        if (Pick(0, 1))
          m.Emit(Op::LDC, 0, Pick(1, 3));
        else
          m.Emit(Op::LDV, level, Var(home));
        m.Emit(Op::COPYS);
        break;
      case 1:  // write a string, or a concatenation released after writing
        m.Emit(Op::LDV, level, Var(home));
        if (Pick(0, 1)) {
          m.Emit(Op::LDC, 0, Pick(1, 3));
          m.Emit(Op::CONCAT, 0, Pick(0, 3));
          m.Emit(Op::WRITEST);
        } else {
          m.Emit(Op::WRITES);
        }
        break;
      case 2:  // compare strings and branch
        m.Emit(Op::LDV, level, Var(home));
        m.Emit(Op::LDC, 0, Pick(1, 3));
        m.Emit(Op::STRCMP, 0, Pick(1, 3) | (Pick(1, 7) << 4));
        m.Emit(Op::JMPF, 0, Target(m.Here(), end));
        break;
      case 3: {  // a map element: select, then store or read
        const int32_t map = Pick(1, 2);
        m.Emit(Op::LDA, level, Var(home));
        m.Emit(Op::LDC, 0, Pick(-1, 4));
        m.Emit(Op::MAPSEL, 0, map);
        if (Pick(0, 1)) {
          Operand(m, home);
          m.Emit(Op::STORE);
        } else {
          m.Emit(Op::LDIND);
          m.Emit(Op::WRITE, 0, 1);
        }
        break;
      }
      case 4:  // a map's bounds
        m.Emit(Op::MAPBND, static_cast<int16_t>(Pick(1, 2)), Pick(0, 1));
        m.Emit(Op::WRITE, 0, 1);
        break;
      case 5:  // records: copy a block of cells, or load one onto the stack
        if (Pick(0, 1)) {
          m.Emit(Op::LDA, level, Var(home));
          m.Emit(Op::LDA, level, Var(home));
          m.Emit(Op::CPBLK, 0, Pick(1, 3));
        } else {
          m.Emit(Op::LDA, level, Var(home));
          m.Emit(Op::LDBLK, 0, Pick(1, 3));
        }
        break;
      case 6: {  // reals: arithmetic, comparisons, writes
        m.Emit(Op::LDR, 0, Pick(1, 3));
        if (Pick(0, 1)) {
          m.Emit(Op::LDR, 0, Pick(1, 3));
        } else {
          Operand(m, home);
          m.Emit(Op::FLOAT, 0, 0);
        }
        static constexpr Op kReal[] = {Op::ADDR, Op::SUBR, Op::MULR, Op::DIVR, Op::LTR, Op::EQR};
        m.Emit(kReal[Pick(0, 5)]);
        m.Emit(Op::WRITE, 0, 2);
        break;
      }
      case 7:  // built-in calls
        if (Pick(0, 1)) {
          m.Emit(Op::LDA, level, Var(home));
          m.Emit(Op::BUILTIN, kBuiltinIncrement, 0);
        } else {
          Operand(m, home);
          Operand(m, home);
          m.Emit(Op::BUILTIN, kBuiltinSum, 0);
          m.Emit(Op::WRITE, 0, 1);
        }
        break;
      case 8:  // a string variable made, a char stored into it
        m.Emit(Op::LDA, level, Var(home));
        m.Emit(Op::MKSTR);
        m.Emit(Op::LDC, 0, Pick(65, 90));
        m.Emit(Op::STCH, 0, Pick(-1, 3));
        break;
      case 9:  // write an integer, with a width
        Operand(m, home);
        if (Pick(0, 1)) {
          m.Emit(Op::LDC, 0, Pick(0, 6));
          m.Emit(Op::WRITEW, 0, 1);
        } else {
          m.Emit(Op::WRITE, 0, 1);
        }
        break;
      case 10:  // a case dispatch over a small table
        Operand(m, home);
        {
          const int at = m.Emit(Op::CASE, static_cast<int16_t>(Pick(0, 1)), 0);
          m.PatchY(at, m.Here() + 1);
          m.Emit(Op::JMP, 0, m.Here() + 5);
          m.Emit(Op::CASEENT, 0, Pick(0, 3));
          m.Emit(Op::CASEENT, 0, m.Here() + 3);
          m.Emit(Op::CASEENT, 0, Pick(0, 3));
          m.Emit(Op::CASEENT, 0, m.Here() + 1);
        }
        break;
      case 12:  // a string's characters and length: s[i], ord, chr, length
        if (Pick(0, 1)) {
          m.Emit(Op::LDV, level, Var(home));
          if (Pick(0, 1))
            m.Emit(Op::LDC, 0, Pick(-1, 4));
          else
            Operand(m, home);
          m.Emit(Op::STRCH);
          m.Emit(Op::STDFN, 0, Pick(0, 3) ? 6 : 5);
        } else {
          Operand(m, home);
          m.Emit(Op::STDFN, 0, Pick(0, 1) ? 20 : 5);
        }
        m.Emit(Op::WRITE, 0, Pick(0, 1) ? 1 : 4);
        break;
      case 13:  // append a char, a constant, a variable or a temporary to a string variable
        m.Emit(Op::LDC, 0, 0);
        m.Emit(Op::LDA, level, Var(home));
        switch (Pick(0, 3)) {
          case 0:
            m.Emit(Op::LDC, 0, Pick(65, 90));
            m.Emit(Op::STDFN, 0, 75);
            break;
          case 1:
            m.Emit(Op::LDC, 0, Pick(0, 3));
            m.Emit(Op::STDFN, 1, 75);
            break;
          case 2:
            m.Emit(Op::LDV, level, Var(home));
            m.Emit(Op::STDFN, static_cast<int16_t>(Pick(0, 1) ? 1 : 5), 75);
            break;
          default:
            m.Emit(Op::LDV, level, Var(home));
            m.Emit(Op::LDC, 0, Pick(1, 3));
            m.Emit(Op::CONCAT, 0, Pick(0, 3));
            m.Emit(Op::STDFN, 5, 75);
            break;
        }
        break;
      case 11:  // recursion through the routine
        if (routine > 0) {
          m.Emit(Op::MARK, 0, routine);
          Operand(m, home);
          m.Emit(Op::CALL, 0, 7);
          m.Emit(Op::UPDISP, static_cast<int16_t>(home - 1), home);
          m.Emit(Op::WRITE, 0, 1);
        }
        break;
      default: {  // any instruction at all, with small operands
        const auto& row = kiv::kOpcodes[static_cast<size_t>(Pick(0, kiv::kOpcodeCount - 1))];
        m.EmitRaw(static_cast<int16_t>(row.number), static_cast<int16_t>(Pick(-1, 3)),
                  Rare() ? Constant() : Pick(-1, 12));
        break;
      }
    }
  }

  void Piece(ModuleBuilder& m, int routine, int end, int home = 1) {
    int here = m.Here();
    if (wide_ && Pick(0, 2) == 0) return WidePiece(m, routine, end, home);
    switch (Pick(0, 23)) {
      case 0:  // v := x op y, maybe at the end of a while body
        m.Emit(Op::LDA, Level(home), Offset());
        Operand(m, home);
        Operand(m, home);
        m.Emit(IntOp());
        m.Emit(Op::STORE);
        if (Pick(0, 2) == 0) m.Emit(Op::JMP, 0, Target(here, end));
        break;
      case 1:  // v := x
        m.Emit(Op::LDA, Level(home), Offset());
        Operand(m, home);
        m.Emit(Op::STORE);
        break;
      case 2:  // if x op y
        Operand(m, home);
        Operand(m, home);
        m.Emit(IntOp());
        m.Emit(Op::JMPF, 0, Target(here, end));
        break;
      case 3:  // x op, maybe STORE or JMPF
        Operand(m, home);
        m.Emit(IntOp());
        if (Pick(0, 1)) m.Emit(Pick(0, 1) ? Op::STORE : Op::JMPF, 0, Target(here, end));
        break;
      case 4:
        m.Emit(IntOp());
        if (Pick(0, 1))
          m.Emit(Op::JMPF, 0, Target(here, end));
        else
          m.Emit(Op::STORE);
        break;
      case 5:
        Operand(m, home);
        break;
      case 6:
        m.Emit(Op::LDA, Level(home), Offset());
        break;
      case 7: {
        static constexpr Op kOps[] = {Op::LDIND, Op::NOT, Op::NEGI, Op::STORE, Op::ADDOFS};
        m.Emit(kOps[Pick(0, 4)], 0, Constant());
        break;
      }
      case 8:
        m.Emit(Pick(0, 1) ? Op::JMP : Op::JMPF, 0, Target(here, end));
        break;
      case 9: {  // a for loop over a variable
        m.Emit(Op::LDA, Level(home), Offset());
        m.Emit(Op::LDC, 0, Pick(-2, 3));
        m.Emit(Op::LDC, 0, Pick(-2, 3));
        static constexpr Op kFor[] = {Op::FOR1UP, Op::FOR2UP, Op::FOR1DN, Op::FOR2DN};
        m.Emit(kFor[Pick(0, 3)], 0, Target(here, end));
        break;
      }
      case 10:
        if (routine > 0) {  // fn(x)
          m.Emit(Op::MARK, 0, Rare() ? Pick(-1, 5) : routine);
          Operand(m, home);
          m.Emit(Op::CALL, 0, Rare() ? Pick(0, 12) : 7);
          m.Emit(Op::UPDISP, static_cast<int16_t>(Pick(-1, 1)), Pick(0, 2));
        }
        break;
      case 11:
        m.Emit(Pick(0, 1) ? Op::RETP : Op::RETF);
        break;
      case 14:
        if (routine > 0) {  // fn(x op y)
          m.Emit(Op::MARK, 0, Rare() ? Pick(-1, 5) : routine);
          Operand(m, home);
          Operand(m, home);
          m.Emit(IntOp());
          m.Emit(Op::CALL, 0, Rare() ? Pick(0, 12) : 7);  // the operation leaves one cell
        }
        break;
      case 15: {  // for v := a to b do w := x op y, the body in front of the loop step
        m.Emit(Op::LDA, Level(home), Offset());
        m.Emit(Op::LDC, 0, Pick(-2, 3));
        m.Emit(Op::LDC, 0, Pick(-2, 3));
        m.Emit(Pick(0, 1) ? Op::FOR1UP : Op::FOR1DN, 0, Target(m.Here(), end));
        const int body = m.Here();
        m.Emit(Op::LDA, Level(home), Offset());
        Operand(m, home);
        Operand(m, home);
        m.Emit(IntOp());
        m.Emit(Op::STORE);
        // Back to the body only with a limit: the body may change the loop.
        m.Emit(Pick(0, 1) ? Op::FOR2UP : Op::FOR2DN, 0, backward_ ? body : Target(m.Here(), end));
        break;
      }
      case 21: {  // for v := a to b do element := x
        m.Emit(Op::LDA, Level(home), Offset());
        m.Emit(Op::LDC, 0, Pick(-2, 3));
        m.Emit(Op::LDC, 0, Pick(-2, 8));
        m.Emit(Pick(0, 1) ? Op::FOR1UP : Op::FOR1DN, 0, Target(m.Here(), end));
        const int body = m.Here();
        m.Emit(Op::LDA, Level(home), Offset());
        Operand(m, home);
        m.Emit(Op::INDEX1, 0, 1);
        Operand(m, home);
        m.Emit(Op::STORE);
        m.Emit(Pick(0, 1) ? Op::FOR2UP : Op::FOR2DN, 0, backward_ ? body : Target(m.Here(), end));
        break;
      }
      case 17:  // a field of a var parameter: its address, maybe its value
        m.Emit(Op::LDV, Level(home), Offset());
        m.Emit(Op::ADDOFS, 0, Pick(0, 1) ? Pick(0, 3) : Constant());
        if (Pick(0, 1)) m.Emit(Op::LDIND);
        break;
      case 22: {  // p^.f := p^.f op x
        const int16_t level = Level(home);
        const int32_t p = Offset(), f = Pick(0, 1) ? Pick(0, 3) : Constant();
        m.Emit(Op::LDV, level, p);
        m.Emit(Op::ADDOFS, 0, f);
        m.Emit(Op::LDV, level, p);
        m.Emit(Op::ADDOFS, 0, f);
        m.Emit(Op::LDIND);
        Operand(m, home);
        m.Emit(IntOp());
        m.Emit(Op::STORE);
        break;
      }
      case 23:  // if p^.f op x
        m.Emit(Op::LDV, Level(home), Offset());
        m.Emit(Op::ADDOFS, 0, Pick(0, 1) ? Pick(0, 3) : Constant());
        m.Emit(Op::LDIND);
        Operand(m, home);
        m.Emit(IntOp());
        m.Emit(Op::JMPF, 0, Target(here, end));
        break;
      case 18:  // a string variable: a linked cell with its tag, copied and stored into
        m.Emit(Op::LDA, Level(home), Offset());
        m.Emit(Op::MKSTR);
        break;
      case 16:  // a jump to a return, as at the end of a branch
        m.Emit(Op::JMP, 0, m.Here() + 1);
        m.Emit(Pick(0, 1) ? Op::RETP : Op::RETF);
        break;
      case 19:  // an array element's address; its value, or a store into it
      case 20: {
        const bool scaled = Pick(0, 1);
        m.Emit(Op::LDA, Level(home), Offset());
        if (Pick(0, 1))
          m.Emit(Op::LDV, Level(home), Offset());
        else
          m.Emit(Op::LDC, 0, Pick(-2, 6));
        m.Emit(scaled ? Op::INDEX : Op::INDEX1, 0, Rare() ? Pick(-1, 3) : (scaled ? 2 : 1));
        const int then = Pick(0, 2);
        if (then == 1) {
          m.Emit(Op::LDIND);
          if (const int branch = Pick(0, 2)) {  // if element / if not element
            if (branch == 2) m.Emit(Op::NOT);
            m.Emit(Op::JMPF, 0, Target(here, end));
          }
        } else if (then == 2) {
          Operand(m, home);
          m.Emit(Op::STORE);
        }
        break;
      }
      case 12:
        m.Emit(Op::HALT);
        break;
      case 13:
        m.EmitRaw(static_cast<int16_t>(Pick(0, 1) ? 13 : 200), 0, 0);  // not executable
        break;
    }
  }

  std::mt19937 rng_;
  bool backward_;
  bool wide_;
};

// The first cell in which two cell images differ, with both its images;
// empty when they are the same.
std::string FirstDifferentCell(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  constexpr size_t kCell = sizeof(kiv::StackCell);
  auto hex = [](const std::vector<uint8_t>& v, size_t at) {
    std::ostringstream out;
    for (size_t i = at; i < at + kCell && i < v.size(); ++i)
      out << "0123456789abcdef"[v[i] >> 4] << "0123456789abcdef"[v[i] & 15];
    return out.str();
  };
  for (size_t at = 0; at < std::max(a.size(), b.size()); at += kCell) {
    if (at >= a.size() || at >= b.size() ||
        !std::equal(a.begin() + at, a.begin() + at + kCell, b.begin() + at))
      return "cell " + std::to_string(at / kCell) + ": " + hex(a, at) + " against " + hex(b, at);
  }
  return "";
}

void ExpectSame(const Outcome& fast, const Outcome& checked, const std::string& label) {
  EXPECT_EQ(fast.run.status, checked.run.status) << label;
  EXPECT_EQ(fast.run.message, checked.run.message) << label;
  EXPECT_EQ(fast.run.output, checked.run.output) << label;
  EXPECT_EQ(fast.pc, checked.pc) << label;
  EXPECT_EQ(fast.instrIndex, checked.instrIndex) << label;
  EXPECT_EQ(fast.budget, checked.budget) << label;
  EXPECT_EQ(fast.display, checked.display) << label;
  EXPECT_EQ(fast.end.t, checked.end.t) << label;
  EXPECT_EQ(fast.end.b, checked.end.b) << label;
  EXPECT_EQ(fast.end.frameMarkDepth, checked.end.frameMarkDepth) << label;
  EXPECT_EQ(FirstDifferentCell(fast.end.cells, checked.end.cells), "") << label;
  EXPECT_EQ(fast.end.strings, checked.end.strings) << label;
  EXPECT_EQ(fast.end.maps, checked.end.maps) << label;
  EXPECT_EQ(fast.end.freeSlotCache, checked.end.freeSlotCache) << label;
  EXPECT_EQ(fast.end.slotSearchPos, checked.end.slotSearchPos) << label;
  ASSERT_EQ(fast.atBuiltins.size(), checked.atBuiltins.size()) << label;
  for (size_t i = 0; i < fast.atBuiltins.size(); ++i)
    EXPECT_TRUE(fast.atBuiltins[i] == checked.atBuiltins[i]) << label << ", built-in call " << i;
}

// Operands that are linked string variables (tag, list link): a fused
// step copies them as the instructions do.
TEST(FastLoop, FusedStepsCopyLinkedCellsAsTheInstructionsDo) {
  for (Op op : {Op::ADDI, Op::EQI, Op::OR}) {
    ModuleBuilder m(8);
    m.Emit(Op::LDA, 1, 7);  // cells 7 and 8 become string variables; 8 links to 7
    m.Emit(Op::MKSTR);
    m.Emit(Op::LDA, 1, 8);
    m.Emit(Op::MKSTR);
    m.Emit(Op::LDA, 1, 9);  // v := s8 op s8, then a loop doing the same
    m.Emit(Op::LDV, 1, 8);
    m.Emit(Op::LDV, 1, 8);
    m.Emit(op);
    m.Emit(Op::STORE);
    m.Emit(Op::LDA, 1, 10);
    m.Emit(Op::LDC, 0, 1);
    m.Emit(Op::LDC, 0, 3);
    m.Emit(Op::FOR1UP, 0, m.Here() + 7);
    m.Emit(Op::LDA, 1, 8);  // into the string variable itself
    m.Emit(Op::LDV, 1, 7);
    m.Emit(Op::LDV, 1, 8);
    m.Emit(op);
    m.Emit(Op::STORE);
    m.Emit(Op::FOR2UP, 0, m.Here() - 5);
    m.Emit(Op::HALT);
    const auto image = m.Build();
    ExpectSame(RunOnce(image, -1, false), RunOnce(image, -1, true), "linked operands");
  }
}

// The translator resolves variables of display levels that nothing in the
// code changes to cell indexes. A call whose frame names, by the time it is
// made, a routine one level further out than its MARK's (only hand-made
// code) changes such a level: the code after it must see the new display.
TEST(FastLoop, ACallThatChangesAPinnedLevelIsSeenByTheCodeAfterIt) {
  ModuleBuilder m(4);  // program variables: cells 7..10 at level 1
  const int fn = m.AddRoutine(false, 1);
  kiv::IdentEntry outer = m.idents[static_cast<size_t>(fn)];
  outer.level = 0;  // its frame becomes level 1's
  m.idents.push_back(outer);
  const int outerIdent = static_cast<int>(m.idents.size() - 1);
  m.Emit(Op::LDA, 1, 7);  // v7 := 5; write v7
  m.Emit(Op::LDC, 0, 5);
  m.Emit(Op::STORE);
  m.Emit(Op::LDV, 1, 7);
  m.Emit(Op::WRITE, 0, 1);
  m.Emit(Op::MARK, 0, fn);  // the frame at cells 11..18; its routine cell 15 := outer
  m.Emit(Op::LDA, 0, 15);
  m.Emit(Op::LDC, 0, outerIdent);
  m.Emit(Op::STORE);
  m.Emit(Op::CALL, 0, 6);
  m.Emit(Op::HALT);
  const int body = m.Here();  // level 1 is now the new frame: v7 is cell 18
  m.Emit(Op::LDA, 1, 7);
  m.Emit(Op::LDV, 1, 7);
  m.Emit(Op::LDC, 0, 9);
  m.Emit(Op::ADDI);
  m.Emit(Op::STORE);
  m.Emit(Op::LDV, 1, 7);
  m.Emit(Op::WRITE, 0, 1);
  m.Emit(Op::RETP);
  m.idents[static_cast<size_t>(outerIdent)].address = body;
  const auto image = m.Build();
  for (int64_t budget : {int64_t{-1}, int64_t{13}, int64_t{100}}) {
    const Outcome checked = RunOnce(image, budget, true);
    ASSERT_FALSE(checked.readAboveTop);
    ExpectSame(RunOnce(image, budget, false), checked, "budget " + std::to_string(budget));
  }
  EXPECT_EQ(RunOnce(image, -1, false).run.output, "59");
}

// Runs count programs both ways. A program that reads a cell above the top
// sees a value that is not defined, so its runs are not compared; most are.
void RunSeeds(uint32_t count, bool wide) {
  uint32_t compared = 0;
  for (uint32_t seed = 1; seed <= count; ++seed) {
    const bool limited = seed % 2 == 0;
    Generator g(seed, limited, wide);
    const auto image = g.Build();
    // Limits that end runs at every point, including inside fused runs.
    const int64_t budget = limited ? static_cast<int64_t>(seed % 97) : -1;
    // A rare wild jump can make a program that never ends: such a one is
    // only run with a limit.
    if (!limited && RunOnce(image, 100000, true).run.status == kiv::kStatusBudget) continue;
    const Outcome checked = RunOnce(image, budget, true);
    if (checked.readAboveTop) continue;
    ++compared;
    ExpectSame(RunOnce(image, budget, false), checked,
               std::string(wide ? "wide " : "") + "seed " + std::to_string(seed));
    if (testing::Test::HasFailure()) {
      // KIVWEB_KEEP_FAILED=file keeps the failing module for kvdis.
      if (const char* keep = std::getenv("KIVWEB_KEEP_FAILED")) {
        if (FILE* f = std::fopen(keep, "wb")) {
          std::fwrite(image.data(), 1, image.size(), f);
          std::fclose(f);
        }
      }
      break;
    }
  }
  EXPECT_GT(compared, count / 2);

}

TEST(FastLoop, RandomProgramsRunAsInTheCheckedLoop) { RunSeeds(1500, false); }

TEST(FastLoop, WideRandomProgramsRunAsInTheCheckedLoop) { RunSeeds(5000, true); }

// The random programs give the translator every fused run it has: each
// family (a shape, a shape with its operation fixed, a shape over pinned
// levels) in one form or another.
TEST(FastLoop, RandomProgramsCoverEveryFusedStep) {
  RunSeeds(300, false);
  RunSeeds(300, true);
  for (const std::string& family : kiv::StepFamilies())
    EXPECT_TRUE(FamiliesSeen().count(family)) << family << " never made";
}

}  // namespace
