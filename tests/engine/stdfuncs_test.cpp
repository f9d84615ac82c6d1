// The standard functions on a prepared machine: the program frame at cell 0
// with variables from cell 7, operands pushed above them, then one
// StdFunction call per case.
#include "engine/stdfuncs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fileobj.h"
#include "engine/machine.h"
#include "engine/runner.h"
#include "engine/stdfunc_host.h"
#include "engine/stdfunc_table.h"
#include "module_builder.h"
#include "testutil.h"

namespace kiv {
namespace {

constexpr int32_t kVar = 7;        // first variable cell of the program frame
constexpr int32_t kFrameTop = 19;  // variables 7..19; operands start at 20

// Prepares one machine per test and calls the standard functions without the instruction loop. A
// case pushes operands, calls by number and looks at the stack top, the stack height and the
// status. Afterwards it sets t back to kFrameTop, or calls SetUp again if the machine was stopped.
class StdFuncTest : public ::testing::Test {
 protected:
  // Replaces the whole state, so a test can call it again for a fresh machine. Slot numbers and
  // file handles obtained earlier mean nothing after that.
  void SetUp() override {
    s = std::make_unique<InterpreterState>();
    ASSERT_TRUE(InitMachine(*s));
    s->b = 0;
    s->stack[3].SetInt(-1);
    s->stack[4].SetInt(0);  // the program's IdentEntry, level 0
    s->display[0] = 0;
    s->t = kFrameTop;
    s->running = true;
    s->status = kStatusRunning;
  }

  void Call(int number, int16_t x = 0) {
    // The current instruction is filled in too, because some functions read its x operand, as the
    // append (75) does.
    s->current = Instruction{8, x, number};
    StdFunction(*s, number);
  }
  // Depth 0 is the top cell, 1 the one below it.
  StackCell& Top(int depth = 0) { return s->stack[static_cast<size_t>(s->t - depth)]; }
  // Raises t before writing, so the first operand lands in cell 20. There is no limit check here.
  void PushInt(int32_t v) { s->stack[static_cast<size_t>(++s->t)].SetInt(v); }
  // Goes through uint8_t so that characters above 127 become 128..255 and not negative numbers.
  void PushChar(char c) { PushInt(static_cast<uint8_t>(c)); }
  void PushReal(long double v) {
    Real48 r;
    ASSERT_TRUE(LongToReal48(v, r));
    s->stack[static_cast<size_t>(++s->t)].SetReal(r);
  }
  // Makes a string without pushing it, which suits variables, constants and operands pushed in
  // another order.
  int32_t NewString(std::string_view text) {
    int32_t slot = 0;
    EXPECT_TRUE(NewStringSlot(*s, text, slot));
    return slot;
  }
  // Pushes the slot number and returns it as well, so the test can see later whether the function
  // released it.
  int32_t PushString(std::string_view text) {
    int32_t slot = NewString(text);
    PushInt(slot);
    return slot;
  }
  std::string Text(int32_t slot) { return std::string(SlotText(*s, slot)); }
  // Slot 0 counts as not in use, though the machine marks it so; slots not yet created have a null
  // pointer.
  bool InUse(int32_t slot) {
    return slot > 0 && s->slots[static_cast<size_t>(slot)] &&
           s->slots[static_cast<size_t>(slot)]->inUse;
  }
  // Compared before and after a call, this shows a leaked string even when its slot number is
  // unknown.
  int InUseCount() {
    int n = 0;
    for (int32_t i = 1; i <= kMaxSlot; ++i) n += InUse(i) ? 1 : 0;
    return n;
  }
  long double TopReal() { return CellReal(Top()); }

  std::unique_ptr<InterpreterState> s;
};

// --- numbers ---------------------------------------------------------------

TEST_F(StdFuncTest, IntegerAndCharFunctions) {
  // Arithmetic wraps at 32 bits: 65536 squared is 2^32 and leaves 0, and 46341 squared is
  // 2147488281, which less 2^32 is -2147479015. Function 5 keeps the low byte (321 - 256 = 65),
  // and 7 and 8 step through characters in a circle, 255 to 0 and back. Function 42 changes a..z
  // only, so '{' and 0x84 stay.
  struct Case {
    int number;
    int32_t in, out;
  } cases[] = {
      {0, -5, 5},
      {0, INT_MIN, INT_MIN},  // the negation wraps like the machine's
      {2, -3, 9},
      {2, 65536, 0},
      {2, 46341, -2147479015},
      {4, -3, 1},
      {4, 4, 0},
      {5, 321, 65},
      {6, 200, 200},
      {7, 255, 0},
      {7, 'a', 'b'},
      {8, 0, 255},
      {42, 'a', 'A'},
      {42, 'z', 'Z'},
      {42, '{', '{'},
      {42, 0x84, 0x84},
      {22, 'q', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << c.number << " of " << c.in);
    PushInt(c.in);
    Call(c.number);
    ASSERT_TRUE(s->running);
    EXPECT_EQ(Top().Int(), c.out);
    EXPECT_EQ(s->t, kFrameTop + 1);
    s->t = kFrameTop;
  }
}

TEST_F(StdFuncTest, RealFunctions) {
  const long double pi = std::acos(-1.0L);
  struct Case {
    int number;
    long double in, out;
  } cases[] = {
      {1, -2.5L, 2.5L},        {3, -3, 9},        {11, 0, 0},
      {11, pi / 2, 1},         {12, 0, 1},        {13, 0, 1},
      {13, -1000, 0},  // too small: 0
      {14, std::exp(1.0L), 1}, {15, 2.25L, 1.5L}, {15, 0, 0},
      {16, 1, pi / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "function " << c.number << " of " << static_cast<double>(c.in));
    PushReal(c.in);
    Call(c.number);
    ASSERT_TRUE(s->running);
    // Operands and results pass through the 48-bit format, so they are compared with a tolerance.
    EXPECT_NEAR(static_cast<double>(TopReal()), static_cast<double>(c.out), 1e-10);
    s->t = kFrameTop;
  }
}

TEST_F(StdFuncTest, RealToInteger) {
  // Function 9 rounds halves away from zero, 10 cuts the fraction off. The last two cases lie
  // outside the integer range as reals but come back into it: 2147483647.9 is cut to the largest
  // integer and -2147483648.4 rounds to the smallest.
  struct Case {
    int number;
    long double in;
    int32_t out;
  } cases[] = {
      {9, 2.5L, 3},
      {9, -2.5L, -3},
      {9, -2.4L, -2},
      {9, 0.49L, 0},
      {10, -2.7L, -2},
      {10, 2.7L, 2},
      {10, 2147483647.9L, 2147483647},
      {9, -2147483648.4L, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "function " << c.number << " of " << static_cast<double>(c.in));
    PushReal(c.in);
    Call(c.number);
    ASSERT_TRUE(s->running);
    EXPECT_EQ(Top().Int(), c.out);
    s->t = kFrameTop;
  }
}

// Arguments out of range stop the machine with status 8 and leave the
// operand as it was.
TEST_F(StdFuncTest, ArgumentsOutOfRangeStop) {
  // The range is checked on the result as well as on the operand: 2147483647.5 would round to
  // 2147483648, one too many, and 1e20 squared is 1e40.
  struct Case {
    int number;
    long double in;
  } cases[] = {
      {14, 0},   {14, -1},  {15, -0.5L},  {3, 1e20L},  // square beyond 1.7e38
      {13, 100}, {9, 3e9L}, {10, -1e10L}, {9, 2147483647.5L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "function " << c.number << " of " << static_cast<double>(c.in));
    SetUp();
    PushReal(c.in);
    // A copy of the cell, compared byte by byte below, because a failed function must not leave a
    // half-made result.
    StackCell before = Top();
    Call(c.number);
    EXPECT_FALSE(s->running);
    EXPECT_EQ(s->status, kStatusArgument);
    EXPECT_EQ(s->t, kFrameTop + 1);
    EXPECT_EQ(std::memcmp(before.value, Top().value, 8), 0);
  }
}

TEST_F(StdFuncTest, NumbersOutsideTheTableStopWithStatus9) {
  for (int number : {80, 255, -1, 100000}) {
    SetUp();
    Call(number);
    EXPECT_EQ(s->status, kStatusInternal) << number;
  }
  // These numbers are accepted but take no operands and push nothing, so the stack height stays as
  // it was.
  for (int number : {29, 53, 76, 77, 78, 79}) {
    SetUp();
    Call(number);
    EXPECT_TRUE(s->running) << number;
    EXPECT_EQ(s->t, kFrameTop) << number;
  }
}

TEST_F(StdFuncTest, ShallowStackStopsInsteadOfReadingBelowCell0) {
  // With t at 0 the first of three operands would be in cell -2. The second half does the same for
  // a function with one operand on an empty stack.
  s->t = 0;
  Call(23);  // needs three operands
  EXPECT_EQ(s->status, kStatusInternal);
  SetUp();
  s->t = -1;
  Call(0);
  EXPECT_EQ(s->status, kStatusInternal);
}

TEST_F(StdFuncTest, PushesCheckTheStackLimit) {
  // Function 17 pushes a result without taking operands, so on a full stack it must stop before
  // raising t.
  s->t = kStackTop;
  Call(17);
  EXPECT_EQ(s->status, kStatusStorage);
  EXPECT_EQ(s->t, kStackTop);
}

TEST_F(StdFuncTest, EndOfFileAndLineAreFalseFreeMemoryPositive) {
  Call(17);
  Call(18);
  Call(19);
  // The three results stay on the stack in call order, so Top(2) belongs to 17 and Top() to 19.
  ASSERT_EQ(s->t, kFrameTop + 3);
  EXPECT_FALSE(Top(2).Bool());
  EXPECT_FALSE(Top(1).Bool());
  EXPECT_GT(Top().Int(), 0);
}

// --- text to number and back ---------------------------------------------

TEST(ScriptTextToInteger, Rules) {
  // Text that is not wholly a number gives 0 and no error. Leading spaces are allowed, but not a
  // tab or trailing spaces. A '$' starts a hexadecimal number of up to eight digits after leading
  // zeros, which may fill the sign bit: "$FFFFFFFF" is -1. In decimal the digits 2147483648 are
  // too large even behind a minus sign.
  struct Case {
    std::string text;
    int32_t value;
  } cases[] = {
      {"123", 123},
      {"  -42", -42},
      {"+7", 7},
      {"$ff", 255},
      {"$FF", 255},
      {"$FFFFFFFF", -1},
      {"-$10", -16},
      {"$000000001", 1},
      {"$123456789", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"-2147483648", 0},
      {"99999999999999999999", 0},
      {"12 ", 0},
      {"1x", 0},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"$", 0},
      {"0x10", 0},
      {"\t5", 0},
      {"1.5", 0},
      // Only the first 80 characters are read.
      {std::string(78, ' ') + "123", 12},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScriptTextToInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(ScriptTextToReal, Rules) {
  // A decimal point needs digits on both sides and an exponent needs at least one. Forms that the
  // C library would take, such as "nan", "inf" and "0x1p3", are refused, and so is 1e39, which is
  // beyond the 48-bit range.
  struct Case {
    std::string text;
    bool ok;
    long double value;
  } cases[] = {
      {"1.5", true, 1.5L}, {" -2.5e3", true, -2500}, {"3E-2", true, 0.03L}, {"+4", true, 4},
      {"0", true, 0},      {"1e39", false, 0},       {"1.", false, 0},      {".5", false, 0},
      {"1e", false, 0},    {"1e+", false, 0},        {"abc", false, 0},     {"1.5 ", false, 0},
      {"", false, 0},      {"nan", false, 0},        {"inf", false, 0},     {"0x1p3", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the comparison with 0 proves that a failed conversion sets the value.
    long double v = -1;
    EXPECT_EQ(ScriptTextToReal(c.text, v), c.ok) << '"' << c.text << '"';
    EXPECT_NEAR(static_cast<double>(v), static_cast<double>(c.value), 1e-12)
        << '"' << c.text << '"';
  }
}

// The functions come in pairs: 35 and 37 read a variable's string and keep it, 36 and 38 take a
// temporary and must release it, even when the text is no number.
TEST_F(StdFuncTest, StringToNumberVariantsReleaseOnlyTemporaries) {
  int32_t variable = PushString(" 77");
  Call(35);
  EXPECT_EQ(Top().Int(), 77);
  EXPECT_TRUE(InUse(variable));
  int32_t temp = PushString("$1F");
  Call(36);
  EXPECT_EQ(Top().Int(), 31);
  EXPECT_FALSE(InUse(temp));
  int32_t realVar = PushString("2.5");
  Call(37);
  EXPECT_EQ(TopReal(), 2.5L);
  EXPECT_TRUE(InUse(realVar));
  int32_t realTemp = PushString("junk");
  Call(38);
  EXPECT_EQ(TopReal(), 0.0L);
  EXPECT_FALSE(InUse(realTemp));
  EXPECT_TRUE(s->running);
}

TEST_F(StdFuncTest, NumberToString) {
  // INT_MIN has no positive counterpart, so it shows that the conversion does not simply negate
  // and print.
  PushInt(INT_MIN);
  Call(33);
  EXPECT_EQ(Text(Top().Int()), "-2147483648");
  PushInt(0);
  Call(33);
  EXPECT_EQ(Text(Top().Int()), "0");
  // A positive real starts with a space where a negative one has its sign, so both texts have the
  // same width. The exponent has four digits.
  PushReal(1.5L);
  Call(34);
  EXPECT_EQ(Text(Top().Int()), " 1.500000000E+0000");
  PushReal(-2.5L);
  Call(34);
  EXPECT_EQ(Text(Top().Int()), "-2.500000000E+0000");
}

// --- strings ---------------------------------------------------------------

TEST_F(StdFuncTest, Length) {
  // Slot 0 is the empty string. After it come the keeping form, 20, and the releasing form, 21.
  PushInt(0);
  Call(20);
  EXPECT_EQ(Top().Int(), 0);
  int32_t variable = PushString("abc");
  Call(20);
  EXPECT_EQ(Top().Int(), 3);
  EXPECT_TRUE(InUse(variable));
  int32_t temp = PushString("abcd");
  Call(21);
  EXPECT_EQ(Top().Int(), 4);
  EXPECT_FALSE(InUse(temp));
}

// Shared by the tests of 23 and 24, which must give the same text and differ only in which slot
// holds it.
struct SubstringCase {
  int32_t index, count;
  const char* result;
};
// Positions count from 1. A start below 1 gives an empty string and is not moved up to 1, while a
// count that is too large is cut to what is left. Start 3 with INT_MAX would overflow if the two
// were simply added.
const SubstringCase kSubstrings[] = {
    {0, 2, ""},  {5, 1, ""},     {2, 100, "bcd"},      {1, 0, ""},       {4, 1, "d"},
    {2, -1, ""}, {1, 4, "abcd"}, {1, INT_MAX, "abcd"}, {INT_MIN, 5, ""}, {3, INT_MAX, "cd"},
};

TEST_F(StdFuncTest, SubstringOfAVariableTakesANewSlot) {
  // Function 23 must leave its source alone, because a variable still refers to it.
  for (const SubstringCase& c : kSubstrings) {
    SCOPED_TRACE(testing::Message() << c.index << ", " << c.count);
    int32_t source = PushString("abcd");
    PushInt(c.index);
    PushInt(c.count);
    Call(23);
    ASSERT_TRUE(s->running);
    ASSERT_EQ(s->t, kFrameTop + 1);
    EXPECT_EQ(Text(Top().Int()), c.result);
    EXPECT_NE(Top().Int(), source);
    EXPECT_EQ(Text(source), "abcd");
    s->t = kFrameTop;
  }
}

TEST_F(StdFuncTest, SubstringOfATemporaryWorksInPlace) {
  // Function 24 may shorten the string where it lies, since nothing else refers to a temporary.
  // The same slot number returns and no second slot is taken.
  for (const SubstringCase& c : kSubstrings) {
    SCOPED_TRACE(testing::Message() << c.index << ", " << c.count);
    int before = InUseCount();
    int32_t temp = PushString("abcd");
    PushInt(c.index);
    PushInt(c.count);
    Call(24);
    ASSERT_TRUE(s->running);
    EXPECT_EQ(Top().Int(), temp);
    EXPECT_EQ(Text(temp), c.result);
    EXPECT_EQ(InUseCount(), before + 1);
    ReleaseSlot(*s, temp);
    s->t = kFrameTop;
  }
}

TEST_F(StdFuncTest, SubstringOfAConstantLeavesTheConstant) {
  // Code may pass a constant to the in-place form. The constantSlot mark must then force a new
  // slot, or the module's constant would be changed for the rest of the run and for later ones.
  int32_t constant = NewString("constant");
  s->constantSlot[static_cast<size_t>(constant)] = 1;
  PushInt(constant);
  PushInt(2);
  PushInt(3);
  Call(24);
  EXPECT_NE(Top().Int(), constant);
  EXPECT_EQ(Text(Top().Int()), "ons");
  EXPECT_EQ(Text(constant), "constant");
  // The empty string (slot 0) likewise stays empty.
  PushInt(0);
  PushInt(1);
  PushInt(1);
  Call(24);
  EXPECT_TRUE(s->running);
  EXPECT_EQ(Text(0), "");
}

TEST_F(StdFuncTest, SubstringOfAChar) {
  // The character counts as a string of length 1, so only start 1 with a positive count gives it
  // back.
  struct Case {
    int32_t index, count;
    const char* result;
  } cases[] = {{1, 1, "x"}, {1, 5, "x"}, {2, 1, ""}, {1, 0, ""}, {0, 1, ""}};
  for (const auto& c : cases) {
    PushChar('x');
    PushInt(c.index);
    PushInt(c.count);
    Call(25);
    EXPECT_EQ(Text(Top().Int()), c.result) << c.index << ", " << c.count;
    s->t = kFrameTop;
  }
}

TEST_F(StdFuncTest, PositionAndItsReleasingVariants) {
  // The result is the first match counted from 1, or 0 for none; "ab" in "abab" gives 1. An empty
  // pattern is not found, and the comparison is by exact byte, so "B" does not match "b".
  struct Case {
    std::string pattern, text;
    int32_t position;
  } cases[] = {
      {"", "abcd", 0},   {"cd", "abcd", 3},  {"abcde", "abcd", 0}, {"x", "abcd", 0},
      {"ab", "abab", 1}, {"bcd", "abcd", 2}, {"abcd", "abcd", 1},  {"\xe9", "caf\xe9", 4},
      {"B", "abc", 0},   {"a", "", 0},
  };
  // The four numbers do the same search and differ in the operands they release, so the full set
  // of cases runs through each of them.
  struct Variant {
    int number;
    bool patternReleased, textReleased;
  } variants[] = {{26, false, false}, {27, true, false}, {30, false, true}, {31, true, true}};
  for (const Variant& v : variants)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "function " << v.number << ": " << c.pattern << " in " << c.text);
      int32_t pattern = PushString(c.pattern);
      int32_t text = PushString(c.text);
      Call(v.number);
      ASSERT_TRUE(s->running);
      ASSERT_EQ(s->t, kFrameTop + 1);
      EXPECT_EQ(Top().Int(), c.position);
      EXPECT_NE(InUse(pattern), v.patternReleased);
      EXPECT_NE(InUse(text), v.textReleased);
      ReleaseSlot(*s, pattern);
      ReleaseSlot(*s, text);
      s->t = kFrameTop;
    }
}

TEST_F(StdFuncTest, PositionOfACharAndItsReleasingVariant) {
  // Not pushed here, because the character has to lie below the text on the stack.
  int32_t text = NewString("abcabc");
  for (auto [ch, position] : {std::pair{'c', 3}, {'a', 1}, {'z', 0}}) {
    PushChar(ch);
    PushInt(text);
    Call(28);
    EXPECT_EQ(Top().Int(), position) << ch;
    s->t = kFrameTop;
  }
  EXPECT_TRUE(InUse(text));
  PushChar('b');
  PushInt(text);
  Call(32);
  EXPECT_EQ(Top().Int(), 2);
  EXPECT_FALSE(InUse(text));
}

// Both operands of 31 naming one slot release it once: two later strings
// must get two different slots.
TEST_F(StdFuncTest, BothTemporariesInOneSlotReleaseItOnce) {
  int32_t same = NewString("ab");
  PushInt(same);
  PushInt(same);
  Call(31);
  EXPECT_EQ(Top().Int(), 1);
  int32_t a = NewString("one"), b = NewString("two");
  EXPECT_NE(a, b);
  EXPECT_EQ(Text(a), "one");
  EXPECT_EQ(Text(b), "two");
}

// Function 75 takes a cell that it does not use, the address of the variable and the value. The
// instruction's x describes the value: 0 is a character, 3 a string, and adding 4 marks the string
// as a temporary to be released.
TEST_F(StdFuncTest, AppendToAStringVariable) {
  // An unassigned variable starts empty and is linked into its frame.
  PushInt(0);
  PushInt(kVar);
  PushChar('x');
  Call(75, 0);
  ASSERT_TRUE(s->running);
  EXPECT_EQ(s->t, kFrameTop);
  EXPECT_EQ(Text(s->stack[kVar].Int()), "x");
  // Cell 5 of the frame starts the list of its string variables; a variable that is not linked
  // there would be missed when the frame's strings are released.
  EXPECT_EQ(s->stack[5].Int(), kVar);

  // A temporary string operand is released once appended.
  int before = InUseCount();
  PushInt(0);
  PushInt(kVar);
  int32_t temp = PushString("yz");
  Call(75, 3 | 4);
  EXPECT_EQ(Text(s->stack[kVar].Int()), "xyz");
  // The temporary and the old text are both released (the new text may
  // reuse either number).
  EXPECT_TRUE(temp == s->stack[kVar].Int() || !InUse(temp));
  EXPECT_EQ(InUseCount(), before);

  // A variable operand is kept.
  int32_t other = NewString("!");
  PushInt(0);
  PushInt(kVar);
  PushInt(other);
  Call(75, 3);
  EXPECT_EQ(Text(s->stack[kVar].Int()), "xyz!");
  EXPECT_EQ(Text(other), "!");

  // Appending the variable's own slot, even flagged for release.
  PushInt(0);
  PushInt(kVar);
  // Source and target are one slot here, so the text has to be read before the old slot is
  // released or overwritten.
  PushInt(s->stack[kVar].Int());
  Call(75, 3 | 4);
  EXPECT_EQ(Text(s->stack[kVar].Int()), "xyz!xyz!");
  EXPECT_TRUE(InUse(s->stack[kVar].Int()));
}

TEST_F(StdFuncTest, BadSlotNumbersAndAddressesStop) {
  // Slot numbers come from cells that a faulty module can fill with anything, so one past the last
  // slot and a negative number must both stop the machine instead of indexing the table.
  PushInt(kMaxSlot + 1);
  Call(20);
  EXPECT_EQ(s->status, kStatusInternal);
  SetUp();
  PushInt(-3);
  PushInt(1);
  PushInt(1);
  Call(23);
  EXPECT_EQ(s->status, kStatusInternal);
  SetUp();
  PushInt(0);
  PushInt(kStackCells);  // target address outside the stack
  PushChar('x');
  Call(75, 0);
  EXPECT_EQ(s->status, kStatusInternal);
}

// With every slot taken, a function that needs a new string stops with
// status 7 and leaves its operands where they were.
TEST_F(StdFuncTest, NoFreeSlotStopsWithStatus7) {
  int32_t slot = 0;
  // Allocates until it fails, which leaves the machine without a free slot.
  while (AllocateSlot(*s, 0, slot)) {
  }
  PushInt(5);
  Call(33);
  EXPECT_EQ(s->status, kStatusString);
  EXPECT_EQ(s->t, kFrameTop + 1);
  EXPECT_EQ(Top().Int(), 5);

  SetUp();
  ReleaseSlot(*s, 1);
  int32_t source = NewString("abcd");  // takes the last free slot
  while (AllocateSlot(*s, 0, slot)) {
  }
  PushInt(source);
  PushInt(2);
  PushInt(2);
  Call(23);
  EXPECT_EQ(s->status, kStatusString);
  // The three operands are still there, so the function asked for its new slot before it popped
  // anything.
  EXPECT_EQ(s->t, kFrameTop + 3);
}

// --- random numbers --------------------------------------------------------

TEST_F(StdFuncTest, RandomIntegerStaysInRangeAndCoversIt) {
  // A fixed seed makes the 2000 draws the same in each run, so the check that all ten values occur
  // can't fail by chance.
  SeedScriptRandom(12345);
  std::set<int32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    PushInt(10);
    Call(40);
    ASSERT_TRUE(s->running);
    ASSERT_GE(Top().Int(), 0);
    ASSERT_LE(Top().Int(), 9);
    seen.insert(Top().Int());
    s->t = kFrameTop;
  }
  EXPECT_EQ(seen.size(), 10u);
  // A range of 1 leaves 0 as the sole result; 0 and negative ranges have none and stop the
  // machine.
  PushInt(1);
  Call(40);
  EXPECT_EQ(Top().Int(), 0);
  for (int32_t bad : {0, -5, INT_MIN}) {
    SetUp();
    PushInt(bad);
    Call(40);
    EXPECT_EQ(s->status, kStatusArgument) << bad;
  }
}

TEST_F(StdFuncTest, RandomRealBelowOneAndRepeatableFromASeed) {
  SeedScriptRandom(7);
  std::vector<long double> first;
  for (int i = 0; i < 1000; ++i) {
    Call(41);
    ASSERT_TRUE(s->running);
    long double r = TopReal();
    ASSERT_GE(r, 0.0L);
    ASSERT_LT(r, 1.0L);
    first.push_back(r);
    s->t = kFrameTop;
  }
  // The same seed must bring back the same sequence.
  SeedScriptRandom(7);
  for (int i = 0; i < 5; ++i) {
    Call(41);
    EXPECT_EQ(TopReal(), first[static_cast<size_t>(i)]);
    s->t = kFrameTop;
  }
  // The largest value the generator can give survives the 48-bit store.
  Real48 r;
  // This is 1 - 2^-39, which needs 39 bits. A store with fewer would round it up to 1.0 and break
  // the promise that the result is below one.
  ASSERT_TRUE(LongToReal48(std::ldexp((1ULL << 39) - 1.0L, -39), r));
  EXPECT_LT(Real48ToLong(r), 1.0L);
  Call(43);
  EXPECT_TRUE(s->running);
  EXPECT_EQ(s->t, kFrameTop);
}

// --- host hooks ------------------------------------------------------------

struct HookCall {
  // The -1 marks a record that no hook call has filled.
  int32_t number = -1, count = 0;
  std::vector<int32_t> args;
};

TEST_F(StdFuncTest, HostFunctionsWithoutAHookPushAClearedCell) {
  // The result goes into a cell above the old top, which may hold anything. It has to be cleared
  // first, or a missing hook would return the leftover value.
  s->stack[kFrameTop + 1].SetInt(777);  // stale value where the result goes
  Call(39);
  EXPECT_EQ(Top().Int(), 0);
  s->t = kFrameTop;
  // Worse for a string function: the leftover would be taken as a slot number and name somebody
  // else's text.
  s->stack[kFrameTop + 1].SetInt(NewString("stale"));
  Call(47);
  EXPECT_EQ(Text(Top().Int()), "");
  EXPECT_TRUE(s->running);
}

// One hook serves the host functions and tells them apart by number. It gets its operands as cells
// and a limit for them: 5 for 45 and 48, kStackTop for 39 and 44.
TEST_F(StdFuncTest, HostHooksSeeTheirArgumentsAndPop) {
  HookCall last;
  s->userHook = [&](StackCell& result, ScriptSession*, int32_t count, StackCell* cells,
                    InterpreterState&, int32_t number) {
    last = HookCall{number, count, {}};
    for (int i = 0; i < 2; ++i) last.args.push_back(cells[i].Int());
    // Adds to the old content, so the 1000 expected below also proves that the result cell was
    // cleared before the call.
    result.SetInt(result.Int() + 1000);
  };
  PushInt(11);
  PushInt(22);
  Call(45);
  EXPECT_EQ(last.number, 45);
  EXPECT_EQ(last.count, 5);
  EXPECT_EQ(last.args, (std::vector<int32_t>{11, 22}));
  EXPECT_EQ(s->t, kFrameTop);
  for (int number : {46, 50, 51}) {
    PushInt(33);
    Call(number);
    EXPECT_EQ(last.number, number);
    EXPECT_EQ(last.args[0], 33);
    EXPECT_EQ(s->t, kFrameTop);
  }
  Call(39);
  EXPECT_EQ(last.count, kStackTop);
  EXPECT_EQ(Top().Int(), 1000);
  Call(48);
  EXPECT_EQ(last.count, 5);
  EXPECT_EQ(Top().Int(), 1000);
  // Function 44 pushes nothing, so the height is compared with what the calls before it left.
  int32_t t = s->t;
  Call(44);
  EXPECT_EQ(last.count, kStackTop);
  EXPECT_EQ(s->t, t);
}

TEST_F(StdFuncTest, HostStringFunctionMovesTheNamedString) {
  // The hook answers with the number of a slot that it filled, and the function must take over
  // that string without leaving a second copy behind.
  int32_t named = NewString("from host");
  s->userHook = [&](StackCell& result, ScriptSession*, int32_t, StackCell*, InterpreterState&,
                    int32_t) { result.SetInt(named); };
  Call(47);
  int32_t got = Top().Int();
  EXPECT_EQ(Text(got), "from host");
  // The named slot was released before the copy was made, so the copy may
  // reuse its number; either way exactly one slot holds the text.
  EXPECT_EQ(InUseCount(), 1);
}

// --- script file API -------------------------------------------------------

class StdFileTest : public StdFuncTest {
 protected:
  // Assigns name (a temporary), access and sharing; returns the handle.
  int32_t Assign(const std::string& name, int32_t access = 2, int32_t sharing = 3) {
    // The operands go in the order name, access, sharing. The defaults 2 and 3 give open mode
    // 0x42.
    PushString(name);
    PushInt(access);
    PushInt(sharing);
    Call(55);
    int32_t handle = Top().Int();
    s->t = kFrameTop;
    return handle;
  }
  // For functions that take a handle and push nothing; the height check catches one that leaves
  // something behind.
  void Proc(int number, int32_t handle) {
    PushInt(handle);
    Call(number);
    EXPECT_EQ(s->t, kFrameTop) << number;
  }
  // For functions that replace the handle with a result, which is taken off the stack again here.
  int32_t Func(int number, int32_t handle) {
    PushInt(handle);
    Call(number);
    int32_t v = Top().Int();
    s->t = kFrameTop;
    return v;
  }
  // The text is pushed as a temporary, above the handle.
  void Write(int number, int32_t handle, const std::string& text) {
    PushInt(handle);
    PushString(text);
    Call(number);
    EXPECT_EQ(s->t, kFrameTop);
  }
  // The text comes back through the string variable at kVar, not through the stack. The 0 fills
  // the cell below the address, as in the append.
  std::string Read(int number, int32_t handle) {
    PushInt(handle);
    PushInt(0);
    PushInt(kVar);
    Call(number);
    EXPECT_EQ(s->t, kFrameTop);
    return Text(s->stack[kVar].Int());
  }

  kivtest::TempDir dir;
};

TEST_F(StdFileTest, OpenModesAreSumsOfSharingAndAccess) {
  // Sharing 0 to 3 adds 0x10 to 0x40 and access adds 0 to 2. Values outside the range count as the
  // defaults, 0x40 and 2: access 1 with sharing 9 gives 0x41, and access 7 with sharing -1 gives
  // 0x42.
  struct Case {
    int32_t access, sharing, mode;
  } cases[] = {
      {0, 0, 0x10}, {1, 1, 0x21},  {2, 2, 0x32},  {0, 3, 0x40},
      {1, 9, 0x41}, {7, -1, 0x42}, {-1, 0, 0x12},
  };
  for (const Case& c : cases) {
    int32_t handle = Assign(dir / "f", c.access, c.sharing);
    ASSERT_GE(handle, 1);
    EXPECT_EQ(s->files[static_cast<size_t>(handle)].file->OpenMode(), c.mode)
        << c.access << ", " << c.sharing;
    // Frees the handle, so the cases do not use up the table.
    Proc(72, handle);
  }
}

TEST_F(StdFileTest, ThirtyHandlesThenNone) {
  // Handles start at 1 and the lowest free one is taken, which is why 17 comes back below after
  // being freed.
  for (int32_t expected = 1; expected <= kFileHandles; ++expected)
    EXPECT_EQ(Assign(dir / "f"), expected);
  int before = InUseCount();
  EXPECT_EQ(Assign(dir / "f"), -1);
  EXPECT_EQ(InUseCount(), before);  // the temporary name is still released
  Proc(72, 17);
  EXPECT_EQ(Assign(dir / "g"), 17);
  // The name as a string variable (kept) and as a char.
  int32_t name = NewString(dir / "h");
  Proc(72, 3);
  PushInt(name);
  PushInt(0);
  PushInt(0);
  // Function 54 keeps the name's string because it belongs to a variable, whereas 56 takes a
  // character as the name.
  Call(54);
  EXPECT_EQ(Top().Int(), 3);
  EXPECT_TRUE(InUse(name));
  s->t = kFrameTop;
  Proc(72, 4);
  PushChar('c');
  PushInt(0);
  PushInt(0);
  Call(56);
  EXPECT_EQ(Top().Int(), 4);
  EXPECT_EQ(s->files[4].file->FileName(), "c");
}

TEST_F(StdFileTest, HandlesOutsideTheTableOrNotInUseDoNothing) {
  // A freed handle lies within the range but has no entry in use, so it needs its own check beside
  // the numbers outside the table.
  int32_t freed = Assign(dir / "x");
  Proc(72, freed);
  for (int32_t bad : {0, -1, kFileHandles + 1, INT_MAX, freed}) {
    SCOPED_TRACE(bad);
    // Asking for the error code, size or position of a bad handle gives -1, and the existence test
    // gives false.
    EXPECT_EQ(Func(57, bad), -1);
    EXPECT_EQ(Func(61, bad), -1);
    EXPECT_EQ(Func(62, bad), -1);
    EXPECT_EQ(Func(64, bad), 0);  // false
    for (int number : {58, 59, 60, 63, 72}) Proc(number, bad);
    Write(69, bad, "text");
    Write(73, bad, "text");
    PushInt(bad);
    PushInt(10);
    Call(65);
    EXPECT_EQ(s->t, kFrameTop);
    // Old text in the target must be replaced by the empty string, so a script can't mistake it
    // for something it read.
    s->stack[kVar].SetInt(NewString("old"));
    EXPECT_EQ(Read(68, bad), "");
    EXPECT_EQ(Read(74, bad), "");
    for (int number : {70, 71}) {
      // The record functions take five cells: handle, identifier, an unused 0, address and a flag.
      // 9999 would stop the machine if it were looked at, so the handle must be checked first.
      for (int32_t v : {bad, 9999, 0, kVar, 0}) PushInt(v);
      Call(number);
      EXPECT_EQ(s->t, kFrameTop);
    }
    EXPECT_TRUE(s->running);
  }
  // The create call on the freed handle must not have made the file.
  EXPECT_FALSE(kivtest::PathExists(dir / "x"));
}

TEST_F(StdFileTest, LinesWrittenAndReadBack) {
  // Follows one file through its life: the existence test, create, write, close, reopen, read,
  // seek. Function 57 returns the last error code and clears it, so the order of these checks
  // matters.
  std::string path = dir / "lines.txt";
  int32_t h = Assign(path);
  EXPECT_EQ(Func(64, h), 0);
  EXPECT_EQ(Func(57, h), 2);  // the test's open found no file
  Proc(59, h);
  EXPECT_EQ(Func(57, h), 0);
  Write(73, h, "one");
  // Function 69 writes the text as it is and 73 adds a line end, so the empty string after it just
  // finishes the line "three".
  Write(69, h, "two\r\nthree");
  Write(73, h, "");
  Proc(63, h);
  EXPECT_EQ(kivtest::ReadFile(path), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(Func(64, h), 1);

  Proc(58, h);
  EXPECT_EQ(Func(57, h), 0);
  // 5 bytes for "one", 5 for "two" and 7 for "three", line ends included.
  EXPECT_EQ(Func(61, h), 17);
  EXPECT_EQ(Read(68, h), "one");
  EXPECT_EQ(Func(62, h), 5);
  EXPECT_EQ(Read(68, h), "two");
  EXPECT_EQ(Read(68, h), "three");
  EXPECT_EQ(Func(62, h), Func(61, h));  // at the end
  // Reading the last line is no error even though it reaches the end; the next read is.
  EXPECT_EQ(Func(57, h), 0);
  EXPECT_EQ(Read(68, h), "");
  EXPECT_EQ(Func(57, h), kErrReadNothing);  // reading past the end
  EXPECT_EQ(Func(57, h), 0);                // and reading the code cleared it

  // Seek back (negative counts as 0) and read the whole file.
  PushInt(h);
  PushInt(-4);
  Call(65);
  EXPECT_EQ(Func(62, h), 0);
  EXPECT_EQ(Read(74, h), "one\r\ntwo\r\nthree\r\n");
  PushInt(h);
  // Position 5 is just behind "one" and its line end.
  PushInt(5);
  Call(65);
  EXPECT_EQ(Read(68, h), "two");
  // The target variable took the text through the frame's string list.
  EXPECT_EQ(s->stack[5].Int(), kVar);
}

TEST_F(StdFileTest, RenameAndErase) {
  // Renaming must also change the name kept under the handle, since the open and the erase that
  // follow go through the same handle and have to reach b.txt.
  std::string path = dir / "a.txt";
  kivtest::WriteFile(path, "data");
  int32_t h = Assign(path);
  PushInt(h);
  PushString(dir / "b.txt");
  Call(67);
  EXPECT_FALSE(kivtest::PathExists(path));
  EXPECT_EQ(kivtest::ReadFile(dir / "b.txt"), "data");
  Proc(58, h);
  EXPECT_EQ(Read(74, h), "data");
  Proc(60, h);
  EXPECT_FALSE(kivtest::PathExists(dir / "b.txt"));
  EXPECT_EQ(Func(64, h), 0);
}

TEST_F(StdFileTest, AFreedHandleReassignedNeverWritesTheOldFile) {
  // The handle is freed while its file is open and then given to another one. If the old open file
  // stayed attached, the "2" would land in the first file.
  std::string first = dir / "first", second = dir / "second";
  int32_t h = Assign(first);
  Proc(59, h);
  Write(69, h, "1");
  Proc(72, h);  // freed, file left open
  EXPECT_EQ(Assign(second), h);
  Proc(59, h);
  Write(69, h, "2");
  Proc(63, h);
  EXPECT_EQ(kivtest::ReadFile(first), "1");
  EXPECT_EQ(kivtest::ReadFile(second), "2");
}

// Adds two record types to the machine: identifier 1 leads through its reference to a block of 12
// bytes, and identifier 2 to one a byte above the image limit.
class StdRecordTest : public StdFileTest {
 protected:
  void SetUp() override {
    StdFileTest::SetUp();
    s->identCount = 2;
    s->blockCount = 2;
    s->idents[1].reference = 1;
    s->blocks[1].imageSize = 12;
    s->idents[2].reference = 2;
    s->blocks[2].imageSize = kRecordImageLimit + 1;
  }
  void Record(int number, int32_t handle, int32_t ident, int32_t address) {
    // The second 0 is the flag; the converter test pushes a 1 there instead.
    for (int32_t v : {handle, ident, 0, address, 0}) PushInt(v);
    Call(number);
  }
};

TEST_F(StdRecordTest, RecordsMoveTheirImage) {
  std::string path = dir / "rec.dat";
  int32_t h = Assign(path);
  Proc(59, h);
  // The image is the value bytes of the cells in order, 8 from each. These three stores fill cell
  // 7 and half of cell 8 with the bytes 1 to 12.
  s->stack[kVar].SetInt(0x04030201);
  std::memcpy(s->stack[kVar].value + 4, "\x05\x06\x07\x08", 4);
  s->stack[kVar + 1].SetInt(0x0c0b0a09);
  Record(71, h, 1, kVar);
  ASSERT_TRUE(s->running);
  EXPECT_EQ(s->t, kFrameTop);
  EXPECT_EQ(kivtest::ReadFile(path),
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));

  PushInt(h);
  PushInt(0);
  Call(65);
  // Reads into another variable, so that the original is still there to compare with.
  Record(70, h, 1, kVar + 4);
  ASSERT_TRUE(s->running);
  EXPECT_EQ(s->t, kFrameTop);
  EXPECT_EQ(std::memcmp(s->stack[kVar + 4].value, s->stack[kVar].value, 8), 0);
  EXPECT_EQ(s->stack[kVar + 5].Int(), 0x0c0b0a09);

  // A string variable inside the record keeps its slot: raw bytes never
  // become slot numbers.
  int32_t kept = NewString("kept");
  s->stack[kVar + 5].SetInt(kept);
  RegisterStringCell(*s, kVar + 5);
  // Registering the cell gives it the string tag, by which the read knows to leave it alone.
  ASSERT_EQ(s->stack[kVar + 5].tag, kTagString);
  PushInt(h);
  PushInt(0);
  Call(65);
  Record(70, h, 1, kVar + 4);
  EXPECT_EQ(s->stack[kVar + 5].Int(), kept);

  // Past the end the missing bytes read as zeros.
  s->stack[kVar + 4].SetInt(-1);
  Record(70, h, 1, kVar + 4);
  EXPECT_TRUE(s->running);
  EXPECT_EQ(s->stack[kVar + 4].Int(), 0);
  EXPECT_EQ(Func(57, h), kErrReadNothing);
}

TEST_F(StdRecordTest, BadRecordsStop) {
  int32_t h = Assign(dir / "rec.dat");
  Proc(59, h);
  // Too large for the image buffer: a write writes nothing, a read stops with 6.
  Record(71, h, 2, kVar);
  EXPECT_TRUE(s->running);
  // The oversized record left the file empty, not cut off at the limit.
  EXPECT_EQ(Func(61, h), 0);
  Record(70, h, 2, kVar);
  EXPECT_EQ(s->status, kStatusEndOfFile);

  // With two identifiers the valid numbers end at 2, so 3 is refused although the table has room
  // for it.
  for (int32_t ident : {-1, 3, kIdentCapacity}) {
    SetUp();
    h = Assign(dir / "rec.dat");
    Record(70, h, ident, kVar);
    EXPECT_EQ(s->status, kStatusInternal) << ident;
  }
  // A variable whose cells would run off the stack.
  SetUp();
  h = Assign(dir / "rec.dat");
  Proc(59, h);
  // The 12-byte image needs two cells, and the second would lie above the top of the stack.
  Record(70, h, 1, kStackTop);
  EXPECT_EQ(s->status, kStatusEndOfFile);
}

TEST_F(StdRecordTest, InstalledConverterIsUsed) {
  // The converter captures nothing, so it reports through statics. The flag starts as true, so
  // that finding it false proves that the call set it.
  static int32_t seenIdent = -1;
  static bool seenFlag = true;
  SetRecordImageConverters(
      [](InterpreterState&, std::span<const uint8_t>, int32_t ident, bool flag, int32_t) {
        seenIdent = ident;
        seenFlag = flag;
        // A converter that reports failure stops the machine with the end-of-file status.
        return false;
      },
      nullptr);
  int32_t h = Assign(dir / "rec.dat");
  Proc(59, h);
  for (int32_t v : {h, 1, 0, kVar, 1}) PushInt(v);
  Call(70);
  // The setting does not belong to a machine and would outlast this test, so it is taken back
  // before the checks.
  SetRecordImageConverters(nullptr, nullptr);
  EXPECT_EQ(seenIdent, 1);
  EXPECT_FALSE(seenFlag);  // the flag passed is true only for 0
  EXPECT_EQ(s->status, kStatusEndOfFile);
}

// --- through the instruction loop ------------------------------------------

constexpr int kProgramVar = 7;  // the builder's first program variable, level 1

// The same append as above, now loaded from an image and run, where LDA works out the variable's
// address from level and offset.
TEST(StdFuncModule, AppendToAnUnassignedVariableAndWriteIt) {
  kivtest::ModuleBuilder m;
  m.Emit(Op::LDC, 0, 0);  // not used by the append
  m.Emit(Op::LDA, 1, kProgramVar);
  m.Emit(Op::LDC, 0, 'x');
  m.Emit(Op::STDFN, 0, 75);  // x = 0: the value is a char
  m.Emit(Op::LDV, 1, kProgramVar);
  m.Emit(Op::WRITES);
  m.Emit(Op::HALT);
  auto run = kivtest::RunImage(m.Build());
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "x");
}

// The stop happens inside the function, but the message must name the STDFN at index 1 that called
// it.
TEST(StdFuncModule, AStoppingFunctionNamesItsInstruction) {
  kivtest::ModuleBuilder m;
  m.Emit(Op::LDC, 0, 0);
  m.Emit(Op::STDFN, 0, 40);
  m.Emit(Op::HALT);
  auto run = kivtest::RunImage(m.Build());
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.status, kStatusArgument);
  EXPECT_EQ(run.message,
            "Error in interpretor code at [1] because of: Function argument out of range");
}

// 5000 rounds of temporaries (integer to string, substring in place, length
// with release) stay within the 4000 slots only when every one is released.
TEST(StdFuncModule, TemporariesInALongLoopAreReleased) {
  kivtest::ModuleBuilder m;
  m.Emit(Op::LDA, 1, kProgramVar);
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::LDC, 0, 5000);
  // The exit target isn't known yet, so y stays 0 until PatchY fills in the index of the HALT.
  // FOR2UP jumps back to body, past this first check.
  int first = m.Emit(Op::FOR1UP, 0, 0);
  int body = m.Emit(Op::LDV, 1, kProgramVar);
  m.Emit(Op::STDFN, 0, 33);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::LDC, 0, 2);
  // Works in the slot that 33 has just made, and 21 then releases it after taking its length. A
  // form that keeps its operand in either place would lose a slot per round.
  m.Emit(Op::STDFN, 0, 24);
  m.Emit(Op::STDFN, 0, 21);
  m.Emit(Op::STDFN, 0, 52);
  m.Emit(Op::FOR2UP, 0, body);
  m.PatchY(first, m.Emit(Op::HALT));
  int inUse = -1;
  auto run = kivtest::RunImage(m.Build(), 1000000, {}, [&](InterpreterState& st) {
    inUse = 0;
    for (int32_t i = 1; i <= kMaxSlot; ++i)
      if (st.slots[static_cast<size_t>(i)] && st.slots[static_cast<size_t>(i)]->inUse) ++inUse;
  });
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_LE(inUse, 1);
}

// Handles assigned in one run are gone in the next run of the same state.
TEST(StdFuncModule, EveryRunStartsWithAnEmptyFileTable) {
  // Assigns the file name 'a' and prints the handle it gets. Both runs must print 1, which makes
  // "11"; a table carried over from the first run would give "12".
  kivtest::ModuleBuilder m;
  m.Emit(Op::LDC, 0, 'a');
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::LDC, 0, 3);
  m.Emit(Op::STDFN, 0, 56);
  m.Emit(Op::WRITE, 0, kTypeInteger);
  m.Emit(Op::HALT);
  auto state = std::make_unique<InterpreterState>();
  ASSERT_TRUE(InitMachine(*state));
  ASSERT_TRUE(LoadModuleBytes(*state, m.Build()));
  std::string output;
  state->outputHook = [&](std::string_view text, bool) { output += text; };
  ScriptSession session;
  EXPECT_TRUE(Interpret(*state, "", &session));
  EXPECT_TRUE(Interpret(*state, "", &session));
  EXPECT_EQ(output, "11");
  ReleaseMachine(*state, true, true);
}

}  // namespace
}  // namespace kiv
