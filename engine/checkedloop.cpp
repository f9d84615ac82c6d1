// The checked loop: every instruction through Execute, each index and cell
// checked where it is used. It is the machine's reference, runs a module
// the translator declines, and serves the fast loop for the instructions
// it does not run itself.
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/machine_parts.h"
#include "engine/stdfuncs.h"

namespace kiv::vm {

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
  // All seven header cells are written: the cells they take were above the
  // top, and what a cell above the top holds is not defined.
  StackCell* c = &s_.stack[static_cast<size_t>(s_.t)];
  for (int i = 1; i <= 6; ++i) c[-i].Clear();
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

// The map list of a frame from its head c: every window cell stores its
// value into its map, and the map is cleared.
void Machine::ReleaseWindows(int32_t c) {
  for (int guard = 0; c > 0 && ValidCell(c) && guard < kStackCells; ++guard) {
    NoteRead(c);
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
  NoteRead(b + 6);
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
    NoteRead(a + i);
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
    NoteRead(source + i);
    NoteRead(target + i);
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
  const int32_t t = s_.t;
  if (t < 1 || t > kStackTop) return Fail(kStatusInternal);
  StackCell& l = s_.stack[static_cast<size_t>(t - 1)];
  const StackCell& r = s_.stack[static_cast<size_t>(t)];
  // Forms: 0 char and char, 1 string and char, 2 char and string, 3 both strings.
  const bool leftString = (y & 1) != 0, rightString = (y & 2) != 0;
  const int32_t leftSlot = l.Int(), rightSlot = r.Int();
  const char leftChar = static_cast<char>(l.Byte()), rightChar = static_cast<char>(r.Byte());
  const SlotOperand left = leftString ? OperandOfSlot(s_, leftSlot)
                                      : SlotOperand{std::string_view(&leftChar, 1), true};
  const SlotOperand right = rightString ? OperandOfSlot(s_, rightSlot)
                                        : SlotOperand{std::string_view(&rightChar, 1), true};
  const size_t n = left.text.size() + right.text.size();
  if (n > static_cast<size_t>(kMaxStringLength)) return Fail(kStatusString);
  int32_t slot = 0;
  // The allocation takes a free slot and may move its buffer; operands in
  // slots in use stay where they are and are copied straight into the new
  // slot (one copy). An operand naming a free slot goes the long way.
  if (left.inUse && right.inUse) {
    if (!AllocateSlot(s_, static_cast<int32_t>(n), slot)) return Fail(kStatusString);
    char* to = s_.slots.get()[slot]->text.get();
    CopyText(to, left.text);
    CopyText(to + left.text.size(), right.text);
    to[n] = '\0';
  } else {
    std::string text(left.text);
    text += right.text;
    if (!NewStringSlot(s_, text, slot)) return Fail(kStatusString);
  }
  if ((y & 4) && leftString) ReleaseSlot(s_, leftSlot);
  if ((y & 8) && rightString) ReleaseSlot(s_, rightSlot);
  s_.t = t - 1;
  MakeInt(l, slot);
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
  const int32_t t = s_.t;
  if (t < 0 || t > kStackTop) return Fail(kStatusInternal);
  const int32_t address = s_.stack[static_cast<size_t>(t)].Int();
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
  const int32_t t = s_.t;
  if (t < 1 || t > kStackTop) return Fail(kStatusInternal);
  const int32_t address = s_.stack[static_cast<size_t>(t - 1)].Int();
  const int32_t slot = s_.stack[static_cast<size_t>(t)].Int();
  StackCell* target = Cell(address);
  if (!target) return;
  if (target->mapNumber >= 1) MarkStringMap(s_, target->mapNumber);
  const int32_t old = target->Int();
  if (old == 0)
    RegisterStringCell(s_, address);
  else if (old != slot)
    ReleaseSlot(s_, old);
  target->SetInt(slot);
  s_.t = t - 2;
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
  const int32_t t = s_.t;
  if (t < 1 || t > kStackTop) return Fail(kStatusInternal);
  const int32_t target = s_.stack[static_cast<size_t>(t - 1)].Int();
  if (!ValidCell(target)) return Fail(kStatusInternal);
  if (!CopyStringToCell(s_, s_.stack[static_cast<size_t>(t)], target)) return Fail(kStatusRunning);
  s_.t = t - 2;
}

void Machine::WriteString(bool release, bool withWidth) {
  StackCell* sc = Top(withWidth ? 1 : 0);
  StackCell* wc = withWidth ? Top(0) : nullptr;
  if (!sc || (withWidth && !wc)) return;
  int32_t slot = sc->Int();
  // Writing changes no slot, so the text is written from its slot.
  std::string_view text = SlotText(s_, slot);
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
    NoteRead(a + i);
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
  if (number >= 0 && number < kSignatureCapacity) sig = s_.signatures[static_cast<size_t>(number)];
  int32_t n = sig.empty() ? 0 : static_cast<int32_t>(sig.size()) - 1;
  if (n > kBuiltinArgCount) return Fail(kStatusInternal);
  if (s_.t - n + 1 < 0) return Fail(kStatusInternal);
  int32_t first = s_.t - n + 1;

  // Cells past this call's arguments are zero as a handler finds them;
  // only those an earlier call filled are cleared again.
  BuiltinArgs& args = callArgs_;
  for (int32_t k = n; k < callArgsUsed_; ++k) args[static_cast<size_t>(k)] = StackCell{};
  callArgsUsed_ = n;
  std::array<int32_t, kBuiltinArgCount> varAddress;  // set for each argument below
  bool anyVariable = false;
  for (int32_t k = 0; k < n; ++k) {
    char letter = sig[static_cast<size_t>(k + 1)];
    const StackCell& cell = s_.stack[static_cast<size_t>(first + k)];
    varAddress[static_cast<size_t>(k)] = -1;
    if (letter >= 'A' && letter <= 'Z' && letter != 'E' && letter != 'A') {
      StackCell* var = Cell(cell.Int());
      if (!var) return;
      varAddress[static_cast<size_t>(k)] = cell.Int();
      anyVariable = true;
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
  for (int32_t k = 0; anyVariable && k < n; ++k) {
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

}  // namespace kiv::vm
