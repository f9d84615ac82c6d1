// The script machine's state operations -- zeroed tables, maps, messages,
// cells, string slots, output, number texts -- and Interpret, which starts
// a run and hands it to the fast loop (fastloop.cpp, over the steps of
// translator.cpp) or the checked loop (checkedloop.cpp).
#include "engine/machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/machine_parts.h"
#include "support/leakcheck.h"

#ifdef KIV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace kiv {

using vm::IsConstantSlot;
using vm::LinkString;
using vm::MarkStringMap;
using vm::PreparedFrame;
using vm::SlotPtr;
using vm::Wrap;

// ---------------------------------------------------------------------------
// Zeroed tables

namespace {
// From this size a table is mapped on its own.
constexpr size_t kMappedTableBytes = 64 * 1024;
}  // namespace

void* AllocateZeroed(size_t bytes) {
  if (bytes < kMappedTableBytes) return std::calloc(1, bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef KIV_LEAK_CHECKED
  // The slot table lives here and holds the slots' buffers: the leak check
  // must look into it as it looks into the heap.
  __lsan_register_root_region(p, bytes);
#endif
  return p;
}

void FreeZeroed(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kMappedTableBytes) {
    std::free(p);
    return;
  }
#ifdef KIV_LEAK_CHECKED
  __lsan_unregister_root_region(p, bytes);
#endif
  ::munmap(p, bytes);
}

// ---------------------------------------------------------------------------
// Hash maps

int32_t IntHashMap::Get(int32_t key) const {
  // A missing key and a map that has never been written both give -1, so a stored -1 cannot be
  // told from a missing entry. SelectMapElement turns this -1 into 0.
  if (!buckets_) return -1;
  for (const auto& [k, v] : (*buckets_)[Bucket(key)])
    if (k == key) return v;
  return -1;
}

void IntHashMap::Put(int32_t key, int32_t value) {
  // The bucket array is made on the first Put, so a map that is declared but never filled holds
  // just a null pointer. Get and Clear test for that.
  if (!buckets_) buckets_ = std::make_unique<std::array<std::vector<std::pair<int32_t, int32_t>>, kMapBuckets>>();
  auto& bucket = (*buckets_)[Bucket(key)];
  for (auto& entry : bucket)
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  // Reached when the search above found no entry with this key, which keeps keys unique within a
  // bucket and lets Get stop at the first match.
  bucket.emplace_back(key, value);
}

void IntHashMap::Clear() {
  if (!buckets_) return;
  // Clearing a vector keeps its memory, so a map that is emptied at the end of each call of a
  // routine can be filled again without fresh allocations.
  for (auto& bucket : *buckets_) bucket.clear();
}

// ---------------------------------------------------------------------------
// Messages

std::string_view StatusText(uint8_t status) {
  // The views refer to string literals and stay valid for the whole program. A status without a
  // case of its own, such as kStatusBudget, gets the general text at the end.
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
  // Counts the whole message including the prefix; a shorter message is left as it is.
  if (m.size() > 255) m.resize(255);
  return m;
}

// ---------------------------------------------------------------------------
// Reals

long double CellReal(const StackCell& cell) { return Real48ToLong(cell.Real()); }

bool StoreReal(InterpreterState& state, StackCell& cell, long double x) {
  Real48 r;
  // The conversion goes to a local first, so a number that Real48 cannot hold stops the machine
  // and leaves the cell untouched.
  if (!LongToReal48(x, r)) {
    Stop(state, kStatusArgument);
    return false;
  }
  cell.SetReal(r);
  return true;
}

// ---------------------------------------------------------------------------
// String slots

// Gives the slot the rule's capacity for length and a buffer that holds
// length characters and the NUL. The buffer itself is the whole capacity
// only for long texts; a short one is rounded up to 64 bytes and grows
// when the text does.
bool EnsureSlotCapacity(StringSlot& s, int32_t length) {
  const int32_t need = std::max(SlotCapacityFor(length), s.capacity);
  if (s.text && s.allocated > length && s.capacity >= need) return true;
  const int32_t bytes = length < 512 ? std::min(need, (length + 64) & ~63) : need;
  std::unique_ptr<char[]> grown(new (std::nothrow) char[static_cast<size_t>(bytes)]);
  if (!grown) return false;
  size_t keep = 0;
  if (s.text) {
    keep = static_cast<size_t>(std::clamp(s.length, 0, std::min(s.allocated, bytes) - 1));
    std::copy_n(s.text.get(), keep, grown.get());
  }
  grown[keep] = '\0';
  s.text = std::move(grown);
  s.allocated = bytes;
  s.capacity = need;
  return true;
}


namespace {

// Walks the runs of constant slots along a search that starts at from:
// Skip(i) is the first slot at or after i outside them (a constant is
// neither free nor empty, so no search stops at one).
class ConstantRuns {
 public:
  ConstantRuns(const InterpreterState& state, int32_t from)
      : at_(state.constantRuns.begin()), end_(state.constantRuns.end()) {
    while (at_ != end_ && at_->second <= from) ++at_;
  }
  int32_t Skip(int32_t i) {
    if (at_ != end_ && i >= at_->first) {
      i = std::max(i, at_->second);
      ++at_;
    }
    return i;
  }

 private:
  std::vector<std::pair<int32_t, int32_t>>::const_iterator at_, end_;
};

}  // namespace

// Steps 2 and 3 of an allocation, when no recently released slot is free:
// the rotating scan for an allocated but free slot, then the lowest slot
// never allocated. -1 when there is none.
int32_t FindFreeSlot(InterpreterState& state) {
  auto& table = state.slots;
  int32_t found = -1;
  int32_t start = std::clamp(state.slotSearchPos, 0, kMaxSlot - 1);
  for (int pass = 0; pass < 2 && found < 0; ++pass) {
    const int32_t end = std::min(kMaxSlot, state.slotEntryEnd);
    ConstantRuns runs(state, start);
    for (int32_t i = runs.Skip(start); i < end; i = runs.Skip(i + 1)) {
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
  if (found >= 0) {
    state.slotSearchPos = found < kMaxSlot - 1 ? found : 0;
    return found;
  }
  ConstantRuns runs(state, 0);
  for (int32_t i = runs.Skip(0); i <= kMaxSlot; i = runs.Skip(i + 1))
    if (!table[static_cast<size_t>(i)]) {
      table[static_cast<size_t>(i)].Make();
      state.slotEntryEnd = std::max(state.slotEntryEnd, i + 1);
      return i;
    }
  return -1;
}


bool GrowSlot(InterpreterState& state, int32_t length, int32_t slot) {
  StringSlot* s = SlotPtr(state, slot);
  if (!s || length < 0 || length > kMaxStringLength) return false;
  return EnsureSlotCapacity(*s, length);
}


bool NewStringSlot(InterpreterState& state, std::string_view text, int32_t& slot) {
  // The length is checked before the conversion to int32_t below, so that conversion cannot
  // overflow.
  if (text.size() > static_cast<size_t>(kMaxStringLength)) return false;
  // The text may live in a slot that the allocation reuses or moves: it is
  // copied first (short texts on the stack).
  char small[256];
  std::string large;
  const char* from = small;
  // No NUL is stored in the local copy, so a text of exactly 256 bytes still fits small. Longer
  // ones take one heap allocation.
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
  // AllocateSlot guarantees one byte beyond n, which this NUL uses. The text itself is copied by
  // count, so it may contain zero bytes.
  s.text[static_cast<size_t>(n)] = '\0';
  s.length = n;
  return true;
}

void RegisterCellInOwningFrame(InterpreterState& state, int32_t address) {
  if (!ValidCell(address) || !state.idents) return;
  int32_t h = state.b;
  // A cell above the frame base is the current frame's own; otherwise find
  // the frame that owns it: walk outwards through the display.
  if (address <= h && h > 0) {
    int32_t ident = ValidCell(h + 4) ? state.stack[static_cast<size_t>(h + 4)].Int() : -1;
    int32_t level = (ident >= 0 && ident < kIdentCapacity)
                        ? state.idents[static_cast<size_t>(ident)].level : 0;
    for (int guard = 0; address <= h && h > 0 && guard < kDisplayCapacity; ++guard) {
      if (level < 0 || level >= kDisplayCapacity) return;
      h = state.display[static_cast<size_t>(level)];
      --level;
    }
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

namespace {

// CopyStringToCell with a text that no release or allocation can touch.
bool CopyTextToCell(InterpreterState& state, std::string_view text, int32_t target) {
  const int32_t n = static_cast<int32_t>(text.size());
  StackCell& t = state.stack[static_cast<size_t>(target)];
  if (t.mapNumber >= 1) MarkStringMap(state, t.mapNumber);
  const int32_t old = t.Int();
  StringSlot* to = nullptr;
  if (old == 0) {
    RegisterStringCell(state, target);
  } else if (n <= 1 && (to = SlotPtr(state, old)) != nullptr && to->inUse &&
             !IsConstantSlot(state, old)) {
    // A short string reuses the target's own slot.
    if (!EnsureSlotCapacity(*to, n)) return false;
    to->length = n;
  } else {
    to = nullptr;
    ReleaseSlot(state, old);
  }
  int32_t slot = old;
  if (!to) {
    if (!AllocateSlot(state, n, slot)) return false;
    to = state.slots.get()[slot].get();
  }
  char* buffer = to->text.get();
  vm::CopyText(buffer, text);
  buffer[n] = '\0';
  t.SetInt(slot);
  return true;
}

}  // namespace

bool CopyStringToCell(InterpreterState& state, const StackCell& source, int32_t target) {
  if (!ValidCell(target)) return false;
  const int32_t from = source.Int();
  const SlotOperand text = OperandOfSlot(state, from);
  // The text is copied straight from its slot when that slot stays as it
  // is: in use (no allocation takes or moves it) and not the slot the
  // target gives up. Otherwise it is copied aside first.
  if (!text.text.empty() &&
      (!text.inUse || from == state.stack[static_cast<size_t>(target)].Int()))
    return CopyTextToCell(state, std::string(text.text), target);
  return CopyTextToCell(state, text.text, target);
}

bool AppendTextToVariable(InterpreterState& state, int32_t target, std::string_view value) {
  if (!ValidCell(target)) return false;
  StackCell& t = state.stack[static_cast<size_t>(target)];
  const int32_t old = t.Int();
  StringSlot* from = old > 0 ? SlotPtr(state, old) : nullptr;
  if (!from || !from->inUse || !from->text || IsConstantSlot(state, old) ||
      from->length + static_cast<int64_t>(value.size()) > kMaxStringLength) {
    std::string text(SlotText(state, old));
    text += value;
    return AssignTextToVariable(state, target, text);
  }
  // The slot is released and a new one taken as for any assignment, so the
  // slot numbers and the free-slot cache come out the same; only the text
  // stays where it is: the old buffer goes with the text to the slot taken.
  if (t.mapNumber >= 1) MarkStringMap(state, t.mapNumber);
  const int32_t length = from->length;
  from->inUse = 0;
  from->length = 0;
  CacheReleasedSlot(state, old);
  int32_t slot = 0;
  if (!AllocateSlot(state, 0, slot)) {
    from->text[0] = '\0';
    t.SetInt(0);
    return false;
  }
  StringSlot& to = *state.slots[static_cast<size_t>(slot)];
  if (slot != old) {
    std::swap(from->text, to.text);
    std::swap(from->allocated, to.allocated);
    std::swap(from->capacity, to.capacity);
    if (from->text) from->text[0] = '\0';
  }
  to.length = length;
  const int32_t n = length + static_cast<int32_t>(value.size());
  if (!EnsureSlotCapacity(to, n)) {
    ReleaseSlot(state, slot);
    t.SetInt(0);
    return false;
  }
  std::copy_n(value.data(), value.size(), to.text.get() + length);
  to.text[static_cast<size_t>(n)] = '\0';
  to.length = n;
  t.SetInt(slot);
  return true;
}

bool AssignTextToVariable(InterpreterState& state, int32_t target, std::string_view text) {
  if (!ValidCell(target)) return false;
  // text may be a view into the slot that is released a few lines below, hence the copy.
  std::string copy(text);
  StackCell& t = state.stack[static_cast<size_t>(target)];
  if (t.mapNumber >= 1) MarkStringMap(state, t.mapNumber);
  // A variable holding 0 is not known to its frame yet and is registered; one with a slot was
  // registered when it got the first, so just the slot is given up.
  if (t.Int() == 0)
    RegisterStringCell(state, target);
  else
    ReleaseSlot(state, t.Int());
  int32_t slot = 0;
  if (!NewStringSlot(state, copy, slot)) {
    // The old slot is gone by now. With 0 the variable reads as having no string instead of naming
    // a slot that may soon belong to another.
    t.SetInt(0);
    return false;
  }
  t.SetInt(slot);
  return true;
}

// ---------------------------------------------------------------------------
// Output

void WriteOutput(InterpreterState& state, std::string_view text, bool newline) {
  if (state.outputSink.write) {
    state.outputSink.write(state.outputSink.target, text, newline);
    return;
  }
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
  // The cap keeps a script from asking for an enormous run of blanks. A text wider than the field
  // is never cut, and a width of 0 or less adds nothing: "42" in width 5 gets three blanks,
  // "123456" gets none.
  width = std::min(width, kMaxFieldWidth);
  if (width > 0 && text.size() < static_cast<size_t>(width))
    text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

// Rounds the decimal digits half up at position keep (digits may gain one
// digit at the front on carry, which the return value reports).
bool RoundDigits(std::string& digits, size_t keep) {
  // Only the digit at keep counts; those behind it cannot change a half-up decision. "1996" kept
  // to 3 becomes "200" and returns false; "9996" becomes "1000" and returns true, now one digit
  // longer than asked.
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
  // Eight columns go to the sign, the point, the E, the exponent's sign and its four digits; the
  // rest are significant digits. Width 23 gives 15 digits and exactly 23 columns. The limits 2 and
  // 18 mean that a width below 10 still yields 10 columns.
  int32_t d = std::clamp(width - 8, 2, 18);
  bool negative = value < 0;
  long double mag = std::fabs(value);
  std::string digits;
  int exponent = 0;
  // Zero has no leading digit to scale by, and infinities and NaN have no digits at all. They are
  // shown as zeros with exponent 0.
  if (mag == 0 || !std::isfinite(mag)) {
    digits.assign(static_cast<size_t>(d), '0');
  } else {
    char buf[128];
    // Twenty digits more than needed are printed so that the C library's own rounding happens far
    // to the right and RoundDigits alone decides the last visible digit.
    std::snprintf(buf, sizeof buf, "%.*Le", d + 20, mag);
    // buf: D.DDDD...e[+-]X
    std::string s(buf);
    size_t e = s.find('e');
    exponent = std::atoi(s.c_str() + e + 1);
    // Drops the point: in "1.2345e+01" the e is at 6, so the first character and the four from
    // position 2 give "12345".
    digits = s.substr(0, 1) + s.substr(2, e - 2);
    // A carry out of the first digit gives one digit too many, always a trailing zero. 9.96 with
    // two digits becomes "100"; the last zero goes and the exponent rises by one, giving
    // 1.0E+0001.
    if (RoundDigits(digits, static_cast<size_t>(d))) {
      digits.pop_back();
      ++exponent;
    }
  }
  // The first column is reserved for the sign, blank for a number that is not negative, so that
  // columns of figures line up.
  std::string text(1, negative ? '-' : ' ');
  text += digits[0];
  if (d > 1) {
    text += '.';
    text.append(digits, 1, std::string::npos);
  }
  text += 'E';
  text += exponent < 0 ? '-' : '+';
  char exp[16];
  // The exponent's sign has been written already, so its magnitude is printed, filled with zeros
  // to four places: 1234.5 in width 13 comes out as 1.2345E+0003 with one blank in front.
  std::snprintf(exp, sizeof exp, "%04d", std::abs(exponent));
  text += exp;
  return PadLeft(text, width);
}

std::string RealFixedText(long double value, int32_t width, int32_t decimals) {
  long double mag = std::fabs(value);
  // Very large numbers fall back to the exponent form. The limit also bounds the buffer below: at
  // most 36 digits before the point and 38 after it, well within 160 characters.
  if (!std::isfinite(mag) || mag >= 1e36L) {
    std::string text = RealExponentText(value, 26);
    return PadLeft(text, width);
  }
  // Negative counts of decimals act as 0, and more than 18 are cut to 18.
  int32_t n = std::clamp(decimals, 0, 18);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.*Lf", n + 20, mag);
  std::string s(buf);
  size_t dot = s.find('.');
  std::string intPart = s.substr(0, dot);
  std::string digits = intPart + s.substr(dot + 1);
  // The carry reported by RoundDigits needs no separate handling, because the length of the
  // integer part is worked out afterwards from the new size. 9.996 with two decimals becomes
  // "1000", which splits into "10" and "00".
  RoundDigits(digits, intPart.size() + static_cast<size_t>(n));
  size_t intLen = digits.size() - static_cast<size_t>(n);
  std::string text;
  // The sign follows the value before rounding, so -0.001 with two decimals reads -0.00.
  if (value < 0) text += '-';
  text.append(digits, 0, intLen);
  if (n > 0) {
    text += '.';
    text.append(digits, intLen, std::string::npos);
  }
  return PadLeft(text, width);
}

// ---------------------------------------------------------------------------
// Runs

namespace vm {

void Machine::Run() {
  if (s_.checkedLoopOnly) return CarefulLoop();
  Decode();
  bool careful = s_.instructionBudget < 0 ? Loop<false>() : Loop<true>();
  while (retranslate_ && s_.running) {
    retranslate_ = false;
    pinning_ = false;
    Decode();
    careful = s_.instructionBudget < 0 ? Loop<false>() : Loop<true>();
  }
  if (careful) CarefulLoop();
}

}  // namespace vm

bool Interpret(InterpreterState& state, std::string_view parameters, ScriptSession* session) {
  state.parameters.assign(parameters.substr(0, 255));
  state.running = true;
  state.session = session;
  state.errorMessage.clear();
  state.readAboveTop = false;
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
  // A state's first run finds every cell still zero.
  if (!s.fresh)
    for (size_t i = 5; i < s.size(); ++i) s[i].Clear();
  s.fresh = false;

  if (state.running) vm::Machine(state).Run();
  state.running = false;
  if (state.status == kStatusHalted) return true;
  state.errorMessage = ErrorMessage(state.instrIndex, state.status);
  return false;
}


}  // namespace kiv
