// The machine's fast loop against its checked loop: random programs built
// from the instructions the fast loop runs itself, and from the runs it
// fuses (operand-operation-store, compare-and-jump, the for-loop body with
// its loop step, the call sequences, a jump to a return, a var parameter's
// field), must leave the same cells, registers, output and message both ways,
// with and without an instruction limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "engine/machine.h"
#include "module_builder.h"

namespace {

using kiv::Op;
using kivtest::ModuleBuilder;

struct Outcome {
  kivtest::MachineRun run;
  int32_t t = 0, b = 0, pc = 0, instrIndex = 0, frameMarkDepth = 0;
  int64_t budget = 0;
  std::array<int32_t, kiv::kDisplayCapacity> display{};
  std::vector<uint8_t> cells;  // the first 120 cells, byte for byte
};

Outcome RunOnce(const std::vector<std::byte>& image, int64_t budget, bool checked) {
  Outcome o;
  o.run = kivtest::RunImage(
      image, budget, [&](kiv::InterpreterState& s) { s.checkedLoopOnly = checked; },
      [&](kiv::InterpreterState& s) {
        o.t = s.t;
        o.b = s.b;
        o.pc = s.pc;
        o.instrIndex = s.instrIndex;
        o.frameMarkDepth = s.frameMarkDepth;
        o.budget = s.instructionBudget;
        o.display = s.display;
        o.cells.resize(120 * sizeof(kiv::StackCell));
        std::memcpy(o.cells.data(), s.stack.data(), o.cells.size());
      });
  return o;
}

// A random program of nIns instructions. Without backward jumps it always
// ends (the routine it calls does not call).
class Generator {
 public:
  Generator(uint32_t seed, bool backward) : rng_(seed), backward_(backward) {}

  std::vector<std::byte> Build() {
    ModuleBuilder m(8);  // program variables: cells 7..14 at level 1
    const int fn = m.AddRoutine(true, 2);
    const int n = 48;
    while (m.Here() < n) Piece(m, fn, n);
    m.Emit(Op::HALT);
    m.BeginRoutine(fn);  // fn: result at offset 0, parameter at 7, local at 8
    for (int i = 0; i < 6; ++i) Piece(m, -1, m.Here() + 8, 2);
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
  void Piece(ModuleBuilder& m, int routine, int end, int home = 1) {
    int here = m.Here();
    switch (Pick(0, 18)) {
      case 0:  // v := x op y
        m.Emit(Op::LDA, Level(home), Offset());
        Operand(m, home);
        Operand(m, home);
        m.Emit(IntOp());
        m.Emit(Op::STORE);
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
      case 17:  // a field of a var parameter: its address, maybe its value
        m.Emit(Op::LDV, Level(home), Offset());
        m.Emit(Op::ADDOFS, 0, Pick(0, 1) ? Pick(0, 3) : Constant());
        if (Pick(0, 1)) m.Emit(Op::LDIND);
        break;
      case 18:  // a string variable: a linked cell with its tag, copied and stored into
        m.Emit(Op::LDA, Level(home), Offset());
        m.Emit(Op::MKSTR);
        break;
      case 16:  // a jump to a return, as at the end of a branch
        m.Emit(Op::JMP, 0, m.Here() + 1);
        m.Emit(Pick(0, 1) ? Op::RETP : Op::RETF);
        break;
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
};

void ExpectSame(const Outcome& fast, const Outcome& checked, const std::string& label) {
  EXPECT_EQ(fast.run.status, checked.run.status) << label;
  EXPECT_EQ(fast.run.message, checked.run.message) << label;
  EXPECT_EQ(fast.run.output, checked.run.output) << label;
  EXPECT_EQ(fast.t, checked.t) << label;
  EXPECT_EQ(fast.b, checked.b) << label;
  EXPECT_EQ(fast.pc, checked.pc) << label;
  EXPECT_EQ(fast.instrIndex, checked.instrIndex) << label;
  EXPECT_EQ(fast.frameMarkDepth, checked.frameMarkDepth) << label;
  EXPECT_EQ(fast.budget, checked.budget) << label;
  EXPECT_EQ(fast.display, checked.display) << label;
  EXPECT_EQ(fast.cells, checked.cells) << label;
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

TEST(FastLoop, RandomProgramsRunAsInTheCheckedLoop) {
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    const bool limited = seed % 2 == 0;
    Generator g(seed, limited);
    const auto image = g.Build();
    // Limits that end runs at every point, including inside fused runs.
    const int64_t budget = limited ? static_cast<int64_t>(seed % 97) : -1;
    // A rare wild jump can make a program that never ends: such a one is
    // only run with a limit.
    if (!limited && RunOnce(image, 100000, true).run.status == kiv::kStatusBudget) continue;
    ExpectSame(RunOnce(image, budget, false), RunOnce(image, budget, true),
               "seed " + std::to_string(seed));
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
