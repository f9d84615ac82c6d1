// Declarations: constants and constant arithmetic, types, variables,
// procedures and functions with their parameters, and the body of a block.
#include <algorithm>
#include <cmath>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

void Compiler::Declarations() {
  // Sections may come in whatever order and more than once. Panic mode ends at each boundary, and
  // the first token that opens no section, normally 'begin', ends the loop.
  for (;;) {
    panic_ = false;
    switch (tok_.kind) {
      case Tok::KwConst: ConstSection(); break;
      case Tok::KwType: TypeSection(); break;
      case Tok::KwVar: VarSection(); break;
      case Tok::KwProcedure:
      case Tok::KwFunction: RoutineDecl(); break;
      default: return;
    }
  }
}

// Reads a constant: literal, signed number or constant name.
bool Compiler::ParseConstant(Symbol& out) {
  Pos pos = tok_.pos;
  // Zero means that no sign was written, so a '+' before a string is refused as well as a '-'.
  int sign = 0;
  if (Is(Tok::Minus) || Is(Tok::Plus)) {
    sign = Is(Tok::Minus) ? -1 : 1;
    Next();
  }
  switch (tok_.kind) {
    case Tok::Integer: {
      // The sign is applied before the range test: -2147483648 is accepted, while 2147483648
      // without a sign is too large.
      int64_t v = sign < 0 ? -tok_.value : tok_.value;
      if (v > 2147483647) {
        Error(pos, "integer too large");
        v = 0;
      }
      out.type = tInt_;
      out.ivalue = v;
      Next();
      return true;
    }
    case Tok::RealLit:
      out.type = tReal_;
      out.rvalue = sign < 0 ? -tok_.real : tok_.real;
      Next();
      return true;
    case Tok::String:
    case Tok::CharLit:
      if (sign) Error(pos, "a sign cannot stand before a string");
      out.type = Is(Tok::CharLit) ? tChar_ : tStr_;
      out.svalue = tok_.text;
      // A char keeps both its text, for joining with '+', and its code, for array bounds.
      out.ivalue = Is(Tok::CharLit) ? static_cast<unsigned char>(tok_.text[0]) : 0;
      Next();
      return true;
    case Tok::Ident: {
      Symbol* s = Lookup(tok_.text);
      if (!s || s->kind != SymKind::Const) {
        Error(pos, s ? "'" + Spell(tok_.text) + "' is not a constant" : "undeclared identifier '" + Spell(tok_.text) + "'");
        Next();
        out.type = tErr_;
        return false;
      }
      Next();
      out.type = s->type;
      out.ivalue = s->ivalue;
      out.rvalue = s->rvalue;
      out.svalue = s->svalue;
      if (sign) {
        // This can happen with a minus before a constant that holds -2147483648: the result
        // 2147483648 is one past the top of the range.
        if (s->type->k == K::Int && sign * s->ivalue > 2147483647) {
          Error(pos, "constant out of the integer range");
          out.ivalue = 0;
        } else if (s->type->k == K::Int) {
          out.ivalue = sign * s->ivalue;
        } else if (s->type->k == K::Real) {
          out.rvalue = sign * s->rvalue;
        } else {
          Error(pos, "a sign needs a number");
        }
      }
      return true;
    }
    default:
      SyntaxError(pos, "constant expected");
      out.type = tErr_;
      return false;
  }
}

// Constant arithmetic: integers (32-bit, an overflow is an error), reals
// (an integer meets a real by becoming one) and strings or chars joined by +.
bool Compiler::ConstTerm(Symbol& out) {
  // Handles the operators that bind tighter than '+' and '-', from left to right, with the running
  // result kept in out. The sign read by ParseConstant belongs to a single factor, so "2 * -3" is
  // accepted.
  bool ok = true;
  if (Accept(Tok::LParen)) {
    ok = ConstExpr(out);
    Expect(Tok::RParen);
  } else {
    ok = ParseConstant(out);
  }
  while (ok && (Is(Tok::Star) || Is(Tok::Slash) || Is(Tok::KwDiv) || Is(Tok::KwMod))) {
    Tok op = tok_.kind;
    Pos pos = tok_.pos;
    Next();
    Symbol r;
    if (Accept(Tok::LParen)) {
      ok = ConstExpr(r);
      Expect(Tok::RParen);
    } else {
      ok = ParseConstant(r);
    }
    if (!ok) break;
    K a = out.type->k, b = r.type->k;
    bool numbers = (a == K::Int || a == K::Real) && (b == K::Int || b == K::Real);
    if (!numbers) {
      Error(pos, "constant arithmetic needs numbers");
      return false;
    }
    // A '/' gives a real even between integers: 6 / 3 is the real 2.0. With '*' one real operand
    // is enough.
    if (op == Tok::Slash || a == K::Real || b == K::Real) {
      if (op == Tok::KwDiv || op == Tok::KwMod) {
        Error(pos, "'div' and 'mod' need integers");
        return false;
      }
      long double x = a == K::Real ? out.rvalue : out.ivalue, y = b == K::Real ? r.rvalue : r.ivalue;
      if (op == Tok::Slash && y == 0) {
        Error(pos, "division by zero in a constant");
        return false;
      }
      out.rvalue = op == Tok::Star ? x * y : x / y;
      out.type = tReal_;
      continue;
    }
    if ((op == Tok::KwDiv || op == Tok::KwMod) && r.ivalue == 0) {
      Error(pos, "division by zero in a constant");
      return false;
    }
    // Operands are within 32 bits, so their product fits in 64 and can be range-checked
    // afterwards. That also catches -2147483648 div -1. Division truncates toward zero: -7 div 2
    // is -3 and -7 mod 2 is -1.
    int64_t v = op == Tok::Star ? out.ivalue * r.ivalue
                : op == Tok::KwDiv ? out.ivalue / r.ivalue : out.ivalue % r.ivalue;
    if (v > 2147483647 || v < -2147483648LL) {
      Error(pos, "constant out of the integer range");
      return false;
    }
    out.ivalue = v;
  }
  return ok;
}

bool Compiler::ConstExpr(Symbol& out) {
  if (!ConstTerm(out)) return false;
  // Operators are applied as they are met, so 10 - 3 - 2 is (10 - 3) - 2 = 5.
  while (Is(Tok::Plus) || Is(Tok::Minus)) {
    Tok op = tok_.kind;
    Pos pos = tok_.pos;
    Next();
    Symbol r;
    if (!ConstTerm(r)) return false;
    K a = out.type->k, b = r.type->k;
    // 'a' + 'b' becomes the string "ab" with ivalue 0. A joined text of length one is a char
    // again, with its code in ivalue, so that it still works where ConstInteger wants a char.
    if (op == Tok::Plus && (a == K::Str || a == K::Char) && (b == K::Str || b == K::Char)) {
      out.svalue += r.svalue;
      out.type = out.svalue.size() == 1 ? tChar_ : tStr_;
      out.ivalue = out.svalue.size() == 1 ? static_cast<unsigned char>(out.svalue[0]) : 0;
      continue;
    }
    if (!((a == K::Int || a == K::Real) && (b == K::Int || b == K::Real))) {
      Error(pos, "constant arithmetic needs numbers");
      return false;
    }
    if (a == K::Real || b == K::Real) {
      long double x = a == K::Real ? out.rvalue : out.ivalue, y = b == K::Real ? r.rvalue : r.ivalue;
      out.rvalue = op == Tok::Plus ? x + y : x - y;
      out.type = tReal_;
      continue;
    }
    int64_t v = op == Tok::Plus ? out.ivalue + r.ivalue : out.ivalue - r.ivalue;
    if (v > 2147483647 || v < -2147483648LL) {
      Error(pos, "constant out of the integer range");
      return false;
    }
    out.ivalue = v;
  }
  return true;
}

// On failure value and isChar are left untouched, so callers must set defaults beforehand.
bool Compiler::ConstInteger(int64_t& value, bool& isChar) {
  Pos pos = tok_.pos;
  Symbol c;
  if (!ConstExpr(c)) return false;
  if (c.type->k == K::Int || c.type->k == K::Char) {
    value = c.ivalue;
    isChar = c.type->k == K::Char;
    return true;
  }
  Error(pos, "integer or character constant expected");
  return false;
}

void Compiler::ConstSection() {
  Next();
  while (Is(Tok::Ident)) {
    panic_ = false;
    Pos pos = tok_.pos;
    std::string name = ExpectIdent();
    Symbol* s = NewSymbol(name, SymKind::Const, pos);
    // Declared after its expression is read, so a name inside the expression that equals the new
    // one finds an outer constant. If the expression fails, the name stays undeclared.
    if (Expect(Tok::Eq) && ConstExpr(*s)) Declare(s);
    if (!Expect(Tok::Semicolon)) {
      SkipTo({Tok::Semicolon, Tok::KwBegin, Tok::KwVar, Tok::KwType, Tok::KwProcedure,
              Tok::KwFunction});
      Accept(Tok::Semicolon);
    }
  }
}

void Compiler::TypeSection() {
  Next();
  while (Is(Tok::Ident)) {
    panic_ = false;
    Pos pos = tok_.pos;
    std::string name = ExpectIdent();
    Symbol* s = NewSymbol(name, SymKind::TypeName, pos);
    if (Expect(Tok::Eq)) {
      const Type* t = ParseType();
      // An anonymous type takes the first name it is given. An alias of a named type gets the same
      // Type object and the old name, so variables of both names are compatible even for records
      // and arrays.
      if (t->name.empty() && t->k != K::Error) const_cast<Type*>(t)->name = Spell(name);
      s->type = t;
      Declare(s);
    }
    if (!Expect(Tok::Semicolon)) {
      SkipTo({Tok::Semicolon, Tok::KwBegin, Tok::KwVar, Tok::KwConst, Tok::KwProcedure,
              Tok::KwFunction});
      Accept(Tok::Semicolon);
    }
  }
}

void Compiler::VarSection() {
  Next();
  while (Is(Tok::Ident)) {
    panic_ = false;
    std::vector<std::pair<std::string, Pos>> names;
    do {
      Pos pos = tok_.pos;
      std::string n = ExpectIdent();
      names.emplace_back(n, pos);
    } while (Accept(Tok::Comma));
    // If the type is missing or wrong, the variables are still declared with the error type, so
    // their later uses do not raise "undeclared identifier".
    const Type* t = tErr_;
    if (Expect(Tok::Colon)) t = ParseType();
    for (auto& [n, pos] : names) {
      Symbol* s = NewSymbol(n, SymKind::Var, pos);
      s->type = t;
      s->level = Cur().level;
      s->offset = AllocCells(t->cells, pos);
      if (t->k == K::Map) {
        // Numbers run through the whole program, not per block, and start at 1, because Body takes
        // mapNumber 0 to mean that a variable is no map.
        if (maps_ >= kMapCapacity - 1) Error(pos, "too many map variables (at most 29)");
        else s->mapNumber = ++maps_;
      }
      s->ident = AddIdent(n, kIdentVariable, t, s->level, s->offset, true, Cur().lastIdent);
      Declare(s);
    }
    if (!Expect(Tok::Semicolon)) {
      SkipTo({Tok::Semicolon, Tok::KwBegin, Tok::KwConst, Tok::KwType, Tok::KwProcedure,
              Tok::KwFunction});
      Accept(Tok::Semicolon);
    }
  }
}

// Parameters, function results and map elements take a type by name, not a new array or record
// written in place. Such a type would be a fresh Type object, which no argument could match.
const Type* Compiler::TypeIdent() {
  if (Accept(Tok::KwString)) return tStr_;
  Pos pos = tok_.pos;
  std::string name = ExpectIdent();
  if (name.empty()) return tErr_;
  Symbol* s = Lookup(name);
  if (!s) {
    Error(pos, "undeclared identifier '" + Spell(name) + "'");
    return tErr_;
  }
  if (s->kind != SymKind::TypeName) {
    Error(pos, "'" + Spell(name) + "' is not a type");
    return tErr_;
  }
  return s->type;
}

const Type* Compiler::ParseType() {
  // Types can nest through arrays and records, so the recursion is bounded here; past the limit
  // the rest is skipped and the error type returned.
  Nest nest(*this);
  if (!nest.ok) {
    SkipRest();
    return tErr_;
  }
  Pos pos = tok_.pos;
  if (Accept(Tok::KwString)) {
    if (!Accept(Tok::LBracket)) return tStr_;
    int64_t n = 0;
    bool isChar = false;
    // A char such as string['a'] is refused although it has a code. When the constant itself
    // fails, n stays 0 and the clamp below makes it 1, so strMax is within 1 to 255 on all paths.
    if (ConstInteger(n, isChar) && (isChar || n < 1 || n > 255)) {
      Error(pos, "string length must be 1 to 255");
      n = 255;
    }
    Expect(Tok::RBracket);
    Type* t = NewType(K::Str);
    t->strMax = static_cast<int>(std::clamp<int64_t>(n, 1, 255));
    t->image = t->strMax + 1;
    return t;
  }
  if (Accept(Tok::KwArray)) {
    if (!Expect(Tok::LBracket)) return tErr_;
    struct Dim {
      int64_t low, high;
      bool isChar;
      Pos pos;
    };
    std::vector<Dim> dims;
    do {
      Dim d{0, 0, false, tok_.pos};
      bool c2 = false;
      ConstInteger(d.low, d.isChar);
      Expect(Tok::DotDot);
      ConstInteger(d.high, c2);
      if (c2 != d.isChar) Error(d.pos, "array bounds of different types");
      if (d.low > d.high || d.low < -32768 || d.high > 32767) {
        Error(d.pos, "bad array bounds");
        d.low = d.high = 0;
      }
      dims.push_back(d);
    } while (Accept(Tok::Comma));
    Expect(Tok::RBracket);
    Expect(Tok::KwOf);
    const Type* elem = ParseType();
    if (elem->k == K::Map) {
      Error(pos, "maps can only be variables");
      elem = tErr_;
    }
    // Built from the last dimension outward, so array[1..3, 1..5] equals an array[1..3] of
    // array[1..5]. With one-cell elements the inner array takes 5 cells and the outer 3 * 5 = 15.
    for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
      Type* t = NewType(K::Array);
      t->low = static_cast<int>(it->low);
      t->high = static_cast<int>(it->high);
      t->charIndex = it->isChar;
      t->elem = elem;
      int64_t count = it->high - it->low + 1;
      int64_t cells = count * elem->cells, image = count * elem->image;
      if (cells > kStackTop || image > 32767) {
        // The size is reduced after the error so that the outer dimensions are not multiplied by
        // the excessive one.
        Error(it->pos, "array too large");
        cells = 1;
        image = 0;
      }
      t->cells = static_cast<int>(cells);
      t->image = static_cast<int>(image);
      t->arrayIndex = NewArray(t);
      elem = t;
    }
    return elem;
  }
  if (Accept(Tok::KwRecord)) {
    Type* t = NewType(K::Record);
    t->block = NewBlock();
    // Field offsets count from 0 within the record, and the fields form an identifier chain of
    // their own, separate from the variables of the enclosing block. AddIdent moves chain on to
    // the newest field.
    int chain = 0, offset = 0, image = 0;
    while (Is(Tok::Ident)) {
      std::vector<std::pair<std::string, Pos>> names;
      do {
        Pos p = tok_.pos;
        names.emplace_back(ExpectIdent(), p);
      } while (Accept(Tok::Comma));
      const Type* ft = tErr_;
      if (Expect(Tok::Colon)) ft = ParseType();
      if (ft->k == K::Map) {
        Error(names[0].second, "maps can only be variables");
        ft = tErr_;
      }
      for (auto& [n, p] : names) {
        bool dup = false;
        for (const Field& f : t->fields) dup = dup || f.name == n;
        if (dup) Error(p, "field '" + Spell(n) + "' is already declared in this record");
        t->fields.push_back(Field{n, ft, offset});
        AddIdent(n, kIdentVariable, ft, 0, offset, true, chain);
        offset += ft->cells;
        image += ft->image;
      }
      // The ';' after the last field is optional, since a missing one simply leads to the check
      // for 'end'.
      if (!Accept(Tok::Semicolon)) break;
    }
    Expect(Tok::KwEnd);
    if (offset > kStackTop || image > 32767) {
      Error(pos, "record too large");
      offset = std::min(offset, 1);
      image = 0;
    }
    t->cells = std::max(offset, 0);
    t->image = image;
    // The block entry was made before the fields but is filled here, when the last field and the
    // total sizes are known.
    BlockEntry& b = blocks_[static_cast<size_t>(t->block)];
    b.lastIdent = static_cast<int16_t>(chain);
    b.varSize = static_cast<int16_t>(t->cells);
    b.imageSize = static_cast<int16_t>(image);
    if (t->cells == 0) t->cells = 0;
    return t;
  }
  if (Accept(Tok::KwMap)) {
    Expect(Tok::KwOf);
    const Type* v = TypeIdent();
    if (v->k != K::Int && v->k != K::Str && v->k != K::Error) {
      Error(pos, "maps hold integers or strings");
      v = tErr_;
    }
    Type* t = NewType(K::Map);
    // Elements are reduced to the two standard types, so a map of longint is stored as a map of
    // integer.
    t->elem = v->k == K::Str ? tStr_ : tInt_;
    t->image = 4;
    return t;
  }
  if (Is(Tok::Ident)) return TypeIdent();
  SyntaxError(pos, "type expected");
  return tErr_;
}

void Compiler::ParamList(std::vector<Param>& params, std::vector<Pos>& positions) {
  if (!Accept(Tok::LParen)) return;
  do {
    // One 'var' covers its whole group up to the ';': in "(var a, b: integer; c: real)" a and b go
    // by address and c by value. positions runs parallel to params, for messages about single
    // names.
    bool byRef = Accept(Tok::KwVar);
    std::vector<std::pair<std::string, Pos>> names;
    do {
      Pos p = tok_.pos;
      names.emplace_back(ExpectIdent(), p);
    } while (Accept(Tok::Comma));
    const Type* t = tErr_;
    if (Expect(Tok::Colon)) t = TypeIdent();
    if (t->k == K::Map) {
      Error(names[0].second, "maps cannot be parameters");
      t = tErr_;
    }
    for (auto& [n, p] : names) {
      params.push_back(Param{n, t, byRef});
      positions.push_back(p);
    }
  } while (Accept(Tok::Semicolon));
  Expect(Tok::RParen);
}

void Compiler::RoutineDecl() {
  bool isFunction = Is(Tok::KwFunction);
  Next();
  Pos pos = tok_.pos;
  std::string name = ExpectIdent();
  std::vector<Param> params;
  std::vector<Pos> positions;
  ParamList(params, positions);
  const Type* result = nullptr;
  if (isFunction) {
    if (Expect(Tok::Colon)) result = TypeIdent();
    else result = tErr_;
    if (IsStructured(result) || result->k == K::Map) {
      Error(pos, "a function returns a simple value or a string");
      result = tErr_;
    }
  }
  Expect(Tok::Semicolon);

  // A body for an earlier forward declaration.
  Symbol* s = nullptr;
  // The search covers the current block alone: a forward routine must get its body in the block
  // that announced it, and an equal name further out is hidden, not completed.
  auto found = Cur().names.find(name);
  if (found != Cur().names.end() &&
      (found->second->kind == SymKind::Proc || found->second->kind == SymKind::Func) &&
      !found->second->defined) {
    s = found->second;
    // The parameters may be left out the second time. If repeated, types and passing mode must
    // agree, but names are not compared; the body sees the names from the forward declaration.
    if (!params.empty() || (isFunction && result != s->type)) {
      bool same = params.size() == s->params.size();
      for (size_t i = 0; same && i < params.size(); ++i)
        same = params[i].type == s->params[i].type && params[i].byRef == s->params[i].byRef;
      if (!same || (isFunction != (s->kind == SymKind::Func)))
        Error(pos, "heading of '" + Spell(name) + "' differs from its forward declaration");
    }
    positions.assign(s->params.size(), pos);
  } else {
    if (Cur().level >= kMaxLevel) {
      Error(pos, "routines nested too deeply");
    }
    s = NewSymbol(name, isFunction ? SymKind::Func : SymKind::Proc, pos);
    s->type = result;
    s->params = params;
    s->level = Cur().level;
    s->block = NewBlock();
    s->ident = AddIdent(name, isFunction ? kIdentFunction : kIdentProcedure, result, s->level, 0,
                        true, Cur().lastIdent);
    idents_[static_cast<size_t>(s->ident)].reference = static_cast<int16_t>(s->block);
    if (result) idents_[static_cast<size_t>(s->ident)].type = TypeCode(result);
    int cells = 0;
    // Counts what the caller pushes, which CallUser uses for the CALL operand. A 10-cell record by
    // value counts as 1, like a var parameter, because its address is passed.
    for (const Param& p : params) cells += p.byRef || IsStructured(p.type) ? 1 : p.type->cells;
    s->paramCells = cells;
    if (kFirstVarOffset + cells > kStackTop) Error(pos, "parameters take more than 5000 cells");
    s->defined = false;
    // Entered before the body is compiled, so the routine can call itself.
    Declare(s);
  }

  // defined stays false here, which lets a later heading complete the routine and lets Body report
  // one that was left without a body.
  if (Is(Tok::KwForward)) {
    Next();
    Expect(Tok::Semicolon);
    return;
  }
  s->defined = true;

  // The routine's own block.
  Scope scope;
  scope.level = s->level + 1;
  scope.block = s->block;
  scope.routine = s;
  scopes_.push_back(std::move(scope));
  // Records and arrays given by value arrive as the address of the
  // caller's variable; the routine copies them into locals at its start, so
  // that their strings belong to its own frame.
  std::vector<std::pair<int, Symbol*>> copies;
  // The caller pushed the parameters side by side, so their cells come first, in the same order,
  // and the copies follow in a second loop. With a 10-cell record r and a one-cell n, the address
  // of r is in cell 7, n in cell 8 and the copy of r in cells 9 to 18.
  for (size_t i = 0; i < s->params.size(); ++i) {
    const Param& p = s->params[i];
    Symbol* v = NewSymbol(p.name, SymKind::Var, i < positions.size() ? positions[i] : pos);
    v->type = p.type;
    v->level = Cur().level;
    v->byRef = p.byRef;
    bool copied = !p.byRef && IsStructured(p.type);
    v->offset = AllocCells(p.byRef || copied ? 1 : p.type->cells, v->pos);
    if (copied) {
      AddIdent("$" + p.name, kIdentVariable, tInt_, v->level, v->offset, true, Cur().lastIdent);
      copies.emplace_back(v->offset, v);
    } else {
      v->ident = AddIdent(p.name, kIdentVariable, p.type, v->level, v->offset, !p.byRef, Cur().lastIdent);
    }
    Declare(v);
  }
  for (auto& [addressCell, v] : copies) {
    v->offset = AllocCells(v->type->cells, v->pos);
    v->ident = AddIdent(v->name, kIdentVariable, v->type, v->level, v->offset, true, Cur().lastIdent);
    // Body copies from this cell at the routine's start. Parameter cells lie past the frame
    // header, so 0 can mean that there is nothing to copy.
    v->copyFrom = addressCell;
  }
  if (s->kind == SymKind::Func && s->type->k == K::Str) {
    // The result cell itself is never linked to a string list: a cell at a
    // frame's base would be linked to the enclosing frame and released
    // there. The string is built in a local and handed over at the end.
    s->resultOffset = AllocCells(1, pos);
    AddIdent("$result", kIdentVariable, tStr_, Cur().level, s->resultOffset, true, Cur().lastIdent);
  }
  BlockEntry& b = blocks_[static_cast<size_t>(s->block)];
  // These two hold the last identifier and the next free offset as they stand after the
  // parameters, copies and result cell, before the block's own declarations add to them.
  b.compiler2 = static_cast<int16_t>(Cur().lastIdent);
  b.compiler4 = static_cast<int16_t>(Cur().nextOffset);
  Body(s);
  scopes_.pop_back();
  if (!Expect(Tok::Semicolon)) {
    SkipTo({Tok::Semicolon, Tok::KwBegin, Tok::KwProcedure, Tok::KwFunction, Tok::KwVar});
    Accept(Tok::Semicolon);
  }
}

// Declarations and statements of a routine or the program; the code of
// nested routines comes first, then this block's statements.
int Compiler::Body(Symbol* routine) {
  Declarations();
  for (auto& [name, sym] : Cur().names)
    if ((sym->kind == SymKind::Proc || sym->kind == SymKind::Func) && !sym->defined)
      Error(sym->pos, "forward routine '" + Spell(name) + "' has no body");
  int start = Here();
  if (routine) {
    idents_[static_cast<size_t>(routine->ident)].address = start;
    // A map of a routine is linked to its frame, so that the return
    // empties it: select no element, then link the window cell.
    std::vector<const Symbol*> maps;
    for (auto& [name, sym] : Cur().names)
      if (sym->kind == SymKind::Var && sym->mapNumber) maps.push_back(sym);
    std::sort(maps.begin(), maps.end(),
              [](const Symbol* a, const Symbol* b) { return a->offset < b->offset; });
    for (const Symbol* m : maps) {
      Emit(Op::LDA, m->level, m->offset);
      Emit(Op::LDC, 0, -1);
      Emit(Op::MAPSEL, 0, m->mapNumber);
      Emit(Op::LDC, 0, 0);
      Emit(Op::ASSIGNS);
    }
    std::vector<const Symbol*> copies;
    for (auto& [name, sym] : Cur().names)
      if (sym->kind == SymKind::Var && sym->copyFrom) copies.push_back(sym);
    std::sort(copies.begin(), copies.end(),
              [](const Symbol* a, const Symbol* b) { return a->offset < b->offset; });
    for (const Symbol* v : copies) {
      Emit(Op::LDA, v->level, v->offset);
      Emit(Op::LDV, v->level, v->copyFrom);
      Emit(Op::CPBLK, 0, v->type->cells);
    }
  }
  if (!Is(Tok::KwBegin)) {
    SyntaxError(tok_.pos, "'begin' expected");
    SkipTo({Tok::KwBegin, Tok::Dot});
  }
  if (Is(Tok::KwBegin)) Compound();
  else panic_ = true;  // nothing more to say about this block
  int end = Here();
  for (int j : Cur().exitJumps) PatchY(j, end);
  if (routine && routine->resultOffset) {
    int L = Cur().level;
    Emit(Op::LDA, L, 0);
    Emit(Op::LDV, L, routine->resultOffset);
    Emit(Op::STORE);
    Emit(Op::LDA, L, routine->resultOffset);
    Emit(Op::LDC, 0, 0);
    Emit(Op::STORE);
  }
  if (routine) {
    Emit(routine->kind == SymKind::Func ? Op::RETF : Op::RETP);
    routineCode_.push_back({routine->ident, start, Here()});
  }
  BlockEntry& b = blocks_[static_cast<size_t>(Cur().block)];
  b.lastIdent = static_cast<int16_t>(Cur().lastIdent);
  b.varSize = static_cast<int16_t>(Cur().nextOffset);
  return start;
}

}  // namespace kiv::kvc::detail
