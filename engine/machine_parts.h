// The machine's parts as its three files share them: the Machine class
// (one run over a state), the decoded step the translator makes for the
// fast loop, and the cell helpers both loops use. Only engine/machine.cpp,
// translator.cpp, fastloop.cpp and checkedloop.cpp include this.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/machine.h"
#include "engine/opcodes.h"

namespace kiv::vm {


// Wrapping 32-bit arithmetic, as the machine's registers behave.
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The fast loop's helpers must be inlined: one left as a call would keep
// the loop's registers (pc, t) in memory. g++ and clang both take these.
// Unoptimized and sanitized builds (the tests' and the fuzzers') call them
// instead: inlined into each of the loop's step codes they would take many
// minutes to compile there.
#if defined(__SANITIZE_ADDRESS__)
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_SANITIZED 1
#endif
#endif
#if defined(__OPTIMIZE__) && !defined(KV_SANITIZED)
#define KV_INLINE __attribute__((always_inline))
#define KV_INLINE_FN [[gnu::always_inline]] inline
// The step codes with an operation fixed or over pinned levels have code of
// their own; elsewhere they share their shape's (which does the same).
#define KV_EVERY_STEP_CODE 1
#else
#define KV_INLINE
#define KV_INLINE_FN inline
#endif

// Opcode numbers as bytes, for the switch of the fast loop.
#define KV_OPCODE(num, name, x, y, pops, pushes, text) constexpr uint8_t kOp##name = num;
#include "engine/opcodes.def"

// Cell access in two words -- the value (8 bytes) and the head (map
// number, window address, tag and pad) -- for the fast loop: when every
// write and read of a cell uses these parts, a read is always served from
// one earlier write of the same part (a wide read over several narrower
// writes stalls the processor).
constexpr int kHeadOffset = 8;
constexpr int kHeadTagShift = 48;  // the tag is byte 6 of the head
static_assert(offsetof(StackCell, mapNumber) == kHeadOffset &&
              offsetof(StackCell, tag) == kHeadOffset + kHeadTagShift / 8);
KV_INLINE_FN uint64_t HeadBits(const StackCell& c) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c) + kHeadOffset, 8);
  return v;
}
KV_INLINE_FN void SetHeadBits(StackCell& c, uint64_t v) {
  std::memcpy(reinterpret_cast<unsigned char*>(&c) + kHeadOffset, &v, 8);
}
KV_INLINE_FN uint64_t ValueBits(const StackCell& c) {
  uint64_t v;
  std::memcpy(&v, c.value, 8);
  return v;
}
KV_INLINE_FN void SetValueBits(StackCell& c, uint64_t v) { std::memcpy(c.value, &v, 8); }
// c.Clear(), then c.SetInt(v).
KV_INLINE_FN void MakeInt(StackCell& c, int32_t v) {
  SetHeadBits(c, 0);
  SetValueBits(c, static_cast<uint32_t>(v));
}
// As MakeInt, in one 16-byte store where the processor has one: for the
// cells of a new frame, written many at a time (their later 8-byte reads
// are served from it).
KV_INLINE_FN void MakeWholeInt(StackCell& c, int32_t v) {
#if defined(__SSE2__)
  _mm_store_si128(reinterpret_cast<__m128i*>(&c), _mm_cvtsi32_si128(v));
#else
  MakeInt(c, v);
#endif
}
// c.SetInt(v): value bytes 4 to 7 are kept.
KV_INLINE_FN void PutInt(StackCell& c, int32_t v) {
  SetValueBits(c, (ValueBits(c) & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(v));
}
// The tag a copy of a cell gets: list membership does not travel.
inline constexpr std::array<uint8_t, 256> kTemporaryTag = [] {
  std::array<uint8_t, 256> tags{};
  for (size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<uint8_t>(i);
  tags[kTagString] = tags[kTagWindow] = kTagNone;
  return tags;
}();
// Copies a cell as a stack temporary (as CopyOf: list membership does not
// travel).
KV_INLINE_FN void CopyTemporary(StackCell& to, const StackCell& from) {
  uint64_t head = HeadBits(from), value = ValueBits(from);
  const uint64_t tag = kTemporaryTag[from.tag];
  head = (head & ~(uint64_t{0xff} << kHeadTagShift)) | (tag << kHeadTagShift);
  SetValueBits(to, value);
  SetHeadBits(to, head);
}
// STORE's effect on its target (as StoreValue, in parts).
KV_INLINE_FN void StoreInto(StackCell& target, const StackCell& v) {
  if (target.tag == kTagString || target.tag == kTagWindow) {
    PutInt(target, v.Int());
    return;
  }
  uint64_t value = ValueBits(v), head = HeadBits(v);
  SetValueBits(target, value);
  if (target.mapNumber < 1)
    SetHeadBits(target, head);
  else
    target.tag = v.tag;
}

// The integer operations: arithmetic, comparisons, OR and AND.
constexpr bool IsIntOp(uint8_t op) {
  return op == kOpSUBI || op == kOpADDI || op == kOpMULI || op == kOpDIVI || op == kOpMODI ||
         (op >= kOpEQI && op <= kOpGEI) || op == kOpOR || op == kOpAND;
}
// An integer operation as a fused step computes it: a comparison as a mask
// of its outcomes (bit 0 greater, bit 1 less, bit 2 equal) under
// kClassCompare, ADDI and SUBI under kClassAddSub (bit 0 set for SUBI),
// anything else (0) through IntOp.
constexpr int16_t kClassCompare = 0x100, kClassAddSub = 0x200;
constexpr int16_t OpClass(uint8_t op) {
  switch (op) {
    case kOpEQI: return kClassCompare | 4;
    case kOpNEI: return kClassCompare | 3;
    case kOpLTI: return kClassCompare | 2;
    case kOpLEI: return kClassCompare | 6;
    case kOpGTI: return kClassCompare | 1;
    case kOpGEI: return kClassCompare | 5;
    case kOpADDI: return kClassAddSub;
    case kOpSUBI: return kClassAddSub | 1;
    default: return 0;
  }
}
// As IntOp, on the operands' integers (OR and AND look at their low bytes,
// as Bool does); with a constant op, only that operation's code is left.
KV_INLINE_FN bool IntOpOf(uint8_t op, int32_t a, int32_t b, int32_t& v) {
  switch (op) {
    case kOpSUBI: v = Wrap(int64_t{a} - b); return true;
    case kOpADDI: v = Wrap(int64_t{a} + b); return true;
    case kOpMULI: v = Wrap(int64_t{a} * b); return true;
    case kOpEQI: v = a == b; return true;
    case kOpNEI: v = a != b; return true;
    case kOpLTI: v = a < b; return true;
    case kOpLEI: v = a <= b; return true;
    case kOpGTI: v = a > b; return true;
    case kOpGEI: v = a >= b; return true;
    case kOpOR: v = (a & 0xff) != 0 || (b & 0xff) != 0; return true;
    case kOpAND: v = (a & 0xff) != 0 && (b & 0xff) != 0; return true;
    default:
      if (b == 0) return false;
      // In 64 bits: -2147483648 div -1 wraps.
      v = Wrap(op == kOpDIVI ? int64_t{a} / b : int64_t{a} % b);
      return true;
  }
}
// The result of an integer operation (the value of the cell it leaves);
// false for a division or remainder by zero.
KV_INLINE_FN bool IntOp(uint8_t op, const StackCell& l, const StackCell& r, int32_t& v) {
  return IntOpOf(op, l.Int(), r.Int(), v);
}
// As IntOpOf, with the class of op.
KV_INLINE_FN bool ClassOp(int16_t cls, uint8_t op, int32_t a, int32_t b, int32_t& v) {
  if (cls & kClassCompare) {
    v = (cls >> ((a < b) | ((a == b) << 1))) & 1;
    return true;
  }
  if (cls & kClassAddSub) {
    const uint32_t m = 0u - static_cast<uint32_t>(cls & 1);
    v = static_cast<int32_t>(static_cast<uint32_t>(a) + ((static_cast<uint32_t>(b) ^ m) - m));
    return true;
  }
  return IntOpOf(op, a, b, v);
}

// String-slot and frame-list helpers of the checked loop.

// Copies a text into a slot's buffer; short texts (most of a script's)
// without a call.
KV_INLINE_FN void CopyText(char* to, std::string_view text) {
  const size_t n = text.size();
  const char* from = text.data();
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    const char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  } else if (n > 16) {
    std::memcpy(to, from, n);
  }
}

inline StringSlot* SlotPtr(const InterpreterState& state, int32_t slot) {
  if (!state.slots || slot < 0 || slot > kMaxSlot) return nullptr;
  return state.slots[static_cast<size_t>(slot)].get();
}

inline bool IsConstantSlot(const InterpreterState& state, int32_t slot) {
  return state.constantSlot && slot >= 0 && slot <= kMaxSlot &&
         state.constantSlot[static_cast<size_t>(slot)] != 0;
}

inline void MarkStringMap(InterpreterState& state, int32_t mapNumber) {
  if (state.maps && mapNumber >= 1 && mapNumber <= state.mapCount)
    state.maps[static_cast<size_t>(mapNumber)].elementType = kTypeString;
}

// Pushes cell a onto the string list whose head is cell head.
inline void LinkString(InterpreterState& state, int32_t head, int32_t a) {
  if (!ValidCell(head) || !ValidCell(a)) return;
  StackCell& c = state.stack[static_cast<size_t>(a)];
  c.SetLink(state.stack[static_cast<size_t>(head)].Int());
  c.tag = kTagString;
  state.stack[static_cast<size_t>(head)].SetInt(a);
}

// Frame base of the frame being prepared (latest frame mark), -1 for none.
inline int32_t PreparedFrame(const InterpreterState& state) {
  if (state.frameMarkDepth < 1 || state.frameMarkDepth > kMaxCalls) return -1;
  int32_t base = state.frameMarks[static_cast<size_t>(state.frameMarkDepth)] - 6;
  return ValidCell(base) && ValidCell(base + 6) ? base : -1;
}

class Machine {
 public:
  explicit Machine(InterpreterState& s) : s_(s) {}
  void Run();
  // The family of each instruction's step (TranslatedStepFamilies).
  std::vector<std::string> StepFamilies();
  static std::vector<std::string> AllStepFamilies();
  static std::string Family(uint8_t code);

 private:
  InterpreterState& s_;

 public:
  // One instruction as the fast loop reads it, decoded once per run: a step
  // code for the threaded dispatch, the operands, and what the translation
  // could settle beforehand.
  struct Step {
    uint8_t op;      // step code (Kind), possibly a fused run
    uint8_t single;  // step code of this instruction alone
    uint8_t aux;     // integer operations: the opcode; fused runs: the one they contain
    // fused runs: a second opcode (the for loop's, the return's); MARK
    // fused with its CALL: 1 when the call can run in one go
    uint8_t aux2;
    int16_t x;       // INDEX: the array's low bound
    // INDEX: the array's high bound; CALL after its MARK: the routine's
    // level; the first step of a fused run with an integer operation: the
    // operation's class (OpClass), so that it needs no switch.
    int16_t x2;
    int32_t y;
    // MARK: the variable-area size of the routine's block; INDEX: the
    // element size; CALL after its MARK: the routine's code address; the
    // for-loop step ending a fused run: 1 when the loop goes back to the
    // run's first instruction; LDA and LDV of a pinned level: the cell's
    // index.
    int32_t z;
    // The code of the step's op in the fast loop, filled as it starts
    // (direct threading: one load less on every dispatch).
    const void* label;
  };
  static_assert(sizeof(Step) == 24);

 private:
  // Step codes. A fused step runs a common sequence of instructions as one
  // step: the instructions still run one after the other with every check
  // and every cell write of their own, and a failure is reported at the
  // instruction that failed; only the dispatch between them is saved.
  // X and Y are operand pushes (LDV l, o or LDC k); op an integer
  // operation (arithmetic, comparison, OR, AND).
  enum Kind : uint8_t {
    kOther,  // through Execute
    kEnd,    // past the last instruction
    kLDA, kLDV, kLDI, kLDC, kADDOFS, kJMP, kJMPF, kFOR1UP, kFOR2UP, kFOR1DN, kFOR2DN,
    kLDIND, kNOT, kNEGI, kSTORE, kINTOP, kMARK, kCALL, kUPDISP, kRETP, kRETF, kHALT,
    kUPDISP1,  // UPDISP of one level (y = x + 1), as after a call from a routine's own level
    kINDEX,    // INDEX1 and INDEX over an array of the module
    kSTRCH,    // a character of a string
    kORD,      // the standard functions ord, chr and length
    kCHR,
    kLENS,
    kSIMPLE,   // through Execute, an instruction that changes no register but t
    kMKSTR,    // MKSTR: a variable that has its slot; otherwise as kSIMPLE
    kASSIGNS,  // ASSIGNS into a string variable; into a map's window as kSIMPLE
    kSTRING,   // CONCAT, COPYS (the opcode in aux): their handlers called directly
    kSTRRET,   // LDA l, 0; LDV l, r; STORE; LDA l, r; LDC 0; STORE; RETF
    kCALLSTR,  // MARK r; LDA l, o; MKSTR; X Y op; CALL n
    kLENOP,    // LDA l, o; X; LDV l2, s; length; op; STORE (v := x op length(s))
    // LDV l, p; ADDOFS k; LDV l, p; ADDOFS k; LDIND; X op; STORE (p^.f :=
    // p^.f op x), or (aux2 1) LDV l, p; ADDOFS k; LDIND; X op; JMPF a (if p^.f op x)
    kFIELD,
    // LDA l, o; X; COPYS (a string variable takes a copy), or (aux2 1) LDA l,
    // o; LDV l2, p; LDIND; Y; CONCAT; ASSIGNS (s := p^.f + y)
    kSTRTO,
    kOpStore,  // op STORE
    kOpJmpf,   // op JMPF a
    kJmpRet,   // JMP to a RETP or RETF
    kNotJmpf,  // NOT JMPF a
    // The fused runs with operands: four codes each (X and Y a variable or not).
    kFusedFirst,
  };
  enum Shape : uint8_t {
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
    kShapeAXIdx,        // LDA l, o; X INDEX k (an element's address)
    kShapeAXIdxInd,     // LDA l, o; X INDEX k; LDIND (its value)
    kShapeAXIdxYStore,  // LDA l, o; X INDEX k; Y STORE (element := Y)
    kShapeAXIdxYStoreFor,  // LDA l, o; X INDEX k; Y STORE FOR2UP/FOR2DN a
    kShapeAXYOpStoreJmp,   // LDA l, o; X Y op STORE JMP a (the end of a while body)
    kShapeAXIdxIndJmpf,    // LDA l, o; X INDEX k; LDIND JMPF a (if element)
    kShapeAXIdxIndNotJmpf, // LDA l, o; X INDEX k; LDIND NOT JMPF a (if not element)
    kShapeCount
  };
  // The commonest operations of some shapes have step codes of their own
  // (four each, after the shapes' codes), so that their code computes that
  // operation alone.
#define KV_OP_SHAPES(X)                                                                   \
  X(kShapeXYOpJmpf, EQI) X(kShapeXYOpJmpf, NEI) X(kShapeXYOpJmpf, LTI)                    \
  X(kShapeXYOpJmpf, LEI) X(kShapeXYOpJmpf, GTI) X(kShapeXYOpJmpf, GEI)                    \
  X(kShapeXOpJmpf, LTI)                                                                   \
  X(kShapeAXYOpStore, ADDI) X(kShapeAXYOpStore, SUBI) X(kShapeAXYOpStoreJmp, ADDI)        \
  X(kShapeAXYOpStoreFor, ADDI) X(kShapeMarkXYOpCall, SUBI) X(kShapeMarkXYOpCall, ADDI)
  // Some shapes (with their commonest operations, or any: ANY) also have
  // codes for steps whose variables all lie on pinned levels (below), four
  // each after those: their code takes each variable's cell index from its
  // step.
#define KV_PIN_SHAPES(X)                                                                  \
  X(kShapeXYOpJmpf, EQI) X(kShapeXYOpJmpf, NEI) X(kShapeXYOpJmpf, LTI)                    \
  X(kShapeXYOpJmpf, LEI) X(kShapeXYOpJmpf, GTI) X(kShapeXYOpJmpf, GEI)                    \
  X(kShapeAXYOpStore, ADDI) X(kShapeAXYOpStore, SUBI) X(kShapeAXYOpStore, ANY)            \
  X(kShapeAXYOpStoreJmp, ADDI) X(kShapeAXYOpStoreFor, ADDI) X(kShapeAXStore, ANY)         \
  X(kShapeAXIdxYStore, ANY) X(kShapeAXIdxYStoreFor, ANY) X(kShapeAXIdxIndNotJmpf, ANY)    \
  X(kShapeAXIdxIndJmpf, ANY) X(kShapeAXIdxInd, ANY)
  static constexpr uint8_t kOpANY = 0;  // an op-shape row for every operation
  struct OpShape {
    Shape shape;
    uint8_t op;
  };
#define KV_OP_SHAPE_ROW(shape, op) OpShape{shape, kOp##op},
  static constexpr OpShape kOpShapes[] = {KV_OP_SHAPES(KV_OP_SHAPE_ROW)};
  static constexpr OpShape kPinShapes[] = {KV_PIN_SHAPES(KV_OP_SHAPE_ROW)};
#undef KV_OP_SHAPE_ROW
  static constexpr int kOpShapeCount = sizeof(kOpShapes) / sizeof(kOpShapes[0]);
  static constexpr int kPinShapeCount = sizeof(kPinShapes) / sizeof(kPinShapes[0]);
  static constexpr int kOpFusedFirst = kFusedFirst + kShapeCount * 4;
  static constexpr int kPinFusedFirst = kOpFusedFirst + kOpShapeCount * 4;
  static constexpr uint8_t FuseCode(Shape shape, bool xVar, bool yVar, uint8_t op, bool pinned) {
    const int vars = (xVar ? 2 : 0) + (yVar ? 1 : 0);
    for (int pass = 0; pinned && pass < 2; ++pass)
      for (int i = 0; i < kPinShapeCount; ++i)
        if (kPinShapes[i].shape == shape && kPinShapes[i].op == (pass == 0 ? op : kOpANY))
          return static_cast<uint8_t>(kPinFusedFirst + i * 4 + vars);
    for (int i = 0; i < kOpShapeCount; ++i)
      if (kOpShapes[i].shape == shape && kOpShapes[i].op == op)
        return static_cast<uint8_t>(kOpFusedFirst + i * 4 + vars);
    return static_cast<uint8_t>(kFusedFirst + shape * 4 + vars);
  }
  static constexpr int kStepKinds = kPinFusedFirst + kPinShapeCount * 4;
  // Step codes are bytes: a new family takes four of the few left.
  static_assert(kStepKinds <= 256);
  // The steps of instructions 0 to stepCount_ - 1, then kStepPadding kEnd
  // steps (fusion looks ahead without a range check).
  static constexpr int32_t kStepPadding = 8;
  std::unique_ptr<Step[]> steps_;
  int32_t stepCount_ = 0;
  // The display levels no UPDISP of the code and no call a MARK of the
  // code prepares can change: their entries keep the values they have when
  // the run starts, so the translator resolves their variables to cell
  // indexes. A call that would change one anyway (only hand-made code)
  // runs in the checked loop's Call, and the code is translated again
  // with nothing pinned (retranslate_).
  std::array<bool, kDisplayCapacity> pinned_{};
  bool pinning_ = true;
  bool retranslate_ = false;

  void Decode();
  template <bool kCounted>
  bool Loop();
  void CarefulLoop();

  StackCell* Cell(int32_t i) { return CellAt(s_, i); }
  // Notes a read of cell i that does not go through Cell.
  void NoteRead(int64_t i) {
    if (i > s_.t) s_.readAboveTop = true;
  }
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
  void ReleaseWindows(int32_t head);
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

  // The argument cells of built-in calls. Past a call's arguments they are
  // zero; callArgsUsed_ cells from the start may hold an earlier call's.
  BuiltinArgs callArgs_{};
  int32_t callArgsUsed_ = 0;
};

// Inline: both loops release every frame that linked a string here.
KV_INLINE_FN void Machine::ReleaseFrame(bool function) {
  const int32_t b = s_.b;
  StackCell* const cells = s_.stack.data();
  // String list: every linked cell gives up its slot (a function's result
  // cell hands its string to the caller). Walks stop at a cell that is no
  // longer linked, so a damaged list cannot run away.
  NoteRead(b + 6);
  int32_t c = cells[b + 5].Int();
  for (int guard = 0; c > 0 && c <= kStackTop && guard < kStackCells; ++guard) {
    NoteRead(c);
    StackCell& cell = cells[c];
    if (cell.tag != kTagString) break;
    const int32_t slot = cell.Int();
    if (slot > 0 && !(function && c == b)) ReleaseSlot(s_, slot);
    cell.tag = kTagNone;
    c = cell.Link();
  }
  c = cells[b + 6].Int();
  if (c > 0) ReleaseWindows(c);
}

}  // namespace kiv::vm
