// Calls: arguments checked against a user routine's parameters or a
// built-in's signature from engine/builtins.def, passed by value or by
// address, with hidden copies for records and arrays.
#include <algorithm>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

// Skips the rest of an argument: up to the ',' or ')' that ends it.
void Compiler::SkipArgument() {
  // Commas inside nested brackets do not end the argument: in "i + f(2, 3), x" the scan stops at
  // the comma before x. A ';', 'end' or the end of the text stops it at whatever depth, so a
  // missing ')' cannot swallow the statements that follow.
  int depth = 0;
  while (!Is(Tok::End) && !Is(Tok::Semicolon) && !Is(Tok::KwEnd)) {
    if (depth == 0 && (Is(Tok::Comma) || Is(Tok::RParen))) return;
    if (Is(Tok::LParen) || Is(Tok::LBracket)) ++depth;
    if (Is(Tok::RParen) || Is(Tok::RBracket)) --depth;
    Next();
  }
}

// A variable given for a var parameter: its address on the stack.
const Type* Compiler::VarArgument(Symbol*& simple, const std::string& what) {
  simple = nullptr;
  Pos pos = tok_.pos;
  // With an empty what this is a syntax error and nothing is skipped here. With a description the
  // mistake concerns one argument, so SkipArgument moves to its end and the remaining arguments
  // are still checked.
  if (!Is(Tok::Ident)) {
    if (what.empty()) {
      SyntaxError(pos, "variable expected");
    } else {
      Error(pos, "variable expected for " + what);
      SkipArgument();
    }
    return tErr_;
  }
  std::string name = tok_.text;
  Symbol* s = Lookup(name);
  Next();
  if (!s) {
    Error(pos, "undeclared identifier '" + Spell(name) + "'");
    return tErr_;
  }
  if (s->kind != SymKind::Var) {
    Error(pos, s->kind == SymKind::Const ? "cannot pass constant '" + Spell(name) + "' as a variable"
                                         : "'" + Spell(name) + "' is not a variable");
    return tErr_;
  }
  // Decided before VariableAddress runs, because the '[' or '.' that tells a[i] or r.f from a bare
  // variable is the current token now and is gone afterwards.
  bool plain = !Is(Tok::LBracket) && !Is(Tok::Dot);
  bool stringIndex = false;
  const Type* t = VariableAddress(s, pos, stringIndex);
  if (stringIndex) {
    Error(tok_.pos, "a character of a string cannot be passed as a variable");
    return tErr_;
  }
  if (t->k == K::Map) {
    Error(pos, "a map cannot be passed; pass one of its elements' values");
    return tErr_;
  }
  // t is the element's type by now, so this test goes by the symbol: for a map m, m itself is
  // turned away above and an element of m here.
  if (s->type->k == K::Map) {
    Error(pos, "a map element cannot be passed as a variable");
    return tErr_;
  }
  if (!what.empty() && !Is(Tok::Comma) && !Is(Tok::RParen)) {
    // An expression that starts with a variable, as in p(i + 1).
    Error(pos, "variable expected for " + what);
    SkipArgument();
    return tErr_;
  }
  if (plain) simple = s;
  return t;
}

// A record or array argument that the machine finds through an identifier
// entry: a plain variable is given as itself; anything else (a field, an
// element, a var parameter) goes through a hidden local copy, copied back
// after the call when copyOut is set. Leaves one cell on the stack and
// returns the identifier index.
int Compiler::StructArgument(const Type*& t, bool copyOut,
                             std::vector<std::pair<int, const HiddenVar*>>& outs,
                             const std::string& what) {
  Symbol* simple = nullptr;
  Pos pos = tok_.pos;
  int start = Here();
  t = VarArgument(simple, what);
  if (t->k == K::Error) return 0;
  if (!IsStructured(t)) {
    Error(pos, "a record or array variable is needed");
    return 0;
  }
  // VarArgument has already left the variable's address, which is the one cell promised, so a
  // plain variable needs no copy.
  if (simple && !simple->byRef) return simple->ident;
  // Address into a hidden integer, then copy into a hidden variable.
  HiddenVar& ha = AcquireHidden(tInt_, pos);
  int haOff = ha.offset;
  // STORE wants the target address beneath the value, but the argument's address is already
  // computed. The LDA therefore goes in front of the code that computed it, which gives: address
  // of the hidden integer, address of the argument, STORE.
  InsertAt(start, Op::LDA, Cur().level, haOff);
  Emit(Op::STORE);
  HiddenVar& hv = AcquireHidden(t, pos);
  Emit(Op::LDA, Cur().level, hv.offset);
  Emit(Op::LDV, Cur().level, haOff);
  Emit(Op::CPBLK, 0, t->cells);
  Emit(Op::LDA, Cur().level, hv.offset);
  // The copy back reads the saved address instead of working it out again, so with a[i] it goes to
  // the element chosen before the call, even if i has changed since. Both hidden variables stay
  // busy until ReleaseHidden, so another argument of this type gets cells of its own.
  if (copyOut) outs.emplace_back(haOff, &hv);
  return hv.ident;
}

// An integer bound for a real is converted in place on the stack; otherwise no code is emitted.
// Simple types agree by kind, so integer and longint mix, while records and arrays must share the
// same Type object. An error type passes quietly, since its mistake has been reported.
bool Compiler::Coerce(const Item& it, const Type* to, Pos pos) {
  const Type* from = it.type;
  if (from->k == K::Error || to->k == K::Error) return true;
  if (to->k == K::Real && from->k == K::Int) {
    Emit(Op::FLOAT, 0, 0);
    return true;
  }
  if (to->k == from->k && !IsStructured(to)) return true;
  if (IsStructured(to) && from == to) return true;
  Error(pos, "type mismatch: " + TypeName(to) + " expected, " + TypeName(from) + " found");
  return false;
}

// A temporary string goes by PASST, other strings by PASSS; a char is first made a string and then
// counts as a temporary. For a record or array the caller leaves just an address, which Body
// copies from at the routine's start.
void Compiler::PassValue(const Param& p, const Item& v, Pos pos) {
  const Type* t = p.type;
  if (t->k == K::Str) {
    if (v.type->k == K::Char) {
      CharToString();
      Emit(Op::PASST);
    } else if (v.type->k == K::Str) {
      Emit(v.temp ? Op::PASST : Op::PASSS);
    } else {
      Coerce(v, t, pos);
    }
    return;
  }
  if (IsStructured(t)) {
    if (v.type->k != K::Error && (v.type != t || !v.address))
      Error(pos, "type mismatch: " + TypeName(t) + " expected, " + TypeName(v.type) + " found");
    return;  // the address is passed; the routine copies the value
  }
  Coerce(v, t, pos);
}

// The string cells of a variable whose address is on top get slots of their
// own now, linked to the frame that owns the variable: a routine that
// assigns them through a var parameter would otherwise link them to its
// own static parent.
void Compiler::GiveStringsSlots(const Type* t) {
  std::vector<int> offsets;
  std::function<void(const Type*, int)> collect = [&](const Type* u, int base) {
    // The 65th offset ends the walk, and the test after it then emits nothing, so a large array of
    // strings does not unroll into a long run of instructions.
    if (offsets.size() > 64) return;
    if (u->k == K::Str) offsets.push_back(base);
    if (u->k == K::Record)
      for (const Field& f : u->fields) collect(f.type, base + f.offset);
    if (u->k == K::Array)
      for (int i = 0; i <= u->high - u->low && offsets.size() <= 64; ++i)
        collect(u->elem, base + i * u->elem->cells);
  };
  collect(t, 0);
  if (offsets.empty() || offsets.size() > 64) return;
  int at = 0;
  for (int off : offsets) {
    // Each move is relative to the last one. Offsets 1 and 4 give ADDOFS 1, MKSTR, ADDOFS 3, MKSTR
    // and finally ADDOFS -4, which restores the address because it is itself the argument.
    if (off != at) Emit(Op::ADDOFS, 0, off - at);
    Emit(Op::MKSTR);
    at = off;
  }
  if (at != 0) Emit(Op::ADDOFS, 0, -at);
}

Item Compiler::CallUser(Symbol* s, Pos pos) {
  Emit(Op::MARK, 0, s->ident);
  size_t given = 0;
  if (Accept(Tok::LParen)) {
    if (!Is(Tok::RParen)) {
      do {
        Pos ap = tok_.pos;
        // Surplus arguments are still parsed, so their text is checked and the parser stays in
        // step; the wrong count is reported once after the list.
        if (given < s->params.size()) {
          const Param& p = s->params[given];
          if (p.byRef) {
            Symbol* simple = nullptr;
            const Type* t = VarArgument(simple, "var parameter " + std::to_string(given + 1) + " of '" +
                                                    Spell(s->name) + "'");
            // An address cannot be converted, so an integer variable does not fit a real parameter
            // as it would by value. Records and arrays are compared by Type object, the rest by
            // kind.
            bool ok = t->k == K::Error || p.type->k == K::Error ||
                      (IsStructured(p.type) ? t == p.type : t->k == p.type->k);
            if (!ok)
              Error(ap, "type mismatch: variable of type " + TypeName(p.type) + " expected, " +
                            TypeName(t) + " found");
            else
              GiveStringsSlots(t);
          } else {
            Item v = Expression();
            PassValue(p, v, ap);
          }
        } else {
          Expression();
        }
        ++given;
      } while (Accept(Tok::Comma));
    }
    Expect(Tok::RParen);
  }
  if (given != s->params.size())
    Error(pos, "'" + Spell(s->name) + "' takes " + std::to_string(s->params.size()) + " argument" +
                   (s->params.size() == 1 ? "" : "s") + ", " + std::to_string(given) + " given");
  // The operand is the frame offset of the last parameter cell: with two parameter cells after the
  // 7-cell header it is 7 + 2 - 1 = 8.
  Emit(Op::CALL, 0, kFirstVarOffset + s->paramCells - 1);
  // The routine's body runs at s->level + 1 and takes that display entry. When level 3 calls a
  // routine declared at level 1, entry 2 is overwritten and must be restored for the caller; a
  // routine declared at the caller's own level uses an entry above it.
  if (s->level < Cur().level) Emit(Op::UPDISP, s->level, Cur().level);
  if (s->kind == SymKind::Func) return Item{s->type, s->type->k == K::Str, false};
  return Item{nullptr, false, false};
}

// One signature letter describes one parameter. While the arguments are compiled, site records how
// each was really passed, and the BUILTIN instruction refers to that record through NewCallSite.
Item Compiler::CallBuiltin(Symbol* s, Pos pos) {
  const BuiltinRow& row = *s->builtin;
  std::string_view sig = row.signature;
  std::string site;
  size_t given = 0;
  std::vector<std::pair<int, const HiddenVar*>> outs;
  if (Accept(Tok::LParen)) {
    if (!Is(Tok::RParen)) {
      do {
        Pos ap = tok_.pos;
        if (given >= sig.size()) {
          Expression();
          ++given;
          continue;
        }
        char letter = sig[given];
        switch (letter) {
          case 'i':
          case 'l':
          case 'b':
          case 'c':
          case 'r': {
            Item v = Expression();
            K want = letter == 'b' ? K::Bool : letter == 'c' ? K::Char : letter == 'r' ? K::Real : K::Int;
            if (want == K::Real && v.type->k == K::Int) Emit(Op::FLOAT, 0, 0);
            else ExpectType(v, want, ap, "argument");
            site.push_back(letter == 'l' ? 'i' : letter);
            break;
          }
          case 's': {
            Item v = Expression();
            // A char is not turned into a string here as PassValue does; the letter in site tells
            // the forms apart: 'c' for a char, 'o' for a temporary string, 's' for other strings.
            if (v.type->k == K::Char) site.push_back('c');
            else if (v.type->k == K::Str && v.temp) site.push_back('o');
            else {
              ExpectType(v, K::Str, ap, "argument");
              site.push_back('s');
            }
            break;
          }
          case 'I':
          case 'B':
          case 'C':
          case 'S': {
            Symbol* simple = nullptr;
            const Type* t = VarArgument(simple, "var parameter " + std::to_string(given + 1) + " of '" +
                                                    Spell(s->name) + "'");
            K want = letter == 'I' ? K::Int : letter == 'B' ? K::Bool : letter == 'C' ? K::Char : K::Str;
            if (t->k != want && t->k != K::Error) {
              // Indexed by the numeric value of K, so the order of these words must follow the
              // order of that enumeration.
              static const char* names[] = {"", "integer", "real", "boolean", "char", "string"};
              Error(ap, std::string("type mismatch: ") + names[static_cast<int>(want)] +
                            " variable expected, " + TypeName(t) + " found");
            }
            site.push_back(letter);
            break;
          }
          case 'e':
          case 'E':
          case 'A': {
            const Type* t = nullptr;
            int ident = StructArgument(t, letter != 'e', outs,
                                       std::string(letter == 'e' ? "parameter " : "var parameter ") +
                                           std::to_string(given + 1) + " of '" + Spell(s->name) + "'");
            if (t && t->k != K::Error && (letter == 'A') != (t->k == K::Array))
              Error(ap, letter == 'A' ? "an array variable is needed" : "a record variable is needed");
            char digits[8];
            // The clamp keeps the index at exactly four digits, so the entry has a fixed width and
            // fits the buffer: a record with identifier 37 under 'E' adds "E00371".
            std::snprintf(digits, sizeof digits, "%04d", std::clamp(ident, 0, 9999));
            site.push_back(letter);
            site += digits;
            site.push_back('1');
            break;
          }
          default:
            Expression();
            site.push_back(letter);
        }
        ++given;
      } while (Accept(Tok::Comma));
    }
    Expect(Tok::RParen);
  }
  if (given != sig.size())
    Error(pos, "built-in '" + Spell(s->name) + "' takes " + std::to_string(sig.size()) + " argument" +
                   (sig.size() == 1 ? "" : "s") + ", " + std::to_string(given) + " given");
  Emit(Op::BUILTIN, row.number, NewCallSite(site, pos));
  // Changes made by the built-in are in the hidden copies; here they go back, saved address as the
  // target and hidden variable as the source.
  for (auto& [addrOff, h] : outs) {
    Emit(Op::LDV, Cur().level, addrOff);
    Emit(Op::LDA, Cur().level, h->offset);
    Emit(Op::CPBLK, 0, h->type->cells);
  }
  if (row.kind != BuiltinKind::Func) return Item{nullptr, false, false};
  switch (row.result) {
    case BuiltinResult::Integer: return Item{tInt_, false, false};
    case BuiltinResult::Real: return Item{tReal_, false, false};
    case BuiltinResult::Boolean: return Item{tBool_, false, false, true};
    case BuiltinResult::Char: return Item{tChar_, false, false, true};
    case BuiltinResult::String: return Item{tStr_, true, false};
    case BuiltinResult::None: break;
  }
  return Item{nullptr, false, false};
}

}  // namespace kiv::kvc::detail
