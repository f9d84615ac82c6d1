// Expressions: relations, adding and multiplying operators, factors and
// the addresses of variables with their selectors.
#include <algorithm>
#include <cmath>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

// Parses at most one relation: in a < b < c the second operator is left for the caller, which has
// to deal with it. Nest limits the recursion depth; beyond the limit the rest is skipped and an
// error type is returned.
Item Compiler::Expression() {
  Nest nest(*this);
  if (!nest.ok) {
    SkipRest();
    return Item{tErr_, false, false};
  }
  Item l = SimpleExpression();
  Tok op = tok_.kind;
  if (op != Tok::Eq && op != Tok::Ne && op != Tok::Lt && op != Tok::Le && op != Tok::Gt &&
      op != Tok::Ge)
    return l;
  Pos pos = tok_.pos;
  Next();
  // The left operand has to be converted now, while it is on top of the stack. EmitCompare does
  // the same for the right one, once that has been evaluated.
  if ((l.type->k == K::Char || l.type->k == K::Bool) && l.dirty) Emit(Op::STDFN, 0, kSfOrd);
  Item r = SimpleExpression();
  EmitCompare(op, l, r, pos);
  return Item{tBool_, false, false};
}

void Compiler::EmitCompare(Tok op, const Item& l, const Item& r, Pos pos) {
  K a = l.type->k, b = r.type->k;
  // An operand of error type was reported where it arose, so it adds no second message. The same
  // rule holds for the arithmetic operators below.
  if (a == K::Error || b == K::Error) return;
  // rel is added to EQI or EQR, so both opcode groups must keep the order =, <>, <, <=, >, >=. For
  // <= on integers, rel is 3 and the opcode is EQI + 3.
  int rel = op == Tok::Eq ? 0 : op == Tok::Ne ? 1 : op == Tok::Lt ? 2 : op == Tok::Le ? 3
            : op == Tok::Gt ? 4 : 5;
  if ((a == K::Int || a == K::Real) && (b == K::Int || b == K::Real)) {
    if (a == K::Int && b == K::Int) {
      Emit(static_cast<Op>(static_cast<int>(Op::EQI) + rel));
      return;
    }
    // Both operands are on the stack by now: FLOAT with y = 1 converts the left one, below the
    // top, and y = 0 the right one, on top.
    if (a == K::Int) Emit(Op::FLOAT, 0, 1);
    if (b == K::Int) Emit(Op::FLOAT, 0, 0);
    Emit(static_cast<Op>(static_cast<int>(Op::EQR) + rel));
    return;
  }
  if ((a == K::Char && b == K::Char) || (a == K::Bool && b == K::Bool)) {
    if (r.dirty) Emit(Op::STDFN, 0, kSfOrd);
    Emit(static_cast<Op>(static_cast<int>(Op::EQI) + rel));
    return;
  }
  if ((a == K::Str || a == K::Char) && (b == K::Str || b == K::Char)) {
    // Bits 16, 32 and 64 accept the outcomes equal, greater and less, listed in the order of rel.
    // The low bits describe the operands: 1 and 2 mark a string on the left or right, 4 and 8 a
    // temporary one. A temporary string <= a character gives 1 + 4 + 64 + 16 = 85.
    static const int outcome[] = {16, 32 | 64, 64, 64 | 16, 32, 32 | 16};
    int y = (a == K::Str ? 1 : 0) | (b == K::Str ? 2 : 0);
    if (a == K::Str && l.temp) y |= 4;
    if (b == K::Str && r.temp) y |= 8;
    Emit(Op::STRCMP, 0, y | outcome[rel]);
    return;
  }
  Error(pos, "cannot compare " + TypeName(l.type) + " with " + TypeName(r.type));
}

Item Compiler::SimpleExpression() {
  Pos pos = tok_.pos;
  Item l;
  // 0 means no sign was written. A plus emits nothing but still demands a number, which is why it
  // is recorded too. The sign covers the whole first term and nothing after it: -a * b + c is (-(a
  // * b)) + c.
  int sign = 0;
  if (Is(Tok::Minus) || Is(Tok::Plus)) {
    sign = Is(Tok::Minus) ? -1 : 1;
    Next();
  }
  if (sign < 0 && Is(Tok::Integer)) {
    // Literal negative numbers, including -2147483648.
    Emit(Op::LDC, 0, static_cast<int32_t>(-tok_.value));
    Next();
    l = Item{tInt_, false, false};
    // A literal binds tighter than * and /: -2 * 3 is (-2) * 3, the same value.
    l = TermRest(l);
  } else {
    l = Term();
    if (sign) {
      if (l.type->k == K::Int) {
        if (sign < 0) Emit(Op::NEGI);
      } else if (l.type->k == K::Real) {
        if (sign < 0) Emit(Op::NEGR);
      } else if (l.type->k != K::Error) {
        Error(pos, "a sign needs a number");
      }
    }
  }
  {
    // Each pass folds one more operand into l, which makes the operators group from the left: a -
    // b - c is (a - b) - c.
    for (;;) {
      Tok op = tok_.kind;
      if (op != Tok::Plus && op != Tok::Minus && op != Tok::KwOr) return l;
      Pos opPos = tok_.pos;
      Next();
      if (op == Tok::KwOr) {
        ExpectType(l, K::Bool, opPos, "operand of 'or'");
        // Short-circuit: the right operand runs only when the left is false.
        int jf = Emit(Op::JMPF, 0, 0);
        // If the JMPF stands at 10, this constant is at 11 and the JMP at 12, so the right operand
        // starts at 13. A false left operand jumps to 13; a true one loads 1 and jumps past the
        // right operand. Either way one boolean remains.
        Emit(Op::LDC, 0, 1);
        int j = Emit(Op::JMP, 0, 0);
        PatchY(jf, Here());
        Pos rp = tok_.pos;
        Item r = Term();
        ExpectType(r, K::Bool, rp, "operand of 'or'");
        PatchY(j, Here());
        l = Item{tBool_, false, false};
        continue;
      }
      Item r = Term();
      K a = l.type->k, b = r.type->k;
      if (a == K::Error || b == K::Error) {
        l = Item{tErr_, false, false};
        continue;
      }
      if (op == Tok::Plus && (a == K::Str || a == K::Char) && (b == K::Str || b == K::Char)) {
        // The same operand bits as in EmitCompare. Two characters give y = 0 and still make a
        // string. The result is marked temporary, so in s + 'a' + 'b' with s a variable the first
        // CONCAT has y = 1 and the second y = 5.
        int y = (a == K::Str ? 1 : 0) | (b == K::Str ? 2 : 0);
        if (a == K::Str && l.temp) y |= 4;
        if (b == K::Str && r.temp) y |= 8;
        Emit(Op::CONCAT, 0, y);
        l = Item{tStr_, true, false};
        continue;
      }
      if ((a == K::Int || a == K::Real) && (b == K::Int || b == K::Real)) {
        if (a == K::Int && b == K::Int) {
          Emit(op == Tok::Plus ? Op::ADDI : Op::SUBI);
          l = Item{tInt_, false, false};
        } else {
          if (a == K::Int) Emit(Op::FLOAT, 0, 1);
          if (b == K::Int) Emit(Op::FLOAT, 0, 0);
          Emit(op == Tok::Plus ? Op::ADDR : Op::SUBR);
          l = Item{tReal_, false, false};
        }
        continue;
      }
      Error(opPos, std::string("operator '") + (op == Tok::Plus ? "+" : "-") +
                       "' cannot combine " + TypeName(l.type) + " and " + TypeName(r.type));
      l = Item{tErr_, false, false};
    }
  }
}

Item Compiler::Term() { return TermRest(Factor()); }

// Continues a term whose first operand has already been emitted and is described by l. Term enters
// with a factor, SimpleExpression with a negative literal.
Item Compiler::TermRest(Item l) {
  for (;;) {
    Tok op = tok_.kind;
    if (op != Tok::Star && op != Tok::Slash && op != Tok::KwDiv && op != Tok::KwMod &&
        op != Tok::KwAnd)
      return l;
    Pos pos = tok_.pos;
    Next();
    if (op == Tok::KwAnd) {
      ExpectType(l, K::Bool, pos, "operand of 'and'");
      // Short-circuit: the right operand runs only when the left is true.
      int jf = Emit(Op::JMPF, 0, 0);
      Pos rp = tok_.pos;
      Item r = Factor();
      ExpectType(r, K::Bool, rp, "operand of 'and'");
      // Reached only when the left operand was true; the right operand's value is then the result,
      // and the jump skips the constant. A false left operand lands on the LDC 0 instead.
      int j = Emit(Op::JMP, 0, 0);
      PatchY(jf, Here());
      Emit(Op::LDC, 0, 0);
      PatchY(j, Here());
      l = Item{tBool_, false, false};
      continue;
    }
    Item r = Factor();
    K a = l.type->k, b = r.type->k;
    if (a == K::Error || b == K::Error) {
      l = Item{tErr_, false, false};
      continue;
    }
    bool numeric = (a == K::Int || a == K::Real) && (b == K::Int || b == K::Real);
    if (op == Tok::KwDiv || op == Tok::KwMod) {
      if (a != K::Int || b != K::Int) {
        Error(pos, std::string("'") + (op == Tok::KwDiv ? "div" : "mod") + "' needs integers");
        l = Item{tErr_, false, false};
        continue;
      }
      Emit(op == Tok::KwDiv ? Op::DIVI : Op::MODI);
      l = Item{tInt_, false, false};
      continue;
    }
    if (!numeric) {
      Error(pos, std::string("operator '") + (op == Tok::Star ? "*" : "/") + "' needs numbers");
      l = Item{tErr_, false, false};
      continue;
    }
    if (op == Tok::Star && a == K::Int && b == K::Int) {
      Emit(Op::MULI);
      l = Item{tInt_, false, false};
      continue;
    }
    // Two integers get here only with '/', which always divides as reals: 7 / 2 converts both
    // operands and yields 3.5.
    if (a == K::Int) Emit(Op::FLOAT, 0, 1);
    if (b == K::Int) Emit(Op::FLOAT, 0, 0);
    Emit(op == Tok::Star ? Op::MULR : Op::DIVR);
    l = Item{tReal_, false, false};
  }
}

Item Compiler::Constant(const Symbol* s) {
  Pos pos = tok_.pos;
  switch (s->type->k) {
    case K::Int:
    case K::Bool:
    case K::Char:
      Emit(Op::LDC, 0, static_cast<int32_t>(s->ivalue));
      return Item{s->type, false, false};
    case K::Real:
      // Constants enter the module's tables where they are used; repeated uses of the same value
      // share one entry through RealConst and StringConstSlot.
      Emit(Op::LDR, 0, RealConst(s->rvalue, pos));
      return Item{tReal_, false, false};
    case K::Str:
      Emit(Op::LDC, 0, StringConstSlot(s->svalue, pos));
      return Item{tStr_, false, false};
    default:
      return Item{tErr_, false, false};
  }
}

Item Compiler::Factor() {
  Pos pos = tok_.pos;
  switch (tok_.kind) {
    case Tok::Integer: {
      // 2147483648 is accepted only directly after a minus sign, where SimpleExpression handles
      // the literal itself and never comes here.
      if (tok_.value > 2147483647) Error(pos, "integer too large");
      Emit(Op::LDC, 0, static_cast<int32_t>(tok_.value));
      Next();
      return Item{tInt_, false, false};
    }
    case Tok::RealLit: {
      Emit(Op::LDR, 0, RealConst(tok_.real, pos));
      Next();
      return Item{tReal_, false, false};
    }
    case Tok::CharLit: {
      // The cast keeps character codes above 127 positive: the byte 0xE9 loads 233, not -23, where
      // char is signed.
      Emit(Op::LDC, 0, static_cast<unsigned char>(tok_.text[0]));
      Next();
      return Item{tChar_, false, false};
    }
    case Tok::String: {
      Emit(Op::LDC, 0, StringConstSlot(tok_.text, pos));
      Next();
      return Item{tStr_, false, false};
    }
    case Tok::LParen: {
      Next();
      Item v = Expression();
      Expect(Tok::RParen);
      return v;
    }
    case Tok::KwNot: {
      Next();
      Pos p = tok_.pos;
      // Factor calls itself here without passing through Expression, so a long run of 'not' needs
      // its own depth check. The operand is a single factor: not a = b means (not a) = b.
      Nest nest(*this);
      if (!nest.ok) {
        SkipRest();
        return Item{tErr_, false, false};
      }
      Item v = Factor();
      ExpectType(v, K::Bool, p, "operand of 'not'");
      Emit(Op::NOT);
      return Item{tBool_, false, false};
    }
    case Tok::Ident: break;
    default:
      SyntaxError(pos, "expression expected");
      return Item{tErr_, false, false};
  }
  std::string name = tok_.text;
  Symbol* s = Lookup(name);
  Next();
  if (!s) {
    Error(pos, "undeclared identifier '" + Spell(name) + "'");
    // Swallow an argument list or selectors so they cause no more errors.
    if (Is(Tok::LParen) || Is(Tok::LBracket)) {
      Tok close = Is(Tok::LParen) ? Tok::RParen : Tok::RBracket;
      int depth = 0;
      // Counts brackets of both kinds until they balance: for (a[1]) the depth goes 1, 2, 1, 0. A
      // semicolon or the end of the text also stops the loop, so an unclosed list does not swallow
      // the next statement.
      do {
        if (Is(Tok::LParen) || Is(Tok::LBracket)) ++depth;
        if (Is(Tok::RParen) || Is(Tok::RBracket)) --depth;
        Next();
      } while (depth > 0 && !Is(Tok::End) && !Is(Tok::Semicolon));
      (void)close;
    }
    return Item{tErr_, false, false};
  }
  // Index of the first instruction of this operand. IndexStringResult needs it to put an
  // instruction in front of a call that has already been emitted.
  const int start = Here();
  switch (s->kind) {
    case SymKind::Const: return Constant(s);
    case SymKind::Var: {
      const Type* t = s->type;
      if (!Is(Tok::LBracket) && !Is(Tok::Dot)) {
        if (t->k == K::Map) {
          Error(pos, "a map is used through its elements, as in m[key]");
          return Item{tErr_, false, false};
        }
        if (IsStructured(t)) {
          // Arrays and records stay on the stack as an address, marked by the last flag of the
          // Item; simple values are loaded.
          EmitAddress(s);
          return Item{t, false, true};
        }
        EmitValue(s);
        return Item{t, false, false};
      }
      bool stringIndex = false;
      t = VariableAddress(s, pos, stringIndex);
      if (stringIndex) {
        // VariableAddress has left the address of the string variable; LDIND replaces it with the
        // string value that STRCH needs under the position.
        Emit(Op::LDIND);
        Next();
        Pos ip = tok_.pos;
        Item idx = Expression();
        ExpectType(idx, K::Int, ip, "string position");
        Expect(Tok::RBracket);
        Emit(Op::STRCH);
        return Item{tChar_, false, false};
      }
      if (IsStructured(t)) return Item{t, false, true};
      if (t->k == K::Map) {
        Error(pos, "a map is used through its elements, as in m[key]");
        return Item{tErr_, false, false};
      }
      if (t->k != K::Error) Emit(Op::LDIND);
      return Item{t, false, false};
    }
    case SymKind::Func: return IndexStringResult(CallUser(s, pos), start, pos);
    case SymKind::Proc:
      Error(pos, "procedure '" + Spell(name) + "' has no value");
      // The call is still parsed after the error, so that its arguments do not cause further
      // messages.
      CallUser(s, pos);
      return Item{tErr_, false, false};
    case SymKind::StdRoutine:
      if (!s->stdFunction) {
        Error(pos, "procedure '" + Spell(name) + "' has no value");
        return Item{tErr_, false, false};
      }
      return IndexStringResult(CallStdFunction(s, pos), start, pos);
    case SymKind::Builtin: {
      Item r = CallBuiltin(s, pos);
      // A null type is how CallBuiltin says that the routine returns no value.
      if (!r.type) {
        Error(pos, "procedure '" + Spell(name) + "' has no value");
        return Item{tErr_, false, false};
      }
      return IndexStringResult(r, start, pos);
    }
    default:
      Error(pos, "'" + Spell(name) + "' has no value");
      return Item{tErr_, false, false};
  }
}

// f(x)[i]: a character of a function's string result. A new string is
// first kept in a hidden variable of the statement, which releases it when
// it is next assigned.
Item Compiler::IndexStringResult(const Item& r, int start, Pos pos) {
  // Anything but a string followed by '[' passes through unchanged, so callers can hand over every
  // function result.
  if (!r.type || r.type->k != K::Str || !Is(Tok::LBracket)) return r;
  if (r.temp) {
    const int held = AcquireHidden(tStr_, pos).offset;
    // ASSIGNS needs the target address below the string, but the call's code is already there, so
    // the LDA goes in at start. With a call at 40 to 44 the LDA takes 40, the call moves to 41 to
    // 45, and ASSIGNS and LDV follow. InsertAt also corrects the jumps inside the arguments.
    InsertAt(start, Op::LDA, Cur().level, held);
    Emit(Op::ASSIGNS);
    Emit(Op::LDV, Cur().level, held);
  }
  Next();
  Pos ip = tok_.pos;
  Item idx = Expression();
  ExpectType(idx, K::Int, ip, "string position");
  Expect(Tok::RBracket);
  Emit(Op::STRCH);
  return Item{tChar_, false, false};
}

// Leaves the address of the variable s (with any selectors) on the stack.
// A string followed by '[' stops with the string's address on the stack
// and stringIndex set; the '[' is the current token.
const Type* Compiler::VariableAddress(Symbol* s, Pos pos, bool& stringIndex) {
  stringIndex = false;
  EmitAddress(s);
  const Type* t = s->type;
  // True until one selector has been handled. A map is accepted only as the first selector,
  // because MAPSEL names it by the map number of the variable s and not by an address.
  bool first = true;
  for (;;) {
    if (Is(Tok::Dot)) {
      Next();
      Pos fp = tok_.pos;
      std::string field = ExpectIdent();
      if (t->k != K::Record) {
        if (t->k != K::Error) Error(fp, "'.' needs a record");
        // With the error type set, the remaining selectors are still parsed but bring no further
        // messages about the type.
        t = tErr_;
        continue;
      }
      const Field* f = nullptr;
      for (const Field& cand : t->fields)
        if (cand.name == field) f = &cand;
      if (!f) {
        Error(fp, "record has no field '" + Spell(field) + "'");
        t = tErr_;
        continue;
      }
      // A field at offset 0 shares its address with the record, so no instruction is needed.
      if (f->offset) Emit(Op::ADDOFS, 0, f->offset);
      t = f->type;
    } else if (Is(Tok::LBracket)) {
      // Tested before '[' is consumed, since the caller reads the position itself. A string inside
      // an array therefore needs brackets of its own: names[2][1], not names[2, 1].
      if (t->k == K::Str) {
        stringIndex = true;
        return t;
      }
      Next();
      // Each index goes one element type deeper, so a[i, j] equals a[i][j]. A 'continue' in this
      // loop jumps to the Accept test at its end, so the indices after a map key or an error are
      // still read.
      do {
        Pos ip = tok_.pos;
        if (t->k == K::Map) {
          if (!first || s->mapNumber == 0) {
            Error(ip, "maps can only be variables");
          }
          Item key = Expression();
          ExpectType(key, K::Int, ip, "map key");
          Emit(Op::MAPSEL, 0, s->mapNumber);
          t = t->elem;
          continue;
        }
        Item idx = Expression();
        if (t->k != K::Array) {
          if (t->k != K::Error) Error(ip, "'[' needs an array, a string or a map");
          t = tErr_;
          continue;
        }
        if (t->charIndex) {
          ExpectType(idx, K::Char, ip, "index");
          // A character index is turned into its ordinal number first. An operand of error type
          // gets no conversion.
          if (idx.type->k == K::Char) Emit(Op::STDFN, 0, kSfOrd);
        } else {
          ExpectType(idx, K::Int, ip, "index");
        }
        // Elements of a single cell have their own opcode; both forms take the array's index in y.
        Emit(t->elem->cells == 1 ? Op::INDEX1 : Op::INDEX, 0, t->arrayIndex);
        t = t->elem;
      } while (Accept(Tok::Comma));
      Expect(Tok::RBracket);
    } else {
      break;
    }
    first = false;
  }
  (void)pos;
  return t;
}

}  // namespace kiv::kvc::detail
