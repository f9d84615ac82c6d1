// The script machine: cells, string slots, maps, number texts, and the
// fetch-execute loop over the instruction set of engine/opcodes.def.
#include "engine/machine.h"

#include <sys/mman.h>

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
// The two forms differ in where they can stand: this one starts a function declaration and adds
// inline, while KV_INLINE also fits after a lambda's parameter list, as storeFast in Machine::Loop
// needs.
#define KV_INLINE_FN [[gnu::always_inline]] inline

// Opcode numbers as bytes, for the switch of the fast loop.
#define KV_OPCODE(num, name, x, y, pops, pushes, text) constexpr uint8_t kOp##name = num;
#include "engine/opcodes.def"

// Cell access in three parts -- map and window fields (8 bytes), tag, value
// (8 bytes) -- for the fast loop: when every write and read of a cell uses
// these parts, a read is always served from one earlier write of the same
// part (a wide read over several narrower writes stalls the processor).
KV_INLINE_FN uint64_t HeadBits(const StackCell& c) {
  uint64_t v;
  // memcpy with a constant size of 8 becomes a single load and breaks no aliasing rule, which a
  // cast of the cell to uint64_t* would.
  std::memcpy(&v, &c, 8);
  return v;
}
// The cast to void* tells the compiler that writing raw bytes over part of a class object is
// intended.
KV_INLINE_FN void SetHeadBits(StackCell& c, uint64_t v) { std::memcpy(static_cast<void*>(&c), &v, 8); }
KV_INLINE_FN uint64_t ValueBits(const StackCell& c) {
  uint64_t v;
  std::memcpy(&v, c.value, 8);
  return v;
}
KV_INLINE_FN void SetValueBits(StackCell& c, uint64_t v) { std::memcpy(c.value, &v, 8); }
// c.Clear(), then c.SetInt(v).
KV_INLINE_FN void MakeInt(StackCell& c, int32_t v) {
  // All three parts are written, so nothing of the cell's former content stays. The cast to
  // uint32_t keeps the upper half of the value zero: -1 becomes 0x00000000ffffffff, where widening
  // the signed number would fill value bytes 4 to 7 with ones.
  SetHeadBits(c, 0);
  c.tag = kTagNone;
  SetValueBits(c, static_cast<uint32_t>(v));
}
// c.SetInt(v): value bytes 4 to 7 are kept.
KV_INLINE_FN void PutInt(StackCell& c, int32_t v) {
  // The mask drops the low half and keeps the high half. With value bits 0x0000000700000002 and v
  // = 9 the cell ends as 0x0000000700000009. A linked cell depends on this, since its place in a
  // frame's list must outlive a change of its number.
  SetValueBits(c, (ValueBits(c) & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(v));
}
// The tag a copy of a cell gets: list membership does not travel.
constexpr std::array<uint8_t, 256> kTemporaryTag = [] {
  // The table maps a tag to itself, except for the two list tags, which become kTagNone. One
  // lookup thus does the work of the two comparisons in CopyOf, without a branch.
  std::array<uint8_t, 256> tags{};
  for (size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<uint8_t>(i);
  tags[kTagString] = tags[kTagWindow] = kTagNone;
  return tags;
}();
// Copies a cell as a stack temporary (as CopyOf: list membership does not
// travel).
KV_INLINE_FN void CopyTemporary(StackCell& to, const StackCell& from) {
  // Both halves are read before anything is written, because to and from can be the same cell:
  // LDIND copies onto the top of the stack, and the address it finds there may name the top
  // itself.
  uint64_t head = HeadBits(from), value = ValueBits(from);
  SetHeadBits(to, head);
  to.tag = kTemporaryTag[from.tag];
  SetValueBits(to, value);
}
// STORE's effect on its target (as StoreValue, in parts).
KV_INLINE_FN void StoreInto(StackCell& target, const StackCell& v) {
  // A cell in a frame's string or map list takes just the number. Copying the whole value or the
  // tag would cut the list at this cell, and ReleaseFrame would then miss the cells behind it.
  if (target.tag == kTagString || target.tag == kTagWindow) {
    PutInt(target, v.Int());
    return;
  }
  // The source is read in full first, then the target is written. A target with a map number of 1
  // or more is a map window and keeps its map and window fields; any other target takes those of
  // the source as well.
  uint64_t value = ValueBits(v), head = HeadBits(v);
  SetValueBits(target, value);
  target.tag = v.tag;
  if (target.mapNumber < 1) SetHeadBits(target, head);
}

// The integer operations: arithmetic, comparisons, OR and AND.
constexpr bool IsIntOp(uint8_t op) {
  // The range test relies on EQI to GEI having consecutive opcode numbers. Decode asks this before
  // its own switch, so the operations accepted here share the one step code kINTOP and differ in
  // aux.
  return op == kOpSUBI || op == kOpADDI || op == kOpMULI || op == kOpDIVI || op == kOpMODI ||
         (op >= kOpEQI && op <= kOpGEI) || op == kOpOR || op == kOpAND;
}
// The result of an integer operation (the value of the cell it leaves);
// false for a division or remainder by zero.
KV_INLINE_FN bool IntOp(uint8_t op, const StackCell& l, const StackCell& r, int32_t& v) {
  // Operands are widened to 64 bits, where no sum, difference or product of two 32-bit numbers
  // overflows; Wrap then cuts the result. 2147483647 + 1 is computed as 2147483648 and comes out
  // as -2147483648.
  const int64_t a = l.Int(), b = r.Int();
  switch (op) {
    case kOpSUBI: v = Wrap(a - b); return true;
    case kOpADDI: v = Wrap(a + b); return true;
    case kOpMULI: v = Wrap(a * b); return true;
    case kOpEQI: v = a == b; return true;
    case kOpNEI: v = a != b; return true;
    case kOpLTI: v = a < b; return true;
    case kOpLEI: v = a <= b; return true;
    case kOpGTI: v = a > b; return true;
    case kOpGEI: v = a >= b; return true;
    case kOpOR: v = l.Bool() || r.Bool(); return true;
    case kOpAND: v = l.Bool() && r.Bool(); return true;
    default:
      // For opcodes accepted by IsIntOp, just DIVI and MODI get here. v is left unset on a zero
      // divisor, so a caller must test the result before using it. Division truncates toward zero:
      // -7 div 2 is -3 and -7 mod 2 is -1.
      if (b == 0) return false;
      // In 64 bits: -2147483648 div -1 wraps.
      v = Wrap(op == kOpDIVI ? a / b : a % b);
      return true;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Zeroed tables

namespace {
// From this size a table is mapped on its own.
constexpr size_t kMappedTableBytes = 64 * 1024;
}  // namespace

// Returns zero-filled memory, or null when there is none. The size alone decides the source: 65535
// bytes come from calloc, 65536 from a mapping of their own. FreeZeroed makes the same decision,
// so it has to be given the same size again.
void* AllocateZeroed(size_t bytes) {
  if (bytes < kMappedTableBytes) return std::calloc(1, bytes);
  // Anonymous private pages read as zero and take up memory when first touched, so a large table
  // that is sparsely used costs little, and no pass over it is needed to clear it.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// bytes must be the size passed to AllocateZeroed. Another size on the far side of the threshold
// would hand a mapping to free or a heap block to munmap. A null pointer is accepted and ignored.
void FreeZeroed(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kMappedTableBytes)
    std::free(p);
  else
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
// Machine control

void Stop(InterpreterState& state, uint8_t status) {
  // This records the stop and nothing more: it does not unwind, so a handler must return by itself
  // after a failure. A later Stop replaces the status of an earlier one, which is why handlers
  // leave at once and why the loops test running before they go on.
  state.status = status;
  state.running = false;
}

// A null result means the machine has already been stopped with an internal error. Callers just
// return; they need not, and should not, report a second failure.
StackCell* CellAt(InterpreterState& state, int32_t index) {
  if (!ValidCell(index)) {
    Stop(state, kStatusInternal);
    return nullptr;
  }
  return &state.stack[static_cast<size_t>(index)];
}

// depth counts down from the top: 0 is the top cell, 1 the one below. With t = 1, depth 2 gives
// index -1, which CellAt refuses, so too few operands stop the machine instead of reading below
// the stack.
StackCell* TopCell(InterpreterState& state, int32_t depth) {
  return CellAt(state, Wrap(int64_t{state.t} - depth));
}

StackCell* PushCell(InterpreterState& state) {
  // t is the index of the top cell, and -1 stands for an empty stack. Both checks come before t
  // moves, so a refused push leaves the stack as it was.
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
  // A stack cell above the top still holds whatever was popped from it, tags included. Clearing it
  // here is what lets callers set just the number. It also means that a source which may lie in
  // this very cell has to be copied before the push.
  c.Clear();
  return &c;
}

bool PushInt(InterpreterState& state, int32_t value) {
  StackCell* c = PushCell(state);
  if (c) c->SetInt(value);
  return c != nullptr;
}

// Popping down to the empty stack is allowed: with t = 2, n = 3 leaves -1, while n = 4 stops the
// machine. Only t moves; popped cells keep their content until a push clears them.
bool PopCells(InterpreterState& state, int32_t n) {
  if (n < 0 || int64_t{state.t} - n < -1) {
    Stop(state, kStatusInternal);
    return false;
  }
  state.t -= n;
  return true;
}

// The -1 returned on failure is no proof of one, as a display entry could hold the same number.
// Execute therefore tests Ok() after the call and not the result.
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

namespace {

StringSlot* SlotPtr(const InterpreterState& state, int32_t slot) {
  // Slot numbers run from 0 to kMaxSlot, both included. The result is null without a table, for a
  // number outside it and for an entry never allocated; callers treat these three alike.
  if (!state.slots || slot < 0 || slot > kMaxSlot) return nullptr;
  return state.slots[static_cast<size_t>(slot)].get();
}

bool IsConstantSlot(const InterpreterState& state, int32_t slot) {
  return state.constantSlot && slot >= 0 && slot <= kMaxSlot &&
         state.constantSlot[static_cast<size_t>(slot)] != 0;
}

// Gives the slot the rule's capacity for length and a buffer that holds
// length characters and the NUL. The buffer itself is the whole capacity
// only for long texts; a short one is rounded up to 64 bytes and grows
// when the text does.
bool EnsureCapacity(StringSlot& s, int32_t length) {
  // need never falls below the capacity the slot already has, so a slot only grows. A slot that
  // once held a long text can take another long one later without a new buffer.
  const int32_t need = std::max(SlotCapacityFor(length), s.capacity);
  // allocated has to be strictly greater than length, because the NUL needs one byte more than the
  // text.
  if (s.text && s.allocated > length && s.capacity >= need) return true;
  // Adding 64 and masking rounds up to the next multiple of 64 above length: 0 and 63 both give
  // 64, and 64 gives 128. A plain round-up would give 64 for a length of 64 and leave no place for
  // the NUL.
  const int32_t bytes = length < 512 ? std::min(need, (length + 64) & ~63) : need;
  std::unique_ptr<char[]> grown(new (std::nothrow) char[static_cast<size_t>(bytes)]);
  // The new buffer is requested without exceptions and checked before the slot is touched; on
  // failure the old text and its buffer are still in place.
  if (!grown) return false;
  size_t keep = 0;
  if (s.text) {
    // The old text is carried over, limited to what both buffers can hold with a NUL behind it.
    // With length 10, allocated 64 and 128 new bytes, keep is 10.
    keep = static_cast<size_t>(std::clamp(s.length, 0, std::min(s.allocated, bytes) - 1));
    std::copy_n(s.text.get(), keep, grown.get());
  }
  grown[keep] = '\0';
  // The old buffer is freed by this move, so a view obtained from SlotText for this slot no longer
  // points at anything. s.length is not changed here; it is for the caller to set.
  s.text = std::move(grown);
  s.allocated = bytes;
  s.capacity = need;
  return true;
}

}  // namespace

// Reserves a slot for length characters in three stages, from cheapest to dearest. slot is written
// only on success. The buffer may still hold an earlier text, although s.length already says
// length, so the caller must fill in exactly that many characters and the NUL before anyone reads
// the slot.
bool AllocateSlot(InterpreterState& state, int32_t length, int32_t& slot) {
  if (!state.slots || length < 0 || length > kMaxStringLength) return false;
  auto& table = state.slots;
  int32_t found = -1;
  // 1. Recently released slots (entry 9 is filled but not consulted).
  for (int i = 0; i < kFreeSlotCacheSize - 1 && found < 0; ++i) {
    // A slot found here keeps its cache entry. The next search sees it in use and sets the entry
    // to -1, which makes room for ReleaseSlot. An entry can therefore be out of date or occur
    // twice, and inUse is what decides.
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
    // The search begins where the last one ended. With slotSearchPos = 5 and slotEntryEnd = 8 it
    // looks at 5, 6 and 7, then makes a second pass from 0. A search that began at 0 has seen
    // everything in its first pass and stops there.
    int32_t start = std::clamp(state.slotSearchPos, 0, kMaxSlot - 1);
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
      const int32_t end = std::min(kMaxSlot, state.slotEntryEnd);
      for (int32_t i = start; i < end; ++i) {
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
    // The position stays on the slot just found, not behind it. That slot is about to be in use,
    // so the next search steps over it. Near the end of the table the position goes back to 0.
    if (found >= 0) state.slotSearchPos = found < kMaxSlot - 1 ? found : 0;
  }
  // 3. The lowest slot never allocated.
  if (found < 0) {
    for (int32_t i = 0; i <= kMaxSlot; ++i)
      if (!table[static_cast<size_t>(i)]) {
        auto fresh = std::unique_ptr<StringSlot>(new (std::nothrow) StringSlot);
        if (!fresh) return false;
        table[static_cast<size_t>(i)] = std::move(fresh);
        // slotEntryEnd is one past the highest entry ever allocated; it bounds the scan above, so
        // a run with few strings does not walk the whole table.
        state.slotEntryEnd = std::max(state.slotEntryEnd, i + 1);
        found = i;
        break;
      }
  }
  if (found < 0) return false;
  StringSlot& s = *table[static_cast<size_t>(found)];
  // inUse is set after this check, so a slot whose buffer could not be grown stays free and can be
  // found again.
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
  // The slot object and its buffer are kept for the next user; just the text is emptied. From here
  // on the number may be given to someone else, so a cell that still holds it must not release it
  // again later.
  s->inUse = 0;
  s->length = 0;
  if (s->text) s->text[0] = '\0';
  // The first empty entry remembers the slot. When the cache is full the slot is simply not noted,
  // and the rotating scan in AllocateSlot finds it instead.
  for (auto& c : state.freeSlotCache)
    if (c <= 0) {
      c = slot;
      break;
    }
}

// Makes room for length characters and keeps the present text; the slot's length and its use flag
// stay as they are. False means a bad slot number, a length out of range or no memory.
bool GrowSlot(InterpreterState& state, int32_t length, int32_t slot) {
  StringSlot* s = SlotPtr(state, slot);
  if (!s || length < 0 || length > kMaxStringLength) return false;
  return EnsureCapacity(*s, length);
}

// The result is a view into the slot's own buffer. It must be copied before anything that may
// release, refill or grow that slot. A bad or empty slot yields an empty text and does not stop
// the machine.
std::string_view SlotText(const InterpreterState& state, int32_t slot) {
  StringSlot* s = SlotPtr(state, slot);
  if (!s || !s->text || s->length <= 0) return {};
  return {s->text.get(), static_cast<size_t>(std::min(s->length, s->allocated - 1))};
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

namespace {

// The mark is what later makes ClearMap treat the map's numbers as slots and release them. It has
// to be set before a string is stored through the map's window, and each routine here that assigns
// a string to a window cell does so.
void MarkStringMap(InterpreterState& state, int32_t mapNumber) {
  if (state.maps && mapNumber >= 1 && mapNumber <= state.mapCount)
    state.maps[static_cast<size_t>(mapNumber)].elementType = kTypeString;
}

// Pushes cell a onto the string list whose head is cell head.
void LinkString(InterpreterState& state, int32_t head, int32_t a) {
  if (!ValidCell(head) || !ValidCell(a)) return;
  StackCell& c = state.stack[static_cast<size_t>(a)];
  // Insertion at the front: the cell first takes the old head as its link, then the head is
  // pointed at the cell. If the head holds 12 and a is 20, cell 20 links to 12 and the head holds
  // 20. A cell that is already linked must not come here, or the list would loop.
  c.SetLink(state.stack[static_cast<size_t>(head)].Int());
  c.tag = kTagString;
  state.stack[static_cast<size_t>(head)].SetInt(a);
}

// Frame base of the frame being prepared (latest frame mark), -1 for none.
int32_t PreparedFrame(const InterpreterState& state) {
  if (state.frameMarkDepth < 1 || state.frameMarkDepth > kMaxCalls) return -1;
  // MARK records the top after reserving seven cells, so the base lies six below. With t = 10
  // before MARK the mark is 17 and the base 11; the string list head is then cell 16 and the map
  // list head cell 17.
  int32_t base = state.frameMarks[static_cast<size_t>(state.frameMarkDepth)] - 6;
  return ValidCell(base) && ValidCell(base + 6) ? base : -1;
}

}  // namespace

void RegisterStringCell(InterpreterState& state, int32_t address) {
  if (!ValidCell(address) || !state.idents) return;
  // The search starts at the running frame, base h. Cell h + 4 names its routine, whose level is
  // the display index of the frame that encloses it: Call stores a routine's own base one entry
  // higher, at level + 1.
  int32_t h = state.b;
  int32_t ident = ValidCell(h + 4) ? state.stack[static_cast<size_t>(h + 4)].Int() : -1;
  int32_t level = (ident >= 0 && ident < kIdentCapacity)
                      ? state.idents[static_cast<size_t>(ident)].level : 0;
  // Find the frame that owns the cell: walk outwards through the display.
  for (int guard = 0; address <= h && h > 0 && guard < kDisplayCapacity; ++guard) {
    if (level < 0 || level >= kDisplayCapacity) return;
    // Each turn moves to the next enclosing frame until the base lies below the address. With
    // bases 40, 25 and 0 in nesting order and address 30, the first turn gives h = 25 and the loop
    // ends. Base 0, the main program, ends it as well.
    h = state.display[static_cast<size_t>(level)];
    --level;
  }
  if (!ValidCell(h) || !ValidCell(h + 6)) return;
  StackCell& a = state.stack[static_cast<size_t>(address)];
  // An ordinary cell goes onto the string list at h + 5. The tag tells that it is already there;
  // linking it a second time would close the list into a ring.
  if (a.mapNumber < 1) {
    if (a.tag != kTagString) LinkString(state, h + 5, address);
    return;
  }
  // A map window cell: at most one cell per map in a frame's map list.
  int32_t head = state.stack[static_cast<size_t>(h + 6)].Int();
  // The cell is at the front already; linking it to the head would make it point to itself.
  if (head == address) return;
  for (int32_t c = head, guard = 0; ValidCell(c) && c > 0 && guard < kStackCells; ++guard) {
    const StackCell& cell = state.stack[static_cast<size_t>(c)];
    if (cell.tag != kTagWindow) break;
    // Another cell of this frame already stands for the map. One is enough, since ReleaseFrame
    // writes the window back and empties the map once per listed cell.
    if (cell.mapNumber == a.mapNumber) return;
    c = cell.Link();
  }
  a.SetLink(head);
  a.tag = kTagWindow;
  state.stack[static_cast<size_t>(h + 6)].SetInt(address);
}

bool CopyStringToCell(InterpreterState& state, const StackCell& source, int32_t target) {
  if (!ValidCell(target)) return false;
  // The text is copied out first, because source and target may share a slot, and releasing the
  // target's old slot below would empty it.
  std::string text(SlotText(state, source.Int()));
  int32_t n = static_cast<int32_t>(text.size());
  StackCell& t = state.stack[static_cast<size_t>(target)];
  if (t.mapNumber >= 1) MarkStringMap(state, t.mapNumber);
  // The target's own number decides the route. 0 means it has no string yet and must be registered
  // with its frame. Otherwise a text of at most one character stays in the old slot, and a longer
  // one gets the old slot released and another allocated, which may turn out to be the same
  // number.
  int32_t old = t.Int();
  StringSlot* reuse = nullptr;
  if (old == 0) {
    RegisterStringCell(state, target);
  } else if (n <= 1 && (reuse = SlotPtr(state, old)) != nullptr && reuse->inUse &&
             !IsConstantSlot(state, old)) {
    // A short string reuses the target's own slot.
  } else {
    reuse = nullptr;
    // Done before the allocation, so that a loop which keeps assigning to one variable can go on
    // using the same slot. A constant is left alone by ReleaseSlot, so a variable that held one
    // just moves off it.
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
  // Only the number changes; the tag and link that RegisterStringCell set stay, so the frame still
  // finds the cell when it ends.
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
  // A hook takes over the output entirely: nothing goes to stdout as well, and the line end is
  // passed as a flag, not as a character in the text.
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
// The execution loop

namespace {

// Runs one program on a state it refers to but does not own. Run translates the code into steps,
// Loop executes them with the hot registers in locals, and Execute holds the handlers that work on
// the state itself. Handlers report trouble by stopping the state and returning, never by
// exceptions, so each must leave the state in order before it returns.
class Machine {
 public:
  explicit Machine(InterpreterState& s) : s_(s) {}
  void Run();

 private:
  InterpreterState& s_;

  // One instruction as the fast loop reads it, decoded once per run: a step
  // code for the threaded dispatch, the operands, and what the translation
  // could settle beforehand.
  struct Step {
    uint8_t op;      // step code (Kind), possibly a fused run
    uint8_t single;  // step code of this instruction alone
    uint8_t aux;     // integer operations: the opcode; fused runs: the one they contain
    uint8_t aux2;    // fused runs: a second opcode (the for loop's, the return's)
    int16_t x;
    int16_t pad = 0;
    int32_t y;
    int32_t z;  // MARK: the variable-area size of the routine's block
  };
  // Sixteen bytes put four steps on a 64-byte cache line and let an index be scaled by a shift.
  static_assert(sizeof(Step) == 16);
  // Step codes. A fused step runs a common sequence of instructions as one
  // step: the instructions still run one after the other with every check
  // and every cell write of their own, and a failure is reported at the
  // instruction that failed; only the dispatch between them is saved.
  // X and Y are operand pushes (LDV l, o or LDC k); op an integer
  // operation (arithmetic, comparison, OR, AND).
  enum Kind : uint8_t {
    // The order of these codes is also the order of the label table in Loop. A code added, moved
    // or removed here needs the same change there, or steps would jump to the wrong instruction.
    kOther,  // through Execute
    kEnd,    // past the last instruction
    kLDA, kLDV, kLDI, kLDC, kADDOFS, kJMP, kJMPF, kFOR1UP, kFOR2UP, kFOR1DN, kFOR2DN,
    kLDIND, kNOT, kNEGI, kSTORE, kINTOP, kMARK, kCALL, kUPDISP, kRETP, kRETF, kHALT,
    kOpStore,  // op STORE
    kOpJmpf,   // op JMPF a
    kJmpRet,   // JMP to a RETP or RETF
    // The fused runs with operands: four codes each (X and Y a variable or not).
    kFusedFirst,
  };
  enum Shape : uint8_t {
    // These follow the same rule: each shape owns a row of four labels in Loop, in this order.
    kShapeXOp,          // X op
    kShapeXOpStore,     // X op STORE
    kShapeXOpJmpf,      // X op JMPF a
    kShapeXYOp,         // X Y op
    kShapeXYOpStore,    // X Y op STORE
    kShapeXYOpJmpf,     // X Y op JMPF a
    kShapeAX,           // LDA l, o; X
    kShapeAXStore,      // LDA l, o; X STORE
    kShapeAXYOpStore,   // LDA l, o; X Y op STORE
    kShapeAXYOpStoreFor,  // LDA l, o; X Y op STORE FOR2UP/FOR2DN a
    kShapeMarkXCall,    // MARK r; X; CALL n
    kShapeMarkXYOpCall, // MARK r; X Y op; CALL n
    kShapeVarOfs,       // LDV l, o; ADDOFS k (a field of a var parameter)
    kShapeVarOfsInd,    // LDV l, o; ADDOFS k; LDIND (its value)
    kShapeCount
  };
  static constexpr uint8_t FuseCode(Shape shape, bool xVar, bool yVar) {
    // The two low positions tell what X and Y are, matching the suffixes cc, cv, vc and vv.
    // kShapeXYOp is number 3, so with X a variable and Y a constant its code is kFusedFirst + 12 +
    // 2, the vc label of the fourth row.
    return static_cast<uint8_t>(kFusedFirst + shape * 4 + (xVar ? 2 : 0) + (yVar ? 1 : 0));
  }
  static constexpr int kStepKinds = kFusedFirst + kShapeCount * 4;
  // Built anew by Decode for each run and not changed afterwards. CaseDispatch may alter an
  // operand in s_.code while running; s_other therefore passes Execute the instruction from
  // s_.code, not the step.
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
    // Identifiers are counted from 0, and identCount is itself a valid index. The three lookups
    // that follow start at 1 instead, where 0 counts as an error.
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
    // An entry in range can still lack its hash map, so that is tested too; callers may use m->map
    // without looking.
    if (i < 1 || i > s_.mapCount || !s_.maps[static_cast<size_t>(i)].map) {
      Fail(kStatusInternal);
      return nullptr;
    }
    return &s_.maps[static_cast<size_t>(i)];
  }
  bool CodeIs13(int32_t i) const {
    // An index outside the code simply gives false. CaseDispatch relies on it to find the end of a
    // case table, even one that ends with the code.
    return i >= 0 && i <= s_.lastCode && s_.code[static_cast<size_t>(i)].opcode == 13;
  }

  // Replaces the top cell by a value cell.
  StackCell* ResultCell() {
    // The old content of the cell is gone after this, so a handler has to read its operands before
    // it asks for the result cell.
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
    // The copy is made before the push because the address may be that of the cell just above the
    // top, which PushCell clears.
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
    // A target that is a map window keeps its own map number and address, or the machine would
    // lose track of which map its value belongs to.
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

// There are three ways through a run: careful from the start, fast to the end, or fast until Loop
// returns true and careful from there. In the last case Loop has written its registers back, so
// CarefulLoop takes over at the exact instruction. A negative budget means no limit and selects
// the loop that may use fused steps.
void Machine::Run() {
  if (s_.checkedLoopOnly) return CarefulLoop();
  Decode();
  bool careful = s_.instructionBudget < 0 ? Loop<false>() : Loop<true>();
  if (careful) CarefulLoop();
}

// The code as the fast loop reads it: a step per instruction, a kEnd step
// after the last one (running on in sequence needs no range check), the
// instructions the loop does not run itself (or whose display level or
// routine is out of range) marked kOther, and the common sequences fused.
void Machine::Decode() {
  // Taking the smaller of the two sizes keeps the translation inside the code vector. If lastCode
  // claims more than there is, Loop sees the difference at its start and leaves the run to the
  // careful loop.
  const int32_t n = std::clamp(s_.lastCode + 1, 0, static_cast<int32_t>(s_.code.size()));
  steps_.resize(static_cast<size_t>(n) + 1);
  auto single = [&](const Instruction& ir, int32_t& z) -> uint8_t {
    z = 0;
    if (ir.opcode < 0 || ir.opcode > 255) return kOther;
    const uint8_t op = static_cast<uint8_t>(ir.opcode);
    if (IsIntOp(op)) return kINTOP;
    // Checked once here so that the steps can index the display without a test each time. An
    // instruction with a bad level becomes kOther, and Execute reports it if the program ever
    // reaches it.
    const bool levelOk = ir.x >= 0 && ir.x < kDisplayCapacity;
    switch (op) {
      case kOpLDA: return levelOk ? kLDA : kOther;
      case kOpLDV: return levelOk ? kLDV : kOther;
      case kOpLDI: return levelOk ? kLDI : kOther;
      case kOpLDC: return kLDC;
      case kOpADDOFS: return kADDOFS;
      case kOpJMP: return kJMP;
      case kOpJMPF: return kJMPF;
      case kOpFOR1UP: return kFOR1UP;
      case kOpFOR2UP: return kFOR2UP;
      case kOpFOR1DN: return kFOR1DN;
      case kOpFOR2DN: return kFOR2DN;
      case kOpLDIND: return kLDIND;
      case kOpNOT: return kNOT;
      case kOpNEGI: return kNEGI;
      case kOpSTORE: return kSTORE;
      case kOpMARK: {
        // The identifier and block tables do not change during a run: the
        // routine's variable-area size is looked up here, once.
        const int32_t y = ir.y;
        // A MARK with a bad identifier or block is no failure yet, since it may never run. It
        // stays kOther and fails in MarkStack at the moment it is executed.
        if (y < 0 || y > s_.identCount || y >= kIdentCapacity) return kOther;
        const int32_t block = s_.idents[static_cast<size_t>(y)].reference;
        if (block < 1 || block > s_.blockCount) return kOther;
        z = s_.blocks[static_cast<size_t>(block)].varSize;
        // A frame needs its seven control cells, so a smaller area is left to MarkStack, which
        // rejects it.
        return z >= 7 ? kMARK : kOther;
      }
      case kOpCALL: return kCALL;
      case kOpUPDISP: return kUPDISP;
      case kOpRETP: return kRETP;
      case kOpRETF: return kRETF;
      case kOpHALT: return kHALT;
      default: return kOther;
    }
  };
  for (int32_t i = 0; i < n; ++i) {
    const Instruction& ir = s_.code[static_cast<size_t>(i)];
    Step& st = steps_[static_cast<size_t>(i)];
    st.x = ir.x;
    st.y = ir.y;
    // op and single begin equal. Fusion below changes op alone, so single still describes this one
    // instruction, which is what a counted run dispatches on.
    st.single = st.op = single(ir, st.z);
    st.aux = st.single == kINTOP ? static_cast<uint8_t>(ir.opcode) : 0;
    st.aux2 = 0;
  }
  steps_[static_cast<size_t>(n)] = Step{kEnd, kEnd, 0, 0, 0, 0, 0, 0};
  // Fusion looks only at the single-step codes, so an instruction the loop
  // does not run itself is never part of a fused step.
  auto kindAt = [&](int32_t i) -> uint8_t {
    // Looking past the end gives kEnd, which fits no pattern, so the look-ahead of five needs no
    // bounds test of its own.
    return i < n ? steps_[static_cast<size_t>(i)].single : static_cast<uint8_t>(kEnd);
  };
  auto opAt = [&](int32_t i) -> uint8_t {
    return static_cast<uint8_t>(s_.code[static_cast<size_t>(i)].opcode);
  };
  auto operand = [](uint8_t k) { return k == kLDV || k == kLDC; };
  for (int32_t i = 0; i < n; ++i) {
    // Every instruction is considered as a start, and the steps inside a fused run keep codes of
    // their own, so a jump into the middle of one works. For LDA, LDV, LDC, ADDI, STORE at 10 to
    // 14, step 10 becomes the five-fold run, and step 11 becomes X Y op STORE by itself.
    Step& st = steps_[static_cast<size_t>(i)];
    const uint8_t k0 = kindAt(i), k1 = kindAt(i + 1), k2 = kindAt(i + 2), k3 = kindAt(i + 3),
                  k4 = kindAt(i + 4), k5 = kindAt(i + 5);
    auto fuse = [&](Shape shape, uint8_t x, uint8_t y, int32_t opIndex) {
      st.op = FuseCode(shape, x == kLDV, y == kLDV);
      st.aux = opIndex >= 0 ? opAt(opIndex) : 0;
    };
    if (k0 == kLDA && operand(k1)) {
      // The longest pattern is tried first; the shorter ones match its beginning too and would
      // otherwise win.
      if (operand(k2) && k3 == kINTOP && k4 == kSTORE) {
        if (k5 == kFOR2UP || k5 == kFOR2DN) {
          fuse(kShapeAXYOpStoreFor, k1, k2, i + 3);
          // The fused step needs two operations: aux has the arithmetic opcode and aux2 the step
          // code of the closing FOR.
          st.aux2 = k5;
        } else {
          fuse(kShapeAXYOpStore, k1, k2, i + 3);
        }
      } else if (k2 == kSTORE) {
        fuse(kShapeAXStore, k1, 0, -1);
      } else {
        fuse(kShapeAX, k1, 0, -1);
      }
    } else if (k0 == kMARK && operand(k1)) {
      if (operand(k2) && k3 == kINTOP && k4 == kCALL)
        fuse(kShapeMarkXYOpCall, k1, k2, i + 3);
      else if (k2 == kCALL)
        fuse(kShapeMarkXCall, k1, 0, -1);
    } else if (k0 == kLDV && k1 == kADDOFS) {
      // Both shapes begin with a variable, so X is passed as LDV and just their vc label is ever
      // used.
      fuse(k2 == kLDIND ? kShapeVarOfsInd : kShapeVarOfs, kLDV, 0, -1);
    } else if (operand(k0) && operand(k1) && k2 == kINTOP) {
      fuse(k3 == kSTORE ? kShapeXYOpStore : k3 == kJMPF ? kShapeXYOpJmpf : kShapeXYOp, k0, k1,
           i + 2);
    } else if (operand(k0) && k1 == kINTOP) {
      fuse(k2 == kSTORE ? kShapeXOpStore : k2 == kJMPF ? kShapeXOpJmpf : kShapeXOp, k0, 0, i + 1);
    } else if (k0 == kINTOP && (k1 == kJMPF || k1 == kSTORE)) {
      st.op = k1 == kJMPF ? kOpJmpf : kOpStore;
    } else if (k0 == kJMP && st.y >= 0 && st.y < n &&
               (kindAt(st.y) == kRETP || kindAt(st.y) == kRETF)) {
      // The jump's target is inside the code, as just tested, so s_jmpret can go there without a
      // range check. aux2 records which of the two returns waits there.
      st.op = kJmpRet;
      st.aux2 = kindAt(st.y);
    }
  }
}

// Every instruction through Execute, each index and cell checked as it is
// used: for the rest of a run in which the top of the stack has left the
// stack (a damaged module).
void Machine::CarefulLoop() {
  while (s_.running) {
    int32_t pc = s_.pc;
    // Set before the range check, so that an error message names the bad address itself.
    s_.instrIndex = pc;
    if (pc < 0 || pc > s_.lastCode || static_cast<size_t>(pc) >= s_.code.size()) {
      Fail(kStatusInternal);
      break;
    }
    if (!Charge()) break;
    s_.current = s_.code[static_cast<size_t>(pc)];
    // pc moves on before the instruction runs: a jump handler can then overwrite it, and Call
    // finds the return address in it.
    s_.pc = pc + 1;
    Execute(s_.current);
  }
}

// The fetch-execute loop, threaded: every step ends by jumping straight to
// the next step's code. pc and t live in locals: the cells are written byte
// by byte, and such stores could alias any field of the state, which would
// make the compiler reload pc and t after each one. The frequent simple
// instructions run here on the locals with the same checks and effects as
// their handlers (written as macros, so that they stay on the locals); all
// others go through Execute with the state brought up to date. While the
// loop runs, t stays within -1..5000, so a cell below the top needs only
// t >= depth; pushes check the upper end. With an instruction limit
// (kCounted) every instruction is its own step. True when t has left that
// range: the caller carries on carefully.
template <bool kCounted>
bool Machine::Loop() {
  // These pointers lead into the state itself, so writes through them are seen by the handlers at
  // once. Only the values held in locals have to be exchanged with the state around a call of
  // Execute.
  StackCell* const cells = s_.stack.data();
  int32_t* const display = s_.display.data();
  const Step* const code = steps_.data();
  // The frame base and the frame-mark depth live in locals too.
  int32_t pc = s_.pc, t = s_.t, at = pc, fb = s_.b, depth = s_.frameMarkDepth;
  // steps_ has one entry more than the code, the end marker, so its size less 2 is the last
  // instruction's index, or -1 for an empty program.
  const int32_t lastCode = static_cast<int32_t>(steps_.size()) - 2;
  int64_t budget = s_.instructionBudget;
  uint8_t status = kStatusRunning;
  const Step* ir = nullptr;
  auto inRange = [](int32_t top) { return top >= -1 && top <= kStackTop; };
  // Without code the unsigned range checks of pc below would pass anything.
  if (!inRange(t) || s_.lastCode != lastCode || lastCode < 0) return true;

  // The step codes' labels; Decode writes only these codes.
#define KV_FUSED_LABELS(shape) &&f_##shape##_cc, &&f_##shape##_cv, &&f_##shape##_vc, &&f_##shape##_vv,
  // The table is indexed by step code, so its order has to follow Kind and Shape exactly. The four
  // FOR codes share a label, and the code tells them apart there.
  static const void* const kLabels[kStepKinds] = {
      &&s_other, &&s_end, &&s_lda, &&s_ldv, &&s_ldi, &&s_ldc, &&s_addofs, &&s_jmp, &&s_jmpf,
      &&s_for, &&s_for, &&s_for, &&s_for, &&s_ldind, &&s_not, &&s_negi, &&s_store, &&s_intop,
      &&s_mark, &&s_call, &&s_updisp, &&s_retp, &&s_retf, &&s_halt, &&s_opstore, &&s_opjmpf,
      &&s_jmpret,
      KV_FUSED_LABELS(kShapeXOp) KV_FUSED_LABELS(kShapeXOpStore) KV_FUSED_LABELS(kShapeXOpJmpf)
      KV_FUSED_LABELS(kShapeXYOp) KV_FUSED_LABELS(kShapeXYOpStore) KV_FUSED_LABELS(kShapeXYOpJmpf)
      KV_FUSED_LABELS(kShapeAX) KV_FUSED_LABELS(kShapeAXStore) KV_FUSED_LABELS(kShapeAXYOpStore)
      KV_FUSED_LABELS(kShapeAXYOpStoreFor) KV_FUSED_LABELS(kShapeMarkXCall)
      KV_FUSED_LABELS(kShapeMarkXYOpCall) KV_FUSED_LABELS(kShapeVarOfs)
      KV_FUSED_LABELS(kShapeVarOfsInd)};
#undef KV_FUSED_LABELS
  static_assert(kShapeCount == 14, "a label row per shape");

  // Fetches the step at pc and jumps to its code. With a limit, each
  // instruction is charged as it is fetched; the step past the end is not.
#define KV_NEXT()                                                      \
  do {                                                                 \
    at = pc;                                                           \
    ir = code + pc;                                                    \
    if constexpr (kCounted) {                                          \
      if (budget == 0) {                                               \
        status = ir->single == kEnd ? kStatusInternal : kStatusBudget; \
        goto stop;                                                     \
      }                                                                \
      if (ir->single != kEnd) --budget;                                \
      ++pc;                                                            \
      goto* kLabels[ir->single];                                       \
    } else {                                                           \
      ++pc;                                                            \
      goto* kLabels[ir->op];                                           \
    }                                                                  \
  } while (0)
  // The instructions. A failure stops the machine at the instruction at
  // (kv_fail: pc is the one after it, as after its fetch).
#define KV_FAIL(why)   \
  do {                 \
    status = (why);    \
    goto kv_fail;      \
  } while (0)
  // A jump: a target outside the code stops the machine as its fetch would.
#define KV_JUMP(target)                                                      \
  do {                                                                       \
    pc = (target);                                                           \
    if (static_cast<uint32_t>(pc) > static_cast<uint32_t>(lastCode)) {       \
      at = pc;                                                               \
      status = kStatusInternal;                                              \
      goto stop;                                                             \
    }                                                                        \
  } while (0)
// A negative index turns into a huge unsigned number, -1 into 4294967295, so one comparison
// rejects both ends of the range.
#define KV_CELL_AT(index) \
  (static_cast<uint32_t>(index) <= static_cast<uint32_t>(kStackTop) ? cells + (index) : nullptr)
// Pushing an address does not check that it names a cell. The check belongs to the instruction
// that uses it, as in the LDA case of Execute.
#define KV_LDA(st)                                                    \
  do {                                                                \
    const int32_t kv_a = Wrap(int64_t{display[(st).x]} + (st).y);     \
    if (t >= kStackTop) KV_FAIL(kStatusStorage);                      \
    MakeInt(cells[++t], kv_a);                                        \
  } while (0)
#define KV_LDC(st)                               \
  do {                                           \
    if (t >= kStackTop) KV_FAIL(kStatusStorage); \
    MakeInt(cells[++t], (st).y);                 \
  } while (0)
// The source is looked up before the stack is tested for room, the same order as in PushCopy, so
// that when both fail the same status is reported. With indirect set, the cell found holds the
// address of the one wanted.
#define KV_LDV(st, indirect)                                                       \
  do {                                                                             \
    const int32_t kv_a = Wrap(int64_t{display[(st).x]} + (st).y);                  \
    StackCell* kv_src = KV_CELL_AT(kv_a);                                          \
    if ((indirect) && kv_src) kv_src = KV_CELL_AT(kv_src->Int());                  \
    if (!kv_src) KV_FAIL(kStatusInternal);                                         \
    if (t >= kStackTop) KV_FAIL(kStatusStorage);                                   \
    CopyTemporary(cells[++t], *kv_src);                                            \
  } while (0)
// isVar is a literal true or false at each use, so the compiler keeps just one of the two
// branches.
#define KV_OPERAND(st, isVar) \
  do {                        \
    if (isVar)                \
      KV_LDV(st, false);      \
    else                      \
      KV_LDC(st);             \
  } while (0)
// The result takes the place of the left operand and the right one is dropped. kv_v is complete
// before the cell is rewritten, since both operands are read from the stack. On a zero divisor t
// has not moved yet and both operands are still there.
#define KV_INTOP(op)                                       \
  do {                                                     \
    if (t < 1) KV_FAIL(kStatusInternal);                   \
    int32_t kv_v;                                          \
    const uint8_t kv_op = (op);                            \
    if (kv_op == kOpADDI)                                  \
      kv_v = Wrap(int64_t{cells[t - 1].Int()} + cells[t].Int()); \
    else if (!IntOp(kv_op, cells[t - 1], cells[t], kv_v))  \
      KV_FAIL(kStatusDivision);                            \
    --t;                                                   \
    MakeInt(cells[t], kv_v);                               \
  } while (0)
// The cell below the top holds the target's address and the top holds the value. Both are popped
// after the store, so a bad address stops the machine with the operands still in place.
#define KV_STORE()                                                     \
  do {                                                                 \
    StackCell* kv_target = t >= 1 ? KV_CELL_AT(cells[t - 1].Int()) : nullptr; \
    if (!kv_target) KV_FAIL(kStatusInternal);                          \
    StoreInto(*kv_target, cells[t]);                                   \
    t -= 2;                                                            \
  } while (0)
// The condition is popped whether or not the jump is taken. kv_taken is saved first, and a bad
// target is noticed only when the program really goes there.
#define KV_JMPF(st)                         \
  do {                                      \
    if (t < 0) KV_FAIL(kStatusInternal);    \
    const bool kv_taken = !cells[t].Bool(); \
    --t;                                    \
    if (kv_taken) KV_JUMP((st).y);          \
  } while (0)
// Three cells stay on the stack for the whole loop: the variable's address, the start value and
// the limit. For 1 to 3, FOR1UP sets 1 and enters; FOR2UP sets 2, then 3, jumping back each time;
// then 4 exceeds the limit, the three cells go and the code runs on. The next value is computed in
// 64 bits, so a limit of 2147483647 ends the loop instead of wrapping.
#define KV_FOR(kind, st)                                                       \
  do {                                                                         \
    StackCell* kv_var = t >= 2 ? KV_CELL_AT(cells[t - 2].Int()) : nullptr;     \
    if (!kv_var) KV_FAIL(kStatusInternal);                                     \
    const int32_t kv_limit = cells[t].Int();                                   \
    if ((kind) == kFOR1UP || (kind) == kFOR1DN) {                              \
      const int32_t kv_cur = cells[t - 1].Int();                               \
      if ((kind) == kFOR1UP ? kv_cur <= kv_limit : kv_cur >= kv_limit) {       \
        PutInt(*kv_var, kv_cur);                                               \
      } else {                                                                 \
        t -= 3;                                                                \
        KV_JUMP((st).y);                                                       \
      }                                                                        \
    } else {                                                                   \
      const bool kv_up = (kind) == kFOR2UP;                                    \
      const int64_t kv_next = int64_t{kv_var->Int()} + (kv_up ? 1 : -1);       \
      if (kv_up ? kv_next <= kv_limit : kv_next >= kv_limit) {                 \
        PutInt(*kv_var, static_cast<int32_t>(kv_next));                        \
        KV_JUMP((st).y);                                                       \
      } else {                                                                 \
        t -= 3;                                                                \
      }                                                                        \
    }                                                                          \
  } while (0)
  // As MarkStack; the routine's variable-area size was looked up when the
  // code was decoded.
#define KV_MARK(st)                                                              \
  do {                                                                           \
    const int32_t kv_n = (st).z;                                                 \
    if (int64_t{t} + kv_n > kStackTop || t + 7 > kStackTop) KV_FAIL(kStatusStorage); \
    if (depth >= kMaxCalls) KV_FAIL(kStatusBaseZero);                            \
    t += 7;                                                                      \
    s_.frameMarks[static_cast<size_t>(++depth)] = t;                             \
    StackCell* kv_c = cells + t;                                                 \
    MakeInt(kv_c[0], 0);                                                         \
    MakeInt(kv_c[-1], 0);                                                        \
    MakeInt(kv_c[-2], (st).y);                                                   \
    MakeInt(kv_c[-3], kv_n - 1);                                                 \
  } while (0)
  // As Call.
#define KV_CALL(st)                                                                     \
  do {                                                                                  \
    const int32_t kv_h = Wrap(int64_t{t} - (st).y);                                     \
    if (kv_h < 0 || kv_h > t - 6) KV_FAIL(kStatusInternal);                             \
    StackCell* kv_frame = cells + kv_h;                                                 \
    const int32_t kv_ident = kv_frame[4].Int();                                         \
    const IdentEntry* kv_r = kv_ident >= 0 && kv_ident <= s_.identCount &&              \
                                     kv_ident < kIdentCapacity                          \
                                 ? &s_.idents[static_cast<size_t>(kv_ident)]            \
                                 : nullptr;                                             \
    if (!kv_r || kv_r->level + 1 >= kDisplayCapacity) KV_FAIL(kStatusInternal);         \
    const int32_t kv_level = kv_r->level;                                               \
    const int64_t kv_e = int64_t{kv_frame[3].Int()} + kv_h;                             \
    if (kv_e > kStackTop) KV_FAIL(kStatusStorage);                                      \
    if (kv_e < t) KV_FAIL(kStatusInternal);                                             \
    const int32_t kv_address = kv_r->address;                                           \
    display[kv_level + 1] = kv_h;                                                       \
    PutInt(kv_frame[1], pc);                                                            \
    PutInt(kv_frame[2], display[kv_level]);                                             \
    PutInt(kv_frame[3], fb);                                                            \
    for (int32_t kv_i = t + 1; kv_i <= kv_e; ++kv_i) MakeInt(cells[kv_i], 0);           \
    MakeInt(kv_frame[0], 0);                                                            \
    fb = kv_h;                                                                          \
    t = static_cast<int32_t>(kv_e);                                                     \
    KV_JUMP(kv_address);                                                                \
  } while (0)
  // As Return.
#define KV_RET(function)                                                              \
  do {                                                                                \
    const int32_t kv_b = fb;                                                          \
    if (kv_b < 0 || kv_b > kStackTop - 6) KV_FAIL(kStatusInternal);                   \
    const int32_t kv_caller = cells[kv_b + 3].Int();                                  \
    if (kv_caller < 0 || kv_caller >= kv_b) KV_FAIL(kStatusInternal);                 \
    if (cells[kv_b + 5].Int() > 0 || cells[kv_b + 6].Int() > 0) {                     \
      s_.b = fb;                                                                      \
      s_.frameMarkDepth = depth;                                                      \
      ReleaseFrame(function);                                                         \
    }                                                                                 \
    t = (function) ? kv_b : kv_b - 1;                                                 \
    fb = kv_caller;                                                                   \
    if (depth > 0) --depth;                                                           \
    KV_JUMP(cells[kv_b + 1].Int());                                                   \
  } while (0)

  // LDA a; X; Y; op; STORE at ir when X and Y are cells at or below the top
  // (or constants), the target is a cell and op does not fail: false, with
  // nothing changed, otherwise.
  auto storeFast = [&](bool xVar, bool yVar) KV_INLINE -> bool {
    // The instructions push three cells at their highest point, the address, X and Y, so there
    // must be room for three, even though t ends where it began.
    if (t > kStackTop - 3) return false;
    const int32_t a = Wrap(int64_t{display[ir[0].x]} + ir[0].y);
    StackCell* target = KV_CELL_AT(a);
    if (!target) return false;
    StackCell x, y;
    const StackCell* xs = &x;
    const StackCell* ys = &y;
    if (xVar) {
      const int32_t i = Wrap(int64_t{display[ir[1].x]} + ir[1].y);
      // An operand above the top could be one of the cells the pushes overwrite, and reading it
      // early would give another value. The unsigned comparison also turns away negative
      // addresses.
      if (static_cast<uint32_t>(i) > static_cast<uint32_t>(t)) return false;
      xs = cells + i;
    } else {
      MakeInt(x, ir[1].y);
    }
    if (yVar) {
      const int32_t i = Wrap(int64_t{display[ir[2].x]} + ir[2].y);
      if (static_cast<uint32_t>(i) > static_cast<uint32_t>(t)) return false;
      ys = cells + i;
    } else {
      MakeInt(y, ir[2].y);
    }
    // The result is worked out before any cell is written. A failed division can thus still return
    // false and let the step-by-step path report it at the right instruction.
    int32_t v;
    if (ir->aux == kOpADDI)
      v = Wrap(int64_t{xs->Int()} + ys->Int());
    else if (!IntOp(ir->aux, *xs, *ys, v))
      return false;
    // The cells above the top are left as the five instructions would leave them. With t = 20, X =
    // 5, Y = 1 and ADDI, cell 21 gets the address, 22 the result 6 and 23 the value 1; then 6 is
    // stored in the target and t is still 20.
    MakeInt(cells[t + 1], a);
    CopyTemporary(cells[t + 3], *ys);
    MakeInt(cells[t + 2], v);
    StoreInto(*target, cells[t + 2]);
    return true;
  };
#define KV_STORE_FAST(xVar, yVar) storeFast(xVar, yVar)

  // KV_NEXT does not check pc, so the starting value has to be proven valid here. Later jumps are
  // checked where they happen, and running on in sequence ends at the end marker.
  if (static_cast<uint32_t>(pc) > static_cast<uint32_t>(lastCode)) {
    at = pc;
    status = kStatusInternal;
    goto stop;
  }
  KV_NEXT();

s_lda:
  KV_LDA(*ir);
  KV_NEXT();
s_ldv:
  KV_LDV(*ir, false);
  KV_NEXT();
s_ldi:
  KV_LDV(*ir, true);
  KV_NEXT();
s_ldc:
  KV_LDC(*ir);
  KV_NEXT();
// The offset is added in place with PutInt, which keeps the rest of the cell, as SetInt does in
// the handler.
s_addofs:
  if (t < 0) KV_FAIL(kStatusInternal);
  PutInt(cells[t], Wrap(int64_t{cells[t].Int()} + ir->y));
  KV_NEXT();
s_jmp:
  KV_JUMP(ir->y);
  KV_NEXT();
s_jmpf:
  KV_JMPF(*ir);
  KV_NEXT();
s_for:
  KV_FOR(ir->single, *ir);
  KV_NEXT();
// The address on top is replaced by a copy of the cell it names, so t does not change.
s_ldind: {
  StackCell* src = t >= 0 ? KV_CELL_AT(cells[t].Int()) : nullptr;
  if (!src) KV_FAIL(kStatusInternal);
  CopyTemporary(cells[t], *src);
  KV_NEXT();
}
s_not:
  if (t < 0) KV_FAIL(kStatusInternal);
  MakeInt(cells[t], cells[t].Bool() ? 0 : 1);
  KV_NEXT();
// Negating -2147483648 gives 2147483648 in 64 bits, which wraps to -2147483648 again.
s_negi:
  if (t < 0) KV_FAIL(kStatusInternal);
  PutInt(cells[t], Wrap(-int64_t{cells[t].Int()}));
  KV_NEXT();
s_store:
  KV_STORE();
  KV_NEXT();
s_intop:
  KV_INTOP(ir->aux);
  KV_NEXT();
s_mark:
  KV_MARK(*ir);
  KV_NEXT();
s_call:
  KV_CALL(*ir);
  KV_NEXT();
s_updisp: {
  // As the UPDISP case of Execute.
  int32_t h = fb;
  // The display is rebuilt from the running frame outwards. Each frame's cell 2 holds the base of
  // the one enclosing it. For x = 1 and y = 3, display[3] gets the current base and display[2] the
  // base linked from it; lower levels are not touched.
  for (int32_t level = ir->y; level >= ir->x + 1; --level) {
    if (level < 0 || level >= kDisplayCapacity) KV_FAIL(kStatusInternal);
    display[level] = h;
    StackCell* link = KV_CELL_AT(Wrap(int64_t{h} + 2));
    if (!link) KV_FAIL(kStatusInternal);
    h = link->Int();
  }
  KV_NEXT();
}
  // A call's return lands on its UPDISP: straight there, without a lookup.
#define KV_AFTER_RETURN()                                        \
  do {                                                           \
    if constexpr (!kCounted) {                                   \
      if (code[pc].single == kUPDISP) {                          \
        at = pc;                                                 \
        ir = code + pc;                                          \
        ++pc;                                                    \
        goto s_updisp;                                           \
      }                                                          \
    }                                                            \
    KV_NEXT();                                                   \
  } while (0)
s_retp:
  KV_RET(false);
  KV_AFTER_RETURN();
s_retf:
  KV_RET(true);
  KV_AFTER_RETURN();
// Halting goes through the common stop path with its own status, which Interpret takes as the sign
// of success.
s_halt:
  status = kStatusHalted;
  goto stop;
s_opstore:
  KV_INTOP(ir->aux);
  // at moves to the STORE before it runs, so a bad target address is reported there and not at the
  // arithmetic.
  ++at;
  KV_STORE();
  pc = at + 1;
  KV_NEXT();
s_opjmpf:
  KV_INTOP(ir->aux);
  ++at;
  // Set before the jump test: KV_JMPF overwrites pc when the jump is taken, and otherwise this
  // value leads to the instruction after the JMPF.
  pc = at + 1;
  KV_JMPF(ir[1]);
  KV_NEXT();
s_jmpret:
  // The jump's target is in the code: the return runs at once.
  at = ir->y;
  pc = at + 1;
  if (ir->aux2 == kRETF)
    KV_RET(true);
  else
    KV_RET(false);
  KV_AFTER_RETURN();
#undef KV_AFTER_RETURN


  // A fused step: its instructions one after the other, at naming the one
  // running (a failure stops there).
#define KV_SHAPE_BODY(shape, xVar, yVar)                                                        \
  do {                                                                                          \
    constexpr Shape kS = shape;                                                                 \
    constexpr bool kMark = kS == kShapeMarkXCall || kS == kShapeMarkXYOpCall;                   \
    constexpr bool kAddr = kS == kShapeAX || kS == kShapeAXStore || kS == kShapeAXYOpStore ||   \
                           kS == kShapeAXYOpStoreFor;                                           \
    constexpr bool kY = kS == kShapeXYOp || kS == kShapeXYOpStore || kS == kShapeXYOpJmpf ||    \
                        kS == kShapeAXYOpStore || kS == kShapeAXYOpStoreFor ||                  \
                        kS == kShapeMarkXYOpCall;                                               \
    constexpr bool kOfs = kS == kShapeVarOfs || kS == kShapeVarOfsInd;                         \
    constexpr bool kInd = kS == kShapeVarOfsInd;                                                \
    constexpr bool kOp = kS != kShapeAX && kS != kShapeAXStore && kS != kShapeMarkXCall &&      \
                         !kOfs;                                                                 \
    constexpr bool kStore = kS == kShapeXOpStore || kS == kShapeXYOpStore ||                    \
                            kS == kShapeAXStore || kS == kShapeAXYOpStore ||                    \
                            kS == kShapeAXYOpStoreFor;                                          \
    constexpr bool kJmpf = kS == kShapeXOpJmpf || kS == kShapeXYOpJmpf;                         \
    constexpr bool kFor = kS == kShapeAXYOpStoreFor;                                            \
    const Step* kv_st = ir;                                                                     \
    if constexpr (kS == kShapeAXYOpStore || kS == kShapeAXYOpStoreFor) {                        \
      /* v := x op y when both operands lie at or below the top: the pushes */                  \
      /* cannot change them, so they are read first and the cells written */                    \
      /* once, with the effects of the five instructions in order. */                           \
      if (KV_STORE_FAST(xVar, yVar)) {                                                          \
        if constexpr (kFor) {                                                                   \
          at += 5;                                                                              \
          pc = at + 1;                                                                          \
          KV_FOR(ir->aux2, ir[5]);                                                              \
        } else {                                                                                \
          pc = at + 5;                                                                          \
        }                                                                                       \
        break;                                                                                  \
      }                                                                                         \
    }                                                                                           \
    if constexpr (kMark) {                                                                      \
      KV_MARK(*kv_st);                                                                          \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    if constexpr (kAddr) {                                                                      \
      KV_LDA(*kv_st);                                                                           \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    KV_OPERAND(*kv_st, xVar);                                                                   \
    ++kv_st, ++at;                                                                              \
    if constexpr (kY) {                                                                         \
      KV_OPERAND(*kv_st, yVar);                                                                 \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    if constexpr (kOfs) {                                                                       \
      PutInt(cells[t], Wrap(int64_t{cells[t].Int()} + kv_st->y));                               \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    if constexpr (kInd) {                                                                       \
      StackCell* kv_src = KV_CELL_AT(cells[t].Int());                                           \
      if (!kv_src) KV_FAIL(kStatusInternal);                                                    \
      CopyTemporary(cells[t], *kv_src);                                                         \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    if constexpr (kOp) {                                                                        \
      KV_INTOP(ir->aux);                                                                        \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    if constexpr (kStore) {                                                                     \
      KV_STORE();                                                                               \
      ++kv_st, ++at;                                                                            \
    }                                                                                           \
    pc = at + 1;                                                                                \
    if constexpr (kJmpf) {                                                                      \
      KV_JMPF(*kv_st);                                                                          \
    } else if constexpr (kFor) {                                                                \
      KV_FOR(ir->aux2, *kv_st);                                                                 \
    } else if constexpr (kMark) {                                                               \
      KV_CALL(*kv_st);                                                                          \
    } else {                                                                                    \
      pc = at;                                                                                  \
    }                                                                                           \
  } while (0);                                                                                  \
  KV_NEXT();
// The suffix gives X, then Y, with v for a variable and c for a constant. Shapes without a Y are
// decoded with Y as c, so their cv and vv labels are not reached; they exist to give each shape a
// full row of four.
#define KV_FUSED(shape)                          \
  f_##shape##_cc : KV_SHAPE_BODY(shape, false, false) \
  f_##shape##_cv : KV_SHAPE_BODY(shape, false, true)  \
  f_##shape##_vc : KV_SHAPE_BODY(shape, true, false)  \
  f_##shape##_vv : KV_SHAPE_BODY(shape, true, true)
  KV_FUSED(kShapeXOp)
  KV_FUSED(kShapeXOpStore)
  KV_FUSED(kShapeXOpJmpf)
  KV_FUSED(kShapeXYOp)
  KV_FUSED(kShapeXYOpStore)
  KV_FUSED(kShapeXYOpJmpf)
  KV_FUSED(kShapeAX)
  KV_FUSED(kShapeAXStore)
  KV_FUSED(kShapeAXYOpStore)
  KV_FUSED(kShapeAXYOpStoreFor)
  KV_FUSED(kShapeMarkXCall)
  KV_FUSED(kShapeMarkXYOpCall)
  KV_FUSED(kShapeVarOfs)
  KV_FUSED(kShapeVarOfsInd)
#undef KV_FUSED
#undef KV_SHAPE_BODY
#undef KV_STORE_FAST

s_end:
  // The program ran past its last instruction. at is the index just behind the code, and that is
  // what the message shows.
  status = kStatusInternal;
  goto stop;

s_other:
  // The handlers work on the state, so all registers kept in locals are written back first. pc
  // already points to the next instruction, which CALL saves as the return address.
  s_.pc = pc;
  s_.t = t;
  s_.b = fb;
  s_.frameMarkDepth = depth;
  s_.instrIndex = at;
  s_.instructionBudget = budget;
  s_.current = s_.code[static_cast<size_t>(at)];
  Execute(s_.current);
  if (!s_.running) {
    // The handler has stopped the machine and set the status, so this returns directly; going
    // through stop would replace that status with the local one.
    s_.instrIndex = at;
    return false;
  }
  // Everything a handler may have moved is read back: the top, the frame base, the mark depth, and
  // the budget, which WriteString also draws on.
  t = s_.t;
  fb = s_.b;
  depth = s_.frameMarkDepth;
  budget = s_.instructionBudget;
  // This is where the fast loop gives up its assumption about t. s_.pc already holds the next
  // instruction, so the careful loop can go on from the state as it stands.
  if (!inRange(t) || s_.lastCode != lastCode) return true;
  pc = s_.pc;
  if (static_cast<uint32_t>(pc) > static_cast<uint32_t>(lastCode)) {
    at = pc;
    status = kStatusInternal;
    goto stop;
  }
  KV_NEXT();

kv_fail:
  // In a fused step pc may still point just behind the first instruction, so it is set again from
  // at, the one that failed.
  pc = at + 1;
stop:
#undef KV_NEXT
#undef KV_FAIL
#undef KV_JUMP
#undef KV_CELL_AT
#undef KV_LDA
#undef KV_LDC
#undef KV_LDV
#undef KV_OPERAND
#undef KV_INTOP
#undef KV_STORE
#undef KV_JMPF
#undef KV_FOR
#undef KV_MARK
#undef KV_CALL
#undef KV_RET
  // This is the common exit for a halt, a failure or an exhausted budget. The locals go back into
  // the state so that the caller sees the same registers as after a careful run.
  s_.pc = pc;
  s_.t = t;
  s_.b = fb;
  s_.frameMarkDepth = depth;
  s_.instrIndex = at;
  s_.instructionBudget = budget;
  Stop(s_, status);
  return false;
}

// Counts one unit against the instruction budget.
bool Machine::Charge() {
  // A negative budget is unlimited and is never counted down. With a budget of 3, three charges
  // succeed and the fourth stops the machine with kStatusBudget.
  if (s_.instructionBudget < 0) return true;
  if (s_.instructionBudget == 0) {
    Fail(kStatusBudget);
    return false;
  }
  --s_.instructionBudget;
  return true;
}

// Carries out one instruction on the state, with s_.pc already at the next one. Each case either
// returns or breaks out to the failure at the end, so an opcode without a case is an internal
// error.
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
      // The same walk along the static links as in s_updisp; a change to one has to be made in the
      // other, since which of them runs depends on the loop in use.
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
      // The condition is tested before the pop, and pc is set only when it is false.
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
      // Real constants are numbered from 1 to kRealConstCapacity.
      if (y < 1 || y > kRealConstCapacity) return Fail(kStatusInternal);
      if (StackCell* c = PushCell(s_)) c->SetReal(s_.reals[static_cast<size_t>(y)]);
      return;
    }
    case Op::FLOAT: {
      // y says how deep the integer lies: 0 converts the top cell, 1 the one below it, as needed
      // when a left operand is an integer and the right one is already pushed.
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
      // The value is deepest, then the field width, then the number of decimals on top.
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
    // Case-table entries are data for CaseDispatch. Running into one means that control left its
    // proper path, so it falls through to the failure.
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
  // Room for the whole variable area is tested now, before parameters are pushed, and not just for
  // the seven control cells.
  if (int64_t{s_.t} + n > kStackTop || int64_t{s_.t} + 7 > kStackTop) return Fail(kStatusStorage);
  if (n < 7 || s_.t < -1) return Fail(kStatusInternal);
  if (s_.frameMarkDepth >= kMaxCalls) return Fail(kStatusBaseZero);
  // Seven control cells are reserved: result, return address, static link, caller's base,
  // identifier, string list and map list. With t = 10 they are cells 11 to 17.
  s_.t += 7;
  s_.frameMarks[static_cast<size_t>(++s_.frameMarkDepth)] = s_.t;
  StackCell* c = &s_.stack[static_cast<size_t>(s_.t)];
  c[0].Clear();
  c[-1].Clear();
  c[-2].Clear();
  c[-2].SetInt(y);
  c[-3].Clear();
  // Until the call, the cell for the caller's base holds the frame size less one. For t = 10 and n
  // = 9 it is cell 14 with the value 8; Call adds the base 11 and gets 19 as the frame's last
  // cell.
  c[-3].SetInt(n - 1);
}

void Machine::Call(int32_t y) {
  // y is the distance from the top down to the frame base. With the base at 11 and two parameters
  // in cells 18 and 19, y is 8.
  int32_t h = Wrap(int64_t{s_.t} - y);
  if (!ValidCell(h) || !ValidCell(h + 6) || h + 6 > s_.t) return Fail(kStatusInternal);
  StackCell* frame = &s_.stack[static_cast<size_t>(h)];
  const IdentEntry* r = Ident(frame[4].Int());
  if (!r) return;
  int32_t level = r->level;
  if (level + 1 >= kDisplayCapacity) return Fail(kStatusInternal);
  // The size left by MarkStack has to be read here, because the caller's base is written into the
  // same cell below.
  int64_t e = int64_t{frame[3].Int()} + h;
  if (e > kStackTop) return Fail(kStatusStorage);
  // An end below the top would mean that more was pushed than the routine's area holds.
  if (e < s_.t) return Fail(kStatusInternal);
  s_.display[static_cast<size_t>(level + 1)] = h;
  frame[1].SetInt(s_.pc);
  // The static link is the base of the enclosing routine's current frame, one display level
  // further out than the entry just set. UPDISP follows it after a return.
  frame[2].SetInt(s_.display[static_cast<size_t>(level)]);
  frame[3].SetInt(s_.b);
  // Parameters already lie below t and are kept; the locals above them start out cleared, so a
  // string variable begins with 0, meaning no slot.
  for (int64_t i = int64_t{s_.t} + 1; i <= e; ++i) s_.stack[static_cast<size_t>(i)].Clear();
  frame[0].Clear();
  s_.b = h;
  s_.t = static_cast<int32_t>(e);
  s_.pc = r->address;
}

void Machine::ClearMap(MapEntry& m) {
  // The slots have to be released while the entries still name them; after Clear nothing would
  // refer to them any more.
  if (m.elementType == kTypeString)
    m.map->ForEach([&](int32_t, int32_t v) { ReleaseSlot(s_, v); });
  m.map->Clear();
  // A current key of -1 means that no element is in the window. The bounds return to those of an
  // empty map, so the first written key sets both.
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
    // The result cell at the base keeps its slot for the caller when a function returns; it just
    // leaves the list.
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
      // The window may hold a newer value than the map. It is put back before ClearMap runs, so
      // that in a map of strings the slot of the current element is released along with the
      // others.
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
  // A caller's frame always lies below its callee's. This also stops a return from the main
  // program, whose caller is set to -1.
  if (!ValidCell(caller) || caller >= b) return Fail(kStatusInternal);
  ReleaseFrame(function);
  // For a base of 11, a function leaves t = 11 with its result on top, and a procedure leaves 10,
  // the top before its MARK. Parameters and locals are dropped together. The lists are released
  // first, while the frame is still in place.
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
  // The selector is removed whether or not a label fits, so each branch starts with the same
  // stack.
  if (!PopCells(s_, 1)) return;
  int32_t h = y;
  // The table is made of pairs: the first entry's y is a label and the second's y the address of
  // its branch. For entries at 50 to 53 and a selector equal to the label at 52, pc is taken from
  // entry 53. The walk ends in an error when the next pair is no longer a table entry.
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
  // The stack layout and the tests are those of KV_FOR; the two must agree, since a loop may run
  // through either one.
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
      // One more than the largest 32-bit number still fits here, so a limit of 2147483647 is
      // compared correctly.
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
  // Both bounds belong to the array. The check precedes the pop, so a failure leaves the address
  // and the index on the stack.
  if (i < a->low || i > a->high) return Fail(kStatusIndex);
  PopCells(s_, 1);
  StackCell* base = Top();
  // The offset counts from the low bound: with low 3, index 5 and an element size of 4, the scaled
  // form adds 8 to the base address, the unscaled form 2.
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
  // The room for all y cells is tested in advance, so the block is either pushed without running
  // out of stack or not begun at all.
  if (int64_t{s_.t} + y > kStackTop) return Fail(kStatusStorage);
  if (y > 0 && (!ValidCell(a) || !ValidCell(Wrap(int64_t{a} + y - 1))))
    return Fail(kStatusInternal);
  int32_t prepared = PreparedFrame(s_);
  for (int32_t i = 0; i < y; ++i) {
    StackCell src = s_.stack[static_cast<size_t>(a + i)];
    StackCell* c = PushCell(s_);
    if (!c) return;
    // A cell that holds a string cannot just be copied: two cells would then name one slot, and
    // the first to be released would empty the other.
    if (src.tag != kTagString) {
      *c = CopyOf(src);
      continue;
    }
    // The copy gets its own string. Copies pushed as parameters of a call
    // being prepared belong to that call's frame.
    if (prepared >= 0 && prepared <= s_.b) prepared = -1;
    // The link is made before the text is copied. CopyStringToCell sees a fresh cell with 0 and
    // would register it with a frame; as the cell is already tagged as a string,
    // RegisterStringCell leaves it on this list.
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
    // If either side is a string cell, the target gets a text of its own; other cells take the
    // plain store, which respects map windows.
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
    // Bounds the memory taken by input without any blanks; the rest of such a token stays for the
    // next read.
    if (token.size() > 1024) break;
    ch = std::fgetc(stdin);
  }
  // The line end is put back so that a following READLN finds it. Without this, that READLN would
  // skip the whole next line.
  if (ch == '\n') std::ungetc(ch, stdin);
  return token;
}

std::string ReadRestOfLine() {
  std::string line;
  int ch;
  while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') {
    // Characters beyond the longest allowed string are still read, so the line is used up, but
    // they are not kept.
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
  // The type is checked before anything is read, so a faulty instruction uses up no input.
  if (type != kTypeInteger && type != kTypeReal && type != kTypeChar && type != kTypeString)
    return Fail(kStatusInternal);
  std::string text;
  if (s_.inputHook) {
    s_.inputHook(*target, type, 0, text);
  } else {
    switch (type) {
      // Text without leading digits gives 0, and a number too large for 32 bits is cut to its low
      // 32 bits.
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
  // Strings reach the variable here for both sources, hook and standard input, so that the old
  // slot is released and the cell registered in one place.
  if (type == kTypeString && !AssignTextToVariable(s_, address, text)) return Fail(kStatusString);
  PopCells(s_, 1);
}

void Machine::ReadLine() {
  int next = std::fgetc(stdin);
  if (next == EOF) return Fail(kStatusEndOfFile);
  // The character was taken just to notice the end of the file. It goes back because it may be the
  // very line end that the loop below looks for.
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
  // With a width, the width is on top and the value one below it.
  StackCell* v = Top(withWidth ? 1 : 0);
  StackCell* w = withWidth ? Top(0) : nullptr;
  if (!v || (withWidth && !w)) return;
  int32_t width = w ? w->Int() : 0;
  std::string text;
  switch (type) {
    case kTypeInteger: text = IntegerText(v->Int(), width); break;
    // Without a width a real gets 23 columns, which leaves 15 significant digits.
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
  // The two low bits tell which operands are strings: 1 the left, 2 the right, 3 both, 0 neither.
  // An operand that is not a string is a single character held in the cell. Bits 4 and 8 mark the
  // left and the right string as temporaries to be released.
  int form = y & 3;
  bool leftString = form == 1 || form == 3, rightString = form == 2 || form == 3;
  int32_t leftSlot = l->Int(), rightSlot = r->Int();
  // The characters are kept in locals because the views below point at them and must stay valid
  // until the text has been copied.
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
  // AllocateSlot hands out free slots only, so neither operand's buffer can be overwritten or
  // moved as long as both slots are in use.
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
  // Temporaries are released after their text has been copied. With y = 7 both operands are
  // strings and just the left one is given back; the right one still belongs to a variable or
  // constant.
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
    // Compared as unsigned, so characters from 128 upwards sort after the ASCII ones even where
    // char is signed.
    auto ca = static_cast<uint8_t>(a[i]), cb = static_cast<uint8_t>(b[i]);
    if (ca != cb) cmp = ca < cb ? -1 : 1;
  }
  if (cmp == 0 && a.size() != b.size()) cmp = a.size() < b.size() ? -1 : 1;
  // The operand y carries the accepted outcomes as bits: 16 for equal, 32 for greater, 64 for
  // less. "abc" against "abd" gives 64, so a comparison with 16 and 64 set, less or equal, is
  // true.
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
  // Only a string of exactly one character can become a character; an empty one is an error too.
  if (text.size() != 1) return Fail(kStatusString);
  target->SetByte(static_cast<uint8_t>(text[0]));
  if (y & 8) ReleaseSlot(s_, sc->Int());
  PopCells(s_, 2);
}

// Gives a variable without a string an empty one, so that later code can rely on a slot. A
// variable that has one is left alone, and the address stays on the stack in both cases.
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
    // Positions count from 1, so index 1 is text[0]. The view is still valid after the pop,
    // because popping a cell does not release its slot.
    c->SetByte(static_cast<uint8_t>(text[static_cast<size_t>(index - 1)]));
  }
}

// The variable takes over the slot itself, with no copy, so the string on the stack has to be a
// temporary that no other cell owns. Assigning a variable the slot it already has releases
// nothing.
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
  // At most 1024 cells are looked at, one character in each, and a zero byte ends the text
  // earlier.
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
  // The slot number replaces the address, so the stack keeps its height.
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
  // A negative position replaces the whole string by the one character. Otherwise y counts from 1:
  // in "cat", position 1 with 'b' gives "bat". The change is made on a copy and assigned as a new
  // text, so a constant's slot is never altered.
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
  // The source keeps its string: the target gets a slot of its own, unlike in AssignString, which
  // hands the slot over.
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
    // A text wider than the field gives a negative count, and the loop writes nothing.
    int64_t blanks = int64_t{std::min(wc->Int(), kMaxFieldWidth)} - static_cast<int64_t>(text.size());
    // One output call per blank.
    for (int64_t i = 0; i < blanks; ++i) {
      // The first blank is covered by the instruction's own charge and each further one costs a
      // unit. "abc" in width 10 needs 7 blanks and 6 extra units, so a wide field cannot produce
      // output for free under a limit.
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
    // The parameter gets its own copy, so the routine may change it without touching the caller's
    // variable. Without copy, the temporary already on the stack is taken over and just freed of
    // its old tag and map fields.
    c->Clear();
    c->SetInt(slot);
  } else {
    c->mapNumber = 0;
    c->windowAddress = 0;
    c->tag = kTagNone;
  }
  int32_t frame = PreparedFrame(s_);
  // Linking to the frame being prepared makes the called routine's return release the string. With
  // no such frame, the frame that owns the cell does.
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
    // Cells behind the end of the text are set to zero, so nothing of an earlier, longer text
    // remains: "ab" into four cells gives a, b, 0, 0. A longer text is cut at y characters.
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
  // The window's address stays on the stack as the result; the element is then read and written
  // through that cell like an ordinary variable.
  int32_t w = Top()->Int();
  StackCell* window = Cell(w);
  if (!window) return;
  MapFields& f = m->fields;
  // The window is one cell that shows one element at a time. Before it moves on, a value changed
  // since it was fetched is put into the map. If key 3 was fetched as 10 and the cell now holds
  // 12, selecting key 7 first stores 12 under 3.
  if (f.currentKey >= 0 && window->Int() != f.fetchedValue) {
    m->map->Put(f.currentKey, window->Int());
    // The bounds grow when a value is written back, so merely looking up a key does not widen
    // them.
    f.highKey = std::max(f.highKey, f.currentKey);
    f.lowKey = std::min(f.lowKey, f.currentKey);
  }
  int32_t v = m->map->Get(key);
  // A missing element reads as 0, which for a map of strings is the number of no string.
  if (v == -1) v = 0;
  window->SetInt(v);
  // Kept for the comparison at the next selection, so an element that was just read causes no
  // write to the map.
  f.fetchedValue = v;
  window->mapNumber = y;
  window->windowAddress = w;
  f.currentKey = key;
}

void Machine::MapBound(int32_t x, int32_t y) {
  // Here x is the map and y chooses the bound, whereas MAPSEL has the map in y.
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
  // The opcode numbers fall into groups: 139 to 144 compare reals, 145 to 150 integers, 151 is OR,
  // and what is left is AND. Within both comparison groups the order is the same: equal, not
  // equal, less, less or equal, greater, greater or equal.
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
  // The operands have been evaluated by now, so the left cell can be cleared for the result.
  PopCells(s_, 1);
  StackCell* c = ResultCell();
  c->SetBool(v);
}

void Machine::IntArith(int op) {
  StackCell* l = Top(1);
  StackCell* r = Top(0);
  if (!l || !r) return;
  // The 64-bit operands make each result exact; the cut to 32 bits happens once, at the end, as in
  // IntOp.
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
  // The conversion is tested before anything is popped, so a result that does not fit Real48 stops
  // the machine with both operands in place.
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
  // The signature's first letter describes the result and each further one a parameter, so its
  // length less one is the number of arguments. Without a signature the call has no arguments and
  // no result.
  int32_t n = sig.empty() ? 0 : static_cast<int32_t>(sig.size()) - 1;
  if (n > kBuiltinArgCount) return Fail(kStatusInternal);
  if (s_.t - n + 1 < 0) return Fail(kStatusInternal);
  // The arguments are the topmost n cells, the first one deepest: with t = 12 and n = 3 they are
  // cells 10 to 12.
  int32_t first = s_.t - n + 1;

  BuiltinArgs args{};
  std::array<int32_t, kBuiltinArgCount> varAddress{};
  for (int32_t k = 0; k < n; ++k) {
    char letter = sig[static_cast<size_t>(k + 1)];
    const StackCell& cell = s_.stack[static_cast<size_t>(first + k)];
    varAddress[static_cast<size_t>(k)] = -1;
    // A capital letter other than E or A marks a variable parameter. Its cell holds an address;
    // the built-in works on a copy of the variable, and the address is kept for copying the result
    // back. -1 marks the other parameters.
    if (letter >= 'A' && letter <= 'Z' && letter != 'E' && letter != 'A') {
      StackCell* var = Cell(cell.Int());
      if (!var) return;
      varAddress[static_cast<size_t>(k)] = cell.Int();
      args[static_cast<size_t>(k)] = *var;
    } else {
      args[static_cast<size_t>(k)] = cell;
    }
  }
  // The result starts as a copy of the first argument, which is what comes out if the built-in
  // sets none.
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
    // The call-site string has one entry per argument, and entries differ in length: six
    // characters after E, e or A, otherwise one. With entry lengths 1, 6 and 1 the third entry
    // starts at position 7.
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
    // Tag, link, map number and window address come from the variable itself, so the copy back
    // cannot take it out of its frame's list or separate it from its map.
    updated.tag = var.tag;
    updated.SetLink(var.Link());
    updated.mapNumber = var.mapNumber;
    updated.windowAddress = var.windowAddress;
    if (var.tag == kTagString || var.tag == kTagWindow)
      var.SetInt(updated.Int());
    else
      var = updated;
    // A string variable that had no slot before the call and has one now is not on its frame's
    // list yet; without registering it, its string would outlive the frame.
    if (sig[static_cast<size_t>(k + 1)] == 'S' && oldSlot == 0 && var.Int() != 0 &&
        var.tag != kTagString)
      RegisterStringCell(s_, address);
  }
  if (!PopCells(s_, n)) return;
  if (!sig.empty() && (sig[0] == 'F' || sig[0] == 'f')) {
    // The result is pushed after the arguments are popped and so lands in the first argument's
    // cell; it was held in a local, since this push clears that cell.
    StackCell* c = PushCell(s_);
    if (c) *c = CopyOf(result);
  }
}

}  // namespace

// Prepares the state for a fresh run, executes it and reports. True means that the program reached
// HALT; any other end gives false with a message in errorMessage. A state can be run again, as
// what the last run changed in registers, display, files, maps and stack is set up anew here.
bool Interpret(InterpreterState& state, std::string_view parameters, ScriptSession* session) {
  state.parameters.assign(parameters.substr(0, 255));
  state.running = true;
  state.session = session;
  state.errorMessage.clear();
  for (auto& f : state.files) f = FileTableEntry{};
  state.status = kStatusRunning;
  state.instrIndex = 0;
  state.frameMarkDepth = 0;
  // Calls overwrite the display, so each run starts from a copy of the loaded one.
  state.display = state.initialDisplay;
  if (state.maps)
    for (int32_t i = 1; i <= state.mapCount; ++i) {
      MapEntry& m = state.maps[static_cast<size_t>(i)];
      // The map's bounds and window fields go back to their values as loaded, and the entries of
      // the previous run are dropped.
      m.fields = m.loaded;
      if (m.map) m.map->Clear();
    }

  auto& s = state.stack;
  state.b = 0;
  s[1].Clear();
  s[2].Clear();
  s[3].Clear();
  // The main program's frame has base 0 and no caller. The -1 makes a stray return from it fail
  // the caller check in Return.
  s[3].SetInt(-1);
  int32_t k = state.mainBlock;
  // k has to be below blockCount and not just equal to it, because the size of the main frame is
  // taken from block k + 1.
  bool ok = state.idents && state.blocks && k >= 1 && k < state.blockCount;
  int32_t program = ok ? state.blocks[static_cast<size_t>(k)].lastIdent : -1;
  ok = ok && program >= 0 && program <= state.identCount;
  if (!ok) {
    Stop(state, kStatusInternal);
  } else {
    s[4].Clear();
    s[4].SetInt(program);
    if (k < kDisplayCapacity) state.display[static_cast<size_t>(k)] = 0;
    // The frame covers cells 0 to varSize - 1, so an area of 20 cells gives t = 19. The range is
    // tested just below, before the loop starts.
    state.t = state.blocks[static_cast<size_t>(k + 1)].varSize - 1;
    state.pc = state.idents[static_cast<size_t>(program)].address;
    if (state.t > kStackTop) Stop(state, kStatusStorage);
    else if (state.t < -1) Stop(state, kStatusInternal);
  }
  // A state's first run finds every cell still zero.
  if (!s.fresh)
    for (size_t i = 5; i < s.size(); ++i) s[i].Clear();
  // From now on the stack may hold leftovers of this run, so the next one has to clear it. Cells
  // below 5 are not part of that clearing, as the frame's control cells were filled in above.
  s.fresh = false;

  if (state.running) Machine(state).Run();
  state.running = false;
  if (state.status == kStatusHalted) return true;
  // instrIndex is the instruction at which the machine stopped, or 0 if the preparation failed
  // before any was run.
  state.errorMessage = ErrorMessage(state.instrIndex, state.status);
  return false;
}

}  // namespace kiv
