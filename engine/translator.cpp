// The translator: a module's code turned, once per run, into the steps the
// fast loop dispatches on -- a step code per instruction, what the code
// fixes looked up beforehand, and the common instruction runs fused into
// one step.
#include "engine/machine_parts.h"

namespace kiv::vm {

// The code as the fast loop reads it: a step per instruction, a kEnd step
// after the last one (running on in sequence needs no range check), the
// instructions the loop does not run itself (or whose display level or
// routine is out of range) marked kOther, and the common sequences fused.
namespace {

// The step code of each opcode alone, before what the operands decide:
// kLevel for the loads whose display level is checked, kDecide for MARK,
// STDFN and INDEX, whose tables settle it.
constexpr uint8_t kLevel = 254, kDecide = 255;
template <typename Kinds>
constexpr std::array<uint8_t, 256> SingleKinds(Kinds k) {
  std::array<uint8_t, 256> out{};
  out.fill(k.other);
  for (int op = 0; op < 256; ++op)
    if (IsIntOp(static_cast<uint8_t>(op))) out[static_cast<size_t>(op)] = k.intop;
  for (const auto& [op, kind] : k.fixed)
    if (kind != k.other) out[op] = kind;  // unused rows of the pair table are zero
  return out;
}

}  // namespace

// The code as the fast loop reads it: a step per instruction, kEnd steps
// after the last one (running on in sequence needs no range check), the
// instructions the loop does not run itself (or whose display level or
// routine is out of range) marked kOther, and the common sequences fused.
void Machine::Decode() {
  const int32_t n = std::clamp(s_.lastCode + 1, 0, static_cast<int32_t>(s_.code.size()));
  // Every field of every step is written below.
  steps_.reset(new Step[static_cast<size_t>(n + kStepPadding)]);
  stepCount_ = n;
  struct Kinds {
    uint8_t other, intop;
    std::array<std::pair<uint8_t, uint8_t>, 64> fixed;
  };
  static constexpr std::array<uint8_t, 256> kSingle = SingleKinds(Kinds{
      kOther, kINTOP,
      {{{kOpLDA, kLevel}, {kOpLDV, kLevel}, {kOpLDI, kLevel}, {kOpLDC, kLDC},
        {kOpADDOFS, kADDOFS}, {kOpJMP, kJMP}, {kOpJMPF, kJMPF}, {kOpFOR1UP, kFOR1UP},
        {kOpFOR2UP, kFOR2UP}, {kOpFOR1DN, kFOR1DN}, {kOpFOR2DN, kFOR2DN}, {kOpLDIND, kLDIND},
        {kOpNOT, kNOT}, {kOpNEGI, kNEGI}, {kOpSTORE, kSTORE}, {kOpMARK, kDecide},
        {kOpCALL, kCALL}, {kOpUPDISP, kUPDISP}, {kOpRETP, kRETP}, {kOpRETF, kRETF},
        {kOpHALT, kHALT}, {kOpSTRCH, kSTRCH}, {kOpSTDFN, kDecide}, {kOpINDEX1, kDecide},
        {kOpINDEX, kDecide},
        // Strings, maps, blocks, reals and writes: their handlers change the
        // cells, the slots, the maps and t, never pc, the frame or the code.
        {kOpCONCAT, kSTRING}, {kOpLDBLK, kSIMPLE}, {kOpCPBLK, kSIMPLE}, {kOpLDR, kSIMPLE},
        {kOpFLOAT, kSIMPLE}, {kOpWRITE, kSIMPLE}, {kOpWRITEW, kSIMPLE}, {kOpSTR2CH, kSIMPLE},
        {kOpSTRCMP, kSIMPLE}, {kOpMKSTR, kMKSTR}, {kOpMAPSEL, kSIMPLE}, {kOpMAPBND, kSIMPLE},
        {kOpWRITEF, kSIMPLE}, {kOpEQR, kSIMPLE}, {kOpNER, kSIMPLE}, {kOpLTR, kSIMPLE},
        {kOpLER, kSIMPLE}, {kOpGTR, kSIMPLE}, {kOpGER, kSIMPLE}, {kOpSUBR, kSIMPLE},
        {kOpADDR, kSIMPLE}, {kOpMULR, kSIMPLE}, {kOpDIVR, kSIMPLE}, {kOpWRITELN, kSIMPLE},
        {kOpNEGR, kSIMPLE}, {kOpASSIGNS, kASSIGNS}, {kOpCHS2STR, kSIMPLE}, {kOpSTCH, kSIMPLE},
        {kOpCOPYS, kSTRING}, {kOpWRITES, kSIMPLE}, {kOpWRITEST, kSIMPLE}, {kOpPASSS, kSIMPLE},
        {kOpPASST, kSIMPLE}, {kOpSTR2CHS, kSIMPLE}, {kOpSTR2CHST, kSIMPLE},
        {kOpWRITESW, kSIMPLE}, {kOpWRITESWT, kSIMPLE}}}});
  static_assert(kOther == 0 && kSingle[kOpLDA] == kLevel && kSingle[kOpWRITESWT] == kSIMPLE);
  auto single = [&](const Instruction& ir, int32_t& z) -> uint8_t {
    z = 0;
    if (ir.opcode < 0 || ir.opcode > 255) return kOther;
    const uint8_t op = static_cast<uint8_t>(ir.opcode);
    const uint8_t kind = kSingle[op];
    if (kind == kLevel) {
      if (ir.x < 0 || ir.x >= kDisplayCapacity) return kOther;
      return op == kOpLDA ? kLDA : op == kOpLDV ? kLDV : kLDI;
    }
    // A jump out of the code runs through Execute, so that the loop's own
    // jumps need not check their targets.
    if ((kind == kJMP || kind == kJMPF || (kind >= kFOR1UP && kind <= kFOR2DN)) &&
        (ir.y < 0 || ir.y >= n))
      return kOther;
    if (kind == kUPDISP)
      return ir.y == ir.x + 1 && ir.y >= 1 && ir.y < kDisplayCapacity ? kUPDISP1 : kUPDISP;
    if (kind != kDecide) return kind;
    if (op == kOpMARK) {
      // The identifier and block tables do not change during a run: the
      // routine's variable-area size is looked up here, once.
      const int32_t y = ir.y;
      if (y < 0 || y > s_.identCount || y >= kIdentCapacity) return kOther;
      const int32_t block = s_.idents[static_cast<size_t>(y)].reference;
      if (block < 1 || block > s_.blockCount) return kOther;
      z = s_.blocks[static_cast<size_t>(block)].varSize;
      return z >= 7 ? kMARK : kOther;
    }
    if (op == kOpSTDFN) return ir.y == 6 ? kORD : ir.y == 5 ? kCHR : ir.y == 20 ? kLENS : kOther;
    // INDEX1, INDEX: the array table does not change during a run either.
    return ir.y >= 1 && ir.y <= s_.arrayCount ? kINDEX : kOther;
  };
  // Pinned levels: none that an UPDISP of the code sets, nor the level a
  // call prepared by a MARK of the code sets.
  pinned_.fill(pinning_);
  for (int32_t i = 0; pinning_ && i < n; ++i) {
    const Instruction& ir = s_.code[static_cast<size_t>(i)];
    if (ir.opcode == kOpUPDISP) {
      const int32_t last = std::min(ir.y, kDisplayCapacity - 1);
      for (int32_t level = std::max(ir.x + 1, 0); level <= last; ++level)
        pinned_[static_cast<size_t>(level)] = false;
    } else if (ir.opcode == kOpMARK && ir.y >= 0 && ir.y <= s_.identCount &&
               ir.y < kIdentCapacity) {
      const int32_t level = s_.idents[static_cast<size_t>(ir.y)].level + 1;
      if (level >= 0 && level < kDisplayCapacity) pinned_[static_cast<size_t>(level)] = false;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    const Instruction& ir = s_.code[static_cast<size_t>(i)];
    Step& st = steps_[static_cast<size_t>(i)];
    st.x = ir.x;
    st.y = ir.y;
    st.single = st.op = single(ir, st.z);
    st.aux = st.single == kINTOP || st.single == kSTRING ? static_cast<uint8_t>(ir.opcode) : 0;
    st.aux2 = 0;
    st.x2 = OpClass(st.aux);
    if ((st.single == kLDA || st.single == kLDV) && pinned_[static_cast<size_t>(ir.x)])
      st.z = static_cast<int32_t>(static_cast<uint32_t>(s_.display[static_cast<size_t>(ir.x)]) +
                                  static_cast<uint32_t>(ir.y));
    if (st.single == kINDEX) {
      const ArrayEntry& a = s_.arrays[static_cast<size_t>(ir.y)];
      st.x = a.low;
      st.x2 = a.high;
      st.z = ir.opcode == kOpINDEX ? a.elementSize : 1;
    }
  }
  for (int32_t i = n; i < n + kStepPadding; ++i)
    steps_[static_cast<size_t>(i)] = Step{kEnd, kEnd, 0, 0, 0, 0, 0, 0, nullptr};
  // Fusion looks only at the single-step codes, so an instruction the loop
  // does not run itself is never part of a fused step.
  auto kindAt = [&](int32_t i) -> uint8_t { return steps_[static_cast<size_t>(i)].single; };
  auto opAt = [&](int32_t i) -> uint8_t {
    return static_cast<uint8_t>(s_.code[static_cast<size_t>(i)].opcode);
  };
  auto operand = [](uint8_t k) { return k == kLDV || k == kLDC; };
  for (int32_t i = 0; i < n; ++i) {
    Step& st = steps_[static_cast<size_t>(i)];
    const uint8_t k0 = st.single;
    // Only these start a fused step.
    if (k0 != kLDA && k0 != kMARK && k0 != kLDV && k0 != kLDC && k0 != kINTOP && k0 != kNOT &&
        k0 != kJMP)
      continue;
    const uint8_t k1 = kindAt(i + 1), k2 = kindAt(i + 2), k3 = kindAt(i + 3),
                  k4 = kindAt(i + 4), k5 = kindAt(i + 5);
    // Every variable among the next six steps (the longest run) on a
    // pinned level: the run may take the form that reads their indexes.
    bool pinnedRun = true;
    for (int32_t j = i; j < i + 6; ++j) {
      const Step& o = steps_[static_cast<size_t>(j)];
      if ((o.single == kLDA || o.single == kLDV) && !pinned_[static_cast<size_t>(o.x)])
        pinnedRun = false;
    }
    auto fuse = [&](Shape shape, uint8_t x, uint8_t y, int32_t opIndex) {
      st.aux = opIndex >= 0 ? opAt(opIndex) : 0;
      st.op = FuseCode(shape, x == kLDV, y == kLDV, st.aux, pinnedRun);
      st.x2 = OpClass(st.aux);
    };
    // LDA l, 0; LDV l, r; STORE; LDA l, r; LDC 0; STORE; RETF: a string
    // function hands its result variable's slot to its result cell.
    const Step* run = &st;
    if (k0 == kLDA && st.y == 0 && k1 == kLDV && k2 == kSTORE && k3 == kLDA && k4 == kLDC &&
        k5 == kSTORE && kindAt(i + 6) == kRETF && run[1].x == st.x && run[3].x == st.x &&
        run[1].y == run[3].y && run[1].y != 0 && run[4].y == 0) {
      st.op = kSTRRET;
      continue;
    }
    if (k0 == kLDA && operand(k1) && k2 == kLDV && k3 == kLENS && k4 == kINTOP &&
        k5 == kSTORE) {
      st.op = kLENOP;
      st.aux = opAt(i + 4);
      continue;
    }
    // The same field of the same var parameter twice, its value read: the
    // field updated in place.
    if (k0 == kLDV && k1 == kADDOFS && k2 == kLDV && k3 == kADDOFS && k4 == kLDIND &&
        operand(k5) && kindAt(i + 6) == kINTOP && kindAt(i + 7) == kSTORE && run[2].x == st.x &&
        run[2].y == st.y && run[3].y == run[1].y) {
      st.op = kFIELD;
      st.aux = opAt(i + 6);
      continue;
    }
    if (k0 == kLDV && k1 == kADDOFS && k2 == kLDIND && operand(k3) && k4 == kINTOP &&
        k5 == kJMPF) {
      st.op = kFIELD;
      st.aux = opAt(i + 4);
      st.aux2 = 1;
      continue;
    }
    // A string variable takes a copy, or a var parameter's string field
    // with an operand appended.
    if (k0 == kLDA && operand(k1) && k2 == kSTRING && opAt(i + 2) == kOpCOPYS) {
      st.op = kSTRTO;
      continue;
    }
    if (k0 == kLDA && k1 == kLDV && k2 == kLDIND && operand(k3) && k4 == kSTRING &&
        opAt(i + 4) == kOpCONCAT && k5 == kASSIGNS) {
      st.op = kSTRTO;
      st.aux2 = 1;
      continue;
    }
    if (k0 == kLDA && operand(k1) && k2 == kINDEX) {
      if (k3 == kLDIND && k4 == kJMPF)
        fuse(kShapeAXIdxIndJmpf, k1, 0, -1);
      else if (k3 == kLDIND && k4 == kNOT && k5 == kJMPF)
        fuse(kShapeAXIdxIndNotJmpf, k1, 0, -1);
      else if (k3 == kLDIND)
        fuse(kShapeAXIdxInd, k1, 0, -1);
      else if (operand(k3) && k4 == kSTORE && (k5 == kFOR2UP || k5 == kFOR2DN)) {
        fuse(kShapeAXIdxYStoreFor, k1, k3, -1);
        st.aux2 = k5;
        steps_[static_cast<size_t>(i + 5)].z = steps_[static_cast<size_t>(i + 5)].y == i;
      } else if (operand(k3) && k4 == kSTORE)
        fuse(kShapeAXIdxYStore, k1, k3, -1);
      else
        fuse(kShapeAXIdx, k1, 0, -1);
    } else if (k0 == kLDA && operand(k1)) {
      if (operand(k2) && k3 == kINTOP && k4 == kSTORE) {
        if (k5 == kFOR2UP || k5 == kFOR2DN) {
          fuse(kShapeAXYOpStoreFor, k1, k2, i + 3);
          st.aux2 = k5;
          steps_[static_cast<size_t>(i + 5)].z = steps_[static_cast<size_t>(i + 5)].y == i;
        } else if (k5 == kJMP) {
          fuse(kShapeAXYOpStoreJmp, k1, k2, i + 3);
        } else {
          fuse(kShapeAXYOpStore, k1, k2, i + 3);
        }
      } else if (k2 == kSTORE) {
        fuse(kShapeAXStore, k1, 0, -1);
      } else {
        fuse(kShapeAX, k1, 0, -1);
      }
    } else if (k0 == kMARK && k1 == kLDA && k2 == kMKSTR && operand(k3) && operand(k4) &&
               k5 == kINTOP && kindAt(i + 6) == kCALL) {
      // A call with a string variable parameter and a computed one: the
      // CALL settled as below.
      st.op = kCALLSTR;
      st.aux = opAt(i + 5);
      Step& cs = steps_[static_cast<size_t>(i + 6)];
      const IdentEntry& r = s_.idents[static_cast<size_t>(st.y)];
      cs.x2 = static_cast<int16_t>(r.level + 1 < kDisplayCapacity ? r.level : -1);
      cs.z = r.address;
    } else if (k0 == kMARK && operand(k1)) {
      int32_t call = -1;
      if (operand(k2) && k3 == kINTOP && k4 == kCALL) {
        fuse(kShapeMarkXYOpCall, k1, k2, i + 3);
        call = i + 4;
      } else if (k2 == kCALL) {
        fuse(kShapeMarkXCall, k1, 0, -1);
        call = i + 2;
      }
      // Nothing between the MARK and its CALL can change the routine the
      // frame names: its level and code address go into the CALL step
      // (x2 -1: the call runs instruction by instruction).
      if (call >= 0) {
        Step& cs = steps_[static_cast<size_t>(call)];
        const IdentEntry& r = s_.idents[static_cast<size_t>(st.y)];
        const bool known = r.level + 1 < kDisplayCapacity;
        cs.x2 = static_cast<int16_t>(known ? r.level : -1);
        cs.z = r.address;
        st.aux2 = known && cs.y == 7 && st.z >= 8 && r.address >= 0 && r.address < n;
      }
    } else if (k0 == kLDV && k1 == kADDOFS) {
      fuse(k2 == kLDIND ? kShapeVarOfsInd : kShapeVarOfs, kLDV, 0, -1);
    } else if (operand(k0) && operand(k1) && k2 == kINTOP) {
      fuse(k3 == kSTORE ? kShapeXYOpStore : k3 == kJMPF ? kShapeXYOpJmpf : kShapeXYOp, k0, k1,
           i + 2);
    } else if (operand(k0) && k1 == kINTOP) {
      fuse(k2 == kSTORE ? kShapeXOpStore : k2 == kJMPF ? kShapeXOpJmpf : kShapeXOp, k0, 0, i + 1);
    } else if (k0 == kINTOP && (k1 == kJMPF || k1 == kSTORE)) {
      st.op = k1 == kJMPF ? kOpJmpf : kOpStore;
      st.x2 = OpClass(st.aux);
    } else if (k0 == kNOT && k1 == kJMPF) {
      st.op = kNotJmpf;
    } else if (k0 == kJMP && st.y >= 0 && st.y < n &&
               (kindAt(st.y) == kRETP || kindAt(st.y) == kRETF)) {
      st.op = kJmpRet;
      st.aux2 = kindAt(st.y);
    }
  }
}

std::string Machine::Family(uint8_t code) {
  if (code < kFusedFirst) return "";
  if (code < kOpFusedFirst) return "shape " + std::to_string((code - kFusedFirst) / 4);
  if (code < kPinFusedFirst) return "op " + std::to_string((code - kOpFusedFirst) / 4);
  return "pinned " + std::to_string((code - kPinFusedFirst) / 4);
}

std::vector<std::string> Machine::StepFamilies() {
  Decode();
  std::vector<std::string> families;
  for (int32_t i = 0; i < stepCount_; ++i) families.push_back(Family(steps_[static_cast<size_t>(i)].op));
  return families;
}

std::vector<std::string> Machine::AllStepFamilies() {
  std::vector<std::string> families;
  for (int code = kFusedFirst; code < kStepKinds; code += 4)
    families.push_back(Family(static_cast<uint8_t>(code)));
  return families;
}

}  // namespace kiv::vm

namespace kiv {

std::vector<std::string> TranslatedStepFamilies(InterpreterState& state) {
  return vm::Machine(state).StepFamilies();
}

std::vector<std::string> StepFamilies() { return vm::Machine::AllStepFamilies(); }

}  // namespace kiv
