// The script machine run on modules built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>
#include <fstream>
#include <iterator>

#include "engine/machine.h"
#include "engine/runner.h"
#include "module_builder.h"
#include "testutil.h"

namespace {

using kiv::Op;
using kivtest::ModuleBuilder;
using kivtest::RunImage;

// Assembles small modules with ModuleBuilder, runs them through RunImage and checks status,
// message and output. An instruction's index is its position in the order of Emit calls, which is
// why error texts can be predicted exactly; forward jumps are emitted first and filled in with
// PatchY once the target is known. RunImage takes an optional instruction limit, a hook that
// prepares the state before the run and one that inspects it afterwards, also when the run failed.
// Strings live in numbered slots and cells hold the slot number, so several tests count the slots
// still in use to prove that temporaries were released.
constexpr int kVar = 7;  // first program variable (level 1)

TEST(Machine, HaltsNormallyWithoutMessage) {
  ModuleBuilder m;
  m.Emit(Op::LDC, 0, 42);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build());
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.message, "");
  EXPECT_EQ(run.output, "42");
}

TEST(Machine, AModuleWithoutCodeStopsWithoutRunningAnything) {
  // A module file whose code section is missing (found by the fuzzer): the
  // fast loop must not fetch a step, with or without an instruction limit.
  std::ifstream in(KIVWEB_SOURCE_DIR "/tests/fuzz/seeds/module_load_run/no-code-fast-loop",
                   std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable seed file would give an empty string and let the test pass without testing
  // anything.
  ASSERT_FALSE(bytes.empty());
  std::vector<std::byte> image(bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  for (int64_t budget : {int64_t{-1}, int64_t{20000}}) {
    auto run = RunImage(image, budget);
    EXPECT_EQ(run.output, "");
  }
}

TEST(Machine, DivisionByZeroNamesTheInstruction) {
  ModuleBuilder m;
  // Jumps over filler so that the fault lies at a known index away from the start: 55 and 56 load
  // the operands and 57 divides. The message must name the dividing instruction, not the one after
  // it.
  m.Emit(Op::JMP, 0, 55);
  while (m.Here() < 55) m.Emit(Op::HALT);
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::LDC, 0, 0);
  m.Emit(Op::DIVI);  // index 57
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build());
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.message, "Error in interpretor code at [57] because of: Division by zero");
}

// One module per status, each stopping at a known instruction.
struct StatusCase {
  const char* name;
  std::function<void(ModuleBuilder&)> build;
  int status;
  const char* text;
  int index = -1;  // index named by the message; -1: the last instruction, -2: not checked
};

// Builds a routine that calls itself without end. The main program takes indexes 0 to 2, so the
// routine's own MARK is at 3, and that is where both limits are hit. The operand 6 of CALL goes
// with a call without arguments. The number of locals decides which limit comes first: 40 per
// frame exhaust the stack, 0 reach the limit on nested calls.
void Recursion(ModuleBuilder& m, int locals) {
  int p = m.AddRoutine(false, locals);
  m.Emit(Op::MARK, 0, p);
  m.Emit(Op::CALL, 0, 6);
  m.Emit(Op::HALT);
  m.BeginRoutine(p);
  m.Emit(Op::MARK, 0, p);
  m.Emit(Op::CALL, 0, 6);
  m.Emit(Op::RETP);
}

// Reading past the end of input is absent from this table because it needs a replaced standard
// input and so has a test of its own.
const StatusCase kStatusCases[] = {
    {"StackExhausted", [](ModuleBuilder& m) { Recursion(m, 40); }, 2,
     "Storage overflow (stack size too small)", 3},
    {"NoCaseLabel",
     [](ModuleBuilder& m) {
       // The selector 9 matches no entry in the table at index 3. The message names the CASE at
       // index 1, not the table entry where the search gave up.
       m.Emit(Op::LDC, 0, 9);
       m.Emit(Op::CASE, 0, 3);
       m.Emit(Op::HALT);
       m.Emit(Op::CASEENT, 0, 1);
       m.Emit(Op::CASEENT, 0, 2);
       m.Emit(Op::HALT);
     },
     3, "Undefined case item", 1},
    {"RemainderByZero",
     [](ModuleBuilder& m) {
       m.Emit(Op::LDC, 0, 7);
       m.Emit(Op::LDC, 0, 0);
       m.Emit(Op::MODI);
     },
     4, "Division by zero"},
    {"RealDivisionByZero",
     [](ModuleBuilder& m) {
       int r = m.AddReal(1.5);
       m.Emit(Op::LDR, 0, r);
       m.Emit(Op::LDC, 0, 0);
       // Converts the integer 0 on top of the stack, so the divisor is a real zero and the fault
       // arises in DIVR.
       m.Emit(Op::FLOAT, 0, 0);
       m.Emit(Op::DIVR);
     },
     4, "Division by zero"},
    {"IndexAboveBound",
     [](ModuleBuilder& m) {
       int a = m.AddArray(1, 10);
       m.Emit(Op::LDA, 1, kVar);
       // One above the upper bound of the array declared as 1 to 10.
       m.Emit(Op::LDC, 0, 11);
       m.Emit(Op::INDEX1, 0, a);
     },
     5, "Invalid index specified"},
    {"StringTooLongForChar",
     [](ModuleBuilder& m) {
       m.AddString(5, "ab");
       m.Emit(Op::LDA, 1, kVar);
       m.Emit(Op::LDC, 0, 5);
       m.Emit(Op::STR2CH);
     },
     7, "String length error"},
    {"RealOverflow",
     [](ModuleBuilder& m) {
       // The square, 1e60, is far beyond the six-byte real format, whose largest value is about
       // 1.7e38.
       int r = m.AddReal(1e30L);
       m.Emit(Op::LDR, 0, r);
       m.Emit(Op::LDR, 0, r);
       m.Emit(Op::MULR);
     },
     8, "Function argument out of range"},
    {"UnknownOpcode", [](ModuleBuilder& m) { m.Emit(Op::LDC, 0, 1), m.Emit(Op::LDC, 0, 2), m.EmitRaw(200, 0, 0); }, 9,
     "Bug in compiler (internal error)"},
    {"CaseEntryExecuted", [](ModuleBuilder& m) { m.Emit(Op::LDC), m.Emit(Op::LDC), m.Emit(Op::CASEENT); }, 9,
     "Bug in compiler (internal error)"},
    {"UnknownStandardFunction", [](ModuleBuilder& m) { m.Emit(Op::LDC), m.Emit(Op::LDC), m.Emit(Op::STDFN, 0, 80); },
     9, "Bug in compiler (internal error)"},
    {"JumpOutsideCode", [](ModuleBuilder& m) { m.Emit(Op::LDC), m.Emit(Op::LDC), m.Emit(Op::JMP, 0, 99999); }, 9,
     "Bug in compiler (internal error)", 99999},
    {"LoadFromBadAddress",
     [](ModuleBuilder& m) {
       // The load reads address 0 and succeeds. The instruction that stops is the final STORE,
       // whose target address 5001 was pushed first, which fits the default expectation that the
       // last index is named.
       m.Emit(Op::LDC, 0, 5001);
       m.Emit(Op::LDC, 0, 0);
       m.Emit(Op::LDIND);
       m.Emit(Op::STORE);
     },
     9, "Bug in compiler (internal error)"},
    {"Recursion151Deep", [](ModuleBuilder& m) { Recursion(m, 0); }, 10, "BaseZero out of range", 3},
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in its
// reports; without it the parameter would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class MachineStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(MachineStatus, StopsWithItsMessage) {
  ModuleBuilder m;
  GetParam().build(m);
  // Here gives the index of the next instruction to be emitted, so one less is the last one
  // present.
  int32_t last = m.Here() - 1;
  auto run = RunImage(m.Build());
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.status, GetParam().status);
  std::string suffix = std::string("] because of: ") + GetParam().text;
  // The prefix and suffix are checked apart from the full text below, so a failure shows whether
  // the wording or only the index is wrong.
  EXPECT_TRUE(run.message.starts_with("Error in interpretor code at [")) << run.message;
  EXPECT_TRUE(run.message.ends_with(suffix)) << run.message;
  int index = GetParam().index == -1 ? last : GetParam().index;
  EXPECT_EQ(run.message, "Error in interpretor code at [" + std::to_string(index) + suffix);
}

// The case names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, MachineStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Machine, RecursionStopsAtTheCallLimitOrTheStackFirst) {
  // 150 nested calls are allowed; the 151st mark fails.
  ModuleBuilder m;
  Recursion(m, 0);
  int depth = 0;
  // The high instruction limit keeps the run from ending early, and the second hook reads the
  // depth after the stop. It is 150, not 151, because the failing MARK does not count as a frame.
  auto run = RunImage(m.Build(), 1000000, {}, [&](kiv::InterpreterState& s) { depth = s.frameMarkDepth; });
  EXPECT_EQ(run.status, 10);
  EXPECT_EQ(depth, 150);
  EXPECT_EQ(run.message, "Error in interpretor code at [3] because of: BaseZero out of range");
}

TEST(Machine, ReadLineAtEndOfInput) {
  // Replacing stdin affects the whole process, so this runs in a child that reports the message
  // through its standard output.
  auto child = kivtest::RunInChild([] {
    if (!std::freopen("/dev/null", "r", stdin)) std::_Exit(3);
    ModuleBuilder m;
    m.Emit(Op::READLN);
    m.Emit(Op::HALT);
    auto run = RunImage(m.Build());
    std::printf("%s", run.message.c_str());
  });
  EXPECT_EQ(child.out, "Error in interpretor code at [0] because of: Reading past end of file");
}

// ErrorMessage takes the instruction index first and the status second. A status without a text of
// its own falls back to the undefined error, and so does the stop at the instruction limit.
TEST(Machine, UnnamedStopsAndOtherStatusesAreUndefined) {
  EXPECT_EQ(kiv::ErrorMessage(12, 0), "Error in interpretor code at [12] because of: Undefined runtime error!");
  EXPECT_EQ(kiv::ErrorMessage(3, 11), "Error in interpretor code at [3] because of: Undefined runtime error!");
  EXPECT_EQ(kiv::ErrorMessage(3, 200), "Error in interpretor code at [3] because of: Undefined runtime error!");
  // An endless loop stops at the instruction budget.
  ModuleBuilder m;
  m.Emit(Op::JMP, 0, 0);
  auto run = RunImage(m.Build(), 1000);
  EXPECT_EQ(run.message, "Error in interpretor code at [0] because of: Undefined runtime error!");
}

TEST(Machine, CaseWithoutAndWithElse) {
  for (int withElse = 0; withElse <= 1; ++withElse) {
    for (int selector : {1, 2, 7}) {
      ModuleBuilder m;
      m.Emit(Op::LDC, 0, selector);
      // The first operand of CASE tells whether an else branch exists. The table is the same in
      // both rounds, so only this flag decides whether selector 7 reaches the last entry or stops
      // with status 3.
      int dispatch = m.Emit(Op::CASE, static_cast<int16_t>(withElse), 0);
      int table = m.Here();
      m.PatchY(dispatch, table);
      // A table entry is a pair: the label, then the branch target. The comma expression keeps the
      // index of the second half, which is patched later. For selector 2 the label at index 4
      // matches, and the target stored at 5 leads to the branch at 11.
      int t1 = (m.Emit(Op::CASEENT, 0, 1), m.Emit(Op::CASEENT, 0, 0));
      int t2 = (m.Emit(Op::CASEENT, 0, 2), m.Emit(Op::CASEENT, 0, 0));
      int te = (m.Emit(Op::CASEENT, 0, -999), m.Emit(Op::CASEENT, 0, 0));
      auto branch = [&](int entry, char c) {
        m.PatchY(entry, m.Here());
        m.Emit(Op::LDC, 0, c);
        m.Emit(Op::WRITE, 0, kiv::kTypeChar);
        m.Emit(Op::HALT);
      };
      branch(t1, 'a');
      branch(t2, 'b');
      branch(te, 'e');
      auto run = RunImage(m.Build());
      SCOPED_TRACE(testing::Message() << "else " << withElse << " selector " << selector);
      const char* expected = selector == 1 ? "a" : selector == 2 ? "b" : withElse ? "e" : "";
      EXPECT_EQ(run.output, expected);
      EXPECT_EQ(run.status, selector == 7 && !withElse ? 3 : 1) << run.message;
    }
  }
}

// FOR1 tests the range once before the body and leaves through the patched exit if it is empty;
// FOR2 steps the variable and jumps back to the body. The third loop runs from 2 up to 1, so it
// prints only its bar, which gives the two bars at the end.
TEST(Machine, ForLoopsCountBothWays) {
  ModuleBuilder m;
  for (auto [first, next, from, to] : {std::tuple{Op::FOR1UP, Op::FOR2UP, 1, 3},
                                       std::tuple{Op::FOR1DN, Op::FOR2DN, 3, 1},
                                       std::tuple{Op::FOR1UP, Op::FOR2UP, 2, 1}}) {
    m.Emit(Op::LDA, 1, kVar);
    m.Emit(Op::LDC, 0, from);
    m.Emit(Op::LDC, 0, to);
    int head = m.Emit(first, 0, 0);
    int body = m.Here();
    m.Emit(Op::LDV, 1, kVar);
    m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
    m.Emit(next, 0, body);
    m.PatchY(head, m.Here());
    m.Emit(Op::LDC, 0, '|');
    m.Emit(Op::WRITE, 0, kiv::kTypeChar);
  }
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build());
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "123|321||");
}

TEST(Machine, StringComparisons) {
  struct Case {
    const char* left;
    const char* right;
    // Bit 1 says the left operand is a string and bit 2 the right one; a clear bit means a single
    // character.
    int form;
    // The accepted outcomes are added up: 16 for equal, 32 for greater, 64 for less. So 80 is less
    // or equal and 96 is unequal. The case with \xe9 shows that bytes compare as unsigned, since
    // as a signed char it would sort before "z".
    int accept;
    bool expected;
  };
  const Case cases[] = {
      {"abc", "abd", 3, 64, true},  {"abc", "abd", 3, 32, false}, {"ab", "abc", 3, 64, true},
      {"abc", "abc", 3, 16, true},  {"abc", "abc", 3, 96, false}, {"", "a", 2, 64, true},
      {"b", "a", 1, 32, true},      {"\xe9", "z", 3, 32, true},   {"ab", "ab", 3, 80, true},
  };
  for (const auto& c : cases) {
    ModuleBuilder m;
    m.AddString(10, c.left);
    m.AddString(11, c.right);
    auto operand = [&](const char* text, bool isString, int slot) {
      // A string is pushed as its slot number, a character as its code. The cast keeps codes above
      // 127 from turning negative.
      m.Emit(Op::LDC, 0, isString ? slot : static_cast<uint8_t>(text[0]));
    };
    operand(c.left, c.form & 1, 10);
    operand(c.right, c.form & 2, 11);
    m.Emit(Op::STRCMP, 0, c.form | c.accept);
    m.Emit(Op::WRITE, 0, kiv::kTypeBoolean);
    m.Emit(Op::HALT);
    auto run = RunImage(m.Build());
    EXPECT_EQ(run.output, c.expected ? "TRUE" : "FALSE") << c.left << " vs " << c.right;
  }
}

TEST(Machine, ConcatenateReleasesFlaggedTemporaries) {
  ModuleBuilder m;
  m.AddString(10, "ab");
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::LDC, 0, 'c');
  // The release flag 4 is left out here because the left operand is the constant in slot 10, which
  // must survive. In the second CONCAT the left operand is the "abc" just made, which nothing else
  // refers to.
  m.Emit(Op::CONCAT, 0, 1);  // string and char -> new slot
  m.Emit(Op::LDC, 0, 'd');
  m.Emit(Op::CONCAT, 0, 1 | 4);  // releases the left temporary
  m.Emit(Op::WRITEST);
  m.Emit(Op::HALT);
  // Starts at -1 so that the final check also fails if the hook never ran.
  int inUse = -1;
  auto run = RunImage(m.Build(), 1000, {}, [&](kiv::InterpreterState& s) {
    inUse = 0;
    for (int i = 1; i <= kiv::kMaxSlot; ++i)
      if (s.slots[static_cast<size_t>(i)] && s.slots[static_cast<size_t>(i)]->inUse) ++inUse;
  });
  EXPECT_EQ(run.output, "abcd");
  EXPECT_EQ(inUse, 1);  // only the constant
}

TEST(Machine, WriteStringWithWidthWritesBlanksOneByOne) {
  ModuleBuilder m;
  m.AddString(10, "abc");
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::LDC, 0, 5);
  m.Emit(Op::WRITESW);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::WRITESW);
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build());
  // Width 5 for three characters gives two separate one-blank writes before the text. Width 2
  // neither pads nor cuts.
  EXPECT_EQ(run.writes, (std::vector<std::string>{" ", " ", "abc", "abc"}));
}

TEST(Machine, StoreCharacterBeyondTheStringLeavesItUnchanged) {
  ModuleBuilder m;
  m.AddString(10, "abc");
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::COPYS);  // var := 'abc'
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 'X');
  // Positions count from 1, so 2 replaces the 'b'. Position 5 lies beyond the three characters and
  // stops the run at index 8, with the earlier change kept.
  m.Emit(Op::STCH, 0, 2);  // 'aXc'
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 'Y');
  m.Emit(Op::STCH, 0, 5);
  m.Emit(Op::HALT);
  std::string text;
  auto run = RunImage(m.Build(), 1000, {}, [&](kiv::InterpreterState& s) {
    text = std::string(kiv::SlotText(s, s.stack[kVar].Int()));
  });
  EXPECT_EQ(run.message, "Error in interpretor code at [8] because of: String length error");
  EXPECT_EQ(text, "aXc");
}

TEST(Machine, FunctionResultStringSurvivesItsLocalsDoNot) {
  ModuleBuilder m;
  m.AddString(10, "result");
  m.AddString(11, "local");
  // Inside the routine, level 2 reaches its own frame: offset 0 is the result cell and 7 the first
  // local. COPYS gives both cells slots of their own, so RETF can free the local's string while
  // the result stays on the caller's stack until WRITEST prints and frees it.
  int f = m.AddRoutine(true, 1);  // one local string at b + 7
  m.Emit(Op::MARK, 0, f);
  m.Emit(Op::CALL, 0, 6);
  m.Emit(Op::WRITEST);
  m.Emit(Op::HALT);
  m.BeginRoutine(f);
  m.Emit(Op::LDA, 2, 7);
  m.Emit(Op::LDC, 0, 11);
  m.Emit(Op::COPYS);  // local := 'local'
  m.Emit(Op::LDA, 2, 0);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::COPYS);  // result := 'result'
  m.Emit(Op::RETF);
  int inUse = -1;
  auto run = RunImage(m.Build(), 1000, {}, [&](kiv::InterpreterState& s) {
    inUse = 0;
    for (int i = 1; i <= kiv::kMaxSlot; ++i)
      if (s.slots[static_cast<size_t>(i)] && s.slots[static_cast<size_t>(i)]->inUse) ++inUse;
  });
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "result");
  EXPECT_EQ(inUse, 2);  // the two constants: the local and the written result are free
}

TEST(Machine, MapOfIntegersReadsAbsentAndMinusOneAsZero) {
  ModuleBuilder m;
  int map = m.AddMap();
  // Leaves the address of the element on the stack, so the caller can either load through it with
  // LDIND or push a value and STORE.
  auto select = [&](int key) {
    m.Emit(Op::LDA, 1, kVar);
    m.Emit(Op::LDC, 0, key);
    m.Emit(Op::MAPSEL, 0, map);
  };
  auto show = [&] {
    m.Emit(Op::LDIND);
    m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
    m.Emit(Op::LDC, 0, ',');
    m.Emit(Op::WRITE, 0, kiv::kTypeChar);
  };
  select(5), show();  // never written: 0
  select(3), m.Emit(Op::LDC, 0, 44), m.Emit(Op::STORE);
  select(9), m.Emit(Op::LDC, 0, -1), m.Emit(Op::STORE);
  select(4), show();  // stores -1 under 9
  select(3), show();  // 44
  select(9), show();  // -1 reads as 0
  // Selector 0 gives the highest key and 1 the lowest. The 9 shows that a key holding -1 still
  // counts as present although it reads as 0.
  m.Emit(Op::MAPBND, static_cast<int16_t>(map), 0);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::LDC, 0, ',');
  m.Emit(Op::WRITE, 0, kiv::kTypeChar);
  m.Emit(Op::MAPBND, static_cast<int16_t>(map), 1);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build());
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "0,0,44,0,9,3");
}

// STORE overwrites the cell without freeing the string it referred to, so each round uses up one
// more slot. The failing CONCAT is the fourth instruction of the last group, hence the offset of
// 3.
TEST(Machine, FourThousandStringsThenTheStringError) {
  // var8 := 'a' + 'b' four thousand times without releasing, then once more.
  ModuleBuilder m;
  auto concat = [&] {
    m.Emit(Op::LDA, 1, kVar + 1);
    m.Emit(Op::LDC, 0, 'a');
    m.Emit(Op::LDC, 0, 'b');
    m.Emit(Op::CONCAT, 0, 0);
    m.Emit(Op::STORE);
  };
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::LDC, 0, 4000);
  int head = m.Emit(Op::FOR1UP);
  int body = m.Here();
  concat();
  m.Emit(Op::FOR2UP, 0, body);
  m.PatchY(head, m.Here());
  int last = m.Here() + 3;
  concat();
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build(), 1000000);
  EXPECT_EQ(run.message, "Error in interpretor code at [" + std::to_string(last) +
                             "] because of: String length error");
}

TEST(Machine, FailedStringCopyIsAnUndefinedError) {
  ModuleBuilder m;
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 0);
  m.Emit(Op::COPYS);
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build(), 1000, [](kiv::InterpreterState& s) {
    int32_t slot;
    // Takes slots until none is left before the program starts. COPYS then has nowhere to copy to
    // and gives the undefined error, unlike CONCAT, which reports a string length error when slots
    // run out.
    while (kiv::AllocateSlot(s, 0, slot)) {
    }
  });
  EXPECT_EQ(run.message, "Error in interpretor code at [2] because of: Undefined runtime error!");
}

TEST(Machine, BuiltinCallThroughTheGate) {
  // f(i, var I, temporary s): the gate sees the values, writes I back.
  ModuleBuilder g;
  g.AddString(10, "tmp");
  int site = g.AddCallSite("iIo");
  g.Emit(Op::LDC, 0, 7);
  g.Emit(Op::LDA, 1, kVar);
  g.Emit(Op::LDC, 0, 10);
  g.Emit(Op::LDC, 0, '!');
  g.Emit(Op::CONCAT, 0, 1);
  g.Emit(Op::BUILTIN, 250, site);
  g.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  g.Emit(Op::LDV, 1, kVar);
  g.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  g.Emit(Op::HALT);
  std::string seen;
  int tempSlot = -1;
  bool tempFree = false;
  auto run = RunImage(
      g.Build(), 1000,
      [&](kiv::InterpreterState& s) {
        s.signatures.Own()[250] = "fiIs";
        s.builtinGate = [&](int32_t number, kiv::InterpreterState& st, kiv::BuiltinArgs& args,
                            kiv::StackCell& result, kiv::ScriptSession&, std::string_view callSite) {
          tempSlot = args[2].Int();
          seen = std::to_string(number) + ":" + std::to_string(args[0].Int()) + ":" +
                 std::string(kiv::SlotText(st, args[2].Int())) + ":" + std::string(callSite);
          args[1].SetInt(99);
          result.SetInt(args[0].Int() * 6);
        };
      },
      [&](kiv::InterpreterState& s) { tempFree = !s.slots[static_cast<size_t>(tempSlot)]->inUse; });
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(seen, "250:7:tmp!:iIo");
  EXPECT_EQ(run.output, "4299");
  EXPECT_TRUE(tempFree);
}

TEST(Machine, BuiltinWithoutGateReturnsItsFirstArgument) {
  ModuleBuilder m;
  m.AddString(10, "same");
  int site = m.AddCallSite("s");
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::BUILTIN, 36, site);
  m.Emit(Op::WRITEST);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::WRITES);  // the constant is still there
  m.Emit(Op::BUILTIN, 648, site);  // never registered: no arguments, no result
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build(), 1000, [](kiv::InterpreterState& s) { s.signatures.Own()[36] = "Fs"; });
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "samesame");
}

// In exponent form the width sets the decimals: sign place, digit, point and exponent take 9
// characters, so 23 leaves 14. At least 1 and at most 17 decimals are shown, with blanks filling
// the rest. Halves round away from zero, as 0.125 to 1.3E-0001 and -2.5 to -3. A width never
// shortens a number, and fixed form gives way to exponent form for 1e36.
TEST(NumberTexts, Table) {
  EXPECT_EQ(kiv::RealExponentText(1.5L, 23), " 1.50000000000000E+0000");
  EXPECT_EQ(kiv::RealExponentText(0.0L, 23), " 0.00000000000000E+0000");
  EXPECT_EQ(kiv::RealExponentText(-1.5L, 10), "-1.5E+0000");
  EXPECT_EQ(kiv::RealExponentText(0.125L, 10), " 1.3E-0001");
  EXPECT_EQ(kiv::RealExponentText(9.96L, 10), " 1.0E+0001");
  EXPECT_EQ(kiv::RealExponentText(1.5L, 18), " 1.500000000E+0000");
  EXPECT_EQ(kiv::RealExponentText(1.5L, 14), " 1.50000E+0000");
  EXPECT_EQ(kiv::RealExponentText(-2.0L, 1), "-2.0E+0000");
  EXPECT_EQ(kiv::RealExponentText(12345.0L, 30), "     1.23450000000000000E+0004");
  EXPECT_EQ(kiv::RealFixedText(3.14159L, 8, 2), "    3.14");
  EXPECT_EQ(kiv::RealFixedText(-2.5L, 0, 0), "-3");
  EXPECT_EQ(kiv::RealFixedText(0.5L, 0, 0), "1");
  EXPECT_EQ(kiv::RealFixedText(0.25L, 3, 1), "0.3");
  EXPECT_EQ(kiv::RealFixedText(-0.001L, 0, 2), "-0.00");
  EXPECT_EQ(kiv::RealFixedText(99.999L, 7, 2), " 100.00");
  EXPECT_EQ(kiv::RealFixedText(1e36L, 0, 2), " 1.00000000000000000E+0036");
  EXPECT_EQ(kiv::IntegerText(-42, 6), "   -42");
  EXPECT_EQ(kiv::IntegerText(123456, 2), "123456");
}

// A real without a width is written 23 characters wide. With 12, three decimals remain. The
// boolean is written without padding although its width is 9.
TEST(Machine, WriteInstructionsUseTheNumberTexts) {
  ModuleBuilder m;
  int r = m.AddReal(1.5L);
  m.Emit(Op::LDR, 0, r);
  m.Emit(Op::WRITE, 0, kiv::kTypeReal);
  m.Emit(Op::LDR, 0, r);
  m.Emit(Op::LDC, 0, 12);
  m.Emit(Op::WRITEW, 0, kiv::kTypeReal);
  m.Emit(Op::LDC, 0, 5);
  m.Emit(Op::LDC, 0, 4);
  m.Emit(Op::WRITEW, 0, kiv::kTypeInteger);
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::LDC, 0, 9);
  m.Emit(Op::WRITEW, 0, kiv::kTypeBoolean);
  m.Emit(Op::LDR, 0, r);
  m.Emit(Op::LDC, 0, 6);
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::WRITEF);
  m.Emit(Op::WRITELN);
  m.Emit(Op::HALT);
  auto run = RunImage(m.Build());
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, " 1.50000000000000E+0000 1.500E+0000   5TRUE   1.5\n");
}

TEST(Real48, RoundTripAndRange) {
  for (long double v : {1.0L, -1.0L, 0.1L, 123456.789L, 1e-30L, -3.5e37L}) {
    kiv::Real48 r;
    ASSERT_TRUE(kiv::LongToReal48(v, r));
    // Compares the ratio instead of the difference, so one tolerance suits 1e-30 as well as
    // -3.5e37. Six-byte reals keep 40 significant bits, about 12 decimal digits.
    EXPECT_NEAR(static_cast<double>(kiv::Real48ToLong(r) / v), 1.0, 1e-11) << static_cast<double>(v);
  }
  kiv::Real48 one;
  kiv::LongToReal48(1.0L, one);
  // The exponent byte comes first with a bias of 129 for 1.0, and the leading one bit of the
  // fraction is not stored.
  EXPECT_EQ(one, (kiv::Real48{129, 0, 0, 0, 0, 0}));
  kiv::Real48 r;
  EXPECT_FALSE(kiv::LongToReal48(1e39L, r));
  EXPECT_TRUE(kiv::LongToReal48(1e-40L, r));
  EXPECT_EQ(r[0], 0);  // too small: zero
}


// The conversions written with frexp, ldexp and llround: the rounding the
// fast conversions must give bit for bit.
bool ReferenceToReal48(long double x, kiv::Real48& out) {
  if (!std::isfinite(x)) return false;
  kiv::Real48 r{};
  if (x == 0.0L) {
    out = r;
    return true;
  }
  int exponent = 0;
  long double m = std::frexp(std::fabs(x), &exponent);
  auto fraction = static_cast<uint64_t>(std::llround(std::ldexp(2.0L * m - 1.0L, 39)));
  int biased = exponent - 1 + 129;
  if (fraction >> 39) {
    fraction = 0;
    ++biased;
  }
  if (biased > 255) return false;
  if (biased >= 1) {
    r[0] = static_cast<uint8_t>(biased);
    if (x < 0) fraction |= uint64_t{1} << 39;
    for (int i = 1; i <= 5; ++i, fraction >>= 8) r[static_cast<size_t>(i)] = fraction & 0xff;
  }
  out = r;
  return true;
}

long double ReferenceToLong(const kiv::Real48& r) {
  if (r[0] == 0) return 0.0L;
  uint64_t fraction = 0;
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | r[static_cast<size_t>(i)];
  const bool negative = (fraction >> 39) & 1;
  fraction &= (uint64_t{1} << 39) - 1;
  const long double v = std::ldexp(1.0L + std::ldexp(static_cast<long double>(fraction), -39), r[0] - 129);
  return negative ? -v : v;
}

TEST(Real48, ConversionsMatchTheFrexpFormBitForBit) {
  std::mt19937_64 random(7);
  const long double halfUlp = std::ldexp(1.0L, -40);  // half of the real's last place at 1
  std::vector<long double> values = {
      0.0L, -0.0L, 1.0L, 1.0L + halfUlp, 1.0L + 3 * halfUlp, 2.0L - halfUlp, -(2.0L - halfUlp / 2),
      1.7e38L, 1.7014118346e38L, 1.70141183460469231732e38L, -1.701411834604692e38L,
      std::ldexp(1.0L, 126), std::ldexp(1.0L, 127) * (2.0L - halfUlp), std::ldexp(1.0L, -128),
      std::ldexp(1.0L, -129), std::ldexp(1.0L, -129) * (2.0L - halfUlp), std::ldexp(1.0L, -140),
      std::numeric_limits<long double>::denorm_min(), std::numeric_limits<long double>::max(),
      std::numeric_limits<long double>::infinity(), -std::numeric_limits<long double>::infinity(),
      std::numeric_limits<long double>::quiet_NaN(), 1e-4950L};
  for (int i = 0; i < 200000; ++i) {
    // Random significands over the whole range and around the real's own.
    const long double m = static_cast<long double>(random()) / 18446744073709551616.0L;
    const int e = static_cast<int>(random() % 300) - 150;
    values.push_back((i & 1 ? -1 : 1) * std::ldexp(0.5L + m / 2, e));
  }
  for (long double v : values) {
    kiv::Real48 fast{9, 9, 9, 9, 9, 9}, want{9, 9, 9, 9, 9, 9};
    const bool fastOk = kiv::LongToReal48(v, fast), wantOk = ReferenceToReal48(v, want);
    ASSERT_EQ(fastOk, wantOk) << static_cast<double>(v);
    ASSERT_EQ(fast, want) << static_cast<double>(v);
    if (!fastOk) continue;
    const long double back = kiv::Real48ToLong(fast), wantBack = ReferenceToLong(want);
    ASSERT_EQ(std::memcmp(&back, &wantBack, 10), 0) << static_cast<double>(v);
  }
}
}  // namespace

namespace {

TEST(Machine, StringInstructions) {
  ModuleBuilder m(12);
  m.AddString(10, "hello");
  m.AddString(11, "x");
  const int s1 = kVar, ch = kVar + 1, chars = kVar + 2;  // chars: cells 9..13
  m.Emit(Op::LDA, 1, s1);
  // MKSTR leaves the address on the stack, where the COPYS below uses it as its target.
  m.Emit(Op::MKSTR);  // s1 gets an empty slot of its own
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::COPYS);  // s1 := 'hello'
  m.Emit(Op::LDA, 1, ch);
  m.Emit(Op::LDC, 0, 11);
  m.Emit(Op::STR2CH, 0, 0);  // ch := 'x'
  m.Emit(Op::LDV, 1, ch);
  m.Emit(Op::WRITE, 0, kiv::kTypeChar);
  m.Emit(Op::LDV, 1, s1);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::STRCH);  // 'e'
  m.Emit(Op::WRITE, 0, kiv::kTypeChar);
  m.Emit(Op::LDV, 1, s1);
  m.Emit(Op::LDC, 0, 9);
  // Unlike STCH, a read outside the string does not stop the run: the string's slot remains on the
  // stack, and the WRITES that follows prints all of 'hello'.
  m.Emit(Op::STRCH);  // outside: the slot stays
  m.Emit(Op::WRITES);
  m.Emit(Op::LDA, 1, chars);
  m.Emit(Op::LDV, 1, s1);
  m.Emit(Op::STR2CHS, 0, 3);  // 'hel'
  m.Emit(Op::LDA, 1, chars);
  m.Emit(Op::CHS2STR, 0, 5);  // stops at the NUL after 3
  m.Emit(Op::WRITEST);
  m.Emit(Op::LDA, 1, s1);
  m.Emit(Op::LDC, 0, 'J');
  m.Emit(Op::STCH, 0, 1);  // 'Jello'
  m.Emit(Op::LDV, 1, s1);
  m.Emit(Op::WRITES);
  m.Emit(Op::LDA, 1, s1);
  m.Emit(Op::LDC, 0, 'Z');
  // Position -1 replaces the whole string by the one character.
  m.Emit(Op::STCH, 0, -1);  // 'Z'
  m.Emit(Op::LDV, 1, s1);
  m.Emit(Op::WRITES);
  m.Emit(Op::LDA, 1, s1);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::LDC, 0, '!');
  m.Emit(Op::CONCAT, 0, 1);
  // Takes over the slot made by CONCAT instead of copying it and frees the one s1 held before;
  // otherwise the count at the end would be 4.
  m.Emit(Op::ASSIGNS);  // s1 takes the new slot
  m.Emit(Op::LDV, 1, s1);
  m.Emit(Op::WRITES);
  m.Emit(Op::HALT);
  int inUse = -1;
  auto run = RunImage(m.Build(), 1000, {}, [&](kiv::InterpreterState& s) {
    inUse = 0;
    for (int i = 1; i <= kiv::kMaxSlot; ++i)
      if (s.slots[static_cast<size_t>(i)] && s.slots[static_cast<size_t>(i)]->inUse) ++inUse;
  });
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "xehellohelJelloZhello!");
  EXPECT_EQ(inUse, 3);  // two constants and s1's string
}

TEST(Machine, BlockCopiesGiveStringsTheirOwnSlots) {
  // A record of (string, integer) at 7..8 copied to 9..10, then loaded.
  ModuleBuilder m(6);
  m.AddString(10, "one");
  m.AddString(11, "two");
  m.Emit(Op::LDA, 1, 7);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::COPYS);
  m.Emit(Op::LDA, 1, 8);
  m.Emit(Op::LDC, 0, 5);
  m.Emit(Op::STORE);
  // The destination address is pushed before the source, and the operand of CPBLK is the number of
  // cells.
  m.Emit(Op::LDA, 1, 9);
  m.Emit(Op::LDA, 1, 7);
  m.Emit(Op::CPBLK, 0, 2);
  m.Emit(Op::LDA, 1, 7);
  m.Emit(Op::LDC, 0, 11);
  m.Emit(Op::COPYS);  // the source changes, the copy does not
  m.Emit(Op::LDV, 1, 9);
  m.Emit(Op::WRITES);
  m.Emit(Op::LDV, 1, 10);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::LDA, 1, 7);
  m.Emit(Op::LDBLK, 0, 2);  // pushes 'two', 5
  // The block is pushed in order, so the integer lies on top and is written before the string.
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::WRITES);
  m.Emit(Op::HALT);
  int32_t a = 0, b = 0, pushed = 0;
  auto run = RunImage(m.Build(), 1000, {}, [&](kiv::InterpreterState& s) {
    a = s.stack[7].Int();
    b = s.stack[9].Int();
    // WRITES has just popped the string, but the cell above the top still holds its slot number.
    // It must differ from the record's, because a loaded block gets its own copy of the string.
    pushed = s.stack[static_cast<size_t>(s.t + 1)].Int();
  });
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "one55two");
  EXPECT_NE(a, b);
  EXPECT_NE(pushed, a);
}

}  // namespace
