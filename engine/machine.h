// The script machine: Interpret, and the operations on cells, string slots
// and maps that the instructions, the standard functions and the built-in
// gate share. Every index taken from code or stack is checked here; a bad
// one stops the machine instead of touching memory outside a table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {

// Longest string a slot may hold; longer results are string errors.
constexpr int32_t kMaxStringLength = 16 * 1024 * 1024;
// Field widths of the write instructions are taken up to this value.
constexpr int32_t kMaxFieldWidth = 65535;

// Runs the module loaded into state from its main block. True when it
// halted normally (status 1); false after a run-time error, with the
// message in state.errorMessage.
bool Interpret(InterpreterState& state, std::string_view parameters, ScriptSession* session);

// For the fast loop's tests: the family of the step the translator makes of
// each instruction of the module loaded into state ("" for one that runs on
// its own, else "shape N", "op N" or "pinned N": a fused run, with its
// operation fixed, or over pinned levels), and every family it has.
std::vector<std::string> TranslatedStepFamilies(InterpreterState& state);
std::vector<std::string> StepFamilies();

// The text of a status ("Division by zero", ...), and the full message
// "Error in interpretor code at [<index>] because of: <text>".
std::string_view StatusText(uint8_t status);
std::string ErrorMessage(int32_t instrIndex, uint8_t status);

// --- machine control ---
// (Inline: every instruction of the checked loop and every standard
// function goes through these.)
// Sets the status and clears the running flag (the loop ends).
inline void Stop(InterpreterState& state, uint8_t status) {
  state.status = status;
  state.running = false;
}
constexpr bool ValidCell(int32_t index) { return index >= 0 && index <= kStackTop; }
// The cell at index, or nullptr after stopping with status 9.
inline StackCell* CellAt(InterpreterState& state, int32_t index) {
  if (!ValidCell(index)) {
    Stop(state, kStatusInternal);
    return nullptr;
  }
  if (index > state.t) state.readAboveTop = true;
  return &state.stack[static_cast<size_t>(index)];
}
// The cell depth places below the top (0 = top), or nullptr after status 9.
inline StackCell* TopCell(InterpreterState& state, int32_t depth = 0) {
  return CellAt(state, static_cast<int32_t>(static_cast<uint32_t>(int64_t{state.t} - depth)));
}
// Pushes a cleared cell; nullptr after status 2 when the stack is full.
inline StackCell* PushCell(InterpreterState& state) {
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
inline bool PushInt(InterpreterState& state, int32_t value) {
  StackCell* c = PushCell(state);
  if (c) c->SetInt(value);
  return c != nullptr;
}
// Drops n cells; status 9 when that would go below cell 0.
inline bool PopCells(InterpreterState& state, int32_t n) {
  if (n < 0 || int64_t{state.t} - n < -1) {
    Stop(state, kStatusInternal);
    return false;
  }
  state.t -= n;
  return true;
}
// The display entry of a level, or -1 after status 9.
inline int32_t DisplayAt(InterpreterState& state, int32_t level) {
  if (level < 0 || level >= kDisplayCapacity) {
    Stop(state, kStatusInternal);
    return -1;
  }
  return state.display[static_cast<size_t>(level)];
}

// --- reals ---
long double CellReal(const StackCell& cell);
// Stores x rounded to 48 bits; status 8 when out of range (cell unchanged).
bool StoreReal(InterpreterState& state, StackCell& cell, long double x);

// --- string slots ---
// (The common paths inline: every string instruction takes or gives up a
// slot.)
// Steps 2 and 3 of an allocation: the rotating scan for an allocated but
// free slot, then the lowest slot never allocated; -1 when there is none.
int32_t FindFreeSlot(InterpreterState& state);
// Gives the slot the capacity for length and a buffer that holds length
// characters and the NUL, keeping its text; false without memory.
bool EnsureSlotCapacity(StringSlot& s, int32_t length);

[[gnu::always_inline]] inline bool AllocateSlot(InterpreterState& state, int32_t length, int32_t& slot) {
  if (!state.slots || length < 0 || length > kMaxStringLength) return false;
  const SlotEntry* const table = state.slots.get();
  StringSlot* s = nullptr;
  int32_t found = -1;
  // 1. Recently released slots (entry 9 is filled but not consulted).
  for (int i = 0; i < kFreeSlotCacheSize - 1; ++i) {
    int32_t& entry = state.freeSlotCache[static_cast<size_t>(i)];
    const int32_t c = entry;
    if (c <= 0 || c > kMaxSlot) continue;
    StringSlot* p = table[static_cast<size_t>(c)].get();
    if (!p) continue;
    if (!p->inUse) {
      s = p;
      found = c;
      break;
    }
    entry = -1;
  }
  if (!s) {
    found = FindFreeSlot(state);
    if (found < 0) return false;
    s = table[static_cast<size_t>(found)].get();
  }
  // A reused buffer is usually large enough already.
  const bool fits = s->text && s->allocated > length && s->capacity >= SlotCapacityFor(length);
  if (!fits && !EnsureSlotCapacity(*s, length)) return false;
  s->inUse = 1;
  s->length = length;
  slot = found;
  return true;
}

// Records a released slot in the first free-slot cache entry that holds
// 0 or less (none: the cache keeps what it has).
[[gnu::always_inline]] inline void CacheReleasedSlot(InterpreterState& state, int32_t slot) {
  static_assert(kFreeSlotCacheSize == 10);
  int32_t* const c = state.freeSlotCache.data();
#if defined(__SSE2__)
  // Entries 0 to 7 tested at once: the lanes holding more than 0.
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 4));
  const int taken = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(low, zero))) |
                    (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(high, zero))) << 4);
  if (taken != 0xff) {
    c[__builtin_ctz(~taken & 0xff)] = slot;
    return;
  }
  if (c[8] <= 0)
    c[8] = slot;
  else if (c[9] <= 0)
    c[9] = slot;
#else
  for (int i = 0; i < kFreeSlotCacheSize; ++i)
    if (c[i] <= 0) {
      c[i] = slot;
      return;
    }
#endif
}

[[gnu::always_inline]] inline void ReleaseSlot(InterpreterState& state, int32_t slot) {
  // Slot 0 is the empty string and constants are referred to by the code:
  // neither may be emptied by a run.
  if (slot <= 0 || slot > kMaxSlot || !state.slots) return;
  if (state.constantSlot && state.constantSlot[static_cast<size_t>(slot)]) return;
  StringSlot* s = state.slots.get()[slot].get();
  if (!s) return;
  s->inUse = 0;
  s->length = 0;
  if (s->text) s->text[0] = '\0';
  CacheReleasedSlot(state, slot);
}

bool GrowSlot(InterpreterState& state, int32_t length, int32_t slot);
// The slot's text; empty for slot 0 and for numbers that name no slot.
[[gnu::always_inline]] inline std::string_view SlotText(const InterpreterState& state, int32_t slot) {
  if (!state.slots || slot < 0 || slot > kMaxSlot) return {};
  const StringSlot* s = state.slots[static_cast<size_t>(slot)].get();
  if (!s || !s->text || s->length <= 0) return {};
  return {s->text.get(), static_cast<size_t>(std::min(s->length, s->allocated - 1))};
}
// A string operand: its slot's text (as SlotText), and whether the slot is
// in use -- a text in a free slot is not safe from an allocation, which may
// take that slot and move its buffer.
struct SlotOperand {
  std::string_view text;
  bool inUse = true;
};
inline SlotOperand OperandOfSlot(const InterpreterState& state, int32_t slot) {
  SlotOperand o;
  if (!state.slots || slot < 0 || slot > kMaxSlot) return o;
  const StringSlot* s = state.slots[static_cast<size_t>(slot)].get();
  if (!s) return o;
  o.inUse = s->inUse != 0;
  if (s->text && s->length > 0)
    o.text = {s->text.get(), static_cast<size_t>(std::min(s->length, s->allocated - 1))};
  return o;
}
// A new slot holding text; false when no slot is free.
bool NewStringSlot(InterpreterState& state, std::string_view text, int32_t& slot);
// Links cell address into the string or map list of the frame owning it.
void RegisterCellInOwningFrame(InterpreterState& state, int32_t address);
[[gnu::always_inline]] inline void RegisterStringCell(InterpreterState& state, int32_t address) {
  // A string variable above the frame base is the current frame's own.
  const int32_t b = state.b;
  if (address > b && address <= kStackTop && b >= 0 && b <= kStackTop - 6 && state.idents) {
    StackCell& a = state.stack[static_cast<size_t>(address)];
    if (a.mapNumber < 1) {
      if (a.tag != kTagString) {
        StackCell& head = state.stack[static_cast<size_t>(b + 5)];
        a.SetLink(head.Int());
        a.tag = kTagString;
        head.SetInt(address);
      }
      return;
    }
  }
  RegisterCellInOwningFrame(state, address);
}
// Gives the cell at target its own slot holding a copy of source's string.
bool CopyStringToCell(InterpreterState& state, const StackCell& source, int32_t target);
// The string variable at target takes a new slot with text (its previous
// slot released; an unassigned variable is linked into its frame).
bool AssignTextToVariable(InterpreterState& state, int32_t target, std::string_view text);
// The same as assigning the variable's text followed by value (the same slot
// numbers, the same free-slot cache), without copying the text it has. value
// must not lie in a slot's buffer.
bool AppendTextToVariable(InterpreterState& state, int32_t target, std::string_view value);

// --- output ---
void WriteOutput(InterpreterState& state, std::string_view text, bool newline);

// --- number texts ---
// Decimal, padded on the left with blanks to width (never cut).
std::string IntegerText(int32_t value, int32_t width);
// Exponent notation in field width w: d = w - 8 significant digits (2..18),
// four-digit exponent, e.g. " 1.50000000000000E+0000" for w = 23.
std::string RealExponentText(long double value, int32_t width);
// Fixed notation with n decimals (at most 18), padded to width; 1e36 and
// above in exponent notation with 18 digits.
std::string RealFixedText(long double value, int32_t width, int32_t decimals);

}  // namespace kiv
