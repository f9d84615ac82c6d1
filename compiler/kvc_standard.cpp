// The standard procedures and functions the compiler knows by name (write,
// read, inc, length, copy, the file routines, ...): each checks its own
// arguments and emits its instructions or standard function numbers.
#include <algorithm>
#include <cmath>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

// ===================================================================
// Standard procedures
// ===================================================================

void Compiler::WriteArgs(bool newline) {
  // The parentheses are optional, so a bare writeln emits WRITELN alone.
  if (Accept(Tok::LParen)) {
    do {
      Pos pos = tok_.pos;
      Item v = Expression();
      // This marks the end of the value's code. Width and decimals are compiled after it, but a
      // boolean or char with a width must become text before the width is pushed, so its
      // conversion is inserted here later.
      const int afterValue = Here();
      bool width = false, decimals = false;
      if (Accept(Tok::Colon)) {
        width = true;
        Pos wp = tok_.pos;
        Item w = Expression();
        ExpectType(w, K::Int, wp, "field width");
        if (Accept(Tok::Colon)) {
          decimals = true;
          // The width already lies on top of the value, so FLOAT gets 1 to reach the cell below
          // the top; elsewhere, where the number itself is on top, it gets 0.
          if (v.type->k == K::Int) Emit(Op::FLOAT, 0, 1);
          else if (v.type->k != K::Real && v.type->k != K::Error)
            Error(pos, "decimals can only be given for numbers");
          Pos dp = tok_.pos;
          Item d = Expression();
          ExpectType(d, K::Int, dp, "decimals");
        }
      }
      // WRITEF serves integers and reals alike, because an integer has been converted by now. This
      // must come before the width cases, which would otherwise pick an instruction that ignores
      // the decimals.
      if (decimals) {
        Emit(Op::WRITEF);
        continue;
      }
      if (width && v.type->k == K::Bool) {
        // Right-aligned as its text: the width instruction leaves it as is.
        const int at = afterValue;
        // The four instructions turn the boolean into one of two strings. With at = 20, false
        // jumps from 20 to 23 and loads FALSE; true loads TRUE at 21 and jumps from 22 to 24,
        // where the width's code now starts.
        InsertCode(at, {{static_cast<int16_t>(Op::JMPF), 0, at + 3},
                        {static_cast<int16_t>(Op::LDC), 0, StringConstSlot("TRUE", pos)},
                        {static_cast<int16_t>(Op::JMP), 0, at + 4},
                        {static_cast<int16_t>(Op::LDC), 0, StringConstSlot("FALSE", pos)}});
        Emit(Op::WRITESW);
        continue;
      }
      if (width && v.type->k == K::Char) {
        // This is copy(c, 1, 1), which makes a string of the character. The result is a temporary,
        // hence WRITESWT below, whereas the constants used for a boolean take WRITESW.
        InsertCode(afterValue, {{static_cast<int16_t>(Op::LDC), 0, 1},
                                {static_cast<int16_t>(Op::LDC), 0, 1},
                                {static_cast<int16_t>(Op::STDFN), 0, kSfCopyChar}});
        Emit(Op::WRITESWT);
        continue;
      }
      switch (v.type->k) {
        case K::Int:
        case K::Real:
        case K::Bool:
        case K::Char:
          Emit(width ? Op::WRITEW : Op::WRITE, 0, TypeCode(v.type));
          break;
        case K::Str:
          // The instruction must match the ownership of the string: the forms ending in T are for
          // temporaries, the others for strings that a variable or constant still holds.
          if (width) Emit(v.temp ? Op::WRITESWT : Op::WRITESW);
          else Emit(v.temp ? Op::WRITEST : Op::WRITES);
          break;
        case K::Error: break;
        default: Error(pos, "cannot write a value of type " + TypeName(v.type));
      }
    } while (Accept(Tok::Comma));
    Expect(Tok::RParen);
  }
  if (newline) Emit(Op::WRITELN);
}

// Works like WriteArgs, but VarArgument leaves an address instead of a value, since READ has to
// store what it reads. The type code tells READ how to interpret the input, and booleans are
// refused.
void Compiler::ReadArgs(bool newline) {
  if (Accept(Tok::LParen)) {
    do {
      Symbol* simple = nullptr;
      Pos pos = tok_.pos;
      const Type* t = VarArgument(simple);
      if (t->k == K::Int || t->k == K::Real || t->k == K::Char || t->k == K::Str)
        Emit(Op::READ, 0, TypeCode(t));
      else if (t->k != K::Error)
        Error(pos, "cannot read a value of type " + TypeName(t));
    } while (Accept(Tok::Comma));
    Expect(Tok::RParen);
  }
  if (newline) Emit(Op::READLN);
}

// Compiles a standard routine that leaves no value. AssignOrCall has already consumed the name, so
// each case starts at the opening parenthesis or, where the arguments are optional, at whatever
// follows the name. Arguments are pushed from left to right and the instruction comes last.
void Compiler::StdProcedure(Symbol* s, Pos pos) {
  auto intArg = [&](const char* what) {
    Pos p = tok_.pos;
    Item v = Expression();
    ExpectType(v, K::Int, p, what);
  };
  // When the parenthesis is missing, the cases that need arguments return at once and emit
  // nothing.
  auto open = [&] { return Expect(Tok::LParen); };
  auto close = [&] { Expect(Tok::RParen); };
  switch (s->std) {
    case Std::Write: WriteArgs(false); return;
    case Std::Writeln: WriteArgs(true); return;
    case Std::Read: ReadArgs(false); return;
    case Std::Readln: ReadArgs(true); return;
    case Std::Halt:
      if (Accept(Tok::LParen)) close();
      Emit(Op::HALT);
      return;
    case Std::Exit:
      if (Accept(Tok::LParen)) close();
      // The target is not known yet, so the jump is emitted with 0 and its index is kept in
      // exitJumps for patching.
      Cur().exitJumps.push_back(Emit(Op::JMP, 0, 0));
      return;
    case Std::Randomize:
      if (Accept(Tok::LParen)) close();
      Emit(Op::STDFN, 0, kSfRandomize);
      return;
    case Std::Inc:
    case Std::Dec: {
      if (!open()) return;
      Pos vp = tok_.pos;
      std::string name = ExpectIdent();
      Symbol* v = name.empty() ? nullptr : Lookup(name);
      if (!v || v->kind != SymKind::Var || v->type->k != K::Int) {
        if (!name.empty()) Error(vp, "inc and dec take an integer variable");
      } else {
        // STORE needs the address below the new value, so the address goes first and the old value
        // second. inc(x, 3) becomes address of x, value of x, 3, ADDI, STORE.
        EmitAddress(v);
        EmitValue(v);
      }
      // The step is parsed even after a bad variable, so that the rest of the call does not cause
      // further errors. Without a step, 1 is used.
      if (Accept(Tok::Comma)) intArg("step");
      else Emit(Op::LDC, 0, 1);
      Emit(s->std == Std::Inc ? Op::ADDI : Op::SUBI);
      Emit(Op::STORE);
      close();
      return;
    }
    case Std::FReset:
    case Std::FRewrite:
    case Std::FErase:
    case Std::FClose:
    case Std::FFree: {
      if (!open()) return;
      intArg("file handle");
      close();
      int fn = s->std == Std::FReset ? kSfOpen : s->std == Std::FRewrite ? kSfCreate
               : s->std == Std::FErase ? kSfErase : s->std == Std::FClose ? kSfClose : kSfFree;
      Emit(Op::STDFN, 0, fn);
      return;
    }
    case Std::FSeek:
      if (!open()) return;
      intArg("file handle");
      Expect(Tok::Comma);
      intArg("position");
      close();
      Emit(Op::STDFN, 0, kSfSeek);
      return;
    case Std::FRename:
    case Std::FWrite:
    case Std::FWriteln: {
      if (!open()) return;
      intArg("file handle");
      Expect(Tok::Comma);
      // The start of the text's code is kept because only after compiling the expression is it
      // known whether it yields a temporary, which needs a scratch address beneath it.
      int start = Here();
      Pos vp = tok_.pos;
      Item v = Expression();
      // A rename to a single character has a function number of its own. The two write routines
      // have none, so there a character is first made into a temporary string.
      if (s->std == Std::FRename && v.type->k == K::Char) {
        close();
        Emit(Op::STDFN, 0, kSfRenameChar);
        return;
      }
      if (v.type->k == K::Char) {
        CharToString();
        v.temp = true;
      } else if (v.type->k != K::Str) {
        ExpectType(v, K::Str, vp, "text");
      }
      if (v.temp) {
        // The function does not release its text: the scratch variable owns it.
        int scratch = ScratchString(vp);
        // ASSIGNS expects the address under the string, so the LDA is inserted before the text's
        // code. The following LDV loads the string again as one that a variable holds, which is
        // the form the function needs.
        InsertAt(start, Op::LDA, Cur().level, scratch);
        Emit(Op::ASSIGNS);
        Emit(Op::LDV, Cur().level, scratch);
      }
      close();
      Emit(Op::STDFN, 0, s->std == Std::FRename ? kSfRenameStr
                         : s->std == Std::FWrite ? kSfWrite : kSfWriteLine);
      return;
    }
    case Std::FReadln:
    case Std::FReadAll: {
      if (!open()) return;
      intArg("file handle");
      Expect(Tok::Comma);
      Emit(Op::LDC, 0, 0);
      Symbol* simple = nullptr;
      Pos vp = tok_.pos;
      // The routine stores its text in the variable, so an address is passed and an expression
      // will not do.
      const Type* t = VarArgument(simple);
      if (t->k != K::Str && t->k != K::Error) Error(vp, "a string variable is needed");
      close();
      Emit(Op::STDFN, 0, s->std == Std::FReadln ? kSfReadLine : kSfReadAll);
      return;
    }
    case Std::FReadRec:
    case Std::FWriteRec: {
      if (!open()) return;
      intArg("file handle");
      Expect(Tok::Comma);
      bool reading = s->std == Std::FReadRec;
      std::vector<std::pair<int, const HiddenVar*>> outs;
      const Type* t = nullptr;
      // The index must lie below the record's address on the stack, but it is known only once
      // StructArgument has parsed the argument. A 0 therefore holds its place until PatchY.
      int placeholder = Emit(Op::LDC, 0, 0);  // identifier index, filled below
      Emit(Op::LDC, 0, 0);
      int ident = StructArgument(t, reading, outs);
      if (t && t->k != K::Record && t->k != K::Error) Error(pos, "a record variable is needed");
      PatchY(placeholder, ident);
      // StructArgument left one cell: the record's address.
      Emit(Op::LDC, 0, 0);
      close();
      Emit(Op::STDFN, 0, reading ? kSfReadRec : kSfWriteRec);
      // For each entry in outs, the contents of a hidden variable are copied to the address saved
      // at addrOff. The destination goes first and the source second, as CPBLK expects, and this
      // can only happen after the file function has run.
      for (auto& [addrOff, h] : outs) {
        Emit(Op::LDV, Cur().level, addrOff);
        Emit(Op::LDA, Cur().level, h->offset);
        Emit(Op::CPBLK, 0, h->type->cells);
      }
      return;
    }
    case Std::StrAppend: {
      if (!open()) return;
      Emit(Op::LDC, 0, 0);
      Symbol* simple = nullptr;
      Pos vp = tok_.pos;
      const Type* t = VarArgument(simple);
      if (t->k != K::Str && t->k != K::Error) Error(vp, "a string variable is needed");
      Expect(Tok::Comma);
      Pos ep = tok_.pos;
      Item v = Expression();
      int x = 0;
      // x tells kSfAppend what lies on top of the stack: 0 for a character, 3 for a string held
      // elsewhere and 7 for a temporary. A character thus needs no conversion to a string.
      if (v.type->k == K::Str) x = v.temp ? 7 : 3;
      else if (v.type->k != K::Char) ExpectType(v, K::Str, ep, "appended text");
      close();
      Emit(Op::STDFN, x, kSfAppend);
      return;
    }
    default:
      break;
  }
  Error(pos, "'" + Spell(s->name) + "' is not a procedure");
}

// ===================================================================
// Standard functions
// ===================================================================

Item Compiler::CallStdFunction(Symbol* s, Pos pos) {
  // This item has the error type, which ExpectType and StoreInto accept silently, so one mistake
  // in a call is reported once.
  Item none{tErr_, false, false};
  // Functions without arguments.
  switch (s->std) {
    case Std::MemAvail:
      if (Accept(Tok::LParen)) Expect(Tok::RParen);
      Emit(Op::STDFN, 0, kSfMemAvail);
      return Item{tInt_, false, false};
    case Std::Eof:
    case Std::Eoln:
      if (Accept(Tok::LParen)) Expect(Tok::RParen);
      Emit(Op::STDFN, 0, s->std == Std::Eof ? kSfEof : kSfEoln);
      // This return bypasses the common end of the method, where dirty is set for boolean and char
      // results, so the flag is given here.
      return Item{tBool_, false, false, true};
    case Std::Random:
      // The order of the tests separates three forms: random and random() give a real, random(n)
      // an integer. Without an opening parenthesis the second test is not made, so a closing one
      // that belongs to an outer expression stays unread.
      if (!Accept(Tok::LParen) || Accept(Tok::RParen)) {
        Emit(Op::STDFN, 0, kSfRandomReal);
        return Item{tReal_, false, false};
      } else {
        Pos p = tok_.pos;
        Item v = Expression();
        ExpectType(v, K::Int, p, "argument of random");
        Expect(Tok::RParen);
        Emit(Op::STDFN, 0, kSfRandomInt);
        return Item{tInt_, false, false};
      }
    default: break;
  }
  if (!Expect(Tok::LParen)) return none;
  Pos ap = tok_.pos;
  // These two take a name and not an expression, so they are handled before the general argument
  // is compiled, which would emit code to load a value.
  if (s->std == Std::High || s->std == Std::Low) {
    // Array bounds are constants; a map's are the keys written so far.
    std::string name = ExpectIdent();
    Symbol* v = name.empty() ? nullptr : Lookup(name);
    Expect(Tok::RParen);
    bool high = s->std == Std::High;
    if (v && v->kind == SymKind::Var && v->type->k == K::Map && v->mapNumber) {
      FlushMap(v);
      // Here x carries the map number, because y selects the bound: 0 for the highest key, 1 for
      // the lowest. MAPSEL has the map number in y instead.
      Emit(Op::MAPBND, v->mapNumber, high ? 0 : 1);
      return Item{tInt_, false, false};
    }
    // A type name serves as well as a variable, since array bounds belong to the type.
    const Type* t = v && (v->kind == SymKind::Var || v->kind == SymKind::TypeName) ? v->type : nullptr;
    if (t && t->k == K::Array) {
      Emit(Op::LDC, 0, high ? t->high : t->low);
      // An array indexed by characters gives its bound as a char. It is loaded as a constant, so
      // dirty stays unset.
      return Item{t->charIndex ? tChar_ : tInt_, false, false};
    }
    if (!name.empty()) Error(ap, "high and low need an array or a map");
    return none;
  }
  // The functions below share this first argument, which is compiled before the switch. Its type k
  // then picks the function number, even when more arguments have been pushed since.
  Item a = Expression();
  K k = a.type->k;
  Item result = none;
  // Lets an integer stand where a real is needed. FLOAT 0 converts the top cell, so this must run
  // before anything else is pushed.
  auto real = [&] {
    if (k == K::Int) Emit(Op::FLOAT, 0, 0);
    else ExpectType(a, K::Real, ap, "argument");
  };
  // Picks one of three function numbers by the form of the argument: held string, temporary or
  // character. A negative fnChar means there is no character form; the character then becomes a
  // temporary string, as in strtoint('7').
  auto str = [&](int fnVar, int fnTemp, int fnChar) {
    if (k == K::Char) {
      if (fnChar >= 0) {
        Emit(Op::STDFN, 0, fnChar);
        return;
      }
      CharToString();
      Emit(Op::STDFN, 0, fnTemp);
    } else if (k == K::Str) {
      Emit(Op::STDFN, 0, a.temp ? fnTemp : fnVar);
    } else {
      ExpectType(a, K::Str, ap, "argument");
    }
  };
  switch (s->std) {
    case Std::Abs:
    case Std::Sqr:
      // An integer stays an integer, so abs(-3) is 3 and can still be used as an index or a loop
      // bound.
      if (k == K::Int) {
        Emit(Op::STDFN, 0, s->std == Std::Abs ? kSfAbsI : kSfSqrI);
        result = Item{tInt_, false, false};
      } else {
        ExpectType(a, K::Real, ap, "argument");
        Emit(Op::STDFN, 0, s->std == Std::Abs ? kSfAbsR : kSfSqrR);
        result = Item{tReal_, false, false};
      }
      break;
    case Std::Odd:
      ExpectType(a, K::Int, ap, "argument");
      Emit(Op::STDFN, 0, kSfOdd);
      result = Item{tBool_, false, false};
      break;
    case Std::Chr:
      ExpectType(a, K::Int, ap, "argument");
      Emit(Op::STDFN, 0, kSfChr);
      result = Item{tChar_, false, false};
      break;
    case Std::Ord:
      // An integer is its own ordinal and needs no instruction.
      if (k == K::Char || k == K::Bool) Emit(Op::STDFN, 0, kSfOrd);
      else ExpectType(a, K::Int, ap, "argument");
      result = Item{tInt_, false, false};
      break;
    case Std::Succ:
    case Std::Pred:
      // Characters go through functions of their own, while integers simply add or subtract 1.
      if (k == K::Char) {
        Emit(Op::STDFN, 0, s->std == Std::Succ ? kSfSuccC : kSfPredC);
        result = Item{tChar_, false, false};
      } else {
        ExpectType(a, K::Int, ap, "argument");
        Emit(Op::LDC, 0, 1);
        Emit(s->std == Std::Succ ? Op::ADDI : Op::SUBI);
        result = Item{tInt_, false, false};
      }
      break;
    case Std::Round:
    case Std::Trunc:
      real();
      Emit(Op::STDFN, 0, s->std == Std::Round ? kSfRound : kSfTrunc);
      result = Item{tInt_, false, false};
      break;
    case Std::Sin: case Std::Cos: case Std::Exp: case Std::Ln: case Std::Sqrt:
    case Std::Arctan: {
      real();
      int fn = s->std == Std::Sin ? kSfSin : s->std == Std::Cos ? kSfCos : s->std == Std::Exp ? kSfExp
               : s->std == Std::Ln ? kSfLn : s->std == Std::Sqrt ? kSfSqrt : kSfArctan;
      Emit(Op::STDFN, 0, fn);
      result = Item{tReal_, false, false};
      break;
    }
    case Std::Length:
      str(kSfLenVar, kSfLenTemp, kSfLenChar);
      result = Item{tInt_, false, false};
      break;
    case Std::Copy: {
      Expect(Tok::Comma);
      Pos p1 = tok_.pos;
      Item i = Expression();
      ExpectType(i, K::Int, p1, "position");
      Expect(Tok::Comma);
      Pos p2 = tok_.pos;
      Item n = Expression();
      ExpectType(n, K::Int, p2, "count");
      // The choice depends on the first argument but is emitted last, when text, position and
      // count are all on the stack. The result is a temporary in all three forms.
      if (k == K::Char) Emit(Op::STDFN, 0, kSfCopyChar);
      else if (k == K::Str) Emit(Op::STDFN, 0, a.temp ? kSfCopyTemp : kSfCopyVar);
      else ExpectType(a, K::Str, ap, "argument");
      result = Item{tStr_, true, false};
      break;
    }
    case Std::Pos: {
      Expect(Tok::Comma);
      Pos p1 = tok_.pos;
      Item b = Expression();
      // The second argument is on top of the stack and can be converted in place. A character as
      // first argument lies beneath it by then, so it has separate function numbers instead.
      if (b.type->k == K::Char) {
        CharToString();
        b.temp = true;
      } else {
        ExpectType(b, K::Str, p1, "argument");
      }
      if (k == K::Char) {
        Emit(Op::STDFN, 0, b.temp ? kSfPosCharTemp : kSfPosChar);
      } else if (k == K::Str) {
        // Both strings can be temporaries independently of each other, which gives four functions.
        // For a held pattern and a temporary text the choice is kSfPosStrTemp.
        int fn = a.temp ? (b.temp ? kSfPosBothTemp : kSfPosPatTemp) : (b.temp ? kSfPosStrTemp : kSfPos);
        Emit(Op::STDFN, 0, fn);
      } else {
        ExpectType(a, K::Str, ap, "argument");
      }
      result = Item{tInt_, false, false};
      break;
    }
    case Std::IntToStr:
      ExpectType(a, K::Int, ap, "argument");
      Emit(Op::STDFN, 0, kSfIntToStr);
      result = Item{tStr_, true, false};
      break;
    case Std::RealToStr:
      real();
      Emit(Op::STDFN, 0, kSfRealToStr);
      result = Item{tStr_, true, false};
      break;
    case Std::StrToInt:
      str(kSfStrToIntVar, kSfStrToIntTemp, -1);
      result = Item{tInt_, false, false};
      break;
    case Std::StrToReal:
      str(kSfStrToRealVar, kSfStrToRealTemp, -1);
      result = Item{tReal_, false, false};
      break;
    case Std::Upcase:
      ExpectType(a, K::Char, ap, "argument");
      Emit(Op::STDFN, 0, kSfUpcase);
      result = Item{tChar_, false, false};
      break;
    case Std::FAssign: {
      // A literal of one character has the type char, so a name such as 'a' arrives as a character
      // and needs its own function number.
      bool isChar = k == K::Char;
      bool temp = a.temp;
      if (!isChar) ExpectType(a, K::Str, ap, "file name");
      Expect(Tok::Comma);
      Pos p1 = tok_.pos;
      Item acc = Expression();
      ExpectType(acc, K::Int, p1, "access");
      Expect(Tok::Comma);
      Pos p2 = tok_.pos;
      Item sh = Expression();
      ExpectType(sh, K::Int, p2, "sharing");
      Emit(Op::STDFN, 0, isChar ? kSfAssignChar : temp ? kSfAssignTemp : kSfAssignVar);
      result = Item{tInt_, false, false};
      break;
    }
    case Std::IoResult: case Std::FileSize: case Std::FilePos: case Std::FExists: {
      ExpectType(a, K::Int, ap, "file handle");
      int fn = s->std == Std::IoResult ? kSfIoResult : s->std == Std::FileSize ? kSfSize
               : s->std == Std::FilePos ? kSfPosition : kSfExists;
      Emit(Op::STDFN, 0, fn);
      result = Item{s->std == Std::FExists ? tBool_ : tInt_, false, false};
      break;
    }
    default:
      Error(pos, "'" + Spell(s->name) + "' is not a function");
  }
  Expect(Tok::RParen);
  // After an error in the first argument the result has the error type too, so the surrounding
  // expression adds no message.
  if (a.type->k == K::Error) return none;
  // ForStatement and CaseStatement pass a value marked dirty through kSfOrd before they compare
  // it. The flag is set here for all boolean and char functions that reach this point.
  result.dirty = result.type->k == K::Char || result.type->k == K::Bool;
  return result;
}

}  // namespace kiv::kvc::detail
