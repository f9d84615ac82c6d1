// The standard functions of the machine: arithmetic and conversions, the
// string functions with their releasing variants, random numbers, the host
// hook calls and the script file API over the 30-handle file table.
//
// Every operand is read through TopCell/CellAt, so a stack too shallow for
// a function or an address outside the stack stops the machine (status 9)
// instead of reaching outside it; slot numbers outside the slot table do
// the same. Results are written only after every check has passed, so a
// stopped machine never leaves a half-updated stack behind.
#include "engine/stdfuncs.h"
#include "support/requestscope.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileobj.h"
#include "engine/machine.h"
#include "engine/stdfunc_host.h"
#include "engine/stdfunc_table.h"

namespace kiv {

// ---------------------------------------------------------------------------
// Text to number

namespace {

// Runs one standard function per call: StdFunction wraps the state in a short-lived StdCall, and
// Run picks the method for the number. A method fetches its operand cells, copies string operands
// into local text so that slots can be released early, does the work, then pops and writes the
// result into the deepest operand cell. Failures go through Fail, which stops the machine; the
// caller learns of them from the state alone. File functions reach their FileObj through Handle.
// The random generator and the two record converters are process-wide and shared by all
// interpreter states.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a character that is no hexadecimal digit; callers must test for it before using the
// value as unsigned. 'c' and 'C' both give 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text after its leading blanks, cut to the characters a number is read from.
std::string_view NumberText(std::string_view text) {
  // The cut comes before the blanks are skipped, so blanks use up the limit: 78 blanks followed by
  // "12345" read as "12".
  text = text.substr(0, kNumberTextLimit);
  // Space is the one blank accepted; a leading tab stays in the text and makes it no number.
  size_t start = text.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

}  // namespace

// A result of 0 stands for the number zero as well as for a rejected text, and callers cannot tell
// the two apart.
int32_t ScriptTextToInteger(std::string_view text) {
  std::string_view t = NumberText(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    // One sign is taken. A second one stays in the text and fails the digit test, so "+-5" is 0.
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  if (t[0] == '$') {
    t.remove_prefix(1);
    if (t.empty()) return 0;
    uint32_t value = 0;
    int significant = 0;
    for (char c : t) {
      int d = HexValue(c);
      if (d < 0) return 0;
      // Leading zeros do not count, so "$00000000FF" is 255. A ninth significant digit is refused
      // before the shift could push bits out of the 32.
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return 0;
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    // Eight hexadecimal digits are the full 32 bits: "$FFFFFFFF" is -1.
    uint32_t result = negative ? 0u - value : value;
    // Negating in unsigned arithmetic avoids signed overflow: "-$10" becomes $FFFFFFF0, which is
    // -16.
    return static_cast<int32_t>(result);
  }
  int64_t magnitude = 0;
  for (char c : t) {
    if (!IsDigit(c)) return 0;
    magnitude = magnitude * 10 + (c - '0');
    // Tested after every digit, so the 64-bit magnitude cannot overflow however long the text is.
    // The test ignores the sign: "-2147483648" gives 0, while "$80000000" does reach that value.
    if (magnitude > std::numeric_limits<int32_t>::max()) return 0;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Checks the grammar by hand before calling strtold, which on its own would also accept "inf",
// "nan" and hexadecimal forms and would ignore trailing text.
bool ScriptTextToReal(std::string_view text, long double& value) {
  value = 0;
  std::string_view t = NumberText(text);
  size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one. Every part of the
  // number needs a digit, so "5.", ".5" and "1E" are all refused.
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Anything left over, even one trailing blank, makes the text no number.
  if (i != t.size()) return false;
  // The text is now a plain C number: digits, point and exponent only.
  std::string number(t);
  long double parsed = std::strtold(number.c_str(), nullptr);
  Real48 check;
  // The conversion serves as a range test and its result is dropped; value keeps the long double,
  // which SetReal converts again when it stores the cell.
  if (!LongToReal48(parsed, check)) return false;
  value = parsed;
  return true;
}

// ---------------------------------------------------------------------------
// Random numbers

namespace {

// Every request starts the sequence where a new process would.
const RequestLocal<std::mt19937_64> gGenerator([] { return std::mt19937_64(0); });
std::mt19937_64& Generator() { return *gGenerator; }

}  // namespace

void SeedScriptRandom(uint64_t seed) { Generator().seed(seed); }

// A range of 1 returns without drawing, so it does not advance the sequence.
int32_t ScriptRandomInt(int32_t range) {
  if (range <= 1) return 0;
  // The mapping from generator output to the range belongs to the standard library, so the same
  // seed can give other numbers with another library.
  std::uniform_int_distribution<int32_t> pick(0, range - 1);
  return pick(Generator());
}

long double ScriptRandomReal() {
  // Keeps the top 39 of 64 bits. The largest value is 2^39 - 1, which scales to just below 1; 2^38
  // scales to 0.5.
  uint64_t bits = Generator()() >> (64 - 39);
  return std::ldexp(static_cast<long double>(bits), -39);
}

// ---------------------------------------------------------------------------
// Record images

namespace {

// Null selects the raw move. Record tests each pointer separately, so one direction can be
// replaced without the other.
RecordImportFn gRecordImport = nullptr;
RecordExportFn gRecordExport = nullptr;

// Rounds up: 20 bytes take 3 cells, 0 bytes take none.
size_t CellsFor(size_t bytes) { return (bytes + 7) / 8; }

// The sum is formed in 64 bits so a large address cannot wrap past the test. An empty range still
// needs a valid address.
bool CellRangeValid(int32_t address, size_t cells) {
  return ValidCell(address) &&
         static_cast<int64_t>(address) + static_cast<int64_t>(cells) <= int64_t{kStackCells};
}

}  // namespace

void SetRecordImageConverters(RecordImportFn importFn, RecordExportFn exportFn) {
  gRecordImport = importFn;
  gRecordExport = exportFn;
}

// The whole range is checked before the first write, so a refused import changes no cell. The
// unnamed parameters are there to match RecordImportFn.
bool RawRecordImport(InterpreterState& state, std::span<const uint8_t> image, int32_t, bool,
                     int32_t address) {
  size_t cells = CellsFor(image.size());
  if (!CellRangeValid(address, cells)) return false;
  for (size_t i = 0; i < cells; ++i) {
    StackCell& c = state.stack[static_cast<size_t>(address) + i];
    // A skipped cell still uses up its 8 image bytes, so the cells after it keep their offsets.
    if (c.tag == kTagString || c.tag == kTagWindow) continue;
    uint8_t bytes[8] = {};
    // For a 20-byte image the third cell gets n = 4, and its other four bytes come from the zeroed
    // buffer, not from the old value.
    size_t n = std::min<size_t>(8, image.size() - i * 8);
    std::memcpy(bytes, image.data() + i * 8, n);
    std::memcpy(c.value, bytes, 8);
  }
  return true;
}

// Uses the same layout as the import, but looks at no tags: the value bytes of string cells go
// into the image too.
bool RawRecordExport(InterpreterState& state, std::span<uint8_t> image, int32_t, bool,
                     int32_t address) {
  size_t cells = CellsFor(image.size());
  if (!CellRangeValid(address, cells)) return false;
  for (size_t i = 0; i < cells; ++i) {
    const StackCell& c = state.stack[static_cast<size_t>(address) + i];
    size_t n = std::min<size_t>(8, image.size() - i * 8);
    std::memcpy(image.data() + i * 8, c.value, n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The functions

namespace {

// Keeps the low 32 bits, so 2147483648 becomes -2147483648.
int32_t WrapInt(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Lives for one function and owns nothing; the state must outlast it. SetInt and SetReal clear a
// cell before filling it, so a method has to read what it needs from an operand cell before
// storing a result there.
class StdCall {
 public:
  explicit StdCall(InterpreterState& state) : s_(state) {}

  void Run(int number);

 private:
  InterpreterState& s_;

  // The constant false lets checks end in "return Fail(...)" or "|| Fail(...)"; void methods
  // discard it with a cast.
  bool Fail(uint8_t status) {
    Stop(s_, status);
    return false;
  }
  // Depth 0 is the top cell. On null the machine is already stopped, so callers return without
  // calling Fail.
  StackCell* Top(int32_t depth = 0) { return TopCell(s_, depth); }
  bool Pop(int32_t n) { return PopCells(s_, n); }

  // A cell becomes a plain value cell before it takes a result.
  static void SetInt(StackCell& c, int32_t v) {
    c.Clear();
    c.SetInt(v);
  }
  static void SetBool(StackCell& c, bool v) { SetInt(c, v ? 1 : 0); }
  static void SetChar(StackCell& c, uint8_t v) { SetInt(c, v); }
  // Converts before clearing, so a rejected value leaves the operand as it was. The finite test
  // catches overflow from the functions, such as the exponential of 1000000.
  bool SetReal(StackCell& c, long double x) {
    Real48 r;
    if (!std::isfinite(x) || !LongToReal48(x, r)) return Fail(kStatusArgument);
    c.Clear();
    c.SetReal(r);
    return true;
  }
  // A new slot holding text into cell c; status 7 when no slot is free.
  bool SetNewString(StackCell& c, std::string_view text) {
    int32_t slot = 0;
    if (!NewStringSlot(s_, text, slot)) return Fail(kStatusString);
    SetInt(c, slot);
    return true;
  }

  // Slot numbers outside the slot table are no strings at all.
  bool SlotOk(int32_t slot) { return (slot >= 0 && slot <= kMaxSlot) || Fail(kStatusInternal); }
  // Copies the text, so it survives a later release or change of the slot.
  bool SlotString(const StackCell& c, std::string& out) {
    if (!SlotOk(c.Int())) return false;
    out.assign(SlotText(s_, c.Int()));
    return true;
  }
  // A string operand: a slot, or a char as a one-character string.
  bool Operand(const StackCell& c, bool isString, std::string& out) {
    if (isString) return SlotString(c, out);
    out.assign(1, static_cast<char>(c.Byte()));
    return true;
  }
  // Only a temporary's own slot may change in place: in use, not the empty
  // string, not a constant the code refers to.
  bool OwnedSlot(int32_t slot) const {
    if (slot <= 0 || slot > kMaxSlot || !s_.slots) return false;
    const StringSlot* p = s_.slots[static_cast<size_t>(slot)].get();
    if (!p || !p->inUse || !p->text) return false;
    return !(s_.constantSlot && s_.constantSlot[static_cast<size_t>(slot)]);
  }

  // --- arithmetic ---
  void RealFunction(int number);
  void ToInteger(bool round);

  // --- strings ---
  void Length(bool release);
  void Substring(int form);  // 0 variable, 1 temporary, 2 char
  void Position(bool patternTemp, bool stringTemp, bool patternChar);
  void IntegerToString();
  void RealToString();
  void StringToInteger(bool release);
  void StringToReal(bool release);
  void Append();

  // --- host hooks ---
  void HostFunction(int number, bool wholeStack);
  void HostProcedure(int number, int32_t args, bool wholeStack);
  void HostStringFunction(int number);

  // --- files ---
  FileObj* Handle(int32_t handle);
  void AssignName(int form);  // 0 string variable, 1 temporary, 2 char
  void FileResult(int number);
  void FileProcedure(int number);
  void Seek();
  void Rename(bool charName);
  void ReadText(bool whole);
  void WriteText(bool line);
  void Record(bool write);
  void FreeHandle();
};

// Works in long double and writes the cell once, at the end; an argument error returns before that
// and leaves the operand in place.
void StdCall::RealFunction(int number) {
  StackCell* c = Top();
  if (!c) return;
  long double x = CellReal(*c);
  long double r = 0;
  switch (static_cast<StdFn>(number)) {
    case StdFn::ABSR: r = std::fabs(x); break;
    case StdFn::SQRR: r = x * x; break;
    case StdFn::SIN: r = std::sin(x); break;
    case StdFn::COS: r = std::cos(x); break;
    case StdFn::EXP: r = std::exp(x); break;
    case StdFn::LN:
      // Written as a negation so that a NaN is refused as well; x <= 0 would let it through.
      if (!(x > 0)) return void(Fail(kStatusArgument));
      r = std::log(x);
      break;
    case StdFn::SQRT:
      if (x < 0) return void(Fail(kStatusArgument));
      r = std::sqrt(x);
      break;
    case StdFn::ARCTAN: r = std::atan(x); break;
    default: return void(Fail(kStatusInternal));
  }
  SetReal(*c, r);
}

void StdCall::ToInteger(bool round) {
  StackCell* c = Top();
  if (!c) return;
  long double x = CellReal(*c);
  // 2.5 and -2.5 round to 3 and -3 but truncate to 2 and -2. The range test below applies to this
  // result, so 2147483647.5 fails when rounded and passes when truncated.
  long double r = round ? std::round(x) : std::trunc(x);  // round: halves away from zero
  // An integer cell cannot hold the result: the argument is out of range.
  if (!(r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max()))
    return void(Fail(kStatusArgument));
  SetInt(*c, static_cast<int32_t>(r));
}

// --- strings ---------------------------------------------------------------

void StdCall::Length(bool release) {
  StackCell* c = Top();
  if (!c) return;
  int32_t slot = c->Int();
  if (!SlotOk(slot)) return;
  // Measured before the release, because afterwards the slot no longer belongs to this operand.
  int32_t length = static_cast<int32_t>(SlotText(s_, slot).size());
  if (release) ReleaseSlot(s_, slot);
  SetInt(*c, length);
}

void StdCall::Substring(int form) {
  StackCell* sc = Top(2);
  StackCell* ic = Top(1);
  StackCell* nc = Top(0);
  if (!sc || !ic || !nc) return;
  std::string text;
  if (!Operand(*sc, form != 2, text)) return;
  int64_t length = static_cast<int64_t>(text.size());
  int64_t index = ic->Int(), count = nc->Int();
  int64_t from = 0, n = 0;
  if (form == 2) {
    // A char has a single position: index 1 with a positive count yields it, anything else the
    // empty string.
    n = (index == 1 && count > 0) ? 1 : 0;
  } else if (index >= 1 && index <= length) {
    from = index - 1;
    // For "HELLO", index 4 and count 10, from is 3 and the limit is 5 - 4 + 1 = 2, giving "LO". A
    // negative count gives 0, and an index outside 1 to length skips this branch and leaves an
    // empty part.
    n = std::clamp<int64_t>(count, 0, length - index + 1);
  }
  int32_t slot = sc->Int();
  if (form == 1 && OwnedSlot(slot)) {
    StringSlot& p = *s_.slots[static_cast<size_t>(slot)];
    // Source and target overlap, hence memmove. The slot keeps its number, so the result needs
    // neither a new slot nor a release.
    std::memmove(p.text.get(), p.text.get() + from, static_cast<size_t>(n));
    p.text[static_cast<size_t>(n)] = '\0';
    p.length = static_cast<int32_t>(n);
  } else {
    // A temporary that is no slot of its own (the empty string, a
    // constant) keeps its text; the result goes into a new slot.
    std::string_view part =
        std::string_view(text).substr(static_cast<size_t>(from), static_cast<size_t>(n));
    if (!NewStringSlot(s_, part, slot)) return void(Fail(kStatusString));
  }
  // Popping two leaves sc as the top cell, which then takes the result.
  Pop(2);
  SetInt(*sc, slot);
}

void StdCall::Position(bool patternTemp, bool stringTemp, bool patternChar) {
  StackCell* pc = Top(1);
  StackCell* sc = Top(0);
  if (!pc || !sc) return;
  std::string pattern, text;
  if (!Operand(*pc, !patternChar, pattern) || !SlotString(*sc, text)) return;
  int32_t position = 0;
  // std::string finds an empty pattern at offset 0, which would report position 1; the test keeps
  // it at 0, the value for "not found". "LL" in "HELLO" is found at offset 2 and reported as 3.
  if (!pattern.empty() && pattern.size() <= text.size()) {
    size_t at = text.find(pattern);
    if (at != std::string::npos) position = static_cast<int32_t>(at) + 1;
  }
  int32_t patternSlot = pc->Int(), stringSlot = sc->Int();
  if (patternTemp) ReleaseSlot(s_, patternSlot);
  // When both operands name the same slot, the first release has already dealt with it; a second
  // would release it twice.
  if (stringTemp && !(patternTemp && stringSlot == patternSlot)) ReleaseSlot(s_, stringSlot);
  Pop(1);
  SetInt(*pc, position);
}

// The number is turned into text before SetNewString overwrites the cell, so operand and result
// can share it.
void StdCall::IntegerToString() {
  StackCell* c = Top();
  if (c) SetNewString(*c, std::to_string(c->Int()));
}

void StdCall::RealToString() {
  StackCell* c = Top();
  if (c) SetNewString(*c, RealExponentText(CellReal(*c), 18));
}

void StdCall::StringToInteger(bool release) {
  StackCell* c = Top();
  std::string text;
  if (!c || !SlotString(*c, text)) return;
  // The text has been copied, so its slot can go before the parsing.
  if (release) ReleaseSlot(s_, c->Int());
  SetInt(*c, ScriptTextToInteger(text));
}

void StdCall::StringToReal(bool release) {
  StackCell* c = Top();
  std::string text;
  if (!c || !SlotString(*c, text)) return;
  if (release) ReleaseSlot(s_, c->Int());
  long double value = 0;
  // The result can be ignored because value is set to 0 on failure, and an accepted value has
  // already passed the 48-bit range test that SetReal repeats.
  ScriptTextToReal(text, value);  // 0 for a text that is no number
  SetReal(*c, value);
}

void StdCall::Append() {
  StackCell* ac = Top(1);
  StackCell* vc = Top(0);
  if (!ac || !vc) return;
  int32_t address = ac->Int();
  StackCell* target = CellAt(s_, address);
  if (!target || !Top(2)) return;
  int x = s_.current.x;
  bool isString = (x & 3) != 0;
  std::string value;
  if (!Operand(*vc, isString, value)) return;
  std::string text;
  // The checked loop keeps the plain form -- the whole text copied and
  // assigned -- as the reference the faster one is compared with.
  const bool copy = s_.checkedLoopOnly;
  if (copy) {
    if (!SlotString(*target, text)) return;
    text += value;
  } else if (!SlotOk(target->Int())) {
    return;
  }
  // The value's slot goes before the target takes a new one, so the two
  // never share a number; appending a variable to itself releases nothing.
  int32_t valueSlot = vc->Int();
  if (isString && (x & 4) && valueSlot != target->Int()) ReleaseSlot(s_, valueSlot);
  if (!(copy ? AssignTextToVariable(s_, address, text) : AppendTextToVariable(s_, address, value)))
    return void(Fail(kStatusString));
  Pop(3);
}

// --- host hooks ------------------------------------------------------------

// Hook calls with a result: the pushed cell starts cleared, so a hook that
// supplies nothing leaves 0 (the empty string for 47), never a stale value.
void StdCall::HostFunction(int number, bool wholeStack) {
  if (!PushCell(s_)) return;
  if (!s_.userHook) return;
  // Without wholeStack the hook gets these five blank cells in place of the stack; the functions
  // that come here have no operands to copy in.
  std::array<StackCell, 5> local{};
  StackCell* result = Top();
  if (wholeStack)
    s_.userHook(*result, s_.session, kStackTop, s_.stack.data(), s_, number);
  else
    s_.userHook(*result, s_.session, static_cast<int32_t>(local.size()), local.data(), s_, number);
}

// There is no result cell here, so the hook gets the current top cell as its result argument. Even
// with no operands the stack must therefore hold at least one cell.
void StdCall::HostProcedure(int number, int32_t args, bool wholeStack) {
  StackCell* result = Top();
  if (!result || (args > 0 && !Top(args - 1))) return;
  if (s_.userHook) {
    std::array<StackCell, 5> local{};
    // Copies the operands in the order they were pushed: for two of them, local[0] is s[t-1] and
    // local[1] is s[t].
    for (int32_t i = 0; i < args; ++i) local[static_cast<size_t>(i)] = *Top(args - 1 - i);
    if (wholeStack)
      s_.userHook(*result, s_.session, kStackTop, s_.stack.data(), s_, number);
    else
      s_.userHook(*result, s_.session, static_cast<int32_t>(local.size()), local.data(), s_,
                  number);
    // A hook that stops the machine leaves its operands on the stack. Without a hook they are
    // popped all the same.
    if (!s_.running) return;
  }
  Pop(args);
}

void StdCall::HostStringFunction(int number) {
  HostFunction(number, false);
  if (!s_.running) return;
  StackCell* c = Top();
  if (!c) return;
  // The hook leaves a slot number in the cell. Its text is copied first, so the slot can be
  // released before the new one is requested, even if both end up with the same number.
  int32_t named = c->Int();
  std::string text;
  if (!SlotString(*c, text)) return;
  ReleaseSlot(s_, named);
  SetNewString(*c, text);
}

// --- files -----------------------------------------------------------------

// The file object of a handle in use, nullptr for any other number.
FileObj* StdCall::Handle(int32_t handle) {
  // This is also where the -1 that AssignName returns for a full table ends up, so later calls
  // with it touch no file.
  if (handle < 1 || handle > kFileHandles) return nullptr;
  FileTableEntry& e = s_.files[static_cast<size_t>(handle)];
  return e.inUse ? e.file.get() : nullptr;
}

// Any value other than 0, 1 or 2, negative ones included, denies nothing to others.
int32_t SharingCode(int32_t sharing) {
  switch (sharing) {
    case 0: return kDenyReadWrite;
    case 1: return kDenyWrite;
    case 2: return kDenyRead;
    default: return kDenyNone;
  }
}

// Any value other than 0 or 1 asks for both reading and writing.
int32_t AccessCode(int32_t access) {
  switch (access) {
    case 0: return kAccessRead;
    case 1: return kAccessWrite;
    default: return kAccessReadWrite;
  }
}

// Takes the lowest free handle. With all of them in use the result is -1 and no file object is
// touched, but the operands are still popped and a temporary name is still released.
void StdCall::AssignName(int form) {
  StackCell* nc = Top(2);
  StackCell* ac = Top(1);
  StackCell* sc = Top(0);
  if (!nc || !ac || !sc) return;
  std::string name;
  if (!Operand(*nc, form != 2, name)) return;
  int32_t mode = SharingCode(sc->Int()) + AccessCode(ac->Int());
  int32_t handle = -1;
  for (int32_t h = 1; h <= kFileHandles; ++h)
    if (!s_.files[static_cast<size_t>(h)].inUse) {
      handle = h;
      break;
    }
  if (handle > 0) {
    FileTableEntry& e = s_.files[static_cast<size_t>(handle)];
    // The object is created on a handle's first use and kept for later ones. inUse is set last, so
    // a failed allocation leaves the handle free.
    if (!e.file) {
      e.file = std::shared_ptr<FileObj>(new (std::nothrow) FileObj);
      if (!e.file) return void(Fail(kStatusStorage));
    }
    // A handle freed without closing still has its file open: close it, so
    // the new name never reaches the old file's descriptor.
    if (e.file->IsOpen()) e.file->Close();
    e.file->Assign(name);
    e.file->SetOpenMode(mode);
    e.inUse = 1;
  }
  // Limited to form 1: in form 2 the cell holds a char, and its code must not be taken for a slot
  // number.
  if (form == 1) ReleaseSlot(s_, nc->Int());
  Pop(2);
  SetInt(*nc, handle);
}

void StdCall::FileResult(int number) {
  StackCell* c = Top();
  if (!c) return;
  FileObj* f = Handle(c->Int());
  switch (static_cast<StdFn>(number)) {
    case StdFn::FIORESULT: SetInt(*c, f ? f->IoResult() : -1); return;
    case StdFn::FSIZE: SetInt(*c, f ? f->FileSize() : -1); return;
    case StdFn::FPOS: SetInt(*c, f ? f->FilePos() : -1); return;
    // A boolean cannot hold -1: a handle without a file has no file that exists.
    case StdFn::FEXISTS: SetBool(*c, f && f->Exists()); return;
    default: Fail(kStatusInternal); return;
  }
}

// The outcome of the operation is not examined here; a script asks for it with FIORESULT. A handle
// not in use skips the file call and still pops.
void StdCall::FileProcedure(int number) {
  StackCell* c = Top();
  if (!c) return;
  if (FileObj* f = Handle(c->Int())) {
    switch (static_cast<StdFn>(number)) {
      case StdFn::FOPEN: f->Open(1); break;
      case StdFn::FCREATE: f->Create(1); break;
      case StdFn::FERASE: f->Erase(); break;
      case StdFn::FCLOSE: f->Close(); break;
      default: return void(Fail(kStatusInternal));
    }
  }
  Pop(1);
}

void StdCall::Seek() {
  StackCell* hc = Top(1);
  StackCell* pc = Top(0);
  if (!hc || !pc) return;
  if (FileObj* f = Handle(hc->Int())) f->Seek(std::max(pc->Int(), 0));
  Pop(2);
}

// The name is read before the handle is looked up, so a bad slot number stops the machine even
// when the handle is not in use.
void StdCall::Rename(bool charName) {
  StackCell* hc = Top(1);
  StackCell* nc = Top(0);
  if (!hc || !nc) return;
  std::string name;
  if (!Operand(*nc, !charName, name)) return;
  if (FileObj* f = Handle(hc->Int())) f->Rename(name);
  Pop(2);
}

void StdCall::ReadText(bool whole) {
  StackCell* hc = Top(2);
  StackCell* tc = Top(0);
  if (!hc || !tc || !Top(1)) return;
  int32_t address = tc->Int();
  // Checked before the file is read, so a bad address does not use up a line.
  if (!CellAt(s_, address)) return;
  std::string text;
  // For a handle not in use text stays empty, and the variable is still assigned that empty text.
  if (FileObj* f = Handle(hc->Int())) text = whole ? f->ReadWhole() : f->ReadLongLine();
  if (!AssignTextToVariable(s_, address, text)) return void(Fail(kStatusString));
  Pop(3);
}

// The string's slot is not released; its cell is just popped.
void StdCall::WriteText(bool line) {
  StackCell* hc = Top(1);
  StackCell* sc = Top(0);
  if (!hc || !sc) return;
  std::string text;
  if (!SlotString(*sc, text)) return;
  if (FileObj* f = Handle(hc->Int())) {
    if (line)
      f->AppendLine(text);
    else
      f->WriteText(text);
  }
  Pop(2);
}

// Moves a record through a byte image: cells to image to file when writing, the reverse when
// reading. The cell s[t-2] is not read, only popped. Without a file the type and address are not
// looked at.
void StdCall::Record(bool write) {
  StackCell* hc = Top(4);
  StackCell* ic = Top(3);
  StackCell* vc = Top(1);
  StackCell* fc = Top(0);
  if (!hc || !ic || !vc || !fc) return;
  FileObj* f = Handle(hc->Int());
  if (f) {
    int32_t ident = ic->Int();
    // Bounded by the count in use and by the table's capacity before indexing; identCount itself
    // is a valid index. The block number below gets the same treatment, starting at 1.
    if (!s_.idents || !s_.blocks || ident < 0 ||
        ident > std::min(s_.identCount, kIdentCapacity - 1))
      return void(Fail(kStatusInternal));
    int32_t block = s_.idents[static_cast<size_t>(ident)].reference;
    if (block < 1 || block > std::min(s_.blockCount, kBlockCapacity))
      return void(Fail(kStatusInternal));
    int32_t size = s_.blocks[static_cast<size_t>(block)].imageSize;
    // The flag is inverted: a top cell of 0 turns addressing on.
    bool addressing = fc->Int() == 0;
    int32_t address = vc->Int();
    bool sizeOk = size >= 0 && size <= kRecordImageLimit;
    std::vector<uint8_t> image(sizeOk ? static_cast<size_t>(size) : 0);
    if (write) {
      // An image too large for the buffer is not converted, so nothing is written.
      RecordExportFn convert = gRecordExport ? gRecordExport : RawRecordExport;
      // Writing and reading differ here: an image that is too large or fails to convert is quietly
      // not written, while on reading either case stops the machine.
      if (sizeOk && convert(s_, image, ident, addressing, address) && size > 0)
        f->BlkWrite(image.data(), size);
    } else {
      if (!sizeOk) return void(Fail(kStatusEndOfFile));
      // Bytes the file does not deliver read as zeros.
      if (size > 0) f->BlkRead(image.data(), size);
      RecordImportFn convert = gRecordImport ? gRecordImport : RawRecordImport;
      if (!convert(s_, image, ident, addressing, address)) return void(Fail(kStatusEndOfFile));
    }
    // A converter may have stopped the machine although it returned; the operands then stay on the
    // stack.
    if (!s_.running) return;
  }
  Pop(5);
}

void StdCall::FreeHandle() {
  StackCell* c = Top();
  if (!c) return;
  int32_t handle = c->Int();
  // Tests the range itself instead of calling Handle, so a handle already freed is accepted again
  // without harm.
  if (handle >= 1 && handle <= kFileHandles) {
    FileTableEntry& e = s_.files[static_cast<size_t>(handle)];
    // Clears the error so that the handle's next user does not inherit it. The file object stays
    // in the table, where AssignName closes and reuses it.
    if (e.file) e.file->SetError(0);
    e.inUse = 0;
  }
  Pop(1);
}

// --- dispatch --------------------------------------------------------------

void StdCall::Run(int number) {
  // Used as the range test alone. The pops and pushes of the row are not consulted, so the stack
  // effect is whatever the chosen case does.
  const StdFuncInfo* row = FindStdFunc(number);
  if (!row) return void(Fail(kStatusInternal));
  // There is no default label, so a compiler that warns about unhandled enumerators points at a
  // row added without a case.
  switch (static_cast<StdFn>(number)) {
    case StdFn::ABSI: {
      StackCell* c = Top();
      // Widened before abs, which would overflow for -2147483648; the 64-bit result wraps back to
      // that same value.
      if (c) SetInt(*c, WrapInt(std::abs(int64_t{c->Int()})));
      return;
    }
    case StdFn::SQRI: {
      StackCell* c = Top();
      // The product is formed in 64 bits and wraps: 65536 squared is 2^32, which is stored as 0.
      if (c) SetInt(*c, WrapInt(int64_t{c->Int()} * c->Int()));
      return;
    }
    case StdFn::ABSR:
    case StdFn::SQRR:
    case StdFn::SIN:
    case StdFn::COS:
    case StdFn::EXP:
    case StdFn::LN:
    case StdFn::SQRT:
    case StdFn::ARCTAN: return RealFunction(number);
    case StdFn::ODD: {
      StackCell* c = Top();
      if (c) SetBool(*c, (c->Int() & 1) != 0);
      return;
    }
    case StdFn::CHR: {
      StackCell* c = Top();
      // Higher bits are dropped: 321 is 256 + 65 and gives the char 65, 'A'.
      if (c) SetChar(*c, static_cast<uint8_t>(c->Int() & 0xff));
      return;
    }
    case StdFn::ORD: {
      StackCell* c = Top();
      if (c) SetInt(*c, c->Byte());
      return;
    }
    case StdFn::SUCC:
    case StdFn::PRED: {
      StackCell* c = Top();
      // The narrowing cast does the wrapping: 255 + 1 is 0, and 0 - 1 is 255.
      if (c) SetChar(*c, static_cast<uint8_t>(c->Byte() + (number == 7 ? 1 : -1)));
      return;
    }
    case StdFn::ROUND: return ToInteger(true);
    case StdFn::TRUNC: return ToInteger(false);
    case StdFn::ENDFILE:
    case StdFn::ENDLINE: {
      if (StackCell* c = PushCell(s_)) SetBool(*c, false);
      return;
    }
    case StdFn::MEMAVAIL: {
      long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
      int64_t bytes = pages > 0 && size > 0 ? int64_t{pages} * size : 0;
      // Capped at the largest integer a cell holds, so a machine with 8 GiB free reports
      // 2147483647. If the system gives no figure, the result is 0.
      PushInt(s_, static_cast<int32_t>(std::min<int64_t>(bytes, 2147483647)));
      return;
    }
    case StdFn::LENS: return Length(false);
    case StdFn::LENT: return Length(true);
    case StdFn::LENC: {
      StackCell* c = Top();
      if (c) SetInt(*c, 1);
      return;
    }
    case StdFn::COPYS: return Substring(0);
    case StdFn::COPYT: return Substring(1);
    case StdFn::COPYC: return Substring(2);
    case StdFn::POSSS: return Position(false, false, false);
    case StdFn::POSTS: return Position(true, false, false);
    case StdFn::POSCS: return Position(false, false, true);
    case StdFn::POSST: return Position(false, true, false);
    case StdFn::POSTT: return Position(true, true, false);
    case StdFn::POSCT: return Position(false, true, true);
    case StdFn::INTSTR: return IntegerToString();
    case StdFn::REALSTR: return RealToString();
    case StdFn::VALIS: return StringToInteger(false);
    case StdFn::VALIT: return StringToInteger(true);
    case StdFn::VALRS: return StringToReal(false);
    case StdFn::VALRT: return StringToReal(true);
    case StdFn::HOSTF: return HostFunction(number, true);
    case StdFn::RANDOM: {
      StackCell* c = Top();
      if (!c) return;
      // Tested here because ScriptRandomInt would quietly return 0 for such a range.
      if (c->Int() < 1) return void(Fail(kStatusArgument));
      SetInt(*c, ScriptRandomInt(c->Int()));
      return;
    }
    case StdFn::RANDREAL: {
      if (StackCell* c = PushCell(s_)) SetReal(*c, ScriptRandomReal());
      return;
    }
    case StdFn::UPCASE: {
      StackCell* c = Top();
      if (!c) return;
      uint8_t ch = c->Byte();
      // Maps the 26 ASCII letters alone; every other byte, accented letters included, passes
      // unchanged.
      SetChar(*c, ch >= 'a' && ch <= 'z' ? static_cast<uint8_t>(ch - 'a' + 'A') : ch);
      return;
    }
    case StdFn::RANDOMIZE: {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
      // The process number goes into the upper half, so two processes that read the same clock
      // value still get different seeds.
      SeedScriptRandom(static_cast<uint64_t>(ticks) ^ (static_cast<uint64_t>(getpid()) << 32));
      return;
    }
    case StdFn::HOSTP: return HostProcedure(number, 0, true);
    case StdFn::HOSTP2: return HostProcedure(number, 2, false);
    case StdFn::HOSTP1:
    case StdFn::HOSTP50:
    case StdFn::HOSTP51: return HostProcedure(number, 1, false);
    case StdFn::HOSTFS: return HostStringFunction(number);
    case StdFn::HOSTF48:
    case StdFn::HOSTF49: return HostFunction(number, false);
    case StdFn::DISCARD: {
      // Top stops the machine on an empty stack, so the pop is reached only with a cell to remove.
      if (Top()) Pop(1);
      return;
    }
    case StdFn::NOP29:
    case StdFn::NOP53:
    case StdFn::NOP76:
    case StdFn::NOP77:
    case StdFn::NOP78:
    case StdFn::NOP79: return;
    case StdFn::FASSIGNS: return AssignName(0);
    case StdFn::FASSIGNT: return AssignName(1);
    case StdFn::FASSIGNC: return AssignName(2);
    case StdFn::FIORESULT:
    case StdFn::FSIZE:
    case StdFn::FPOS:
    case StdFn::FEXISTS: return FileResult(number);
    case StdFn::FOPEN:
    case StdFn::FCREATE:
    case StdFn::FERASE:
    case StdFn::FCLOSE: return FileProcedure(number);
    case StdFn::FSEEK: return Seek();
    case StdFn::FRENAMEC: return Rename(true);
    case StdFn::FRENAMES: return Rename(false);
    case StdFn::FREADLN: return ReadText(false);
    case StdFn::FREADALL: return ReadText(true);
    case StdFn::FWRITE: return WriteText(false);
    case StdFn::FWRITELN: return WriteText(true);
    case StdFn::FREADREC: return Record(false);
    case StdFn::FWRITEREC: return Record(true);
    case StdFn::FFREE: return FreeHandle();
    case StdFn::APPEND: return Append();
  }
  // Reached only when a number has a row but no case above, since every case returns.
  Fail(kStatusInternal);
}

}  // namespace

// Returns nothing: after the call the interpreter has to look at the state to see whether the
// machine is still running.
void StdFunction(InterpreterState& state, int number) { StdCall(state).Run(number); }

}  // namespace kiv
