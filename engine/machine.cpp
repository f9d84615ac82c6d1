// The script machine: cells, string slots, maps, number texts, and the
// fetch-execute loop over the instruction set of engine/opcodes.def.
#include "engine/machine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/opcodes.h"
#include "engine/stdfuncs.h"

namespace kiv {

namespace {

// Wrapping 32-bit arithmetic, as the machine's registers behave.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The fast loop's helpers must be inlined: one left as a call would keep
// the loop's registers (pc, t) in memory. g++ and clang both take these.
#define KV_INLINE __attribute__((always_inline))
#define KV_INLINE_FN [[gnu::always_inline]] inline

// Opcode numbers as bytes, for the switch of the fast loop.
#define KV_OPCODE(num, name, x, y, pops, pushes, text) constexpr uint8_t kOp##name = num;
#include "engine/opcodes.def"

// Which numbers 0-255 have a row in engine/opcodes.def.
constexpr std::array<bool, 256> kDefinedOpcode = [] {
  std::array<bool, 256> defined{};
  for (const OpcodeInfo& row : kOpcodes) defined[static_cast<size_t>(row.number)] = true;
  return defined;
}();

// The fast loop's step code of a defined opcode: the numbers closed up
// (0-36 stay, 131-177 become 37-83) so that its switch is one jump table.
constexpr uint8_t Dense(uint8_t op) { return op <= 36 ? op : static_cast<uint8_t>(op - 94); }
static_assert(Dense(kOpWRITESWT) == 83 && Dense(kOpHALT) == 37, "opcode ranges of opcodes.def");

// Cell access in three parts -- map and window fields (8 bytes), tag, value
// (8 bytes) -- for the fast loop: when every write and read of a cell uses
// these parts, a read is always served from one earlier write of the same
// part (a wide read over several narrower writes stalls the processor).
uint64_t HeadBits(const StackCell& c) {
  uint64_t v;
  std::memcpy(&v, &c, 8);
  return v;
}
void SetHeadBits(StackCell& c, uint64_t v) { std::memcpy(static_cast<void*>(&c), &v, 8); }
uint64_t ValueBits(const StackCell& c) {
  uint64_t v;
  std::memcpy(&v, c.value, 8);
  return v;
}
void SetValueBits(StackCell& c, uint64_t v) { std::memcpy(c.value, &v, 8); }
// c.Clear(), then c.SetInt(v).
void MakeInt(StackCell& c, int32_t v) {
  SetHeadBits(c, 0);
  c.tag = kTagNone;
  SetValueBits(c, static_cast<uint32_t>(v));
}
// c.SetInt(v): value bytes 4 to 7 are kept.
void PutInt(StackCell& c, int32_t v) {
  SetValueBits(c, (ValueBits(c) & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(v));
}
// Copies a cell as a stack temporary (as CopyOf: list membership does not
// travel).
void CopyTemporary(StackCell& to, const StackCell& from) {
  uint64_t head = HeadBits(from), value = ValueBits(from);
  uint8_t tag = from.tag;
  if (tag == kTagString || tag == kTagWindow) tag = kTagNone;
  SetHeadBits(to, head);
  to.tag = tag;
  SetValueBits(to, value);
}
// STORE's effect on its target (as StoreValue, in parts).
void StoreInto(StackCell& target, const StackCell& v) {
  if (target.tag == kTagString || target.tag == kTagWindow) {
    PutInt(target, v.Int());
    return;
  }
  uint64_t value = ValueBits(v), head = HeadBits(v);
  SetValueBits(target, value);
  target.tag = v.tag;
  if (target.mapNumber < 1) SetHeadBits(target, head);
}

// The integer operations that cannot fail: arithmetic but DIVI and MODI,
// comparisons, OR and AND.
constexpr bool FusableIntOp(uint8_t op) {
  return op == kOpSUBI || op == kOpADDI || op == kOpMULI || (op >= kOpEQI && op <= kOpGEI) ||
         op == kOpOR || op == kOpAND;
}
// The result of a fusable operation (the value of the cell it leaves).
KV_INLINE_FN int32_t IntOp(uint8_t op, const StackCell& l, const StackCell& r) {
  const int64_t a = l.Int(), b = r.Int();
  switch (op) {
    case kOpSUBI: return Wrap(a - b);
    case kOpADDI: return Wrap(a + b);
    case kOpMULI: return Wrap(a * b);
    case kOpEQI: return a == b;
    case kOpNEI: return a != b;
    case kOpLTI: return a < b;
    case kOpLEI: return a <= b;
    case kOpGTI: return a > b;
    case kOpGEI: return a >= b;
    case kOpOR: return l.Bool() || r.Bool();
    default: return l.Bool() && r.Bool();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hash maps

int32_t IntHashMap::Get(int32_t key) const {
  for (const auto& [k, v] : buckets_[Bucket(key)])
    if (k == key) return v;
  return -1;
}

void IntHashMap::Put(int32_t key, int32_t value) {
  auto& bucket = buckets_[Bucket(key)];
  for (auto& entry : bucket)
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  bucket.emplace_back(key, value);
}

void IntHashMap::Clear() {
  for (auto& bucket : buckets_) bucket.clear();
}

// ---------------------------------------------------------------------------
// Messages

std::string_view StatusText(uint8_t status) {
  switch (status) {
    case kStatusStorage: return "Storage overflow (stack size too small)";
    case kStatusCaseItem: return "Undefined case item";
    case kStatusDivision: return "Division by zero";
    case kStatusIndex: return "Invalid index specified";
    case kStatusEndOfFile: return "Reading past end of file";
    case kStatusString: return "String length error";
    case kStatusArgument: return "Function argument out of range";
    case kStatusInternal: return "Bug in compiler (internal error)";
    case kStatusBaseZero: return "BaseZero out of range";
    default: return "Undefined runtime error!";
  }
}

std::string ErrorMessage(int32_t instrIndex, uint8_t status) {
  std::string m = "Error in interpretor code at [" + std::to_string(instrIndex) +
                  "] because of: " + std::string(StatusText(status));
  if (m.size() > 255) m.resize(255);
  return m;
}

// ---------------------------------------------------------------------------
// Machine control

void Stop(InterpreterState& state, uint8_t status) {
  state.status = status;
  state.running = false;
}

StackCell* CellAt(InterpreterState& state, int32_t index) {
  if (!ValidCell(index)) {
    Stop(state, kStatusInternal);
    return nullptr;
  }
  return &state.stack[static_cast<size_t>(index)];
}

StackCell* TopCell(InterpreterState& state, int32_t depth) {
  return CellAt(state, Wrap(int64_t{state.t} - depth));
}

StackCell* PushCell(InterpreterState& state) {
  if (state.t >= kStackTop) {
    Stop(state, kStatusStorage);
    return nullptr;
  }
  if (state.t < -1) {
    Stop(state, kStatusInternal);
    return nullptr;
  }
  ++state.t;
  StackCell& c = state.stack[static_cast<size_t>(state.t)];
  c.Clear();
  return &c;
}

bool PushInt(InterpreterState& state, int32_t value) {
  StackCell* c = PushCell(state);
  if (c) c->SetInt(value);
  return c != nullptr;
}

bool PopCells(InterpreterState& state, int32_t n) {
  if (n < 0 || int64_t{state.t} - n < -1) {
    Stop(state, kStatusInternal);
    return false;
  }
  state.t -= n;
  return true;
}

int32_t DisplayAt(InterpreterState& state, int32_t level) {
  if (level < 0 || level >= kDisplayCapacity) {
    Stop(state, kStatusInternal);
    return -1;
  }
  return state.display[static_cast<size_t>(level)];
}

// ---------------------------------------------------------------------------
// Reals

long double CellReal(const StackCell& cell) { return Real48ToLong(cell.Real()); }

bool StoreReal(InterpreterState& state, StackCell& cell, long double x) {
  Real48 r;
  if (!LongToReal48(x, r)) {
    Stop(state, kStatusArgument);
    return false;
  }
  cell.SetReal(r);
  return true;
}

// ---------------------------------------------------------------------------
// String slots

namespace {

StringSlot* SlotPtr(const InterpreterState& state, int32_t slot) {
  if (!state.slots || slot < 0 || slot > kMaxSlot) return nullptr;
  return state.slots[static_cast<size_t>(slot)].get();
}

bool IsConstantSlot(const InterpreterState& state, int32_t slot) {
  return state.constantSlot && slot >= 0 && slot <= kMaxSlot &&
         state.constantSlot[static_cast<size_t>(slot)] != 0;
}

// Makes the buffer hold at least the rule's capacity for length.
bool EnsureCapacity(StringSlot& s, int32_t length) {
  int32_t need = SlotCapacityFor(length);
  if (s.text && s.capacity >= need) return true;
  std::unique_ptr<char[]> grown(new (std::nothrow) char[static_cast<size_t>(need)]);
  if (!grown) return false;
  size_t keep = 0;
  if (s.text) {
    keep = static_cast<size_t>(std::clamp(s.length, 0, s.capacity - 1));
    std::copy_n(s.text.get(), keep, grown.get());
  }
  grown[keep] = '\0';
  s.text = std::move(grown);
  s.capacity = need;
  return true;
}

}  // namespace

bool AllocateSlot(InterpreterState& state, int32_t length, int32_t& slot) {
  if (!state.slots || length < 0 || length > kMaxStringLength) return false;
  auto& table = state.slots;
  int32_t found = -1;
  // 1. Recently released slots (entry 9 is filled but not consulted).
  for (int i = 0; i < kFreeSlotCacheSize - 1 && found < 0; ++i) {
    int32_t c = state.freeSlotCache[static_cast<size_t>(i)];
    if (c <= 0 || c > kMaxSlot) continue;
    StringSlot* s = table[static_cast<size_t>(c)].get();
    if (s && !s->inUse)
      found = c;
    else if (s)
      state.freeSlotCache[static_cast<size_t>(i)] = -1;
  }
  // 2. Rotating scan for an allocated but free slot.
  if (found < 0) {
    int32_t start = std::clamp(state.slotSearchPos, 0, kMaxSlot - 1);
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
      for (int32_t i = start; i < kMaxSlot; ++i) {
        StringSlot* s = table[static_cast<size_t>(i)].get();
        if (s && !s->inUse) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        if (start == 0) break;
        start = 0;
        state.slotSearchPos = 0;
      }
    }
    if (found >= 0) state.slotSearchPos = found < kMaxSlot - 1 ? found : 0;
  }
  // 3. The lowest slot never allocated.
  if (found < 0) {
    for (int32_t i = 0; i <= kMaxSlot; ++i)
      if (!table[static_cast<size_t>(i)]) {
        auto fresh = std::unique_ptr<StringSlot>(new (std::nothrow) StringSlot);
        if (!fresh) return false;
        table[static_cast<size_t>(i)] = std::move(fresh);
        found = i;
        break;
      }
  }
  if (found < 0) return false;
  StringSlot& s = *table[static_cast<size_t>(found)];
  if (!EnsureCapacity(s, length)) return false;
  s.inUse = 1;
  s.length = length;
  slot = found;
  return true;
}

void ReleaseSlot(InterpreterState& state, int32_t slot) {
  // Slot 0 is the empty string and constants are referred to by the code:
  // neither may be emptied by a run.
  if (slot <= 0 || IsConstantSlot(state, slot)) return;
  StringSlot* s = SlotPtr(state, slot);
  if (!s) return;
  s->inUse = 0;
  s->length = 0;
  if (s->text) s->text[0] = '\0';
  for (auto& c : state.freeSlotCache)
    if (c <= 0) {
      c = slot;
      break;
    }
}

bool GrowSlot(InterpreterState& state, int32_t length, int32_t slot) {
  StringSlot* s = SlotPtr(state, slot);
  if (!s || length < 0 || length > kMaxStringLength) return false;
  return EnsureCapacity(*s, length);
}

std::string_view SlotText(const InterpreterState& state, int32_t slot) {
  StringSlot* s = SlotPtr(state, slot);
  if (!s || !s->text || s->length <= 0) return {};
  return {s->text.get(), static_cast<size_t>(std::min(s->length, s->capacity - 1))};
}

bool NewStringSlot(InterpreterState& state, std::string_view text, int32_t& slot) {
  if (text.size() > static_cast<size_t>(kMaxStringLength)) return false;
  // The text may live in a slot that the allocation reuses or moves: it is
  // copied first (short texts on the stack).
  char small[256];
  std::string large;
  const char* from = small;
  if (text.size() <= sizeof small) {
    std::copy_n(text.data(), text.size(), small);
  } else {
    large.assign(text);
    from = large.data();
  }
  int32_t n = static_cast<int32_t>(text.size());
  if (!AllocateSlot(state, n, slot)) return false;
  StringSlot& s = *state.slots[static_cast<size_t>(slot)];
  std::copy_n(from, static_cast<size_t>(n), s.text.get());
  s.text[static_cast<size_t>(n)] = '\0';
  s.length = n;
  return true;
}

namespace {

void MarkStringMap(InterpreterState& state, int32_t mapNumber) {
  if (state.maps && mapNumber >= 1 && mapNumber <= state.mapCount)
    state.maps[static_cast<size_t>(mapNumber)].elementType = kTypeString;
}

// Pushes cell a onto the string list whose head is cell head.
void LinkString(InterpreterState& state, int32_t head, int32_t a) {
  if (!ValidCell(head) || !ValidCell(a)) return;
  StackCell& c = state.stack[static_cast<size_t>(a)];
  c.SetLink(state.stack[static_cast<size_t>(head)].Int());
  c.tag = kTagString;
  state.stack[static_cast<size_t>(head)].SetInt(a);
}

// Frame base of the frame being prepared (latest frame mark), -1 for none.
int32_t PreparedFrame(const InterpreterState& state) {
  if (state.frameMarkDepth < 1 || state.frameMarkDepth > kMaxCalls) return -1;
  int32_t base = state.frameMarks[static_cast<size_t>(state.frameMarkDepth)] - 6;
  return ValidCell(base) && ValidCell(base + 6) ? base : -1;
}

}  // namespace

void RegisterStringCell(InterpreterState& state, int32_t address) {
  if (!ValidCell(address) || !state.idents) return;
  int32_t h = state.b;
  int32_t ident = ValidCell(h + 4) ? state.stack[static_cast<size_t>(h + 4)].Int() : -1;
  int32_t level = (ident >= 0 && ident < kIdentCapacity)
                      ? state.idents[static_cast<size_t>(ident)].level : 0;
  // Find the frame that owns the cell: walk outwards through the display.
  for (int guard = 0; address <= h && h > 0 && guard < kDisplayCapacity; ++guard) {
    if (level < 0 || level >= kDisplayCapacity) return;
    h = state.display[static_cast<size_t>(level)];
    --level;
  }
  if (!ValidCell(h) || !ValidCell(h + 6)) return;
  StackCell& a = state.stack[static_cast<size_t>(address)];
  if (a.mapNumber < 1) {
    if (a.tag != kTagString) LinkString(state, h + 5, address);
    return;
  }
  // A map window cell: at most one cell per map in a frame's map list.
  int32_t head = state.stack[static_cast<size_t>(h + 6)].Int();
  if (head == address) return;
  for (int32_t c = head, guard = 0; ValidCell(c) && c > 0 && guard < kStackCells; ++guard) {
    const StackCell& cell = state.stack[static_cast<size_t>(c)];
    if (cell.tag != kTagWindow) break;
    if (cell.mapNumber == a.mapNumber) return;
    c = cell.Link();
  }
  a.SetLink(head);
  a.tag = kTagWindow;
  state.stack[static_cast<size_t>(h + 6)].SetInt(address);
}

bool CopyStringToCell(InterpreterState& state, const StackCell& source, int32_t target) {
  if (!ValidCell(target)) return false;
  std::string text(SlotText(state, source.Int()));
  int32_t n = static_cast<int32_t>(text.size());
  StackCell& t = state.stack[static_cast<size_t>(target)];
  if (t.mapNumber >= 1) MarkStringMap(state, t.mapNumber);
  int32_t old = t.Int();
  StringSlot* reuse = nullptr;
  if (old == 0) {
    RegisterStringCell(state, target);
  } else if (n <= 1 && (reuse = SlotPtr(state, old)) != nullptr && reuse->inUse &&
             !IsConstantSlot(state, old)) {
    // A short string reuses the target's own slot.
  } else {
    reuse = nullptr;
    ReleaseSlot(state, old);
  }
  int32_t slot = old;
  if (!reuse) {
    if (!AllocateSlot(state, n, slot)) return false;
    reuse = state.slots[static_cast<size_t>(slot)].get();
  } else if (!EnsureCapacity(*reuse, n)) {
    return false;
  }
  std::copy_n(text.data(), text.size(), reuse->text.get());
  reuse->text[static_cast<size_t>(n)] = '\0';
  reuse->length = n;
  t.SetInt(slot);
  return true;
}

bool AssignTextToVariable(InterpreterState& state, int32_t target, std::string_view text) {
  if (!ValidCell(target)) return false;
  std::string copy(text);
  StackCell& t = state.stack[static_cast<size_t>(target)];
  if (t.mapNumber >= 1) MarkStringMap(state, t.mapNumber);
  if (t.Int() == 0)
    RegisterStringCell(state, target);
  else
    ReleaseSlot(state, t.Int());
  int32_t slot = 0;
  if (!NewStringSlot(state, copy, slot)) {
    t.SetInt(0);
    return false;
  }
  t.SetInt(slot);
  return true;
}

// ---------------------------------------------------------------------------
// Output

void WriteOutput(InterpreterState& state, std::string_view text, bool newline) {
  if (state.outputHook) {
    state.outputHook(text, newline);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (newline) std::fputc('\n', stdout);
}

// ---------------------------------------------------------------------------
// Number texts

namespace {

std::string PadLeft(std::string text, int32_t width) {
  width = std::min(width, kMaxFieldWidth);
  if (width > 0 && text.size() < static_cast<size_t>(width))
    text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

// Rounds the decimal digits half up at position keep (digits may gain one
// digit at the front on carry, which the return value reports).
bool RoundDigits(std::string& digits, size_t keep) {
  bool up = digits.size() > keep && digits[keep] >= '5';
  digits.resize(keep);
  if (!up) return false;
  for (size_t i = keep; i-- > 0;) {
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      return false;
    }
  }
  digits.insert(digits.begin(), '1');
  return true;
}

}  // namespace

std::string IntegerText(int32_t value, int32_t width) {
  return PadLeft(std::to_string(value), width);
}

std::string RealExponentText(long double value, int32_t width) {
  int32_t d = std::clamp(width - 8, 2, 18);
  bool negative = value < 0;
  long double mag = std::fabs(value);
  std::string digits;
  int exponent = 0;
  if (mag == 0 || !std::isfinite(mag)) {
    digits.assign(static_cast<size_t>(d), '0');
  } else {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*Le", d + 20, mag);
    // buf: D.DDDD...e[+-]X
    std::string s(buf);
    size_t e = s.find('e');
    exponent = std::atoi(s.c_str() + e + 1);
    digits = s.substr(0, 1) + s.substr(2, e - 2);
    if (RoundDigits(digits, static_cast<size_t>(d))) {
      digits.pop_back();
      ++exponent;
    }
  }
  std::string text(1, negative ? '-' : ' ');
  text += digits[0];
  if (d > 1) {
    text += '.';
    text.append(digits, 1, std::string::npos);
  }
  text += 'E';
  text += exponent < 0 ? '-' : '+';
  char exp[16];
  std::snprintf(exp, sizeof exp, "%04d", std::abs(exponent));
  text += exp;
  return PadLeft(text, width);
}

std::string RealFixedText(long double value, int32_t width, int32_t decimals) {
  long double mag = std::fabs(value);
  if (!std::isfinite(mag) || mag >= 1e36L) {
    std::string text = RealExponentText(value, 26);
    return PadLeft(text, width);
  }
  int32_t n = std::clamp(decimals, 0, 18);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.*Lf", n + 20, mag);
  std::string s(buf);
  size_t dot = s.find('.');
  std::string intPart = s.substr(0, dot);
  std::string digits = intPart + s.substr(dot + 1);
  RoundDigits(digits, intPart.size() + static_cast<size_t>(n));
  size_t intLen = digits.size() - static_cast<size_t>(n);
  std::string text;
  if (value < 0) text += '-';
  text.append(digits, 0, intLen);
  if (n > 0) {
    text += '.';
    text.append(digits, intLen, std::string::npos);
  }
  return PadLeft(text, width);
}

// ---------------------------------------------------------------------------
// The execution loop

namespace {

class Machine {
 public:
  explicit Machine(InterpreterState& s) : s_(s) {}
  void Run();

 private:
  InterpreterState& s_;

  // One instruction as the fast loop reads it.
  struct Step {
    uint8_t op;
    uint8_t aux;  // fused steps: the integer operation they contain
    int16_t x;
    int32_t y;
  };
  static constexpr uint8_t kStepOther = 4;  // not an opcode: through Execute
  static constexpr uint8_t kStepEnd = 5;    // past the last instruction
  // Fused steps: a common run of instructions in one step, taken only when
  // none of them can fail; otherwise the first instruction runs alone.
  // Every cell write of the run is still made, in the same order. X and Y
  // are operand pushes, LDV l, o or LDC k; op is an integer operation that
  // cannot fail (FusableIntOp).
  enum Shape : uint8_t {
    kShapeXOp,         // X op
    kShapeXOpStore,    // X op STORE
    kShapeXOpJmpf,     // X op JMPF a
    kShapeXYOp,        // X Y op
    kShapeXYOpStore,   // X Y op STORE
    kShapeXYOpJmpf,    // X Y op JMPF a
    kShapeAX,          // LDA l, o; X
    kShapeAXStore,     // LDA l, o; X STORE
    kShapeAXYOpStore,  // LDA l, o; X Y op STORE
    kShapeCount
  };
  // Step code of a shape with its operand kinds (LDV or LDC).
  static constexpr uint8_t kFuseFirst = 84;
  static constexpr uint8_t FuseCode(Shape shape, bool xVar, bool yVar) {
    return static_cast<uint8_t>(kFuseFirst + shape * 4 + (xVar ? 2 : 0) + (yVar ? 1 : 0));
  }
  static constexpr uint8_t kFuseOpJmpf = kFuseFirst + kShapeCount * 4;  // op JMPF a
  static constexpr uint8_t kFuseOpStore = kFuseOpJmpf + 1;               // op STORE
  std::vector<Step> steps_;

  void Decode();
  template <bool kCounted>
  bool Loop();
  void CarefulLoop();

  StackCell* Cell(int32_t i) { return CellAt(s_, i); }
  StackCell* Top(int32_t depth = 0) { return TopCell(s_, depth); }
  void Fail(uint8_t status) { Stop(s_, status); }
  bool Ok() const { return s_.running; }

  const IdentEntry* Ident(int32_t i) {
    if (i < 0 || i > s_.identCount || i >= kIdentCapacity) {
      Fail(kStatusInternal);
      return nullptr;
    }
    return &s_.idents[static_cast<size_t>(i)];
  }
  const BlockEntry* Block(int32_t i) {
    if (i < 1 || i > s_.blockCount) {
      Fail(kStatusInternal);
      return nullptr;
    }
    return &s_.blocks[static_cast<size_t>(i)];
  }
  const ArrayEntry* Array(int32_t i) {
    if (i < 1 || i > s_.arrayCount) {
      Fail(kStatusInternal);
      return nullptr;
    }
    return &s_.arrays[static_cast<size_t>(i)];
  }
  MapEntry* Map(int32_t i) {
    if (i < 1 || i > s_.mapCount || !s_.maps[static_cast<size_t>(i)].map) {
      Fail(kStatusInternal);
      return nullptr;
    }
    return &s_.maps[static_cast<size_t>(i)];
  }
  bool CodeIs13(int32_t i) const {
    return i >= 0 && i <= s_.lastCode && s_.code[static_cast<size_t>(i)].opcode == 13;
  }

  // Replaces the top cell by a value cell.
  StackCell* ResultCell() {
    StackCell* c = Top();
    if (c) c->Clear();
    return c;
  }
  // A copy of a cell as a stack temporary (list membership does not travel).
  static StackCell CopyOf(const StackCell& c) {
    StackCell r = c;
    if (r.tag == kTagString || r.tag == kTagWindow) r.tag = kTagNone;
    return r;
  }
  void PushCopy(int32_t address) {
    StackCell* src = Cell(address);
    if (!src) return;
    StackCell copy = CopyOf(*src);
    if (StackCell* c = PushCell(s_)) *c = copy;
  }
  // Stores a value into a variable cell; a linked cell keeps its identity
  // and link, so storing never breaks a frame's string or map list.
  static void StoreValue(StackCell& target, const StackCell& source) {
    if (target.tag == kTagString || target.tag == kTagWindow) {
      target.SetInt(source.Int());
      return;
    }
    std::copy_n(source.value, 8, target.value);
    target.tag = source.tag;
    if (target.mapNumber < 1) {
      target.mapNumber = source.mapNumber;
      target.windowAddress = source.windowAddress;
    }
  }

  std::string OperandText(const StackCell& c, bool isString) {
    if (isString) return std::string(SlotText(s_, c.Int()));
    return std::string(1, static_cast<char>(c.Byte()));
  }

  void Execute(const Instruction& ir);
  void MarkStack(int32_t y);
  void Call(int32_t y);
  void Return(bool function);
  void ReleaseFrame(bool function);
  void ClearMap(MapEntry& m);
  void CaseDispatch(int32_t x, int32_t y);
  void ForLoop(int op, int32_t y);
  void Index(int32_t y, bool scaled);
  void LoadBlock(int32_t y);
  void CopyBlock(int32_t y);
  void Read(int32_t type);
  void ReadLine();
  void Write(int32_t type, bool withWidth);
  void Concatenate(int32_t y);
  void CompareStrings(int32_t y);
  void StringToChar(int32_t y);
  void CallBuiltin(int32_t number, int32_t callSite);
  void MakeStringVariable();
  void SelectMapElement(int32_t y);
  void MapBound(int32_t x, int32_t y);
  void RealArith(int op);
  void IntArith(int op);
  void Compare(int op);
  void CharOfString();
  void AssignString();
  void CharsToString(int32_t y);
  void StoreChar(int32_t y);
  void CopyString();
  void WriteString(bool release, bool withWidth);
  void PassString(bool copy);
  void StringToChars(int32_t y, bool release);
  bool Charge();
};

void Machine::Run() {
  if (s_.checkedLoopOnly) return CarefulLoop();
  Decode();
  bool careful = s_.instructionBudget < 0 ? Loop<false>() : Loop<true>();
  if (careful) CarefulLoop();
}

// The code as the fast loop reads it: opcodes as bytes, instructions the
// loop does not run itself (or whose display level is out of range) marked
// kStepOther, and a kStepEnd after the last instruction, so that running
// on in sequence needs no range check.
void Machine::Decode() {
  int32_t n = std::clamp(s_.lastCode + 1, 0, static_cast<int32_t>(s_.code.size()));
  steps_.resize(static_cast<size_t>(n) + 1);
  for (int32_t i = 0; i < n; ++i) {
    const Instruction& ir = s_.code[static_cast<size_t>(i)];
    Step& st = steps_[static_cast<size_t>(i)];
    st.x = ir.x;
    st.y = ir.y;
    st.aux = 0;
    st.op = ir.opcode >= 0 && ir.opcode <= 255 && kDefinedOpcode[static_cast<size_t>(ir.opcode)]
                ? Dense(static_cast<uint8_t>(ir.opcode))
                : kStepOther;
    bool level = ir.opcode == static_cast<int16_t>(Op::LDA) ||
                 ir.opcode == static_cast<int16_t>(Op::LDV) ||
                 ir.opcode == static_cast<int16_t>(Op::LDI);
    if (level && (ir.x < 0 || ir.x >= kDisplayCapacity)) st.op = kStepOther;
  }
  steps_[static_cast<size_t>(n)] = Step{kStepEnd, 0, 0, 0};
  // Fusion looks only at the decoded opcodes, so an instruction the loop
  // does not run itself is never part of a fused step.
  auto opAt = [&](int32_t i) -> uint8_t {
    if (i >= n || steps_[static_cast<size_t>(i)].op == kStepOther) return kStepOther;
    return static_cast<uint8_t>(s_.code[static_cast<size_t>(i)].opcode);
  };
  auto operand = [](uint8_t op) { return op == kOpLDV || op == kOpLDC; };
  for (int32_t i = 0; i < n; ++i) {
    Step& st = steps_[static_cast<size_t>(i)];
    const uint8_t o0 = opAt(i), o1 = opAt(i + 1), o2 = opAt(i + 2), o3 = opAt(i + 3),
                  o4 = opAt(i + 4);
    auto fuse = [&](Shape shape, uint8_t x, uint8_t y, uint8_t intOp) {
      st.op = FuseCode(shape, x == kOpLDV, y == kOpLDV);
      st.aux = intOp;
    };
    if (o0 == kOpLDA && operand(o1)) {
      if (operand(o2) && FusableIntOp(o3) && o4 == kOpSTORE)
        fuse(kShapeAXYOpStore, o1, o2, o3);
      else if (o2 == kOpSTORE)
        fuse(kShapeAXStore, o1, 0, 0);
      else
        fuse(kShapeAX, o1, 0, 0);
    } else if (operand(o0) && operand(o1) && FusableIntOp(o2)) {
      fuse(o3 == kOpSTORE ? kShapeXYOpStore : o3 == kOpJMPF ? kShapeXYOpJmpf : kShapeXYOp, o0, o1,
           o2);
    } else if (operand(o0) && FusableIntOp(o1)) {
      fuse(o2 == kOpSTORE ? kShapeXOpStore : o2 == kOpJMPF ? kShapeXOpJmpf : kShapeXOp, o0, 0, o1);
    } else if (FusableIntOp(o0) && (o1 == kOpJMPF || o1 == kOpSTORE)) {
      st.op = o1 == kOpJMPF ? kFuseOpJmpf : kFuseOpStore;
      st.aux = o0;
    }
  }
}

// Every instruction through Execute, each index and cell checked as it is
// used: for the rest of a run in which the top of the stack has left the
// stack (a damaged module).
void Machine::CarefulLoop() {
  while (s_.running) {
    int32_t pc = s_.pc;
    s_.instrIndex = pc;
    if (pc < 0 || pc > s_.lastCode || static_cast<size_t>(pc) >= s_.code.size()) {
      Fail(kStatusInternal);
      break;
    }
    if (!Charge()) break;
    s_.current = s_.code[static_cast<size_t>(pc)];
    s_.pc = pc + 1;
    Execute(s_.current);
  }
}

// The fetch-execute loop. pc and t live in locals: the cells are written
// byte by byte, and such stores could alias any field of the state, which
// would make the compiler reload pc and t after each one. The frequent
// simple instructions run here on the locals with the same checks and
// effects as their handlers; all others go through Execute with the state
// brought up to date. While the loop runs, t stays within -1..5000, so a
// cell below the top needs only t >= depth; pushes check the upper end.
// True when t has left that range: the caller carries on carefully.
template <bool kCounted>
bool Machine::Loop() {
  StackCell* const cells = s_.stack.data();
  const Step* const code = steps_.data();
  int32_t pc = s_.pc, t = s_.t, at = pc;
  const int32_t lastCode = static_cast<int32_t>(steps_.size()) - 2;
  int64_t budget = s_.instructionBudget;
  uint8_t status = kStatusRunning;
  auto inRange = [](int32_t top) { return top >= -1 && top <= kStackTop; };
  if (!inRange(t) || s_.lastCode != lastCode) return true;

  // The cell at an address taken from a cell, nullptr when there is none.
  auto cellAt = [cells](int32_t index) KV_INLINE -> StackCell* {
    return static_cast<uint32_t>(index) <= static_cast<uint32_t>(kStackTop) ? cells + index
                                                                              : nullptr;
  };
  auto top = [&](int32_t depth) KV_INLINE -> StackCell* {
    return t >= depth ? cells + (t - depth) : nullptr;
  };
  // The cell a push fills (the caller writes every part); nullptr with
  // status 2 when the stack is full.
  auto push = [&]() KV_INLINE -> StackCell* {
    if (t >= kStackTop) {
      status = kStatusStorage;
      return nullptr;
    }
    return cells + ++t;
  };
  // A jump: a target outside the code stops the machine as its fetch would.
  auto jump = [&](int32_t target) KV_INLINE {
    if (target < 0 || target > lastCode) {
      at = target;
      status = kStatusInternal;
    }
    pc = target;
  };
  if (pc < 0 || pc > lastCode) jump(pc);

  // A fused step of the given shape (see Shape) at pc - 1 with its operand
  // kinds; false, with nothing changed, when one of its instructions could
  // fail. Operand and target addresses come from the display or from cells
  // the run does not write, so they are all checked before the first write.
  auto fused = [&]<Shape kShape, bool kXVar, bool kYVar>() KV_INLINE -> bool {
    constexpr bool kAddr = kShape == kShapeAX || kShape == kShapeAXStore || kShape == kShapeAXYOpStore;
    constexpr bool kY = kShape == kShapeXYOp || kShape == kShapeXYOpStore ||
                        kShape == kShapeXYOpJmpf || kShape == kShapeAXYOpStore;
    constexpr bool kOp = kShape != kShapeAX && kShape != kShapeAXStore;
    constexpr bool kStore = kShape == kShapeXOpStore || kShape == kShapeXYOpStore ||
                            kShape == kShapeAXStore || kShape == kShapeAXYOpStore;
    constexpr bool kJmpf = kShape == kShapeXOpJmpf || kShape == kShapeXYOpJmpf;
    constexpr int32_t kPushes = int32_t{kAddr} + 1 + int32_t{kY};
    constexpr int32_t kCount = kPushes + int32_t{kOp} + int32_t{kStore} + int32_t{kJmpf};
    // Tops relative to t: after the pushes, after op; the lowest cell read.
    constexpr int32_t kAfterOp = kOp ? kPushes - 1 : kPushes;
    constexpr int32_t kLowest = std::min(kOp ? kPushes - 1 : kPushes, kStore ? kAfterOp - 1 : kAfterOp);
    if (t > kStackTop - kPushes || t + kLowest < 0) return false;
    if constexpr (kCounted)
      if (budget < kCount - 1) return false;
    auto source = [&](const Step& st) KV_INLINE {
      return cellAt(Wrap(int64_t{s_.display[static_cast<size_t>(st.x)]} + st.y));
    };
    int32_t k = at;
    int32_t address = 0;
    if constexpr (kAddr) {
      const Step& a = code[k++];
      address = Wrap(int64_t{s_.display[static_cast<size_t>(a.x)]} + a.y);
    }
    const Step& xs = code[k++];
    StackCell* xsrc = nullptr;
    if constexpr (kXVar)
      if (!(xsrc = source(xs))) return false;
    const Step* ys = nullptr;
    StackCell* ysrc = nullptr;
    if constexpr (kY) {
      ys = &code[k++];
      if constexpr (kYVar)
        if (!(ysrc = source(*ys))) return false;
    }
    if constexpr (kOp) ++k;
    StackCell* target = nullptr;
    if constexpr (kStore) {
      target = cellAt(kAddr ? address : cells[t + kAfterOp - 1].Int());
      if (!target) return false;
    }
    // The writes, in the order of the instructions.
    int32_t p = t;
    if constexpr (kAddr) MakeInt(cells[++p], address);
    ++p;
    if constexpr (kXVar)
      CopyTemporary(cells[p], *xsrc);
    else
      MakeInt(cells[p], xs.y);
    if constexpr (kY) {
      ++p;
      if constexpr (kYVar)
        CopyTemporary(cells[p], *ysrc);
      else
        MakeInt(cells[p], ys->y);
    }
    if constexpr (kOp) {
      StackCell& l = cells[p - 1];
      MakeInt(l, IntOp(code[at].aux, l, cells[p]));
      --p;
    }
    pc = at + kCount;
    if constexpr (kCounted) budget -= kCount - 1;
    if constexpr (kStore) {
      StoreInto(*target, cells[p]);
      p -= 2;
    }
    if constexpr (kJmpf) {
      const bool taken = !cells[p].Bool();
      --p;
      if (taken) jump(code[k].y);
    }
    t = p;
    return true;
  };

  while (status == kStatusRunning) {
    at = pc;
    const Step& ir = code[pc];
    if constexpr (kCounted) {
      if (budget == 0) {
        status = ir.op == kStepEnd ? kStatusInternal : kStatusBudget;
        break;
      }
      if (ir.op != kStepEnd) --budget;
    }
    const int32_t x = ir.x, y = ir.y;
    ++pc;
    uint8_t op = ir.op;
    bool fusedOk = true;
  dispatch:
    switch (op) {
      case Dense(kOpLDA): {
        const int32_t d = s_.display[static_cast<size_t>(x)];
        if (StackCell* c = push()) MakeInt(*c, Wrap(int64_t{d} + y));
        break;
      }
      case Dense(kOpLDV):
      case Dense(kOpLDI): {
        const int32_t d = s_.display[static_cast<size_t>(x)];
        StackCell* src = cellAt(Wrap(int64_t{d} + y));
        if (src && op == Dense(kOpLDI)) src = cellAt(src->Int());
        if (!src) {
          status = kStatusInternal;
          break;
        }
        if (StackCell* c = push()) CopyTemporary(*c, *src);
        break;
      }
      case Dense(kOpLDC):
        if (StackCell* c = push()) MakeInt(*c, y);
        break;
      case Dense(kOpADDOFS):
        if (StackCell* c = top(0))
          PutInt(*c, Wrap(int64_t{c->Int()} + y));
        else
          status = kStatusInternal;
        break;
      case Dense(kOpJMP): jump(y); break;
      case Dense(kOpJMPF): {
        StackCell* c = top(0);
        if (!c) {
          status = kStatusInternal;
          break;
        }
        if (!c->Bool()) jump(y);
        --t;
        break;
      }
      case Dense(kOpFOR1UP):
      case Dense(kOpFOR2UP):
      case Dense(kOpFOR1DN):
      case Dense(kOpFOR2DN): {
        StackCell* addr = top(2);
        StackCell* cur = top(1);
        StackCell* lim = top(0);
        StackCell* var = addr && cur && lim ? cellAt(addr->Int()) : nullptr;
        if (!var) {
          status = kStatusInternal;
          break;
        }
        int32_t limit = lim->Int();
        switch (op) {
          case Dense(kOpFOR1UP):
          case Dense(kOpFOR1DN):
            if (op == Dense(kOpFOR1UP) ? cur->Int() <= limit
                                                                : cur->Int() >= limit) {
              PutInt(*var, cur->Int());
            } else {
              t -= 3;
              jump(y);
            }
            break;
          default: {
            bool up = op == Dense(kOpFOR2UP);
            int64_t next = int64_t{var->Int()} + (up ? 1 : -1);
            if (up ? next <= limit : next >= limit) {
              PutInt(*var, static_cast<int32_t>(next));
              jump(y);
            } else {
              t -= 3;
            }
            break;
          }
        }
        break;
      }
      case Dense(kOpLDIND): {
        StackCell* c = top(0);
        StackCell* src = c ? cellAt(c->Int()) : nullptr;
        if (src)
          CopyTemporary(*c, *src);
        else
          status = kStatusInternal;
        break;
      }
      case Dense(kOpNOT): {
        StackCell* c = top(0);
        if (!c) {
          status = kStatusInternal;
          break;
        }
        MakeInt(*c, c->Bool() ? 0 : 1);
        break;
      }
      case Dense(kOpNEGI):
        if (StackCell* c = top(0))
          PutInt(*c, Wrap(-int64_t{c->Int()}));
        else
          status = kStatusInternal;
        break;
      case Dense(kOpSTORE): {
        StackCell* a = top(1);
        StackCell* v = top(0);
        StackCell* target = a && v ? cellAt(a->Int()) : nullptr;
        if (!target) {
          status = kStatusInternal;
          break;
        }
        if (target->tag == kTagString || target->tag == kTagWindow) {
          PutInt(*target, v->Int());
        } else {
          uint64_t value = ValueBits(*v), head = HeadBits(*v);
          SetValueBits(*target, value);
          target->tag = v->tag;
          if (target->mapNumber < 1) SetHeadBits(*target, head);
        }
        t -= 2;
        break;
      }
      case Dense(kOpEQI): case Dense(kOpNEI): case Dense(kOpLTI): case Dense(kOpLEI): case Dense(kOpGTI): case Dense(kOpGEI):
      case Dense(kOpOR): case Dense(kOpAND): {
        StackCell* l = top(1);
        StackCell* r = top(0);
        if (!l || !r) {
          status = kStatusInternal;
          break;
        }
        bool v = false;
        int32_t a = l->Int(), b = r->Int();
        switch (op) {
          case Dense(kOpEQI): v = a == b; break;
          case Dense(kOpNEI): v = a != b; break;
          case Dense(kOpLTI): v = a < b; break;
          case Dense(kOpLEI): v = a <= b; break;
          case Dense(kOpGTI): v = a > b; break;
          case Dense(kOpGEI): v = a >= b; break;
          case Dense(kOpOR): v = l->Bool() || r->Bool(); break;
          default: v = l->Bool() && r->Bool(); break;
        }
        --t;
        MakeInt(*l, v ? 1 : 0);
        break;
      }
      case Dense(kOpSUBI): case Dense(kOpADDI): case Dense(kOpMULI): case Dense(kOpDIVI): case Dense(kOpMODI): {
        StackCell* l = top(1);
        StackCell* r = top(0);
        if (!l || !r) {
          status = kStatusInternal;
          break;
        }
        int64_t a = l->Int(), b = r->Int();
        int64_t v = 0;
        switch (op) {
          case Dense(kOpSUBI): v = a - b; break;
          case Dense(kOpADDI): v = a + b; break;
          case Dense(kOpMULI): v = a * b; break;
          default:
            if (b == 0) {
              status = kStatusDivision;
              break;
            }
            // In 64 bits: -2147483648 div -1 wraps.
            v = op == Dense(kOpDIVI) ? a / b : a % b;
            break;
        }
        if (status != kStatusRunning) break;
        --t;
        MakeInt(*l, Wrap(v));
        break;
      }
      case Dense(kOpMARK): {
        // As MarkStack.
        const IdentEntry* r = y >= 0 && y <= s_.identCount && y < kIdentCapacity
                                  ? &s_.idents[static_cast<size_t>(y)] : nullptr;
        const int32_t block = r ? r->reference : 0;
        if (!r || block < 1 || block > s_.blockCount) {
          status = kStatusInternal;
          break;
        }
        const int32_t n = s_.blocks[static_cast<size_t>(block)].varSize;
        if (int64_t{t} + n > kStackTop || t + 7 > kStackTop) {
          status = kStatusStorage;
          break;
        }
        if (n < 7) {
          status = kStatusInternal;
          break;
        }
        if (s_.frameMarkDepth >= kMaxCalls) {
          status = kStatusBaseZero;
          break;
        }
        t += 7;
        s_.frameMarks[static_cast<size_t>(++s_.frameMarkDepth)] = t;
        StackCell* c = cells + t;
        MakeInt(c[0], 0);
        MakeInt(c[-1], 0);
        MakeInt(c[-2], y);
        MakeInt(c[-3], n - 1);
        break;
      }
      case Dense(kOpCALL): {
        // As Call.
        const int32_t h = Wrap(int64_t{t} - y);
        if (h < 0 || h > t - 6) {
          status = kStatusInternal;
          break;
        }
        StackCell* frame = cells + h;
        const int32_t ident = frame[4].Int();
        const IdentEntry* r = ident >= 0 && ident <= s_.identCount && ident < kIdentCapacity
                                  ? &s_.idents[static_cast<size_t>(ident)] : nullptr;
        if (!r || r->level + 1 >= kDisplayCapacity) {
          status = kStatusInternal;
          break;
        }
        const int32_t level = r->level;
        const int64_t e = int64_t{frame[3].Int()} + h;
        if (e > kStackTop) {
          status = kStatusStorage;
          break;
        }
        if (e < t) {
          status = kStatusInternal;
          break;
        }
        s_.display[static_cast<size_t>(level + 1)] = h;
        PutInt(frame[1], pc);
        PutInt(frame[2], s_.display[static_cast<size_t>(level)]);
        PutInt(frame[3], s_.b);
        for (int32_t i = t + 1; i <= e; ++i) MakeInt(cells[i], 0);
        MakeInt(frame[0], 0);
        s_.b = h;
        t = static_cast<int32_t>(e);
        jump(r->address);
        break;
      }
      case Dense(kOpUPDISP): {
        // As the UPDISP case of Execute.
        int32_t h = s_.b;
        for (int32_t level = y; level >= x + 1; --level) {
          if (level < 0 || level >= kDisplayCapacity) {
            status = kStatusInternal;
            break;
          }
          s_.display[static_cast<size_t>(level)] = h;
          StackCell* link = cellAt(Wrap(int64_t{h} + 2));
          if (!link) {
            status = kStatusInternal;
            break;
          }
          h = link->Int();
        }
        break;
      }
      case Dense(kOpRETP):
      case Dense(kOpRETF): {
        // As Return.
        const bool function = op == Dense(kOpRETF);
        const int32_t b = s_.b;
        if (b < 0 || b > kStackTop - 6) {
          status = kStatusInternal;
          break;
        }
        const int32_t caller = cells[b + 3].Int();
        if (caller < 0 || caller >= b) {
          status = kStatusInternal;
          break;
        }
        if (cells[b + 5].Int() > 0 || cells[b + 6].Int() > 0) ReleaseFrame(function);
        t = function ? b : b - 1;
        s_.b = caller;
        if (s_.frameMarkDepth > 0) --s_.frameMarkDepth;
        jump(cells[b + 1].Int());
        break;
      }
#define KV_FUSED(shape)                                                          \
  case FuseCode(shape, false, false): fusedOk = fused.template operator()<shape, false, false>(); break; \
  case FuseCode(shape, false, true): fusedOk = fused.template operator()<shape, false, true>(); break;   \
  case FuseCode(shape, true, false): fusedOk = fused.template operator()<shape, true, false>(); break;   \
  case FuseCode(shape, true, true): fusedOk = fused.template operator()<shape, true, true>(); break;
      KV_FUSED(kShapeXOp)
      KV_FUSED(kShapeXOpStore)
      KV_FUSED(kShapeXOpJmpf)
      KV_FUSED(kShapeXYOp)
      KV_FUSED(kShapeXYOpStore)
      KV_FUSED(kShapeXYOpJmpf)
      KV_FUSED(kShapeAX)
      KV_FUSED(kShapeAXStore)
      KV_FUSED(kShapeAXYOpStore)
#undef KV_FUSED
      case kFuseOpStore: {
        // The store's address cell lies below the operands.
        bool ok = t >= 2;
        if constexpr (kCounted) ok = ok && budget >= 1;
        StackCell* target = ok ? cellAt(cells[t - 2].Int()) : nullptr;
        if (!target) {
          fusedOk = false;
          break;
        }
        StackCell& l = cells[t - 1];
        MakeInt(l, IntOp(ir.aux, l, cells[t]));
        StoreInto(*target, l);
        t -= 3;
        pc = at + 2;
        if constexpr (kCounted) budget -= 1;
        break;
      }
      case kFuseOpJmpf: {
        bool ok = t >= 1;
        if constexpr (kCounted) ok = ok && budget >= 1;
        if (!ok) {
          fusedOk = false;
          break;
        }
        StackCell& l = cells[t - 1];
        const int32_t v = IntOp(ir.aux, l, cells[t]);
        MakeInt(l, v);
        t -= 2;
        pc = at + 2;
        if constexpr (kCounted) budget -= 1;
        if ((v & 0xff) == 0) jump(code[at + 1].y);
        break;
      }
      case Dense(kOpHALT): status = kStatusHalted; break;
      default:
        if (op == kStepEnd) {
          status = kStatusInternal;
          break;
        }
        s_.pc = pc;
        s_.t = t;
        s_.instrIndex = at;
        s_.instructionBudget = budget;
        s_.current = s_.code[static_cast<size_t>(at)];
        Execute(s_.current);
        if (!s_.running) {
          s_.instrIndex = at;
          return false;
        }
        t = s_.t;
        budget = s_.instructionBudget;
        if (!inRange(t) || s_.lastCode != lastCode) return true;
        pc = s_.pc;
        if (pc < 0 || pc > lastCode) jump(pc);
        break;
    }
    if (!fusedOk) {
      // One of the run's instructions could fail: the first runs alone.
      fusedOk = true;
      op = Dense(static_cast<uint8_t>(s_.code[static_cast<size_t>(at)].opcode));
      goto dispatch;
    }
  }
  s_.pc = pc;
  s_.t = t;
  s_.instrIndex = at;
  s_.instructionBudget = budget;
  Stop(s_, status);
  return false;
}

// Counts one unit against the instruction budget.
bool Machine::Charge() {
  if (s_.instructionBudget < 0) return true;
  if (s_.instructionBudget == 0) {
    Fail(kStatusBudget);
    return false;
  }
  --s_.instructionBudget;
  return true;
}

void Machine::Execute(const Instruction& ir) {
  const int32_t x = ir.x, y = ir.y;
  switch (static_cast<Op>(ir.opcode)) {
    case Op::LDA: {
      int32_t d = DisplayAt(s_, x);
      if (Ok()) PushInt(s_, Wrap(int64_t{d} + y));
      return;
    }
    case Op::LDV: {
      int32_t d = DisplayAt(s_, x);
      if (Ok()) PushCopy(Wrap(int64_t{d} + y));
      return;
    }
    case Op::LDI: {
      int32_t d = DisplayAt(s_, x);
      if (!Ok()) return;
      StackCell* ref = Cell(Wrap(int64_t{d} + y));
      if (ref) PushCopy(ref->Int());
      return;
    }
    case Op::UPDISP: {
      int32_t h = s_.b;
      for (int32_t level = y; level >= x + 1; --level) {
        if (level < 0 || level >= kDisplayCapacity) return Fail(kStatusInternal);
        s_.display[static_cast<size_t>(level)] = h;
        StackCell* link = Cell(Wrap(int64_t{h} + 2));
        if (!link) return;
        h = link->Int();
      }
      return;
    }
    case Op::CONCAT: return Concatenate(y);
    case Op::STDFN: return StdFunction(s_, y);
    case Op::ADDOFS: {
      if (StackCell* c = Top()) c->SetInt(Wrap(int64_t{c->Int()} + y));
      return;
    }
    case Op::JMP: s_.pc = y; return;
    case Op::JMPF: {
      StackCell* c = Top();
      if (!c) return;
      if (!c->Bool()) s_.pc = y;
      PopCells(s_, 1);
      return;
    }
    case Op::CASE: return CaseDispatch(x, y);
    case Op::FOR1UP:
    case Op::FOR2UP:
    case Op::FOR1DN:
    case Op::FOR2DN: return ForLoop(ir.opcode, y);
    case Op::MARK: return MarkStack(y);
    case Op::CALL: return Call(y);
    case Op::INDEX1: return Index(y, false);
    case Op::INDEX: return Index(y, true);
    case Op::LDBLK: return LoadBlock(y);
    case Op::CPBLK: return CopyBlock(y);
    case Op::LDC: PushInt(s_, y); return;
    case Op::LDR: {
      if (y < 1 || y > kRealConstCapacity) return Fail(kStatusInternal);
      if (StackCell* c = PushCell(s_)) c->SetReal(s_.reals[static_cast<size_t>(y)]);
      return;
    }
    case Op::FLOAT: {
      StackCell* c = Top(y);
      if (!c) return;
      long double v = c->Int();
      c->Clear();
      StoreReal(s_, *c, v);
      return;
    }
    case Op::READ: return Read(y);
    case Op::WRITE: return Write(y, false);
    case Op::WRITEW: return Write(y, true);
    case Op::STR2CH: return StringToChar(y);
    case Op::STRCMP: return CompareStrings(y);
    case Op::BUILTIN: return CallBuiltin(x, y);
    case Op::MKSTR: return MakeStringVariable();
    case Op::MAPSEL: return SelectMapElement(y);
    case Op::MAPBND: return MapBound(x, y);
    case Op::HALT: return Fail(kStatusHalted);
    case Op::RETP: return Return(false);
    case Op::RETF: return Return(true);
    case Op::LDIND: {
      StackCell* c = Top();
      if (!c) return;
      StackCell* src = Cell(c->Int());
      if (src) *c = CopyOf(*src);
      return;
    }
    case Op::NOT: {
      StackCell* c = Top();
      if (!c) return;
      bool v = c->Bool();
      c->Clear();
      c->SetBool(!v);
      return;
    }
    case Op::NEGI: {
      if (StackCell* c = Top()) c->SetInt(Wrap(-int64_t{c->Int()}));
      return;
    }
    case Op::WRITEF: {
      StackCell* v = Top(2);
      StackCell* w = Top(1);
      StackCell* n = Top(0);
      if (!v || !w || !n) return;
      WriteOutput(s_, RealFixedText(CellReal(*v), w->Int(), n->Int()), false);
      PopCells(s_, 3);
      return;
    }
    case Op::STORE: {
      StackCell* a = Top(1);
      StackCell* v = Top(0);
      if (!a || !v) return;
      StackCell* target = Cell(a->Int());
      if (!target) return;
      StoreValue(*target, *v);
      PopCells(s_, 2);
      return;
    }
    case Op::EQR: case Op::NER: case Op::LTR: case Op::LER: case Op::GTR: case Op::GER:
    case Op::EQI: case Op::NEI: case Op::LTI: case Op::LEI: case Op::GTI: case Op::GEI:
    case Op::OR: case Op::AND:
      return Compare(ir.opcode);
    case Op::SUBI: case Op::ADDI: case Op::MULI: case Op::DIVI: case Op::MODI:
      return IntArith(ir.opcode);
    case Op::SUBR: case Op::ADDR: case Op::MULR: case Op::DIVR:
      return RealArith(ir.opcode);
    case Op::READLN: return ReadLine();
    case Op::WRITELN: WriteOutput(s_, "", true); return;
    case Op::NEGR: {
      if (StackCell* c = Top()) StoreReal(s_, *c, -CellReal(*c));
      return;
    }
    case Op::STRCH: return CharOfString();
    case Op::ASSIGNS: return AssignString();
    case Op::CHS2STR: return CharsToString(y);
    case Op::STCH: return StoreChar(y);
    case Op::COPYS: return CopyString();
    case Op::WRITES: return WriteString(false, false);
    case Op::WRITEST: return WriteString(true, false);
    case Op::PASSS: return PassString(true);
    case Op::PASST: return PassString(false);
    case Op::STR2CHS: return StringToChars(y, false);
    case Op::STR2CHST: return StringToChars(y, true);
    case Op::WRITESW: return WriteString(false, true);
    case Op::WRITESWT: return WriteString(true, true);
    case Op::CASEENT: break;
  }
  Fail(kStatusInternal);
}

// --- calls -----------------------------------------------------------------

void Machine::MarkStack(int32_t y) {
  const IdentEntry* r = Ident(y);
  if (!r) return;
  const BlockEntry* blk = Block(r->reference);
  if (!blk) return;
  int32_t n = blk->varSize;
  if (int64_t{s_.t} + n > kStackTop || int64_t{s_.t} + 7 > kStackTop) return Fail(kStatusStorage);
  if (n < 7 || s_.t < -1) return Fail(kStatusInternal);
  if (s_.frameMarkDepth >= kMaxCalls) return Fail(kStatusBaseZero);
  s_.t += 7;
  s_.frameMarks[static_cast<size_t>(++s_.frameMarkDepth)] = s_.t;
  StackCell* c = &s_.stack[static_cast<size_t>(s_.t)];
  c[0].Clear();
  c[-1].Clear();
  c[-2].Clear();
  c[-2].SetInt(y);
  c[-3].Clear();
  c[-3].SetInt(n - 1);
}

void Machine::Call(int32_t y) {
  int32_t h = Wrap(int64_t{s_.t} - y);
  if (!ValidCell(h) || !ValidCell(h + 6) || h + 6 > s_.t) return Fail(kStatusInternal);
  StackCell* frame = &s_.stack[static_cast<size_t>(h)];
  const IdentEntry* r = Ident(frame[4].Int());
  if (!r) return;
  int32_t level = r->level;
  if (level + 1 >= kDisplayCapacity) return Fail(kStatusInternal);
  int64_t e = int64_t{frame[3].Int()} + h;
  if (e > kStackTop) return Fail(kStatusStorage);
  if (e < s_.t) return Fail(kStatusInternal);
  s_.display[static_cast<size_t>(level + 1)] = h;
  frame[1].SetInt(s_.pc);
  frame[2].SetInt(s_.display[static_cast<size_t>(level)]);
  frame[3].SetInt(s_.b);
  for (int64_t i = int64_t{s_.t} + 1; i <= e; ++i) s_.stack[static_cast<size_t>(i)].Clear();
  frame[0].Clear();
  s_.b = h;
  s_.t = static_cast<int32_t>(e);
  s_.pc = r->address;
}

void Machine::ClearMap(MapEntry& m) {
  if (m.elementType == kTypeString)
    m.map->ForEach([&](int32_t, int32_t v) { ReleaseSlot(s_, v); });
  m.map->Clear();
  m.fields.currentKey = -1;
  m.fields.fetchedValue = -1;
  m.fields.highKey = 0;
  m.fields.lowKey = kMapNoLowKey;
}

void Machine::ReleaseFrame(bool function) {
  int32_t b = s_.b;
  // String list: every linked cell gives up its slot (a function's result
  // cell hands its string to the caller). Walks stop at a cell that is no
  // longer linked, so a damaged list cannot run away.
  int32_t c = s_.stack[static_cast<size_t>(b + 5)].Int();
  for (int guard = 0; c > 0 && ValidCell(c) && guard < kStackCells; ++guard) {
    StackCell& cell = s_.stack[static_cast<size_t>(c)];
    if (cell.tag != kTagString) break;
    if (!(function && c == b)) ReleaseSlot(s_, cell.Int());
    cell.tag = kTagNone;
    c = cell.Link();
  }
  c = s_.stack[static_cast<size_t>(b + 6)].Int();
  for (int guard = 0; c > 0 && ValidCell(c) && guard < kStackCells; ++guard) {
    StackCell& w = s_.stack[static_cast<size_t>(c)];
    if (w.tag != kTagWindow) break;
    int32_t m = w.mapNumber;
    if (m >= 1 && m <= s_.mapCount && s_.maps[static_cast<size_t>(m)].map) {
      MapEntry& map = s_.maps[static_cast<size_t>(m)];
      if (map.fields.currentKey >= 0) map.map->Put(map.fields.currentKey, w.Int());
      ClearMap(map);
    }
    w.tag = kTagNone;
    c = w.Link();
  }
}

void Machine::Return(bool function) {
  int32_t b = s_.b;
  if (!ValidCell(b) || !ValidCell(b + 6)) return Fail(kStatusInternal);
  int32_t caller = s_.stack[static_cast<size_t>(b + 3)].Int();
  if (!ValidCell(caller) || caller >= b) return Fail(kStatusInternal);
  ReleaseFrame(function);
  s_.t = function ? b : b - 1;
  s_.pc = s_.stack[static_cast<size_t>(b + 1)].Int();
  s_.b = caller;
  if (s_.frameMarkDepth > 0) --s_.frameMarkDepth;
}

// --- control ---------------------------------------------------------------

void Machine::CaseDispatch(int32_t x, int32_t y) {
  StackCell* c = Top();
  if (!c) return;
  int32_t v = c->Int();
  if (!PopCells(s_, 1)) return;
  int32_t h = y;
  for (;;) {
    if (!CodeIs13(h)) return Fail(kStatusCaseItem);
    if (s_.code[static_cast<size_t>(h)].y == v) {
      if (h + 1 > s_.lastCode) return Fail(kStatusInternal);
      s_.pc = s_.code[static_cast<size_t>(h + 1)].y;
      return;
    }
    h += 2;
    // With an else branch the last pair is made to match: its label is
    // overwritten with the selector (a case-table entry only).
    if (x == 1 && CodeIs13(h) && !CodeIs13(h + 2)) s_.code[static_cast<size_t>(h)].y = v;
  }
}

void Machine::ForLoop(int op, int32_t y) {
  StackCell* addr = Top(2);
  StackCell* cur = Top(1);
  StackCell* lim = Top(0);
  if (!addr || !cur || !lim) return;
  StackCell* var = Cell(addr->Int());
  if (!var) return;
  int32_t limit = lim->Int();
  switch (op) {
    case 14:
      if (cur->Int() <= limit) {
        var->SetInt(cur->Int());
      } else {
        PopCells(s_, 3);
        s_.pc = y;
      }
      return;
    case 16:
      if (cur->Int() >= limit) {
        var->SetInt(cur->Int());
      } else {
        PopCells(s_, 3);
        s_.pc = y;
      }
      return;
    case 15: {
      int64_t next = int64_t{var->Int()} + 1;
      if (next <= limit) {
        var->SetInt(static_cast<int32_t>(next));
        s_.pc = y;
      } else {
        PopCells(s_, 3);
      }
      return;
    }
    default: {
      int64_t next = int64_t{var->Int()} - 1;
      if (next >= limit) {
        var->SetInt(static_cast<int32_t>(next));
        s_.pc = y;
      } else {
        PopCells(s_, 3);
      }
      return;
    }
  }
}

// --- arrays and blocks -----------------------------------------------------

void Machine::Index(int32_t y, bool scaled) {
  const ArrayEntry* a = Array(y);
  StackCell* ic = Top(0);
  if (!a || !ic || !Top(1)) return;
  int32_t i = ic->Int();
  if (i < a->low || i > a->high) return Fail(kStatusIndex);
  PopCells(s_, 1);
  StackCell* base = Top();
  int64_t step = int64_t{i} - a->low;
  if (scaled) step *= a->elementSize;
  base->SetInt(Wrap(int64_t{base->Int()} + step));
}

void Machine::LoadBlock(int32_t y) {
  StackCell* ac = Top();
  if (!ac) return;
  int32_t a = ac->Int();
  PopCells(s_, 1);
  if (y < 0) return Fail(kStatusInternal);
  if (int64_t{s_.t} + y > kStackTop) return Fail(kStatusStorage);
  if (y > 0 && (!ValidCell(a) || !ValidCell(Wrap(int64_t{a} + y - 1))))
    return Fail(kStatusInternal);
  int32_t prepared = PreparedFrame(s_);
  for (int32_t i = 0; i < y; ++i) {
    StackCell src = s_.stack[static_cast<size_t>(a + i)];
    StackCell* c = PushCell(s_);
    if (!c) return;
    if (src.tag != kTagString) {
      *c = CopyOf(src);
      continue;
    }
    // The copy gets its own string. Copies pushed as parameters of a call
    // being prepared belong to that call's frame.
    if (prepared >= 0 && prepared <= s_.b) prepared = -1;
    if (prepared >= 0) LinkString(s_, prepared + 5, s_.t);
    if (!CopyStringToCell(s_, src, s_.t)) return Fail(kStatusRunning);
  }
}

void Machine::CopyBlock(int32_t y) {
  StackCell* tc = Top(1);
  StackCell* sc = Top(0);
  if (!tc || !sc) return;
  int32_t target = tc->Int(), source = sc->Int();
  if (y < 0) return Fail(kStatusInternal);
  if (y > 0 && (!ValidCell(target) || !ValidCell(Wrap(int64_t{target} + y - 1)) ||
                !ValidCell(source) || !ValidCell(Wrap(int64_t{source} + y - 1))))
    return Fail(kStatusInternal);
  for (int32_t i = 0; i < y; ++i) {
    StackCell src = s_.stack[static_cast<size_t>(source + i)];
    StackCell& dst = s_.stack[static_cast<size_t>(target + i)];
    if (src.tag == kTagString || dst.tag == kTagString) {
      if (!CopyStringToCell(s_, src, target + i)) return Fail(kStatusRunning);
    } else {
      StoreValue(dst, src);
    }
  }
  PopCells(s_, 2);
}

// --- input and output ------------------------------------------------------

namespace {

std::string ReadToken() {
  std::string token;
  int ch;
  while ((ch = std::fgetc(stdin)) != EOF && (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
  }
  while (ch != EOF && ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
    token.push_back(static_cast<char>(ch));
    if (token.size() > 1024) break;
    ch = std::fgetc(stdin);
  }
  if (ch == '\n') std::ungetc(ch, stdin);
  return token;
}

std::string ReadRestOfLine() {
  std::string line;
  int ch;
  while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') {
    if (line.size() < static_cast<size_t>(kMaxStringLength)) line.push_back(static_cast<char>(ch));
  }
  if (ch == '\n') std::ungetc(ch, stdin);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void Machine::Read(int32_t type) {
  StackCell* ac = Top();
  if (!ac) return;
  int32_t address = ac->Int();
  StackCell* target = Cell(address);
  if (!target) return;
  if (type != kTypeInteger && type != kTypeReal && type != kTypeChar && type != kTypeString)
    return Fail(kStatusInternal);
  std::string text;
  if (s_.inputHook) {
    s_.inputHook(*target, type, 0, text);
  } else {
    switch (type) {
      case kTypeInteger: target->SetInt(Wrap(std::strtoll(ReadToken().c_str(), nullptr, 10))); break;
      case kTypeReal: {
        long double v = std::strtold(ReadToken().c_str(), nullptr);
        if (!StoreReal(s_, *target, v)) return;
        break;
      }
      case kTypeChar: {
        int ch = std::fgetc(stdin);
        target->SetByte(ch == EOF ? 0 : static_cast<uint8_t>(ch));
        break;
      }
      default: text = ReadRestOfLine(); break;
    }
  }
  if (type == kTypeString && !AssignTextToVariable(s_, address, text)) return Fail(kStatusString);
  PopCells(s_, 1);
}

void Machine::ReadLine() {
  int next = std::fgetc(stdin);
  if (next == EOF) return Fail(kStatusEndOfFile);
  std::ungetc(next, stdin);
  StackCell scratch;
  std::string text;
  if (s_.inputHook) {
    s_.inputHook(scratch, 0, 1, text);
  } else {
    int ch;
    while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') {
    }
  }
}

void Machine::Write(int32_t type, bool withWidth) {
  StackCell* v = Top(withWidth ? 1 : 0);
  StackCell* w = withWidth ? Top(0) : nullptr;
  if (!v || (withWidth && !w)) return;
  int32_t width = w ? w->Int() : 0;
  std::string text;
  switch (type) {
    case kTypeInteger: text = IntegerText(v->Int(), width); break;
    case kTypeReal: text = RealExponentText(CellReal(*v), withWidth ? width : 23); break;
    case kTypeBoolean: text = v->Bool() ? "TRUE" : "FALSE"; break;
    case kTypeChar: text.assign(1, static_cast<char>(v->Byte())); break;
    default: return Fail(kStatusInternal);
  }
  WriteOutput(s_, text, false);
  PopCells(s_, withWidth ? 2 : 1);
}

// --- strings ---------------------------------------------------------------

void Machine::Concatenate(int32_t y) {
  StackCell* l = Top(1);
  StackCell* r = Top(0);
  if (!l || !r) return;
  int form = y & 3;
  bool leftString = form == 1 || form == 3, rightString = form == 2 || form == 3;
  int32_t leftSlot = l->Int(), rightSlot = r->Int();
  const char leftChar = static_cast<char>(l->Byte()), rightChar = static_cast<char>(r->Byte());
  std::string_view left = leftString ? SlotText(s_, leftSlot) : std::string_view(&leftChar, 1);
  std::string_view right = rightString ? SlotText(s_, rightSlot) : std::string_view(&rightChar, 1);
  if (left.size() + right.size() > static_cast<size_t>(kMaxStringLength))
    return Fail(kStatusString);
  int32_t slot = 0;
  // The allocation takes a free slot and may move its buffer; operands in
  // slots in use stay where they are and are copied straight into the new
  // slot (one copy). An operand naming a free slot goes the long way.
  auto inUse = [&](bool isString, int32_t number) {
    const StringSlot* p = isString ? SlotPtr(s_, number) : nullptr;
    return !p || p->inUse;
  };
  if (inUse(leftString, leftSlot) && inUse(rightString, rightSlot)) {
    int32_t n = static_cast<int32_t>(left.size() + right.size());
    if (!AllocateSlot(s_, n, slot)) return Fail(kStatusString);
    StringSlot& to = *s_.slots[static_cast<size_t>(slot)];
    std::copy_n(left.data(), left.size(), to.text.get());
    std::copy_n(right.data(), right.size(), to.text.get() + left.size());
    to.text[static_cast<size_t>(n)] = '\0';
    to.length = n;
  } else {
    std::string text(left);
    text += right;
    if (!NewStringSlot(s_, text, slot)) return Fail(kStatusString);
  }
  if ((y & 4) && leftString) ReleaseSlot(s_, leftSlot);
  if ((y & 8) && rightString) ReleaseSlot(s_, rightSlot);
  PopCells(s_, 1);
  StackCell* c = ResultCell();
  if (c) c->SetInt(slot);
}

void Machine::CompareStrings(int32_t y) {
  StackCell* l = Top(1);
  StackCell* r = Top(0);
  if (!l || !r) return;
  int form = y & 3;
  bool leftString = form == 1 || form == 3, rightString = form == 2 || form == 3;
  int32_t leftSlot = l->Int(), rightSlot = r->Int();
  std::string a = OperandText(*l, leftString), b = OperandText(*r, rightString);
  // Unsigned bytes over the common length, then the shorter is less.
  int cmp = 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n && cmp == 0; ++i) {
    auto ca = static_cast<uint8_t>(a[i]), cb = static_cast<uint8_t>(b[i]);
    if (ca != cb) cmp = ca < cb ? -1 : 1;
  }
  if (cmp == 0 && a.size() != b.size()) cmp = a.size() < b.size() ? -1 : 1;
  int accept = cmp == 0 ? 16 : (cmp > 0 ? 32 : 64);
  if ((y & 4) && leftString) ReleaseSlot(s_, leftSlot);
  if ((y & 8) && rightString) ReleaseSlot(s_, rightSlot);
  PopCells(s_, 1);
  StackCell* c = ResultCell();
  if (c) c->SetBool((y & accept) != 0);
}

void Machine::StringToChar(int32_t y) {
  StackCell* ac = Top(1);
  StackCell* sc = Top(0);
  if (!ac || !sc) return;
  StackCell* target = Cell(ac->Int());
  if (!target) return;
  std::string_view text = SlotText(s_, sc->Int());
  if (text.size() != 1) return Fail(kStatusString);
  target->SetByte(static_cast<uint8_t>(text[0]));
  if (y & 8) ReleaseSlot(s_, sc->Int());
  PopCells(s_, 2);
}

void Machine::MakeStringVariable() {
  StackCell* ac = Top();
  if (!ac) return;
  int32_t address = ac->Int();
  StackCell* target = Cell(address);
  if (!target || target->Int() != 0) return;
  int32_t slot = 0;
  if (!NewStringSlot(s_, "", slot)) return Fail(kStatusStorage);
  if (target->mapNumber >= 1) MarkStringMap(s_, target->mapNumber);
  RegisterStringCell(s_, address);
  target->SetInt(slot);
}

void Machine::CharOfString() {
  StackCell* sc = Top(1);
  StackCell* ic = Top(0);
  if (!sc || !ic) return;
  int32_t index = ic->Int();
  std::string_view text = SlotText(s_, sc->Int());
  PopCells(s_, 1);
  if (index >= 1 && static_cast<size_t>(index) <= text.size()) {
    StackCell* c = ResultCell();
    c->SetByte(static_cast<uint8_t>(text[static_cast<size_t>(index - 1)]));
  }
}

void Machine::AssignString() {
  StackCell* ac = Top(1);
  StackCell* sc = Top(0);
  if (!ac || !sc) return;
  int32_t address = ac->Int(), slot = sc->Int();
  StackCell* target = Cell(address);
  if (!target) return;
  if (target->mapNumber >= 1) MarkStringMap(s_, target->mapNumber);
  if (target->Int() == 0)
    RegisterStringCell(s_, address);
  else if (target->Int() != slot)
    ReleaseSlot(s_, target->Int());
  target->SetInt(slot);
  PopCells(s_, 2);
}

void Machine::CharsToString(int32_t y) {
  StackCell* ac = Top();
  if (!ac) return;
  int32_t a = ac->Int();
  int32_t limit = std::min(y, 1024);
  std::string text;
  for (int32_t i = 0; i < limit; ++i) {
    StackCell* c = Cell(Wrap(int64_t{a} + i));
    if (!c) return;
    if (c->Byte() == 0) break;
    text.push_back(static_cast<char>(c->Byte()));
  }
  int32_t slot = 0;
  if (!NewStringSlot(s_, text, slot)) return Fail(kStatusStorage);
  StackCell* c = ResultCell();
  c->SetInt(slot);
}

void Machine::StoreChar(int32_t y) {
  StackCell* ac = Top(1);
  StackCell* cc = Top(0);
  if (!ac || !cc) return;
  int32_t address = ac->Int();
  StackCell* target = Cell(address);
  if (!target) return;
  char ch = static_cast<char>(cc->Byte());
  std::string text(SlotText(s_, target->Int()));
  if (y < 0) {
    text.assign(1, ch);
  } else {
    // Position 0 names no character either.
    if (y == 0 || text.size() < static_cast<size_t>(y)) return Fail(kStatusString);
    text[static_cast<size_t>(y - 1)] = ch;
  }
  if (!AssignTextToVariable(s_, address, text)) return Fail(kStatusStorage);
  PopCells(s_, 2);
}

void Machine::CopyString() {
  StackCell* ac = Top(1);
  StackCell* sc = Top(0);
  if (!ac || !sc) return;
  if (!ValidCell(ac->Int())) return Fail(kStatusInternal);
  if (!CopyStringToCell(s_, *sc, ac->Int())) return Fail(kStatusRunning);
  PopCells(s_, 2);
}

void Machine::WriteString(bool release, bool withWidth) {
  StackCell* sc = Top(withWidth ? 1 : 0);
  StackCell* wc = withWidth ? Top(0) : nullptr;
  if (!sc || (withWidth && !wc)) return;
  int32_t slot = sc->Int();
  std::string text(SlotText(s_, slot));
  if (withWidth) {
    int64_t blanks = int64_t{std::min(wc->Int(), kMaxFieldWidth)} - static_cast<int64_t>(text.size());
    // One output call per blank.
    for (int64_t i = 0; i < blanks; ++i) {
      if (i > 0 && !Charge()) return;
      WriteOutput(s_, " ", false);
    }
  }
  WriteOutput(s_, text, false);
  if (release) ReleaseSlot(s_, slot);
  PopCells(s_, withWidth ? 2 : 1);
}

void Machine::PassString(bool copy) {
  StackCell* c = Top();
  if (!c) return;
  if (copy) {
    int32_t slot = 0;
    std::string text(SlotText(s_, c->Int()));
    if (!NewStringSlot(s_, text, slot)) return Fail(kStatusStorage);
    c->Clear();
    c->SetInt(slot);
  } else {
    c->mapNumber = 0;
    c->windowAddress = 0;
    c->tag = kTagNone;
  }
  int32_t frame = PreparedFrame(s_);
  if (frame >= 0)
    LinkString(s_, frame + 5, s_.t);
  else
    RegisterStringCell(s_, s_.t);
}

void Machine::StringToChars(int32_t y, bool release) {
  StackCell* ac = Top(1);
  StackCell* sc = Top(0);
  if (!ac || !sc) return;
  int32_t a = ac->Int(), slot = sc->Int();
  std::string text(SlotText(s_, slot));
  if (y < 0) return Fail(kStatusInternal);
  if (y > 0 && (!ValidCell(a) || !ValidCell(Wrap(int64_t{a} + y - 1))))
    return Fail(kStatusInternal);
  for (int32_t i = 0; i < y; ++i) {
    StackCell& c = s_.stack[static_cast<size_t>(a + i)];
    c.SetByte(static_cast<size_t>(i) < text.size() ? static_cast<uint8_t>(text[static_cast<size_t>(i)]) : 0);
  }
  if (release) ReleaseSlot(s_, slot);
  PopCells(s_, 2);
}

// --- maps ------------------------------------------------------------------

void Machine::SelectMapElement(int32_t y) {
  MapEntry* m = Map(y);
  StackCell* kc = Top(0);
  if (!m || !kc || !Top(1)) return;
  int32_t key = kc->Int();
  PopCells(s_, 1);
  int32_t w = Top()->Int();
  StackCell* window = Cell(w);
  if (!window) return;
  MapFields& f = m->fields;
  if (f.currentKey >= 0 && window->Int() != f.fetchedValue) {
    m->map->Put(f.currentKey, window->Int());
    f.highKey = std::max(f.highKey, f.currentKey);
    f.lowKey = std::min(f.lowKey, f.currentKey);
  }
  int32_t v = m->map->Get(key);
  if (v == -1) v = 0;
  window->SetInt(v);
  f.fetchedValue = v;
  window->mapNumber = y;
  window->windowAddress = w;
  f.currentKey = key;
}

void Machine::MapBound(int32_t x, int32_t y) {
  MapEntry* m = Map(x);
  if (!m) return;
  PushInt(s_, y == 0 ? m->fields.highKey : m->fields.lowKey);
}

// --- arithmetic ------------------------------------------------------------

void Machine::Compare(int op) {
  StackCell* l = Top(1);
  StackCell* r = Top(0);
  if (!l || !r) return;
  bool v = false;
  if (op >= 139 && op <= 144) {
    long double a = CellReal(*l), b = CellReal(*r);
    switch (op) {
      case 139: v = a == b; break;
      case 140: v = a != b; break;
      case 141: v = a < b; break;
      case 142: v = a <= b; break;
      case 143: v = a > b; break;
      default: v = a >= b; break;
    }
  } else if (op >= 145 && op <= 150) {
    int32_t a = l->Int(), b = r->Int();
    switch (op) {
      case 145: v = a == b; break;
      case 146: v = a != b; break;
      case 147: v = a < b; break;
      case 148: v = a <= b; break;
      case 149: v = a > b; break;
      default: v = a >= b; break;
    }
  } else if (op == 151) {
    v = l->Bool() || r->Bool();
  } else {
    v = l->Bool() && r->Bool();
  }
  PopCells(s_, 1);
  StackCell* c = ResultCell();
  c->SetBool(v);
}

void Machine::IntArith(int op) {
  StackCell* l = Top(1);
  StackCell* r = Top(0);
  if (!l || !r) return;
  int64_t a = l->Int(), b = r->Int();
  int64_t v = 0;
  switch (op) {
    case 152: v = a - b; break;
    case 153: v = a + b; break;
    case 157: v = a * b; break;
    default:
      if (b == 0) return Fail(kStatusDivision);
      v = op == 158 ? a / b : a % b;  // in 64 bits: -2147483648 div -1 wraps
      break;
  }
  PopCells(s_, 1);
  StackCell* c = ResultCell();
  c->SetInt(Wrap(v));
}

void Machine::RealArith(int op) {
  StackCell* l = Top(1);
  StackCell* r = Top(0);
  if (!l || !r) return;
  long double a = CellReal(*l), b = CellReal(*r);
  long double v = 0;
  switch (op) {
    case 154: v = a - b; break;
    case 155: v = a + b; break;
    case 160: v = a * b; break;
    default:
      if (b == 0) return Fail(kStatusDivision);
      v = a / b;
      break;
  }
  Real48 result;
  if (!LongToReal48(v, result)) return Fail(kStatusArgument);
  PopCells(s_, 1);
  StackCell* c = ResultCell();
  c->SetReal(result);
}

// --- built-ins -------------------------------------------------------------

void Machine::CallBuiltin(int32_t number, int32_t callSite) {
  if (callSite < 0 || callSite >= s_.callSiteCount || callSite >= kCallSiteCapacity)
    return Fail(kStatusInternal);
  std::string_view site = s_.callSites[static_cast<size_t>(callSite)];
  std::string_view sig;
  if (number >= 0 && number < kSignatureCapacity && s_.signatures)
    sig = (*s_.signatures)[static_cast<size_t>(number)];
  int32_t n = sig.empty() ? 0 : static_cast<int32_t>(sig.size()) - 1;
  if (n > kBuiltinArgCount) return Fail(kStatusInternal);
  if (s_.t - n + 1 < 0) return Fail(kStatusInternal);
  int32_t first = s_.t - n + 1;

  BuiltinArgs args{};
  std::array<int32_t, kBuiltinArgCount> varAddress{};
  for (int32_t k = 0; k < n; ++k) {
    char letter = sig[static_cast<size_t>(k + 1)];
    const StackCell& cell = s_.stack[static_cast<size_t>(first + k)];
    varAddress[static_cast<size_t>(k)] = -1;
    if (letter >= 'A' && letter <= 'Z' && letter != 'E' && letter != 'A') {
      StackCell* var = Cell(cell.Int());
      if (!var) return;
      varAddress[static_cast<size_t>(k)] = cell.Int();
      args[static_cast<size_t>(k)] = *var;
    } else {
      args[static_cast<size_t>(k)] = cell;
    }
  }
  StackCell result = n > 0 ? s_.stack[static_cast<size_t>(first)] : StackCell{};
  if (s_.builtinGate && s_.session) {
    s_.builtinGate(number, s_, args, result, *s_.session, site);
    if (!s_.running) return;  // the gate stopped the machine
  }

  bool stringResult = !sig.empty() && sig[0] == 'F';
  // A string result still naming an argument's slot (a built-in without a
  // case hands back its argument) gets a slot of its own, so that releasing
  // the result or the argument cannot free the other's string.
  if (stringResult && result.Int() != 0) {
    bool shared = false;
    for (int32_t k = 0; k < n; ++k)
      if (args[static_cast<size_t>(k)].Int() == result.Int()) shared = true;
    if (shared) {
      int32_t slot = 0;
      std::string text(SlotText(s_, result.Int()));
      if (!NewStringSlot(s_, text, slot)) return Fail(kStatusString);
      result.SetInt(slot);
    }
  }
  // Temporary strings marked "o" in the call-site string are released.
  size_t pos = 0;
  for (int32_t k = 0; k < n && pos < site.size(); ++k) {
    char entry = site[pos];
    if (entry == 'o') ReleaseSlot(s_, args[static_cast<size_t>(k)].Int());
    pos += (entry == 'E' || entry == 'e' || entry == 'A') ? 6 : 1;
  }
  // Variable parameters (not records or arrays) are copied back.
  for (int32_t k = 0; k < n; ++k) {
    int32_t address = varAddress[static_cast<size_t>(k)];
    if (address < 0) continue;
    StackCell& var = s_.stack[static_cast<size_t>(address)];
    int32_t oldSlot = var.Int();
    StackCell updated = args[static_cast<size_t>(k)];
    updated.tag = var.tag;
    updated.SetLink(var.Link());
    updated.mapNumber = var.mapNumber;
    updated.windowAddress = var.windowAddress;
    if (var.tag == kTagString || var.tag == kTagWindow)
      var.SetInt(updated.Int());
    else
      var = updated;
    if (sig[static_cast<size_t>(k + 1)] == 'S' && oldSlot == 0 && var.Int() != 0 &&
        var.tag != kTagString)
      RegisterStringCell(s_, address);
  }
  if (!PopCells(s_, n)) return;
  if (!sig.empty() && (sig[0] == 'F' || sig[0] == 'f')) {
    StackCell* c = PushCell(s_);
    if (c) *c = CopyOf(result);
  }
}

}  // namespace

bool Interpret(InterpreterState& state, std::string_view parameters, ScriptSession* session) {
  state.parameters.assign(parameters.substr(0, 255));
  state.running = true;
  state.session = session;
  state.errorMessage.clear();
  for (auto& f : state.files) f = FileTableEntry{};
  state.status = kStatusRunning;
  state.instrIndex = 0;
  state.frameMarkDepth = 0;
  state.display = state.initialDisplay;
  if (state.maps)
    for (int32_t i = 1; i <= state.mapCount; ++i) {
      MapEntry& m = state.maps[static_cast<size_t>(i)];
      m.fields = m.loaded;
      if (m.map) m.map->Clear();
    }

  auto& s = state.stack;
  state.b = 0;
  s[1].Clear();
  s[2].Clear();
  s[3].Clear();
  s[3].SetInt(-1);
  int32_t k = state.mainBlock;
  bool ok = state.idents && state.blocks && k >= 1 && k < state.blockCount;
  int32_t program = ok ? state.blocks[static_cast<size_t>(k)].lastIdent : -1;
  ok = ok && program >= 0 && program <= state.identCount;
  if (!ok) {
    Stop(state, kStatusInternal);
  } else {
    s[4].Clear();
    s[4].SetInt(program);
    if (k < kDisplayCapacity) state.display[static_cast<size_t>(k)] = 0;
    state.t = state.blocks[static_cast<size_t>(k + 1)].varSize - 1;
    state.pc = state.idents[static_cast<size_t>(program)].address;
    if (state.t > kStackTop) Stop(state, kStatusStorage);
    else if (state.t < -1) Stop(state, kStatusInternal);
  }
  for (size_t i = 5; i < s.size(); ++i) s[i].Clear();

  if (state.running) Machine(state).Run();
  state.running = false;
  if (state.status == kStatusHalted) return true;
  state.errorMessage = ErrorMessage(state.instrIndex, state.status);
  return false;
}

}  // namespace kiv
