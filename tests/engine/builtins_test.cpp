// The built-in table, its registration, the gate's dispatch and argument
// accessor, and the machine's own built-ins.
#include "engine/builtins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "engine/builtins_core.h"
#include "engine/gate.h"
#include "engine/machine.h"
#include "engine/opcodes.h"
#include "engine/runner.h"
#include "module_builder.h"
#include "support/dates.h"
#include "platform/log.h"
#include "testutil.h"

namespace {

using kiv::BuiltinFamily;
using kiv::BuiltinKind;
using kiv::BuiltinNumber;
using kiv::BuiltinResult;

// ---------------------------------------------------------------------------
// The table

TEST(BuiltinTable, Invariants) {
  std::set<std::string_view> names;
  std::set<int32_t> numbers;
  const std::set<int32_t> procsWithResult = {77, 78, 79, 80, 82};
  size_t named = 0;
  for (const auto& row : kiv::kBuiltinTable) {
    SCOPED_TRACE(row.number);
    EXPECT_TRUE(numbers.insert(row.number).second);
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_LE(row.name.size(), kiv::kMaxBuiltinNameLength);
    EXPECT_LE(row.signature.size(), kiv::kMaxBuiltinParameters);
    for (char c : row.signature)
      EXPECT_NE(std::string_view("iIlbBcCrsSeEA").find(c), std::string_view::npos) << c;
    if (row.signature.find('l') != std::string_view::npos) {
      EXPECT_EQ(row.name, "date2str");
    }
    if (row.family == BuiltinFamily::Placeholder) {
      EXPECT_EQ(row.name, "xxxxxx-" + std::to_string(row.number) + "-xxxxxxx");
      EXPECT_EQ(row.kind, BuiltinKind::Proc);
      EXPECT_EQ(row.result, BuiltinResult::None);
      EXPECT_TRUE(row.signature.empty());
      continue;
    }
    ++named;
    for (char c : row.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.name;
    if (row.kind == BuiltinKind::Func) {
      EXPECT_NE(row.result, BuiltinResult::None);
    } else {
      EXPECT_EQ(row.result != BuiltinResult::None, procsWithResult.count(row.number) == 1);
    }
    EXPECT_EQ(kiv::FindBuiltinByName(row.name), &row);
    EXPECT_EQ(BuiltinNumber(row.name), row.number);
  }
  // The board's 482 named rows, every number from 0 to 600 and the blank
  // entry 648; KivWEB's own rows from 660 on, all named.
  const size_t own = kiv::kBuiltinRowCount - 602;
  EXPECT_GE(own, 8u);
  EXPECT_EQ(named, 482u + own);
  EXPECT_EQ(numbers.size(), 602u + own);
  for (int32_t n = 0; n < kiv::kFirstOwnBuiltin; ++n)
    EXPECT_EQ(kiv::FindBuiltin(n) != nullptr, n <= 600 || n == 648) << n;
  size_t ownFound = 0;
  for (int32_t n = kiv::kFirstOwnBuiltin; n <= kiv::kMaxBuiltinNumber; ++n)
    ownFound += kiv::FindBuiltin(n) != nullptr;
  EXPECT_EQ(ownFound, own);
  EXPECT_EQ(kiv::FindBuiltin(-1), nullptr);
  EXPECT_EQ(kiv::FindBuiltin(701), nullptr);
  EXPECT_EQ(kiv::FindBuiltinByName("GetParameter  "), kiv::FindBuiltin(321));
  EXPECT_EQ(kiv::FindBuiltinByName("nosuchbuiltin"), nullptr);
}

// Checks full rows picked from across the table. In a signature each letter is one parameter; an
// upper-case letter such as the S in insert's "sSi" is a variable the built-in can write back to,
// while a lower-case s is a plain value.
TEST(BuiltinTable, SpotRows) {
  struct Spot {
    int32_t number;
    const char* name;
    BuiltinKind kind;
    BuiltinResult result;
    const char* signature;
  };
  using K = BuiltinKind;
  using R = BuiltinResult;
  const Spot spots[] = {
      {1, "insert", K::Proc, R::None, "sSi"},
      {14, "getbbsversion", K::Func, R::String, ""},
      {20, "cmpuserflags", K::Func, R::Boolean, "EE"},
      {27, "ralgetkey", K::Func, R::Char, "i"},
      {32, "ralgetall", K::Proc, R::None, "iBSSCBB"},
      {37, "displayhotfile", K::Func, R::Char, "ss"},
      {50, "checkfileareaaccess", K::Func, R::Boolean, "Ebbbbi"},
      {63, "getcolors", K::Proc, R::None, "iII"},
      {68, "boxwindow", K::Proc, R::None, "iiiiiis"},
      {74, "getscreen", K::Proc, R::None, "iiCI"},
      {77, "checkoktosend", K::Proc, R::Boolean, "iEb"},
      {79, "getuseron", K::Proc, R::Integer, "sb"},
      {82, "makedebuglogentry", K::Proc, R::Boolean, "is"},
      {131, "strtoreal", K::Func, R::Real, "s"},
      {151, "real2str", K::Func, R::String, "rii"},
      {160, "makelen", K::Func, R::String, "siibb"},
      {188, "replacearray", K::Proc, R::None, "SAAb"},
      {215, "getmicrotimer", K::Func, R::Real, ""},
      {223, "date2str", K::Func, R::String, "l"},
      {234, "unix2norm", K::Proc, R::None, "iIIIIII"},
      {240, "getuserrecordnr", K::Proc, R::None, "iEEb"},
      {247, "getrecsize", K::Func, R::Integer, "E"},
      {271, "getdiskfree", K::Func, R::Integer, "c"},
      {306, "getprotocolrecord", K::Proc, R::None, "cE"},
      {321, "getparameter", K::Func, R::String, "i"},
      {388, "web_matchcredentials", K::Func, R::Boolean, "iiiI"},
      {425, "getpath_filebasepath", K::Func, R::String, ""},
      {456, "mb_getmsgareastats", K::Proc, R::None, "EIII"},
      {504, "mb_postmessage", K::Proc, R::None, "issssssbbbbbbI"},
      {518, "formatdatestring", K::Func, R::String, "sii"},
      {540, "sock_recvbuf", K::Proc, R::None, "iEiI"},
      {560, "sock_getblocking", K::Func, R::Boolean, "ib"},
  };
  for (const auto& s : spots) {
    SCOPED_TRACE(s.number);
    const kiv::BuiltinRow* row = kiv::FindBuiltin(s.number);
    // This has to be an ASSERT: the lines below dereference row, and a missing number would
    // otherwise crash the test instead of failing it.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, s.name);
    EXPECT_EQ(row->kind, s.kind);
    EXPECT_EQ(row->result, s.result);
    EXPECT_EQ(row->signature, s.signature);
  }
  for (int32_t n : {0, 99, 100, 137, 189, 200, 239, 300, 358, 439, 527, 561, 600, 648})
    EXPECT_EQ(kiv::FindBuiltin(n)->family, BuiltinFamily::Placeholder) << n;
  for (int32_t n : {3, 6, 36, 37, 41, 42, 274, 320, 443, 451})
    EXPECT_EQ(kiv::FindBuiltin(n)->family, BuiltinFamily::NoEffect) << n;
}

TEST(BuiltinTable, RegistrationPrefixesSignatures) {
  auto state = std::make_unique<kiv::InterpreterState>();
  state->signatures.Own()[650] = "kept";
  kiv::RegisterBuiltinsHook(*state, false);
  EXPECT_TRUE(state->signatures[1].empty());
  kiv::RegisterBuiltinsHook(*state, true);
  // A state with no signatures of its own reads the same, from the shared table.
  auto plain = std::make_unique<kiv::InterpreterState>();
  kiv::RegisterBuiltinsHook(*plain, true);
  EXPECT_FALSE(plain->signatures.HasOwn());
  for (size_t n = 0; n < 650; ++n) EXPECT_EQ(plain->signatures[n], state->signatures[n]) << n;
  EXPECT_TRUE(plain->signatures[650].empty());
  const auto& sig = state->signatures;
  EXPECT_EQ(sig[1], "PsSi");
  EXPECT_EQ(sig[14], "F");
  EXPECT_EQ(sig[321], "Fi");
  EXPECT_EQ(sig[35], "fii");
  EXPECT_EQ(sig[131], "fs");
  EXPECT_EQ(sig[79], "Psb");  // a procedure although it carries a result type
  EXPECT_EQ(sig[0], "P");
  EXPECT_EQ(sig[648], "P");
  EXPECT_TRUE(sig[601].empty());
  EXPECT_EQ(sig[650], "kept");
}

// ---------------------------------------------------------------------------
// Gate fixture: a machine with its tables and a few string slots.

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on a machine without
    // its tables.
    ASSERT_TRUE(kiv::InitMachine(*s));
    kiv::RegisterBuiltins(*s);
    // Set by hand because no program is run here. Tests read the flag afterwards to see whether a
    // built-in has stopped the machine.
    s->running = true;
  }
  void TearDown() override { kiv::ReleaseMachine(*s, true, true); }

  // Strings live in slots and a cell holds just the slot number, which is why text arguments are
  // passed as IntCell(Slot(...)) and read back through Int().
  int32_t Slot(std::string_view text) {
    int32_t slot = 0;
    EXPECT_TRUE(kiv::NewStringSlot(*s, text, slot));
    return slot;
  }
  std::string Text(const kiv::StackCell& c) { return std::string(kiv::SlotText(*s, c.Int())); }
  static kiv::StackCell IntCell(int32_t v) {
    kiv::StackCell c;
    c.SetInt(v);
    return c;
  }
  // Runs a built-in as the machine does: the result starts as a copy of
  // the first argument.
  kiv::StackCell Call(int32_t number, std::string_view site = "") {
    kiv::StackCell result = args[0];
    // A built-in writes its variable parameters back into args, so tests look for those in args
    // after the call and for a function's value in the returned cell.
    kiv::DispatchBuiltin(number, *s, args, result, session, site);
    return result;
  }
  kiv::StackCell Call(std::string_view name, std::string_view site = "") {
    return Call(BuiltinNumber(name), site);
  }

  std::unique_ptr<kiv::InterpreterState> s = std::make_unique<kiv::InterpreterState>();
  kiv::ScriptSession session;
  // Zeroed once per test and then kept from call to call. A test that makes several calls must set
  // each argument it relies on, or it sees what the previous call left there.
  kiv::BuiltinArgs args{};
};

TEST(CallSite, EntryPositions) {
  // The index counts entries, not characters. E and A are followed by five digits, four for the
  // identifier and one for the flag, so "E00121si" holds three entries: identifier 12 with flag 1,
  // then s, then i.
  auto e = kiv::CallSiteArg("E00121si", 0);
  EXPECT_EQ(e.letter, 'E');
  EXPECT_EQ(e.ident, 12);
  EXPECT_EQ(e.flag, 1);
  EXPECT_EQ(kiv::CallSiteArg("E00121si", 1).letter, 's');
  EXPECT_EQ(kiv::CallSiteArg("E00121si", 2).letter, 'i');
  // To reach entry 2 the scan must step over "i" and all six characters of "E00050"; "A01230" then
  // gives identifier 123 and flag 0.
  e = kiv::CallSiteArg("iE00050A01230c", 2);
  EXPECT_EQ(e.letter, 'A');
  EXPECT_EQ(e.ident, 123);
  EXPECT_EQ(e.flag, 0);
  EXPECT_EQ(kiv::CallSiteArg("iE00050A01230c", 3).letter, 'c');
  EXPECT_EQ(kiv::CallSiteArg("iE00050A01230c", 4).letter, 0);  // beyond the string
  EXPECT_FALSE(kiv::CallSiteArg("E12", 0).IsVariable());       // cut short
  EXPECT_FALSE(kiv::CallSiteArg("E0x121", 0).IsVariable());    // not digits
}

TEST_F(Gate, StringArgumentsAndResults) {
  int32_t slot = Slot("abcdef");
  EXPECT_EQ(kiv::GetStringArg(*s, slot), "abcdef");
  // The optional numbers are a start position counted from 1 and a length. From 2 for 3 gives
  // "bcd"; a length of 0 means the rest of the text, so 4 and 0 give "def". A start past the end
  // gives an empty string.
  EXPECT_EQ(kiv::GetStringArg(*s, slot, 2, 3), "bcd");
  EXPECT_EQ(kiv::GetStringArg(*s, slot, 4, 0), "def");
  EXPECT_EQ(kiv::GetStringArg(*s, slot, 9, -1), "");
  // Slot 0 and a slot number out of range both read as empty text, so a cell that was never given
  // a string can be read.
  EXPECT_EQ(kiv::GetStringArg(*s, 0), "");
  EXPECT_EQ(kiv::GetStringArg(*s, 99999), "");

  // A variable keeps its slot; a result always gets a new one.
  kiv::StackCell var = IntCell(slot);
  // The new text is far longer than the six characters the slot was made with. The slot has to
  // grow in place, since other cells may hold the same number.
  ASSERT_TRUE(kiv::PutStringValue(*s, var, std::string(3000, 'x'), true));
  EXPECT_EQ(var.Int(), slot);
  EXPECT_EQ(Text(var).size(), 3000u);
  // A result cell starts with the first argument's slot number, as in Call. Writing into that slot
  // would change the caller's argument, hence the new one. The second result shows that equal
  // texts do not share a slot either.
  kiv::StackCell result = IntCell(slot);
  ASSERT_TRUE(kiv::PutStringValue(*s, result, "new", false));
  EXPECT_NE(result.Int(), slot);
  kiv::StackCell second = IntCell(slot);
  ASSERT_TRUE(kiv::PutStringValue(*s, second, "new", false));
  EXPECT_NE(second.Int(), result.Int());
  // A variable without a slot, or holding a constant, gets a fresh one.
  kiv::StackCell empty = IntCell(0);
  ASSERT_TRUE(kiv::PutStringValue(*s, empty, "v", true));
  EXPECT_GT(empty.Int(), 0);
  // Marks the slot as a constant of the program. Writing through it would change the constant
  // wherever it is used, so the cell moves to a new slot and the old text, the 3000 characters
  // from above, stays as it was.
  s->constantSlot[static_cast<size_t>(slot)] = 1;
  kiv::StackCell constant = IntCell(slot);
  ASSERT_TRUE(kiv::PutStringValue(*s, constant, "changed", true));
  EXPECT_NE(constant.Int(), slot);
  EXPECT_EQ(kiv::SlotText(*s, slot).size(), 3000u);
}

TEST_F(Gate, SlotsExhaustedStopWithStringError) {
  int32_t slot = 0;
  // Uses up the slots until none is left. The built-in called next needs one for its string
  // result, and failing to get it must stop the machine with the string status rather than return
  // a wrong slot.
  while (kiv::NewStringSlot(*s, "x", slot)) {
  }
  args[0] = IntCell(0);
  kiv::StackCell r = Call("getbbsversion");
  EXPECT_FALSE(s->running);
  EXPECT_EQ(s->status, kiv::kStatusString);
  (void)r;
}

TEST_F(Gate, RowsWithoutCase) {
  // Procedures do nothing; functions hand back their first argument.
  args[0] = IntCell(1);
  // The result is a copy of args[0] before dispatch, so a function without a case returns whatever
  // it was passed: 1 reads as true here, and 4711 comes back as an integer below.
  kiv::StackCell r = Call("askyesno");
  EXPECT_TRUE(r.Bool());
  args[0] = IntCell(4711);
  EXPECT_EQ(Call("searchnextmsgarea").Int(), 4711);
  EXPECT_EQ(Call("searchcombined").Int(), 4711);
  args[1] = IntCell(Slot("x"));
  EXPECT_EQ(Call("changegroup").Int(), 4711);

  // A string result is a copy in its own slot, also of a character.
  int32_t arg = Slot("welcome.txt");
  args[0] = IntCell(arg);
  r = Call("opentextfile");
  EXPECT_NE(r.Int(), arg);
  EXPECT_EQ(Text(r), "welcome.txt");
  args[0] = IntCell('Q');
  // The call site "c" says that the cell holds a character. Without it the value of 'Q', 81, would
  // be taken for a slot number.
  EXPECT_EQ(Text(Call("opentextfile", "c")), "Q");

  // No argument, or one of another form than the result: the zero value.
  args[0] = IntCell(0x5a5a5a5a);
  // The pattern left in args[0] is not an argument of this function, which takes none. It would
  // show up in the result if the gate did not replace the copied cell with zero.
  EXPECT_EQ(Call("gettextattr").Int(), 0);
  args[0] = IntCell(arg);
  args[1] = IntCell(arg);
  // The first argument is a string and the result a character, so handing the cell back would turn
  // a slot number into a character code.
  EXPECT_EQ(Call("displayhotfile").Byte(), 0);

  // Procedures leave their arguments alone.
  args[0] = IntCell(arg);
  Call("changefilearea");
  EXPECT_EQ(args[0].Int(), arg);
  EXPECT_EQ(Text(args[0]), "welcome.txt");
  EXPECT_TRUE(s->running);
}

// CountingHandler is a plain function without captures, so it reports to the test through these
// variables. The test resets the count before it starts.
int handled = 0;
int32_t lastNumber = -1;
std::string lastText;
bool CountingHandler(kiv::BuiltinCall& call) {
  ++handled;
  lastNumber = call.Number();
  if (call.Number() == BuiltinNumber("tagaddtotagfile")) lastText = call.Str(4);
  // Returning false tells the gate that the number has no case, and the gate then applies its
  // default for such rows. Returning true leaves the result as it is.
  return call.Number() != BuiltinNumber("web_getuir");  // 371: no case
}

TEST_F(Gate, DispatchByFamily) {
  kiv::SetFamilyHandler(BuiltinFamily::Placeholder, CountingHandler);
  kiv::SetFamilyHandler(BuiltinFamily::Web, CountingHandler);
  kiv::SetFamilyHandler(BuiltinFamily::FileBase, CountingHandler);
  handled = 0;
  // From 600 to 659, past the own rows, and below 0, nothing is reached.
  for (int32_t n : {600, 601, 648, 659, 699, 700, 5000, -1}) Call(n);
  EXPECT_EQ(handled, 0);
  Call(599);
  EXPECT_EQ(lastNumber, 599);
  args[0] = IntCell(77);
  EXPECT_EQ(Call("web_getuin").Int(), 77);  // handled, result untouched
  EXPECT_EQ(lastNumber, 370);
  EXPECT_EQ(Call("web_getuir").Int(), 0);  // no case: zero, as it takes no argument
  EXPECT_EQ(handled, 3);
  // A character passed to a string parameter after a record argument.
  args[4] = IntCell('z');
  Call("tagaddtotagfile", "E00011iiic");
  EXPECT_EQ(lastText, "z");
  kiv::SetFamilyHandler(BuiltinFamily::Placeholder, nullptr);
  kiv::SetFamilyHandler(BuiltinFamily::Web, nullptr);
  kiv::SetFamilyHandler(BuiltinFamily::FileBase, nullptr);
  EXPECT_EQ(kiv::FamilyHandler(BuiltinFamily::Core), &kiv::CoreBuiltins);
}

// ---------------------------------------------------------------------------
// The machine's own built-ins

TEST_F(Gate, InsertAndDelete) {
  struct Case {
    const char* src;
    const char* s;
    int32_t pos;
    const char* want;
  };
  // Positions count from 1 and the text goes in before that character: "ab" at 2 in "XYZ" gives
  // "XabYZ". Positions below 1 insert at the front and those past the end append.
  for (const Case& c :
       {Case{"ab", "XYZ", 2, "XabYZ"}, Case{"ab", "XYZ", 0, "abXYZ"},
        Case{"ab", "XYZ", -3, "abXYZ"}, Case{"ab", "XYZ", 4, "XYZab"},
        Case{"ab", "XYZ", 99, "XYZab"}, Case{"", "XYZ", 2, "XYZ"}, Case{"ab", "", 1, "ab"}}) {
    EXPECT_EQ(kiv::InsertText(c.src, c.s, c.pos), c.want) << c.src << " " << c.s << " " << c.pos;
  }
  struct Del {
    int32_t pos, count;
    const char* want;
  };
  // Deleting does not pull a bad position into range as inserting does: 0 and 7 leave "abcdef"
  // alone. Only the count is cut at the end of the text, so 10 characters from position 5 remove
  // "ef". Counts of zero or less remove nothing.
  for (const Del& d : {Del{2, 3, "aef"}, Del{5, 10, "abcd"}, Del{1, 6, ""}, Del{0, 2, "abcdef"},
                       Del{7, 1, "abcdef"}, Del{3, 0, "abcdef"}, Del{3, -2, "abcdef"}})
    EXPECT_EQ(kiv::DeleteText("abcdef", d.pos, d.count), d.want) << d.pos << " " << d.count;

  // Through the gate: the variable's slot is kept and written.
  int32_t var = Slot("XYZ");
  args[0] = IntCell(Slot("ab"));
  args[1] = IntCell(var);
  args[2] = IntCell(2);
  Call("insert");
  EXPECT_EQ(args[1].Int(), var);
  EXPECT_EQ(Text(args[1]), "XabYZ");
  // The variable holds "XabYZ" and args[2] still holds 2 from the call before, so the character
  // lands between X and a.
  args[0] = IntCell('-');
  Call("insert", "cSi");
  EXPECT_EQ(Text(args[1]), "X-abYZ");
  // Delete takes the variable first, where insert takes it second. Removing two characters from
  // position 1 turns "X-abYZ" into "abYZ".
  args[0] = IntCell(var);
  args[1] = IntCell(1);
  args[2] = IntCell(2);
  Call("delete");
  EXPECT_EQ(Text(args[0]), "abYZ");
  // An empty variable gets a slot of its own.
  args[0] = IntCell(Slot("new"));
  args[1] = IntCell(0);
  args[2] = IntCell(1);
  Call("insert");
  EXPECT_GT(args[1].Int(), 0);
  EXPECT_EQ(Text(args[1]), "new");
}

TEST_F(Gate, EditingBuiltinsLeaveTheVariable) {
  int32_t var = Slot("keep me");
  for (const char* name : {"rangeedit", "stringedit"}) {
    args[0] = IntCell(var);
    args[1] = IntCell(Slot("mask"));
    args[2] = IntCell(1);
    Call(name);
    // Both the slot number and the text must survive: a script that goes on to use the variable
    // has to find its old value there.
    EXPECT_EQ(args[0].Int(), var);
    EXPECT_EQ(Text(args[0]), "keep me");
  }
  args[0] = IntCell(Slot("keys"));
  Call("putinkeybuffer");
  EXPECT_TRUE(s->running);
}

TEST_F(Gate, Bits) {
  struct Case {
    const char* name;
    int32_t value, bit, want;
  };
  // Values are cut to their low byte: 300 is 0x12c, which leaves 44, and setting bit 0 gives 45;
  // -1 becomes 255. A bit number above 7 changes nothing. The new value is written back to
  // args[0], not returned.
  for (const Case& c :
       {Case{"setbit", 5, 1, 7}, Case{"setbit", 0, 7, 128}, Case{"clearbit", 7, 0, 6},
        Case{"clearbit", 6, 0, 6}, Case{"setbit", 300, 0, 45},  // low byte of 300
        Case{"setbit", 5, 8, 5}, Case{"clearbit", 5, 200, 5}, Case{"setbit", -1, 3, 255}}) {
    args[0] = IntCell(c.value);
    args[1] = IntCell(c.bit);
    Call(c.name);
    EXPECT_EQ(args[0].Int(), c.want) << c.name << " " << c.value << " " << c.bit;
  }
  // The low byte counts here too: bit 8 of 0x100 and of 0x1ff reads as 0 although it is set in the
  // full value.
  for (const Case& c :
       {Case{"readbit", 0x80, 7, 1}, Case{"readbit", 5, 2, 1}, Case{"readbit", 5, 1, 0},
        Case{"readbit", 0x100, 8, 0}, Case{"readbit", 0x1ff, 8, 0}, Case{"readbit", 0x101, 0, 1}}) {
    args[0] = IntCell(c.value);
    args[1] = IntCell(c.bit);
    EXPECT_EQ(Call(c.name).Bool(), c.want == 1) << c.value << " " << c.bit;
  }
}

TEST_F(Gate, Attributes) {
  // Both cells are filled for each call; the functions that take one attribute are passed 0 as the
  // second.
  auto two = [&](const char* name, int32_t a, int32_t b) {
    args[0] = IntCell(a);
    args[1] = IntCell(b);
    return Call(name).Int();
  };
  EXPECT_EQ(two("makeattr", 15, 1), 0x1f);
  // The background is shifted up by four bits and the sum cut to a byte, but the upper bits of the
  // foreground are kept: 0x12 gives 0x20, and together with 0x1f that is 0x3f, not 0x2f.
  EXPECT_EQ(two("makeattr", 0x1f, 0x12), 0x3f);
  EXPECT_EQ(two("makeattr", 0x104, 0x107), 0x74);
  EXPECT_EQ(two("getforeattr", 0x1e, 0), 14);
  EXPECT_EQ(two("getbackattr", 0x1e, 0), 1);
  // The value is cut to a byte before the shift: 0x1ff becomes 0xff and gives 15, where shifting
  // first would give 31.
  EXPECT_EQ(two("getbackattr", 0x1ff, 0), 15);
  args[0] = IntCell(0x4e);
  args[1] = IntCell(0);
  args[2] = IntCell(0);
  // The two variables receive the background first and then the foreground: 0x4e is split into 4
  // and 14.
  Call("getcolors");
  EXPECT_EQ(args[1].Int(), 4);
  EXPECT_EQ(args[2].Int(), 14);
}

TEST(ColourCodes, RemoveAndMeasure) {
  struct Case {
    std::string in, want;
  };
  // A backquote takes the run of code characters after it, along with a closing colon. Character
  // 0x0b with "[" takes two more characters, or what is left of the text. With "!" it runs to a
  // "|" but stops after 15 characters, the two opening ones included, so 13 letters go. A "#"
  // takes the digits that follow, or just itself.
  const Case cases[] = {
      {"`A14:Hello", "Hello"},
      {"`F12:Hi", "Hi"},
      {"`F12Hi", "i"},  // "H" is a code character too
      {"`$+,-X1Y2:text", "text"},
      {"a`b3:z", "az"},
      {"\x0b[1FText", "Text"},
      {"\x0b[1", ""},
      {"\x0b!abc|rest", "rest"},
      {"\x0b!abcdefghijklmnopq", "nopq"},  // 15 characters without a "|"
      {"\x0b!abcdefghijklm|x", "|x"},      // the "|" lies beyond the 15
      {"#12abc#x", "abcx"},
      {"`A1:\x0b[0E#3ok", "ok"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::RemoveRaColors(c.in), c.want) << c.in;
  }
  // The result is cut to 255 characters even when the text holds no codes at all.
  EXPECT_EQ(kiv::RemoveRaColors(std::string(300, 'a')).size(), 255u);
}

TEST(ColourCodes, LastColour) {
  struct Case {
    std::string in;
    int32_t want;
  };
  // With no usable code the answer is 3. The 0x0b form sets the whole attribute from two hex
  // digits in either case; the backquote form uses decimal. F and B replace just their own part of
  // the colour so far: 0x1e with F4 gives 0x14, with B2 gives 0x2e. Other characters between the
  // digits are skipped, so "x1y2" reads as 12, and A0 falls back to 3.
  const Case cases[] = {
      {"", 3},
      {"plain", 3},
      {"\x0b[1E", 0x1e},
      {"\x0b[1Etext\x0b[4f", 0x4f},
      {"\x0b[zz", 3},
      {"`A31:", 31},
      {"`a31:", 31},
      {"\x0b[1E`F4:", 0x14},
      {"\x0b[1E`F140:", 0x9c},  // 140 = 8C hex: blink and foreground, background kept
      {"\x0b[1E`B2:", 0x2e},
      {"`Ax1y2:", 12},
      {"`A0:", 3},
      {"`A7", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv::LastColor(c.in), c.want) << c.in;
}

TEST_F(Gate, ColourBuiltins) {
  int32_t var = Slot("`A14:Hi\x0b[1Fthere#5");
  args[0] = IntCell(var);
  Call("removeracolors");
  // removeracolors works on its variable in place, so the slot number must not change, whereas the
  // two calls after it deliver their answers as function results.
  EXPECT_EQ(args[0].Int(), var);
  EXPECT_EQ(Text(args[0]), "Hithere");
  args[0] = IntCell(Slot("`A14:Hello"));
  EXPECT_EQ(Call("nocolorlength").Int(), 5);
  args[0] = IntCell(Slot("x\x0b[2A"));
  EXPECT_EQ(Call("getlastcolor").Int(), 0x2a);
}

TEST_F(Gate, VersionParametersAndReturnValue) {
  args[0] = IntCell(0);
  EXPECT_EQ(Text(Call("getbbsversion")), "KivBBS/OS2 v0.10.rc1");

  // Blank, semicolon and tab all separate parameters, and quotes keep a blank inside one. Counting
  // starts at 1; 0 and numbers past the last parameter give an empty string.
  s->parameters = "7 \"two words\";x\tlast";
  const char* want[] = {"", "7", "two words", "x", "last", ""};
  for (int32_t n = 0; n <= 5; ++n) {
    args[0] = IntCell(n);
    EXPECT_EQ(Text(Call("getparameter")), want[n]) << n;
  }

  args[0] = IntCell(Slot("done"));
  Call("setreturnvalue");
  // The value is stored in the session, not in the machine, and as text even when the script
  // passes a character. It is cut to 255 characters, as the 300 letters below show.
  EXPECT_EQ(session.returnValue, "done");
  args[0] = IntCell('Y');
  Call("setreturnvalue", "c");
  EXPECT_EQ(session.returnValue, "Y");
  args[0] = IntCell(Slot(std::string(300, 'r')));
  Call("setreturnvalue");
  EXPECT_EQ(session.returnValue, std::string(255, 'r'));

  args[0] = IntCell(Slot("Board node 1"));
  Call("setwindowtitle");
  EXPECT_EQ(kiv::WindowTitle(), "Board node 1");
  // The title belongs to the process and not to this machine, so it is put back for the tests that
  // follow.
  kiv::RestoreWindowTitle();

  args[0] = IntCell(0);
  Call("givetimeslice");
  EXPECT_TRUE(s->running);
}

TEST_F(Gate, ScreenLengthOfTheSessionUser) {
  args[0] = IntCell(99);
  // The 99 in args[0] is not an argument of this function; getting 0 shows that it does not leak
  // into the result.
  EXPECT_EQ(Call("getscreenlength").Int(), 0);  // no session user
  std::vector<uint8_t> user(1016, 0);
  user[kiv::kUserScreenLength] = 24;
  // The source captures user by reference, so the change to a byte below is seen without
  // registering again. For the same reason it must be removed before user goes out of scope.
  kiv::SetSessionUserSource([&] { return std::span<const uint8_t>(user); });
  EXPECT_EQ(Call("getscreenlength").Int(), 24);
  user[kiv::kUserScreenLength + 1] = 1;
  // The length is a 16-bit value with the low byte first: 24 + 256 * 1 = 280.
  EXPECT_EQ(Call("getscreenlength").Int(), 280);
  kiv::SetSessionUserSource([] { return std::span<const uint8_t>(); });
  EXPECT_EQ(Call("getscreenlength").Int(), 0);  // a short record
  kiv::SetSessionUserSource({});
}

TEST(Environment, Builtins) {
  // Runs in a child process because it changes environment variables and the system path source,
  // and because its output is compared as a whole.
  auto child = kivtest::RunInChild([] {
    // Removes these variables in case the test was started with them, so that the first answer
    // below does not depend on the surrounding environment.
    for (const char* n : {"KIVBBS", "RA", "KIV", "kivbbs", "kiv"}) unsetenv(n);
    auto s = std::make_unique<kiv::InterpreterState>();
    kiv::InitMachine(*s);
    s->running = true;
    kiv::ScriptSession session;
    kiv::BuiltinArgs args{};
    auto run = [&](std::string_view name, std::string_view text) {
      int32_t slot = 0;
      kiv::NewStringSlot(*s, text, slot);
      args[0].SetInt(slot);
      kiv::StackCell result = args[0];
      kiv::DispatchBuiltin(BuiltinNumber(name), *s, args, result, session, "");
      return std::string(kiv::SlotText(*s, result.Int()));
    };
    // The system directory comes from whoever owns the configuration.
    std::printf("[%s]", run("getsystemenvironment", "").c_str());
    kiv::SetSystemPathSource([] { return std::string("/board/ra"); });
    std::printf("[%s]", run("getsystemenvironment", "").c_str());
    kiv::SetSystemPathSource(nullptr);
    setenv("KIVWEB_TEST_VALUE", std::string(300, 'v').c_str(), 1);
    // The value is 300 characters long and comes back cut to 255. The names after it, one not set,
    // one empty and one containing "=", each give an empty string and not an error.
    std::printf("[%zu]", run("getenvironment", "KIVWEB_TEST_VALUE").size());
    std::printf("[%s]", run("getenvironment", "KIVWEB_NOT_SET").c_str());
    std::printf("[%s]", run("getenvironment", "").c_str());
    std::printf("[%s]", run("getenvironment", "RA=x").c_str());
    kiv::ReleaseMachine(*s, true, true);
  });
  EXPECT_EQ(child.exitStatus, 0) << child.err;
  EXPECT_EQ(child.out, "[][/board/ra][255][][][]");
}

// ---------------------------------------------------------------------------
// Through the machine: the call instruction reaches the gate.

TEST(GateInMachine, VariableStringAndFunctionResult) {
  using kiv::Op;
  constexpr int kVar = 7;
  kivtest::ModuleBuilder m;
  m.AddString(10, "XY");
  m.AddString(11, "abc");
  int sInsert = m.AddCallSite("sSi");
  int sFunc = m.AddCallSite("i");
  // S := copy of "abc"; insert("XY", S, 2); write S; write readbit(6, 1)
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 11);
  // S needs a copy with a slot of its own: insert writes through the variable's slot, and S would
  // otherwise refer to the constant "abc".
  m.Emit(Op::COPYS);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("insert")), sInsert);
  m.Emit(Op::LDV, 1, kVar);
  m.Emit(Op::WRITES);
  // The function called here is getforeattr on 42. That is 0x2a, whose low four bits are 10, the
  // number seen in the output.
  m.Emit(Op::LDC, 0, 42);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("getforeattr")), sFunc);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::LDC, 0, 10);  // the constant is unchanged
  m.Emit(Op::WRITES);
  m.Emit(Op::HALT);
  auto run = kivtest::RunImage(m.Build(), 1000, [](kiv::InterpreterState& s) {
    kiv::InstallBuiltinHooks(s);
    s.loadHook(s, true);
  });
  EXPECT_TRUE(run.ok) << run.message;
  // The parts are "aXYbc", which is "XY" put in before the second character of "abc", then 10,
  // then the constant "XY" once more.
  EXPECT_EQ(run.output, "aXYbc10XY");
}

bool FillExtension(kiv::BuiltinCall& call) {
  if (call.Number() != BuiltinNumber("usr_getextensions")) return false;
  // The record in its byte form: a length byte and four bytes for the string[4], then the integer
  // with its low byte first. Bytes are not cells; ImportRecord spreads the seven bytes over the
  // variable's two cells.
  const uint8_t image[] = {3, 'B', 'o', 'b', 0, 42, 0};
  call.ImportRecord(0, image);
  return true;
}

TEST(GateInMachine, RecordVariables) {
  using kiv::Op;
  constexpr int kVar = 7;
  kivtest::ModuleBuilder m(8);
  // record name: string[4]; n: integer end, a variable of it at cell 7.
  m.idents.resize(5);
  m.idents[2].type = kiv::kTypeString;
  m.idents[2].imageSize = 4;
  m.idents[3].type = kiv::kTypeInteger;
  // The field n lies one cell after name, because a string takes a single cell for its slot number
  // whatever its declared length. The link leads back to the previous field, and the block's
  // lastIdent is where the chain starts.
  m.idents[3].address = 1;
  m.idents[3].link = 2;
  kiv::BlockEntry record;
  record.lastIdent = 3;
  // 1 length byte + 4 characters + 2 bytes for the integer = 7, the figure that getrecsize
  // returns. It must agree with the fields above and with the image in FillExtension.
  record.imageSize = 7;
  m.blocks.push_back(record);
  m.idents[4].type = kiv::kTypeRecord;
  m.idents[4].level = 1;
  m.idents[4].address = kVar;
  m.idents[4].reference = static_cast<int16_t>(m.blocks.size() - 1);
  // Identifier 4 with flag 1. The gate learns the record's layout from this entry, as the cell
  // itself does not describe it.
  int site = m.AddCallSite("E00041");
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("getrecsize")), site);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("usr_getextensions")), site);
  // The string is read from the record's first cell and the integer from the next, which shows
  // that both fields of the image reached their places.
  m.Emit(Op::LDV, 1, kVar);
  m.Emit(Op::WRITES);
  m.Emit(Op::LDV, 1, kVar + 1);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::HALT);
  kiv::SetFamilyHandler(BuiltinFamily::User, FillExtension);
  auto run = kivtest::RunImage(m.Build(), 1000, [](kiv::InterpreterState& s) {
    kiv::InstallBuiltinHooks(s);
    s.loadHook(s, true);
  });
  kiv::SetFamilyHandler(BuiltinFamily::User, nullptr);
  EXPECT_TRUE(run.ok) << run.message;
  EXPECT_EQ(run.output, "7Bob42");
}

// ---------------------------------------------------------------------------
// Built-ins that call the support routines

namespace support_test {

class Support : public Gate {
 protected:
  // Arguments: integers as they are, strings through a slot of their own.
  struct Arg {
    // Both constructors are left implicit so that a braced list can mix numbers and texts. A
    // literal 0 picks the integer one, being an exact match, and does not become a null text.
    Arg(int32_t v) : isText(false), value(v) {}
    Arg(const char* t) : isText(true), text(t) {}
    bool isText;
    int32_t value = 0;
    std::string text;
  };
  kiv::StackCell Run(std::string_view name, std::initializer_list<Arg> list,
                     std::string_view site = "") {
    int k = 0;
    // Fills args from the front and leaves the cells after the list as they were. Each text gets a
    // new slot, so a call that changes a variable does not affect an earlier one.
    for (const Arg& a : list)
      args[static_cast<size_t>(k++)] = a.isText ? IntCell(Slot(a.text)) : IntCell(a.value);
    return Call(name, site);
  }
  std::string RunText(std::string_view name, std::initializer_list<Arg> list) {
    return Text(Run(name, list));
  }
};

TEST_F(Support, StringResults) {
  struct Case {
    const char* name;
    std::initializer_list<Arg> args;
    const char* want;
  };
  // Some results show a width: hexstr keeps 16 bits, so 0x12345 gives "2345", and tohex keeps 8,
  // so 0x1ff gives "FF". byte2flags starts with the lowest bit at the left, making 5 "X-X-----".
  // In getcommaargument an empty field counts, which makes "c" the third of "a,,c".
  const Case cases[] = {
      {"trim", {" \t ab  "}, "ab"},
      {"trimleft", {"  ab "}, "ab "},
      {"trimright", {"  ab "}, "  ab"},
      {"supcase", {"abc"}, "ABC"},
      {"slowcase", {"ABC"}, "abc"},
      {"firstupper", {"abc"}, "Abc"},
      {"fixusername", {"jOHN doe"}, "John Doe"},
      {"justname", {"c:\\dir\\file.txt"}, "file.txt"},
      {"justextension", {"file.txt"}, "txt"},
      {"noextension", {"file.txt"}, "file"},
      {"rdxname", {"file.txt"}, "file.rdx"},
      {"under2norm", {"a_b"}, "a b"},
      {"space2dot", {"a b"}, "a.b"},
      {"nodoublespace", {"a   b"}, "a b"},
      {"firstnameonly", {"John Doe"}, "John"},
      {"lastnameonly", {"John Doe"}, "Doe"},
      {"inquotes", {"say \"hi\" now"}, "hi"},
      {"hexlong", {255}, "000000FF"},
      {"hexstr", {0x12345}, "2345"},
      {"tohex", {0x1ff}, "FF"},
      {"fstr", {-5}, "-5"},
      {"formatminsec", {125}, "2:05"},
      {"word2time", {1500}, "25:00"},
      {"byte2flags", {5}, "X-X-----"},
      {"leadingzero", {7, 3}, "007"},
      {"getcommaargument", {"a,,c", 3}, "c"},
      {"leftjust", {"ab", 4}, "ab  "},
      {"rightjust", {"ab", 4}, "  ab"},
      {"extractword", {"a b c", 2, " ", 0, 0}, "b"},
      {"lastword", {"a b c", " ", 0}, "c"},
      {"date2str", {0}, "01-01-80"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(c.name, c.args), c.want) << c.name;
  EXPECT_EQ(RunText("dup", {'*', 3}), "***");
}

TEST_F(Support, OtherResults) {
  EXPECT_EQ(Run("fval", {" 42 "}).Int(), 42);
  EXPECT_EQ(Run("fixbaud", {11520}).Int(), 115200);
  EXPECT_EQ(Run("wordcount", {"a b c", " ", 0}).Int(), 3);
  EXPECT_TRUE(Run("isftpurl", {"ftp://host"}).Bool());
  EXPECT_EQ(Run("firstchar", {"abc"}).Byte(), 'a');
  EXPECT_EQ(Run("lastchar", {""}).Byte(), 0);
  // The reals can be compared for equality because 2.5 and -1 have exact binary forms; most
  // decimal fractions would need a tolerance.
  EXPECT_EQ(kiv::CellReal(Run("strtoreal", {"2.5"})), 2.5L);
  EXPECT_EQ(kiv::CellReal(Run("getmicrotimer", {0})), -1.0L);
  EXPECT_NE(Run("strcrc", {"abc"}).Int(), Run("strcrc", {"ABC"}).Int());  // no case folding
  EXPECT_TRUE(Run("isleapyear", {2000}).Bool());
  EXPECT_FALSE(Run("isleapyear", {1900}).Bool());
  EXPECT_EQ(Run("monthnametonum", {"feb"}).Int(), 2);
  EXPECT_EQ(Run("monthnametonum", {"February"}).Int(), 0);

  kiv::Real48 r{};
  // Arg carries only integers and texts, so a real argument is put into its cell by hand. The
  // width of 6 includes the point and the two decimals, which leaves two blanks in front of
  // "2.50".
  ASSERT_TRUE(kiv::LongToReal48(2.5L, r));
  args[0].SetReal(r);
  args[1] = IntCell(6);
  args[2] = IntCell(2);
  EXPECT_EQ(Text(Call("real2str")), "  2.50");

  // A Unix time and back through the variables of unix2norm.
  int32_t u = Run("norm2unix", {2020, 5, 17, 10, 30, 20}).Int();
  // The time goes in args[0] and the six zeros are variables that the built-in fills, so the
  // fields are read from args[1] onwards.
  Run("unix2norm", {u, 0, 0, 0, 0, 0, 0});
  const int32_t want[] = {2020, 5, 17, 10, 30, 20};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(args[static_cast<size_t>(k + 1)].Int(), want[k]) << k;
}

TEST_F(Support, VariableParameters) {
  // firstword removes the word it returns from its variable, so a script can walk through a text
  // by calling it again. The second call uses Call directly, because Run would load the original
  // text anew.
  Run("firstword", {"one two", " ", 0});
  EXPECT_EQ(Text(args[0]), "two");
  EXPECT_EQ(Text(Call("firstword")), "two");  // again on the shortened variable
  EXPECT_EQ(Text(args[0]), "");

  // With 0 as the last argument just the first match is replaced: the second x of "axbx" stays
  // single.
  Run("replace", {"x", "xx", "axbx", 0});
  EXPECT_EQ(Text(args[2]), "axxbx");
  Run("addrtostring", {"", 2, 280, 5, 0});
  // The last number is 0 and is left out of the text, as the missing ".0" shows.
  EXPECT_EQ(Text(args[0]), "2:280/5");
  Run("stringtoaddr", {"2:280/5.1", 0, 0, 0, 0});
  EXPECT_EQ(args[1].Int(), 2);
  EXPECT_EQ(args[2].Int(), 280);
  EXPECT_EQ(args[3].Int(), 5);
  EXPECT_EQ(args[4].Int(), 1);
  // The two calls are opposites: filterstring keeps the listed characters and removechars drops
  // them, each writing the result back to its first argument.
  Run("filterstring", {"a1b2", "0123456789"});
  EXPECT_EQ(Text(args[0]), "12");
  Run("removechars", {"a1b2", "0123456789"});
  EXPECT_EQ(Text(args[0]), "ab");
}

TEST_F(Support, ReplaceArrayReadsBothArrays) {
  // Two string arrays [1..2] at cells 50 and 60 (identifiers 5 and 6).
  s->arrays[1].low = 1;
  // Bounds 1 to 2 with elements of one cell give each array two cells: 50 and 51 for the search
  // texts, 60 and 61 for their replacements.
  s->arrays[1].high = 2;
  s->arrays[1].elementSize = 1;
  s->arrayCount = 1;
  for (int i : {5, 6}) {
    s->idents[static_cast<size_t>(i)].level = 1;
    s->idents[static_cast<size_t>(i)].reference = 1;
    s->idents[static_cast<size_t>(i)].address = i * 10;
  }
  s->identCount = 10;
  // With the base of level 1 at 0, an identifier's address is also its index in the stack, so the
  // cells filled below are the ones the gate looks up.
  s->display[1] = 0;
  s->stack[50].SetInt(Slot("x"));
  s->stack[51].SetInt(Slot("y"));
  s->stack[60].SetInt(Slot("xx"));
  s->stack[61].SetInt(Slot("z"));
  args[0] = IntCell(Slot("axby"));
  args[3] = IntCell(0);
  // args[1] and args[2] are not set, because the arrays are found through identifiers 5 and 6 in
  // the call site. The pairs x to xx and y to z turn "axby" into "axxbz".
  Call("replacearray", "SA00051A00061b");
  EXPECT_EQ(Text(args[0]), "axxbz");
}

TEST_F(Support, SessionUserFields) {
  std::vector<uint8_t> user(1016, 0);
  const char birth[] = "01-01-00";
  // The birth date is stored as a length byte followed by its characters, so the text starts at
  // 897. The byte at 916 holds the date format that the second check relies on.
  user[896] = 8;
  std::copy_n(birth, 8, user.begin() + 897);
  user[916] = 2;
  kiv::SetSessionUserSource([&] { return std::span<const uint8_t>(user); });
  // Compared with a direct call and not with a fixed number, since the age depends on the day the
  // test runs.
  EXPECT_EQ(Run("getuserage", {0}).Int(), kiv::GetUserAge("01-01-00"));
  // Format 0 takes the session user's format.
  EXPECT_EQ(RunText("formatdatestring", {"05-17-20", 0, 0}),
            RunText("formatdatestring", {"05-17-20", 2, 0}));
  kiv::SetSessionUserSource({});
  EXPECT_EQ(Run("getuserage", {0}).Int(), 0);
}

TEST(SupportLog, MakeLogEntryWritesTheSystemLog) {
  kivtest::TempDir dir;
  std::string path = dir / "kivweb.log";
  // The log settings belong to the whole process, so they are changed in a child; the file it
  // wrote is read afterwards by the parent.
  auto child = kivtest::RunInChild([&] {
    kiv::Log().configured = true;
    kiv::Log().fileName = path;
    auto s = std::make_unique<kiv::InterpreterState>();
    kiv::InitMachine(*s);
    kiv::ScriptSession session;
    kiv::BuiltinArgs args{};
    int32_t slot = 0;
    kiv::NewStringSlot(*s, "script says hello", slot);
    args[0].SetInt('>');
    args[1].SetInt(slot);
    kiv::StackCell result;
    kiv::DispatchBuiltin(BuiltinNumber("makelogentry"), *s, args, result, session, "cs");
    args[0].SetInt(3);
    // args[1] still holds the same text, so a second entry in the log would come from this call.
    // The comparison of the first and last "\n>" below is there to rule that out.
    kiv::DispatchBuiltin(BuiltinNumber("makedebuglogentry"), *s, args, result, session, "is");
    kiv::ReleaseMachine(*s, true, true);
  });
  EXPECT_EQ(child.exitStatus, 0) << child.err;
  std::string log = kivtest::ReadFile(path);
  EXPECT_NE(log.find("script says hello"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n>"), log.rfind("\n>"));  // one entry only
}

}  // namespace support_test

}  // namespace
