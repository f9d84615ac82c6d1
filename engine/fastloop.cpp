// The fast loop: threaded dispatch over the translator's steps, with the
// machine's registers in locals. Every step has the checks and effects of
// the instructions it stands for; what it does not run itself goes to the
// checked loop's Execute.
// Global common-subexpression elimination works against a loop of computed
// gotos (g++'s own advice): without it the steps' code is shorter.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-gcse")
#endif
#include "engine/machine_parts.h"

namespace kiv::vm {

namespace {

using Step = Machine::Step;

// The fast forms of the fused steps reach cells by index, checked once (a
// pointer formed first would be tested for null too), through these.

// The index of the cell an LDA or LDV step names (as the wrapping sum);
// pinned, the translator's.
KV_INLINE_FN uint32_t CellIndex(const int32_t* display, const Step& st, bool pinned = false) {
  if (pinned) return static_cast<uint32_t>(st.z);
  return static_cast<uint32_t>(display[st.x]) + static_cast<uint32_t>(st.y);
}
// An operand's integer: a constant, or a variable at or below the top
// (false otherwise).
KV_INLINE_FN bool OperandInt(const int32_t* display, const StackCell* cells, int32_t t,
                             const Step& st, bool isVar, int32_t& v, bool pinned) {
  if (!isVar) {
    v = st.y;
    return true;
  }
  const uint32_t i = CellIndex(display, st, pinned);
  if (i > static_cast<uint32_t>(t)) return false;
  v = cells[i].Int();
  return true;
}
// The cell an integer operation leaves, stored as STORE stores it; a plain
// cell (no tag, no map) needs only its value.
KV_INLINE_FN void StoreIntInto(StackCell& target, int32_t v) {
  if (HeadBits(target) == 0) [[likely]] {
    SetValueBits(target, static_cast<uint32_t>(v));
    return;
  }
  StackCell c;
  MakeInt(c, v);
  StoreInto(target, c);
}
// A copy of a cell stored as STORE stores it.
KV_INLINE_FN void StoreCopyInto(StackCell& target, const StackCell& from) {
  if ((HeadBits(target) | HeadBits(from)) == 0) [[likely]] {
    SetValueBits(target, ValueBits(from));
    return;
  }
  StackCell c;
  CopyTemporary(c, from);
  StoreInto(target, c);
}

}  // namespace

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
  StackCell* const cells = s_.stack.data();
  int32_t* const display = s_.display.data();
  const Step* const code = steps_.get();
  // The frame base and the frame-mark depth live in locals too.
  int32_t pc = s_.pc, t = s_.t, at = pc, fb = s_.b, depth = s_.frameMarkDepth;
  const int32_t lastCode = stepCount_ - 1;
  int64_t budget = s_.instructionBudget;
  uint8_t status = kStatusRunning;
  const Step* ir = nullptr;
  auto inRange = [](int32_t top) { return top >= -1 && top <= kStackTop; };
  // Without code the unsigned range checks of pc below would pass anything.
  if (!inRange(t) || s_.lastCode != lastCode || lastCode < 0) return true;

  // The step codes' labels; Decode writes only these codes.
#define KV_FUSED_LABELS(shape) &&f_##shape##_cc, &&f_##shape##_cv, &&f_##shape##_vc, &&f_##shape##_vv,
  static const void* const kLabels[kStepKinds] = {
      &&s_other, &&s_end, &&s_lda, &&s_ldv, &&s_ldi, &&s_ldc, &&s_addofs, &&s_jmp, &&s_jmpf,
      &&s_for1up, &&s_for2up, &&s_for1dn, &&s_for2dn, &&s_ldind, &&s_not, &&s_negi, &&s_store,
      &&s_intop, &&s_mark, &&s_call, &&s_updisp, &&s_retp, &&s_retf, &&s_halt, &&s_updisp1,
      &&s_index, &&s_strch, &&s_ord, &&s_chr, &&s_lens, &&s_simple, &&s_mkstr, &&s_assigns,
      &&s_string, &&s_strret, &&s_callstr, &&s_lenop, &&s_field, &&s_strto, &&s_opstore,
      &&s_opjmpf, &&s_jmpret, &&s_notjmpf,
      KV_FUSED_LABELS(kShapeXOp) KV_FUSED_LABELS(kShapeXOpStore) KV_FUSED_LABELS(kShapeXOpJmpf)
      KV_FUSED_LABELS(kShapeXYOp) KV_FUSED_LABELS(kShapeXYOpStore) KV_FUSED_LABELS(kShapeXYOpJmpf)
      KV_FUSED_LABELS(kShapeAX) KV_FUSED_LABELS(kShapeAXStore) KV_FUSED_LABELS(kShapeAXYOpStore)
      KV_FUSED_LABELS(kShapeAXYOpStoreFor) KV_FUSED_LABELS(kShapeMarkXCall)
      KV_FUSED_LABELS(kShapeMarkXYOpCall) KV_FUSED_LABELS(kShapeVarOfs)
      KV_FUSED_LABELS(kShapeVarOfsInd) KV_FUSED_LABELS(kShapeAXIdx)
      KV_FUSED_LABELS(kShapeAXIdxInd) KV_FUSED_LABELS(kShapeAXIdxYStore)
      KV_FUSED_LABELS(kShapeAXIdxYStoreFor) KV_FUSED_LABELS(kShapeAXYOpStoreJmp)
      KV_FUSED_LABELS(kShapeAXIdxIndJmpf) KV_FUSED_LABELS(kShapeAXIdxIndNotJmpf)
#ifdef KV_EVERY_STEP_CODE
#define KV_OP_LABELS(shape, op) &&g_##shape##_##op##_cc, &&g_##shape##_##op##_cv, \
                                &&g_##shape##_##op##_vc, &&g_##shape##_##op##_vv,
#define KV_PIN_LABELS(shape, op) &&p_##shape##_##op##_cc, &&p_##shape##_##op##_cv, \
                                 &&p_##shape##_##op##_vc, &&p_##shape##_##op##_vv,
#else
#define KV_OP_LABELS(shape, op) KV_FUSED_LABELS(shape)
#define KV_PIN_LABELS(shape, op) KV_FUSED_LABELS(shape)
#endif
      KV_OP_SHAPES(KV_OP_LABELS)
      KV_PIN_SHAPES(KV_PIN_LABELS)};
#undef KV_PIN_LABELS
#undef KV_OP_LABELS
#undef KV_FUSED_LABELS
  static_assert(kShapeCount == 21, "a label row per shape");

  // Writes the machine's registers back to the state, for code outside the
  // loop. KV_STOPPED leaves the loop when such code stopped the run, with
  // the registers it did not change written back.
#define KV_SAVE_REGISTERS()         \
  do {                              \
    s_.pc = pc;                     \
    s_.t = t;                       \
    s_.b = fb;                      \
    s_.frameMarkDepth = depth;      \
    s_.instrIndex = at;             \
    s_.instructionBudget = budget;  \
  } while (0)
#define KV_STOPPED()                     \
  do {                                   \
    if (!s_.running) {                   \
      s_.pc = pc;                        \
      s_.frameMarkDepth = depth;         \
      s_.instructionBudget = budget;     \
      s_.instrIndex = at;                \
      return false;                      \
    }                                    \
  } while (0)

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
      goto* ir->label;                                                 \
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
  // A jump to a target the translator has checked (in the code).
#define KV_GO(target) \
  do {                \
    pc = (target);    \
  } while (0)
#define KV_JUMP(target)                                                      \
  do {                                                                       \
    pc = (target);                                                           \
    if (static_cast<uint32_t>(pc) > static_cast<uint32_t>(lastCode)) {       \
      at = pc;                                                               \
      status = kStatusInternal;                                              \
      goto stop;                                                             \
    }                                                                        \
  } while (0)
#define KV_CELL_AT(index) \
  (static_cast<uint32_t>(index) <= static_cast<uint32_t>(kStackTop) ? cells + (index) : nullptr)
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
#define KV_LDV(st, indirect)                                                       \
  do {                                                                             \
    const int32_t kv_a = Wrap(int64_t{display[(st).x]} + (st).y);                  \
    StackCell* kv_src = KV_CELL_AT(kv_a);                                          \
    if ((indirect) && kv_src) kv_src = KV_CELL_AT(kv_src->Int());                  \
    if (!kv_src) KV_FAIL(kStatusInternal);                                         \
    if (t >= kStackTop) KV_FAIL(kStatusStorage);                                   \
    CopyTemporary(cells[++t], *kv_src);                                            \
  } while (0)
#define KV_OPERAND(st, isVar) \
  do {                        \
    if (isVar)                \
      KV_LDV(st, false);      \
    else                      \
      KV_LDC(st);             \
  } while (0)
  // The operation of st (an INTOP step or the first of a fused run).
#define KV_INTOP(st)                                                  \
  do {                                                                \
    if (t < 1) KV_FAIL(kStatusInternal);                              \
    int32_t kv_v;                                                     \
    if (!ClassOp((st).x2, (st).aux, cells[t - 1].Int(), cells[t].Int(), kv_v)) \
      KV_FAIL(kStatusDivision);                                       \
    --t;                                                              \
    MakeInt(cells[t], kv_v);                                          \
  } while (0)
#define KV_STORE()                                                     \
  do {                                                                 \
    StackCell* kv_target = t >= 1 ? KV_CELL_AT(cells[t - 1].Int()) : nullptr; \
    if (!kv_target) KV_FAIL(kStatusInternal);                          \
    StoreInto(*kv_target, cells[t]);                                   \
    t -= 2;                                                            \
  } while (0)
#define KV_JMPF(st)                         \
  do {                                      \
    if (t < 0) KV_FAIL(kStatusInternal);    \
    const bool kv_taken = !cells[t].Bool(); \
    --t;                                    \
    if (kv_taken) KV_GO((st).y);          \
  } while (0)
  // As Index; the array's bounds and element size were looked up when the
  // code was decoded.
#define KV_INDEX(st)                                                                    \
  do {                                                                                  \
    if (t < 1) KV_FAIL(kStatusInternal);                                                \
    const int32_t kv_i = cells[t].Int();                                                \
    if (kv_i < (st).x || kv_i > (st).x2) KV_FAIL(kStatusIndex);                         \
    --t;                                                                                \
    PutInt(cells[t], Wrap(int64_t{cells[t].Int()} + (int64_t{kv_i} - (st).x) * (st).z)); \
  } while (0)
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
        KV_GO((st).y);                                                       \
      }                                                                        \
    } else {                                                                   \
      const bool kv_up = (kind) == kFOR2UP;                                    \
      const int64_t kv_next = int64_t{kv_var->Int()} + (kv_up ? 1 : -1);       \
      if (kv_up ? kv_next <= kv_limit : kv_next >= kv_limit) {                 \
        PutInt(*kv_var, static_cast<int32_t>(kv_next));                        \
        KV_GO((st).y);                                                       \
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
    MakeWholeInt(kv_c[0], 0);                                                         \
    MakeWholeInt(kv_c[-1], 0);                                                        \
    MakeWholeInt(kv_c[-2], (st).y);                                                   \
    MakeWholeInt(kv_c[-3], kv_n - 1);                                                 \
    MakeWholeInt(kv_c[-4], 0);                                                        \
    MakeWholeInt(kv_c[-5], 0);                                                        \
    MakeWholeInt(kv_c[-6], 0);                                                        \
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
    if (pinned_[static_cast<size_t>(kv_level + 1)]) goto kv_unpin;                      \
    const int64_t kv_e = int64_t{kv_frame[3].Int()} + kv_h;                             \
    if (kv_e > kStackTop) KV_FAIL(kStatusStorage);                                      \
    if (kv_e < t) KV_FAIL(kStatusInternal);                                             \
    const int32_t kv_address = kv_r->address;                                           \
    display[kv_level + 1] = kv_h;                                                       \
    PutInt(kv_frame[1], pc);                                                            \
    PutInt(kv_frame[2], display[kv_level]);                                             \
    PutInt(kv_frame[3], fb);                                                            \
    for (int32_t kv_i = t + 1; kv_i <= kv_e; ++kv_i) MakeWholeInt(cells[kv_i], 0);       \
    MakeWholeInt(kv_frame[0], 0);                                                         \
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

  // A fused step in one go, when its operands are constants or cells at or
  // below the top (a push cannot change them), nothing in it fails and no
  // push overflows: the step's effect on the cells at or below the new top,
  // and on t, with none of the temporaries above the top written (those are
  // not observable). False, with nothing changed, otherwise: the step then
  // runs its instructions one by one. Jumps are left to the caller through
  // taken (the JMPF's condition was false).
  auto fastShape = [&](Shape shape, bool xVar, bool yVar, uint8_t fixedOp, bool pinned,
                       bool& taken) KV_INLINE -> bool {
    int32_t x, y, v;
    const int16_t cls = ir->x2;
    const uint8_t op = ir->aux;
    auto compute = [cls, op, fixedOp](int32_t a, int32_t b, int32_t& r) KV_INLINE {
      return fixedOp ? IntOpOf(fixedOp, a, b, r) : ClassOp(cls, op, a, b, r);
    };
    switch (shape) {
      case kShapeXOp:
      case kShapeXOpStore:
      case kShapeXOpJmpf: {
        if (t < 0 || t >= kStackTop) return false;
        if (!OperandInt(display, cells, t, ir[0], xVar, x, pinned) ||
            !compute(cells[t].Int(), x, v))
          return false;
        if (shape == kShapeXOp) {
          MakeInt(cells[t], v);
        } else if (shape == kShapeXOpJmpf) {
          taken = (v & 0xff) == 0;
          --t;
        } else {
          if (t < 1) return false;
          const uint32_t target = static_cast<uint32_t>(cells[t - 1].Int());
          if (target > static_cast<uint32_t>(kStackTop)) return false;
          StoreIntInto(cells[target], v);
          t -= 2;
        }
        return true;
      }
      case kShapeXYOp:
      case kShapeXYOpStore:
      case kShapeXYOpJmpf: {
        if (t > kStackTop - 2) return false;
        if (!OperandInt(display, cells, t, ir[0], xVar, x, pinned) ||
            !OperandInt(display, cells, t, ir[1], yVar, y, pinned) || !compute(x, y, v))
          return false;
        if (shape == kShapeXYOp) {
          MakeInt(cells[++t], v);
        } else if (shape == kShapeXYOpJmpf) {
          taken = (v & 0xff) == 0;
        } else {
          if (t < 0) return false;
          const uint32_t target = static_cast<uint32_t>(cells[t].Int());
          if (target > static_cast<uint32_t>(kStackTop)) return false;
          StoreIntInto(cells[target], v);
          --t;
        }
        return true;
      }
      case kShapeAX: {
        // Both pushes at once: an address and an operand.
        if (t > kStackTop - 2) return false;
        const uint32_t a = CellIndex(display, ir[0], pinned);
        if (!xVar) {
          MakeInt(cells[t + 1], static_cast<int32_t>(a));
          MakeInt(cells[t + 2], ir[1].y);
        } else {
          const uint32_t from = CellIndex(display, ir[1], pinned);
          if (from > static_cast<uint32_t>(t)) return false;
          CopyTemporary(cells[t + 2], cells[from]);
          MakeInt(cells[t + 1], static_cast<int32_t>(a));
        }
        t += 2;
        return true;
      }
      case kShapeAXStore: {
        if (t > kStackTop - 2) return false;
        const uint32_t target = CellIndex(display, ir[0], pinned);
        if (target > static_cast<uint32_t>(kStackTop)) return false;
        if (!xVar) {
          StoreIntInto(cells[target], ir[1].y);
          return true;
        }
        const uint32_t from = CellIndex(display, ir[1], pinned);
        if (from > static_cast<uint32_t>(t)) return false;
        StoreCopyInto(cells[target], cells[from]);
        return true;
      }
      case kShapeAXYOpStore:
      case kShapeAXYOpStoreFor:
      case kShapeAXYOpStoreJmp: {
        if (t > kStackTop - 3) return false;
        const uint32_t target = CellIndex(display, ir[0], pinned);
        if (target > static_cast<uint32_t>(kStackTop) ||
            !OperandInt(display, cells, t, ir[1], xVar, x, pinned) ||
            !OperandInt(display, cells, t, ir[2], yVar, y, pinned) || !compute(x, y, v))
          return false;
        StoreIntInto(cells[target], v);
        return true;
      }
      case kShapeVarOfs:
      case kShapeVarOfsInd: {
        // A var parameter's field: its address, or its value when it lies
        // at or below the top (not in the cell pushed).
        if (t >= kStackTop || !xVar) return false;
        const uint32_t from = CellIndex(display, ir[0], pinned);
        if (from > static_cast<uint32_t>(t)) return false;
        if (shape == kShapeVarOfs) {
          CopyTemporary(cells[t + 1], cells[from]);
          PutInt(cells[t + 1], Wrap(int64_t{cells[t + 1].Int()} + ir[1].y));
        } else {
          const int32_t a = Wrap(int64_t{cells[from].Int()} + ir[1].y);
          if (static_cast<uint32_t>(a) > static_cast<uint32_t>(t)) return false;
          CopyTemporary(cells[t + 1], cells[a]);
        }
        ++t;
        return true;
      }
      case kShapeAXIdx:
      case kShapeAXIdxInd:
      case kShapeAXIdxYStore:
      case kShapeAXIdxYStoreFor:
      case kShapeAXIdxIndJmpf:
      case kShapeAXIdxIndNotJmpf: {
        if (t > kStackTop - 2) return false;
        const uint32_t a = CellIndex(display, ir[0], pinned);
        if (!OperandInt(display, cells, t, ir[1], xVar, x, pinned)) return false;
        const Step& ix = ir[2];
        if (x < ix.x || x > ix.x2) return false;
        const uint32_t e = a + static_cast<uint32_t>(static_cast<int64_t>(x - ix.x) * ix.z);
        if (shape == kShapeAXIdx) {
          MakeInt(cells[++t], static_cast<int32_t>(e));
          return true;
        }
        if (shape == kShapeAXIdxIndJmpf || shape == kShapeAXIdxIndNotJmpf) {
          if (e > static_cast<uint32_t>(t)) return false;
          taken = cells[e].Bool() == (shape == kShapeAXIdxIndNotJmpf);
          return true;
        }
        if (shape == kShapeAXIdxInd) {
          // The element may be the cell LDA pushed.
          if (e > static_cast<uint32_t>(t)) return false;
          CopyTemporary(cells[t + 1], cells[e]);
          ++t;
          return true;
        }
        if (e > static_cast<uint32_t>(kStackTop)) return false;
        if (!yVar) {
          StoreIntInto(cells[e], ir[3].y);
          return true;
        }
        const uint32_t from = CellIndex(display, ir[3], pinned);
        if (from > static_cast<uint32_t>(t)) return false;
        StoreCopyInto(cells[e], cells[from]);
        return true;
      }
      default:
        return false;
    }
  };
  // MARK r; X [Y op]; CALL 7 in one go, the routine's level and address
  // settled by the translator: the new frame's seven header cells, its
  // argument and its cleared locals written once each. False, with nothing
  // changed, when a check of the instructions could fail, an operand lies
  // above the top, or the translator could not settle the routine: the
  // step then runs its instructions one by one.
  auto fastCall = [&](bool withOp, bool xVar, bool yVar, uint8_t fixedOp) KV_INLINE -> bool {
    const Step& call = ir[withOp ? 4 : 2];
    const int32_t n = ir->z;
    if (!ir->aux2 || depth >= kMaxCalls) return false;
    if (t > kStackTop - 9 || int64_t{t} + n > kStackTop) return false;
    uint64_t argValue, argHead = 0;
    if (withOp) {
      int32_t x, y, v;
      if (!OperandInt(display, cells, t, ir[1], xVar, x, false) ||
          !OperandInt(display, cells, t, ir[2], yVar, y, false) || !(fixedOp ? IntOpOf(fixedOp, x, y, v) : ClassOp(ir->x2, ir->aux, x, y, v)))
        return false;
      argValue = static_cast<uint32_t>(v);
    } else if (!xVar) {
      argValue = static_cast<uint32_t>(ir[1].y);
    } else {
      const uint32_t from = CellIndex(display, ir[1]);
      if (from > static_cast<uint32_t>(t)) return false;
      StackCell c;
      CopyTemporary(c, cells[from]);
      argValue = ValueBits(c);
      argHead = HeadBits(c);
    }
    const int32_t h = t + 1, e = t + n;
    const int32_t level = call.x2;
    StackCell* frame = cells + h;
    MakeWholeInt(frame[0], 0);
    MakeWholeInt(frame[1], at + (withOp ? 5 : 3));
    MakeWholeInt(frame[2], display[level]);
    MakeWholeInt(frame[3], fb);
    MakeWholeInt(frame[4], ir->y);
    MakeWholeInt(frame[5], 0);
    MakeWholeInt(frame[6], 0);
    SetValueBits(frame[7], argValue);
    SetHeadBits(frame[7], argHead);
    for (int32_t i = h + 8; i <= e; ++i) MakeWholeInt(cells[i], 0);
    s_.frameMarks[static_cast<size_t>(++depth)] = h + 6;
    display[level + 1] = h;
    fb = h;
    t = e;
    return true;
  };
  // The number of instructions of each shape with a fast form.
  constexpr auto shapeLength = [](Shape shape) {
    switch (shape) {
      case kShapeXOp: case kShapeAX: return 2;
      case kShapeXOpStore: case kShapeXOpJmpf: case kShapeXYOp: return 3;
      case kShapeXYOpStore: case kShapeXYOpJmpf: return 4;
      case kShapeVarOfs: return 2;
      case kShapeAXStore: case kShapeAXIdx: case kShapeVarOfsInd: return 3;
      case kShapeAXIdxInd: return 4;
      case kShapeAXIdxIndJmpf: return 5;
      case kShapeAXIdxIndNotJmpf: return 6;
      case kShapeAXYOpStore: case kShapeAXIdxYStore: return 5;
      case kShapeAXYOpStoreFor: case kShapeAXIdxYStoreFor: case kShapeAXYOpStoreJmp: return 6;
      default: return 0;
    }
  };

  if constexpr (!kCounted)
    for (int32_t i = 0; i < stepCount_ + kStepPadding; ++i) steps_[i].label = kLabels[steps_[i].op];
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
s_addofs:
  if (t < 0) KV_FAIL(kStatusInternal);
  PutInt(cells[t], Wrap(int64_t{cells[t].Int()} + ir->y));
  KV_NEXT();
s_jmp:
  KV_GO(ir->y);
  KV_NEXT();
s_jmpf:
  KV_JMPF(*ir);
  KV_NEXT();
s_for1up:
  KV_FOR(kFOR1UP, *ir);
  KV_NEXT();
s_for2up:
  KV_FOR(kFOR2UP, *ir);
  KV_NEXT();
s_for1dn:
  KV_FOR(kFOR1DN, *ir);
  KV_NEXT();
s_for2dn:
  KV_FOR(kFOR2DN, *ir);
  KV_NEXT();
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
s_negi:
  if (t < 0) KV_FAIL(kStatusInternal);
  PutInt(cells[t], Wrap(-int64_t{cells[t].Int()}));
  KV_NEXT();
s_store:
  KV_STORE();
  KV_NEXT();
s_intop:
  KV_INTOP(*ir);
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
  for (int32_t level = ir->y; level >= ir->x + 1; --level) {
    if (level < 0 || level >= kDisplayCapacity) KV_FAIL(kStatusInternal);
    display[level] = h;
    StackCell* link = KV_CELL_AT(Wrap(int64_t{h} + 2));
    if (!link) KV_FAIL(kStatusInternal);
    h = link->Int();
  }
  KV_NEXT();
}
s_updisp1:
  // As UPDISP x, x + 1.
  display[ir->y] = fb;
  if (static_cast<uint32_t>(fb + 2) > static_cast<uint32_t>(kStackTop)) KV_FAIL(kStatusInternal);
  KV_NEXT();
  // A call's return lands on its UPDISP: straight there, without a lookup.
#define KV_AFTER_RETURN()                                        \
  do {                                                           \
    if constexpr (!kCounted) {                                   \
      if (code[pc].single == kUPDISP1) {                         \
        at = pc;                                                 \
        ir = code + pc;                                          \
        ++pc;                                                    \
        goto s_updisp1;                                          \
      }                                                          \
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
s_halt:
  status = kStatusHalted;
  goto stop;
s_index:
  KV_INDEX(*ir);
  KV_NEXT();
s_strch: {
  // As CharOfString: outside the string the slot number stays.
  if (t < 1) KV_FAIL(kStatusInternal);
  const int32_t index = cells[t].Int();
  const std::string_view text = SlotText(s_, cells[t - 1].Int());
  --t;
  if (index >= 1 && static_cast<size_t>(index) <= text.size())
    MakeInt(cells[t], static_cast<uint8_t>(text[static_cast<size_t>(index - 1)]));
  KV_NEXT();
}
s_ord:
  if (t < 0) KV_FAIL(kStatusInternal);
  MakeInt(cells[t], cells[t].Byte());
  KV_NEXT();
s_chr:
  if (t < 0) KV_FAIL(kStatusInternal);
  MakeInt(cells[t], cells[t].Int() & 0xff);
  KV_NEXT();
s_lens: {
  if (t < 0) KV_FAIL(kStatusInternal);
  const int32_t slot = cells[t].Int();
  if (slot < 0 || slot > kMaxSlot) KV_FAIL(kStatusInternal);
  MakeInt(cells[t], static_cast<int32_t>(SlotText(s_, slot).size()));
  KV_NEXT();
}
s_notjmpf: {
  // NOT leaves its result above the top once JMPF has taken it.
  if (t < 0) KV_FAIL(kStatusInternal);
  const bool taken = cells[t].Bool();
  --t;
  ++at;
  pc = at + 1;
  if (taken) KV_GO(ir[1].y);
  KV_NEXT();
}
s_opstore:
  if constexpr (!kCounted) {
    // In one go when nothing fails: the operation's cell is not written.
    int32_t v;
    const uint32_t target = t >= 2 ? static_cast<uint32_t>(cells[t - 2].Int()) : ~0u;
    if (target <= static_cast<uint32_t>(kStackTop) &&
        ClassOp(ir->x2, ir->aux, cells[t - 1].Int(), cells[t].Int(), v)) {
      StoreIntInto(cells[target], v);
      t -= 3;
      at += 2;
      pc = at + 1;
      ir += 2;
      goto* ir->label;
    }
  }
  KV_INTOP(*ir);
  ++at;
  KV_STORE();
  pc = at + 1;
  KV_NEXT();
s_opjmpf:
  KV_INTOP(*ir);
  ++at;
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
s_strret: {
  // A string function's return: the result cell takes the slot of the
  // result variable, which is left empty (the frame's release keeps the
  // string), and the function returns. In one go when the variable is the
  // current frame's and lies at or below the top; otherwise instruction by
  // instruction.
  const int32_t base = display[ir->x], r = ir[1].y;
  if (base == fb && r > 0 && int64_t{base} + r <= t && t < kStackTop - 1) {
    StackCell kv_v;
    CopyTemporary(kv_v, cells[base + r]);
    StoreInto(cells[base], kv_v);
    MakeInt(kv_v, 0);
    StoreInto(cells[base + r], kv_v);
    at += 6;
    pc = at + 1;
    KV_RET(true);
    KV_AFTER_RETURN();
  }
  goto s_lda;
}
#undef KV_AFTER_RETURN


  // A fused step: its instructions one after the other, at naming the one
  // running (a failure stops there).
#define KV_SHAPE_BODY(shape, xVar, yVar, self, fixedOp, pinned)                                   \
  do {                                                                                            \
    constexpr Shape kS = shape;                                                                   \
    constexpr bool kMark = kS == kShapeMarkXCall || kS == kShapeMarkXYOpCall;                     \
    constexpr bool kIdxJmpf = kS == kShapeAXIdxIndJmpf || kS == kShapeAXIdxIndNotJmpf;            \
    constexpr bool kNot = kS == kShapeAXIdxIndNotJmpf;                                            \
    constexpr bool kIdx = kS == kShapeAXIdx || kS == kShapeAXIdxInd || kS == kShapeAXIdxYStore || \
                          kS == kShapeAXIdxYStoreFor || kIdxJmpf;                                 \
    constexpr bool kAddr = kS == kShapeAX || kS == kShapeAXStore || kS == kShapeAXYOpStore ||     \
                           kS == kShapeAXYOpStoreFor || kS == kShapeAXYOpStoreJmp || kIdx;        \
    constexpr bool kY = kS == kShapeXYOp || kS == kShapeXYOpStore || kS == kShapeXYOpJmpf ||      \
                        kS == kShapeAXYOpStore || kS == kShapeAXYOpStoreFor ||                    \
                        kS == kShapeMarkXYOpCall || kS == kShapeAXIdxYStore ||                    \
                        kS == kShapeAXIdxYStoreFor || kS == kShapeAXYOpStoreJmp;                  \
    constexpr bool kOfs = kS == kShapeVarOfs || kS == kShapeVarOfsInd;                            \
    constexpr bool kInd = kS == kShapeVarOfsInd || kS == kShapeAXIdxInd || kIdxJmpf;              \
    constexpr bool kOp = kS != kShapeAX && kS != kShapeAXStore && kS != kShapeMarkXCall &&        \
                         !kOfs && !kIdx;                                                          \
    constexpr bool kStore = kS == kShapeXOpStore || kS == kShapeXYOpStore ||                      \
                            kS == kShapeAXStore || kS == kShapeAXYOpStore ||                      \
                            kS == kShapeAXYOpStoreFor || kS == kShapeAXIdxYStore ||               \
                            kS == kShapeAXIdxYStoreFor || kS == kShapeAXYOpStoreJmp;              \
    constexpr bool kJmpf = kS == kShapeXOpJmpf || kS == kShapeXYOpJmpf || kIdxJmpf;               \
    constexpr bool kFor = kS == kShapeAXYOpStoreFor || kS == kShapeAXIdxYStoreFor;                \
    constexpr bool kJmp = kS == kShapeAXYOpStoreJmp;                                              \
    constexpr int kLen = shapeLength(kS);                                                         \
    const Step* kv_st = ir;                                                                       \
    if constexpr (kLen > 0) {                                                                     \
      bool kv_taken = false;                                                                      \
      if (fastShape(kS, xVar, yVar, fixedOp, pinned, kv_taken)) {                                 \
        if constexpr (!kJmp && !kFor && !kCounted) {                                              \
          /* On in sequence: the next step is at hand. */                                         \
          if (!kJmpf || !kv_taken) {                                                              \
            at += kLen;                                                                           \
            pc = at + 1;                                                                          \
            ir += kLen;                                                                           \
            goto* ir->label;                                                                      \
          }                                                                                       \
        }                                                                                         \
        at += kLen - 1;                                                                           \
        pc = at + 1;                                                                              \
        if constexpr (kJmpf) {                                                                    \
          if (kv_taken) KV_GO(ir[kLen - 1].y);                                                  \
        } else if constexpr (kJmp) {                                                              \
          KV_GO(ir[kLen - 1].y);                                                                \
        } else if constexpr (kFor) {                                                              \
          /* The loop step on the locals; a loop over this one step goes */                       \
          /* straight back to it. */                                                              \
          const uint32_t kv_va = t >= 2 ? static_cast<uint32_t>(cells[t - 2].Int()) : ~0u;        \
          if (kv_va > static_cast<uint32_t>(kStackTop)) KV_FAIL(kStatusInternal);                 \
          const bool kv_up = ir->aux2 == kFOR2UP;                                                 \
          const int64_t kv_next = int64_t{cells[kv_va].Int()} + (kv_up ? 1 : -1);                 \
          const int32_t kv_limit = cells[t].Int();                                                \
          if (kv_up ? kv_next <= kv_limit : kv_next >= kv_limit) {                                \
            PutInt(cells[kv_va], static_cast<int32_t>(kv_next));                                  \
            if (ir[kLen - 1].z) {                                                                 \
              at -= kLen - 1;                                                                     \
              pc = at + 1;                                                                        \
              goto self;                                                                          \
            }                                                                                     \
            KV_GO(ir[kLen - 1].y);                                                              \
          } else {                                                                                \
            t -= 3;                                                                               \
          }                                                                                       \
        }                                                                                         \
        break;                                                                                    \
      }                                                                                           \
    }                                                                                             \
    if constexpr (kMark) {                                                                        \
      constexpr bool kWithOp = kS == kShapeMarkXYOpCall;                                          \
      if (fastCall(kWithOp, xVar, yVar, fixedOp)) {                                                     \
        const int32_t kv_target = ir[kWithOp ? 4 : 2].z;                                          \
        at += kWithOp ? 4 : 2;                                                                    \
        KV_GO(kv_target);                                                                       \
        break;                                                                                    \
      }                                                                                           \
      KV_MARK(*kv_st);                                                                            \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kAddr) {                                                                        \
      KV_LDA(*kv_st);                                                                             \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    KV_OPERAND(*kv_st, xVar);                                                                     \
    ++kv_st, ++at;                                                                                \
    if constexpr (kIdx) {                                                                         \
      KV_INDEX(*kv_st);                                                                           \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kY) {                                                                           \
      KV_OPERAND(*kv_st, yVar);                                                                   \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kOfs) {                                                                         \
      PutInt(cells[t], Wrap(int64_t{cells[t].Int()} + kv_st->y));                                 \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kInd) {                                                                         \
      StackCell* kv_src = KV_CELL_AT(cells[t].Int());                                             \
      if (!kv_src) KV_FAIL(kStatusInternal);                                                      \
      CopyTemporary(cells[t], *kv_src);                                                           \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kNot) {                                                                         \
      MakeInt(cells[t], cells[t].Bool() ? 0 : 1);                                                 \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kOp) {                                                                          \
      KV_INTOP(*ir);                                                                          \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    if constexpr (kStore) {                                                                       \
      KV_STORE();                                                                                 \
      ++kv_st, ++at;                                                                              \
    }                                                                                             \
    pc = at + 1;                                                                                  \
    if constexpr (kJmpf) {                                                                        \
      KV_JMPF(*kv_st);                                                                            \
    } else if constexpr (kFor) {                                                                  \
      KV_FOR(ir->aux2, *kv_st);                                                                   \
    } else if constexpr (kJmp) {                                                                  \
      KV_GO(kv_st->y);                                                                          \
    } else if constexpr (kMark) {                                                                 \
      KV_CALL(*kv_st);                                                                            \
    } else {                                                                                      \
      pc = at;                                                                                    \
    }                                                                                             \
  } while (0);                                                                                    \
  KV_NEXT();
#define KV_FUSED(shape)                                                \
  f_##shape##_cc : KV_SHAPE_BODY(shape, false, false, f_##shape##_cc, 0, false) \
  f_##shape##_cv : KV_SHAPE_BODY(shape, false, true, f_##shape##_cv, 0, false)  \
  f_##shape##_vc : KV_SHAPE_BODY(shape, true, false, f_##shape##_vc, 0, false)  \
  f_##shape##_vv : KV_SHAPE_BODY(shape, true, true, f_##shape##_vv, 0, false)
  // A shape with its operation fixed in its code.
#define KV_FUSED_OP(shape, op)                                                              \
  g_##shape##_##op##_cc : KV_SHAPE_BODY(shape, false, false, g_##shape##_##op##_cc, kOp##op, false) \
  g_##shape##_##op##_cv : KV_SHAPE_BODY(shape, false, true, g_##shape##_##op##_cv, kOp##op, false)  \
  g_##shape##_##op##_vc : KV_SHAPE_BODY(shape, true, false, g_##shape##_##op##_vc, kOp##op, false)  \
  g_##shape##_##op##_vv : KV_SHAPE_BODY(shape, true, true, g_##shape##_##op##_vv, kOp##op, false)
#ifdef KV_EVERY_STEP_CODE
  KV_OP_SHAPES(KV_FUSED_OP)
#endif
#undef KV_FUSED_OP
  // A shape whose variables are on pinned levels (op ANY: the step's own).
#define KV_FUSED_PIN(shape, op)                                                                \
  p_##shape##_##op##_cc : KV_SHAPE_BODY(shape, false, false, p_##shape##_##op##_cc, kOp##op, true) \
  p_##shape##_##op##_cv : KV_SHAPE_BODY(shape, false, true, p_##shape##_##op##_cv, kOp##op, true)  \
  p_##shape##_##op##_vc : KV_SHAPE_BODY(shape, true, false, p_##shape##_##op##_vc, kOp##op, true)  \
  p_##shape##_##op##_vv : KV_SHAPE_BODY(shape, true, true, p_##shape##_##op##_vv, kOp##op, true)
#ifdef KV_EVERY_STEP_CODE
  KV_PIN_SHAPES(KV_FUSED_PIN)
#endif
#undef KV_FUSED_PIN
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
  KV_FUSED(kShapeAXIdx)
  KV_FUSED(kShapeAXIdxInd)
  KV_FUSED(kShapeAXIdxYStore)
  KV_FUSED(kShapeAXIdxYStoreFor)
  KV_FUSED(kShapeAXYOpStoreJmp)
  KV_FUSED(kShapeAXIdxIndJmpf)
  KV_FUSED(kShapeAXIdxIndNotJmpf)
#undef KV_FUSED
#undef KV_SHAPE_BODY

s_end:
  status = kStatusInternal;
  goto stop;

s_other:
  KV_SAVE_REGISTERS();
  s_.current = s_.code[static_cast<size_t>(at)];
  Execute(s_.current);
  if (!s_.running) {
    s_.instrIndex = at;
    return false;
  }
  t = s_.t;
  fb = s_.b;
  depth = s_.frameMarkDepth;
  budget = s_.instructionBudget;
  if (!inRange(t) || s_.lastCode != lastCode) return true;
  pc = s_.pc;
  if (static_cast<uint32_t>(pc) > static_cast<uint32_t>(lastCode)) {
    at = pc;
    status = kStatusInternal;
    goto stop;
  }
  KV_NEXT();

s_simple:
  // Only t travels both ways; the frame is read (a string variable is
  // linked into the list of the frame that owns it), and so is the budget
  // (a write with a width charges its blanks).
  s_.t = t;
  s_.b = fb;
  s_.frameMarkDepth = depth;
  s_.instrIndex = at;
  s_.instructionBudget = budget;
  s_.current = s_.code[static_cast<size_t>(at)];
  Execute(s_.current);
  budget = s_.instructionBudget;
  if (!s_.running) {
    s_.pc = pc;
    s_.instrIndex = at;
    return false;
  }
  t = s_.t;
  if (!inRange(t)) {
    s_.pc = pc;
    s_.instructionBudget = budget;
    return true;
  }
  KV_NEXT();

s_mkstr: {
  // As MakeStringVariable: a variable that has a slot keeps it.
  if (t >= 0) {
    const StackCell* kv_var = KV_CELL_AT(cells[t].Int());
    if (kv_var && kv_var->Int() != 0) KV_NEXT();
  }
  goto s_simple;
}
s_assigns: {
  // As AssignString, into a string variable (a map's window goes the long way).
  if (t >= 1) {
    const int32_t address = cells[t - 1].Int(), slot = cells[t].Int();
    StackCell* target = KV_CELL_AT(address);
    if (target && target->mapNumber < 1) {
      const int32_t old = target->Int();
      if (old == 0) {
        s_.b = fb;
        RegisterStringCell(s_, address);
      } else if (old != slot) {
        ReleaseSlot(s_, old);
      }
      PutInt(*target, slot);
      t -= 2;
      KV_NEXT();
    }
  }
  goto s_simple;
}
s_callstr: {
  // MARK r; LDA l, o; MKSTR; X Y op; CALL 8 -- a call with a string (or
  // record) variable parameter and a computed one -- in one go as fastCall
  // when the variable has its slot (MKSTR leaves it), the operands lie at
  // or below the top and nothing can fail; otherwise instruction by
  // instruction.
  const Step& call = ir[6];
  const int32_t n = ir->z;
  if (call.x2 >= 0 && call.y == 8 && n >= 9 && depth < kMaxCalls && t <= kStackTop - 10 &&
      int64_t{t} + n <= kStackTop) {
    const int32_t a = Wrap(int64_t{display[ir[1].x]} + ir[1].y);
    int32_t x, y, v = 0;
    if (static_cast<uint32_t>(a) <= static_cast<uint32_t>(t) && cells[a].Int() != 0 &&
        OperandInt(display, cells, t, ir[3], ir[3].single == kLDV, x, false) &&
        OperandInt(display, cells, t, ir[4], ir[4].single == kLDV, y, false) &&
        IntOpOf(ir->aux, x, y, v)) {
      const int32_t h = t + 1, e = t + n;
      const int32_t level = call.x2;
      StackCell* frame = cells + h;
      MakeWholeInt(frame[0], 0);
      MakeWholeInt(frame[1], at + 7);
      MakeWholeInt(frame[2], display[level]);
      MakeWholeInt(frame[3], fb);
      MakeWholeInt(frame[4], ir->y);
      MakeWholeInt(frame[5], 0);
      MakeWholeInt(frame[6], 0);
      MakeWholeInt(frame[7], a);
      MakeWholeInt(frame[8], v);
      for (int32_t i = h + 9; i <= e; ++i) MakeWholeInt(cells[i], 0);
      s_.frameMarks[static_cast<size_t>(++depth)] = h + 6;
      display[level + 1] = h;
      fb = h;
      t = e;
      at += 6;
      KV_JUMP(call.z);
      KV_NEXT();
    }
  }
  goto s_mark;
}
s_lenop: {
  // LDA l, o; X; LDV l2, s; length; op; STORE -- v := x op length(s) -- in
  // one go when the operands lie at or below the top and nothing can fail;
  // otherwise instruction by instruction.
  int32_t x, slot, v;
  const uint32_t target = CellIndex(display, *ir);
  if (t <= kStackTop - 3 && target <= static_cast<uint32_t>(kStackTop) &&
      OperandInt(display, cells, t, ir[1], ir[1].single == kLDV, x, false) &&
      OperandInt(display, cells, t, ir[2], true, slot, false) && slot >= 0 && slot <= kMaxSlot &&
      IntOpOf(ir->aux, x, static_cast<int32_t>(SlotText(s_, slot).size()), v)) {
    StoreIntInto(cells[target], v);
    at += 5;
    pc = at + 1;
    KV_NEXT();
  }
  goto s_lda;
}
s_field: {
  // LDV l, p; ADDOFS k; LDV l, p; ADDOFS k; LDIND; X op; STORE -- a field of
  // a var parameter updated -- or LDV l, p; ADDOFS k; LDIND; X op; JMPF a --
  // a test of one (aux2 1): in one go when the parameter, the field and the
  // operand lie at or below the top and nothing can fail; otherwise
  // instruction by instruction.
  const bool test = ir->aux2 != 0;
  int32_t p, x, v;
  if (t <= kStackTop - 3 && OperandInt(display, cells, t, *ir, true, p, false) &&
      OperandInt(display, cells, t, ir[test ? 3 : 5], ir[test ? 3 : 5].single == kLDV, x, false)) {
    const uint32_t a = static_cast<uint32_t>(p) + static_cast<uint32_t>(ir[1].y);
    if (a <= static_cast<uint32_t>(t) && IntOpOf(ir->aux, cells[a].Int(), x, v)) {
      if (test) {
        at += 5;
        pc = at + 1;
        if ((v & 0xff) == 0) KV_JUMP(ir[5].y);
      } else {
        StoreIntInto(cells[a], v);
        at += 7;
        pc = at + 1;
      }
      KV_NEXT();
    }
  }
  goto s_ldv;
}
s_strto: {
  // LDA l, o; X; COPYS -- a string variable takes a copy -- or LDA l, o;
  // LDV l2, p; LDIND; Y; CONCAT; ASSIGNS -- a var parameter's string with an
  // operand appended (aux2 1): the pushes at once when the operands lie at
  // or below the top, then the copy, or the concatenation and the
  // assignment, as their steps run them.
  const uint32_t a = CellIndex(display, *ir);
  if (ir->aux2 == 0) {
    int32_t x;
    if (t <= kStackTop - 2 && a <= static_cast<uint32_t>(kStackTop) &&
        (ir[1].single != kLDV || CellIndex(display, ir[1]) <= static_cast<uint32_t>(t))) {
      if (ir[1].single == kLDV)
        CopyTemporary(cells[t + 2], cells[CellIndex(display, ir[1])]);
      else if (OperandInt(display, cells, t, ir[1], false, x, false))
        MakeInt(cells[t + 2], x);
      MakeInt(cells[t + 1], static_cast<int32_t>(a));
      t += 2;
      at += 2;
      s_.b = fb;
      if (!CopyStringToCell(s_, cells[t], static_cast<int32_t>(a))) KV_FAIL(kStatusRunning);
      t -= 2;
      pc = at + 1;
      KV_NEXT();
    }
    goto s_lda;
  }
  int32_t p, y;
  const bool yVar = ir[3].single == kLDV;
  if (t <= kStackTop - 3 && OperandInt(display, cells, t, ir[1], true, p, false) &&
      static_cast<uint32_t>(p) <= static_cast<uint32_t>(t) &&
      OperandInt(display, cells, t, ir[3], yVar, y, false)) {
    if (yVar)
      CopyTemporary(cells[t + 3], cells[CellIndex(display, ir[3])]);
    else
      MakeInt(cells[t + 3], y);
    CopyTemporary(cells[t + 2], cells[p]);
    MakeInt(cells[t + 1], static_cast<int32_t>(a));
    t += 3;
    at += 4;
    pc = at + 1;
    s_.t = t;
    s_.b = fb;
    Concatenate(ir[4].y);
    KV_STOPPED();
    t = s_.t;
    at = pc++;
    ir += 5;
    goto s_assigns;
  }
  goto s_lda;
}
s_string:
  // Their handlers read and change only t, the cells and the slots (COPYS
  // links a variable into the frame b names).
  s_.t = t;
  s_.b = fb;
  if (ir->aux == kOpCONCAT)
    Concatenate(ir->y);
  else
    CopyString();
  KV_STOPPED();
  t = s_.t;
  KV_NEXT();

kv_unpin:
  // A call that would change a pinned level: the checked loop's Call, and
  // the code is translated again with nothing pinned.
  KV_SAVE_REGISTERS();
  s_.current = s_.code[static_cast<size_t>(at)];
  Execute(s_.current);
  if (s_.running) retranslate_ = true;
  return false;

kv_fail:
  pc = at + 1;
stop:
#undef KV_NEXT
#undef KV_STOPPED
#undef KV_FAIL
#undef KV_JUMP
#undef KV_GO
#undef KV_CELL_AT
#undef KV_LDA
#undef KV_LDC
#undef KV_LDV
#undef KV_OPERAND
#undef KV_INTOP
#undef KV_STORE
#undef KV_JMPF
#undef KV_INDEX
#undef KV_FOR
#undef KV_MARK
#undef KV_CALL
#undef KV_RET
  KV_SAVE_REGISTERS();
#undef KV_SAVE_REGISTERS
  Stop(s_, status);
  return false;
}

template bool Machine::Loop<false>();
template bool Machine::Loop<true>();

}  // namespace kiv::vm
