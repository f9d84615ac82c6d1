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
void Machine::Decode() {
  const int32_t n = std::clamp(s_.lastCode + 1, 0, static_cast<int32_t>(s_.code.size()));
  steps_.resize(static_cast<size_t>(n) + 1);
  auto single = [&](const Instruction& ir, int32_t& z) -> uint8_t {
    z = 0;
    if (ir.opcode < 0 || ir.opcode > 255) return kOther;
    const uint8_t op = static_cast<uint8_t>(ir.opcode);
    if (IsIntOp(op)) return kINTOP;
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
        if (y < 0 || y > s_.identCount || y >= kIdentCapacity) return kOther;
        const int32_t block = s_.idents[static_cast<size_t>(y)].reference;
        if (block < 1 || block > s_.blockCount) return kOther;
        z = s_.blocks[static_cast<size_t>(block)].varSize;
        return z >= 7 ? kMARK : kOther;
      }
      case kOpCALL: return kCALL;
      case kOpUPDISP: return kUPDISP;
      case kOpRETP: return kRETP;
      case kOpRETF: return kRETF;
      case kOpHALT: return kHALT;
      case kOpSTRCH: return kSTRCH;
      case kOpSTDFN:
        return ir.y == 6 ? kORD : ir.y == 5 ? kCHR : ir.y == 20 ? kLENS : kOther;
      case kOpINDEX1:
      case kOpINDEX:
        // The array table does not change during a run either.
        return ir.y >= 1 && ir.y <= s_.arrayCount ? kINDEX : kOther;
      default: return kOther;
    }
  };
  for (int32_t i = 0; i < n; ++i) {
    const Instruction& ir = s_.code[static_cast<size_t>(i)];
    Step& st = steps_[static_cast<size_t>(i)];
    st.x = ir.x;
    st.y = ir.y;
    st.single = st.op = single(ir, st.z);
    st.aux = st.single == kINTOP ? static_cast<uint8_t>(ir.opcode) : 0;
    st.aux2 = 0;
    st.x2 = 0;
    if (st.single == kINDEX) {
      const ArrayEntry& a = s_.arrays[static_cast<size_t>(ir.y)];
      st.x = a.low;
      st.x2 = a.high;
      st.z = ir.opcode == kOpINDEX ? a.elementSize : 1;
    }
  }
  steps_[static_cast<size_t>(n)] = Step{kEnd, kEnd, 0, 0, 0, 0, 0, 0};
  // Fusion looks only at the single-step codes, so an instruction the loop
  // does not run itself is never part of a fused step.
  auto kindAt = [&](int32_t i) -> uint8_t {
    return i < n ? steps_[static_cast<size_t>(i)].single : static_cast<uint8_t>(kEnd);
  };
  auto opAt = [&](int32_t i) -> uint8_t {
    return static_cast<uint8_t>(s_.code[static_cast<size_t>(i)].opcode);
  };
  auto operand = [](uint8_t k) { return k == kLDV || k == kLDC; };
  for (int32_t i = 0; i < n; ++i) {
    Step& st = steps_[static_cast<size_t>(i)];
    const uint8_t k0 = kindAt(i), k1 = kindAt(i + 1), k2 = kindAt(i + 2), k3 = kindAt(i + 3),
                  k4 = kindAt(i + 4), k5 = kindAt(i + 5);
    auto fuse = [&](Shape shape, uint8_t x, uint8_t y, int32_t opIndex) {
      st.op = FuseCode(shape, x == kLDV, y == kLDV);
      st.aux = opIndex >= 0 ? opAt(opIndex) : 0;
    };
    if (k0 == kLDA && operand(k1) && k2 == kINDEX) {
      if (k3 == kLDIND)
        fuse(kShapeAXIdxInd, k1, 0, -1);
      else if (operand(k3) && k4 == kSTORE)
        fuse(kShapeAXIdxYStore, k1, k3, -1);
      else
        fuse(kShapeAXIdx, k1, 0, -1);
    } else if (k0 == kLDA && operand(k1)) {
      if (operand(k2) && k3 == kINTOP && k4 == kSTORE) {
        if (k5 == kFOR2UP || k5 == kFOR2DN) {
          fuse(kShapeAXYOpStoreFor, k1, k2, i + 3);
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
    } else if (k0 == kNOT && k1 == kJMPF) {
      st.op = kNotJmpf;
    } else if (k0 == kJMP && st.y >= 0 && st.y < n &&
               (kindAt(st.y) == kRETP || kindAt(st.y) == kRETF)) {
      st.op = kJmpRet;
      st.aux2 = kindAt(st.y);
    }
  }
}

}  // namespace kiv::vm
