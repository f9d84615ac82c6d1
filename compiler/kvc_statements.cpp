// Statements: assignment and calls as statements, with, if, while, repeat,
// for and case.
#include <algorithm>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

// Parses begin ... end. StatementList stops in front of the end without consuming it, so it is
// read here, and a missing one is reported here too.
void Compiler::Compound() {
  if (!Expect(Tok::KwBegin)) return;
  StatementList(Tok::KwEnd);
  Expect(Tok::KwEnd);
}

// Parses statements separated by semicolons up to stop, which is left for the caller. Hidden
// variables are released after each statement, so they must not be relied on across a semicolon.
void Compiler::StatementList(Tok stop) {
  for (;;) {
    Statement();
    ReleaseHidden();
    Pos semicolon = tok_.pos;
    if (Accept(Tok::Semicolon)) {
      // The semicolon is a point where parsing is in step with the source again, so the panic
      // state ends here.
      panic_ = false;
      if (Is(Tok::KwElse)) {
        // The else part is checked as a statement of its own.
        Error(semicolon, "';' cannot stand before 'else'");
        Next();
      }
      continue;
    }
    // The end of the text also returns quietly; the caller's Expect then reports the missing
    // keyword.
    if (Is(stop) || Is(Tok::End)) return;
    SyntaxError(tok_.pos, "';' expected");
    // Besides its own stop, the list also halts at end and until, so that a mistake in an inner
    // list does not swallow the close of an outer one.
    SkipTo({Tok::Semicolon, stop, Tok::KwEnd, Tok::KwUntil});
    if (Accept(Tok::Semicolon)) continue;
    return;
  }
}

// Compiles one statement by its first token. If Nest refuses another level, the rest is skipped
// through SkipRest and no code is emitted, which bounds the recursion of nested statements.
void Compiler::Statement() {
  Nest nest(*this);
  if (!nest.ok) {
    SkipRest();
    return;
  }
  switch (tok_.kind) {
    case Tok::Ident: AssignOrCall(); return;
    case Tok::KwBegin: Compound(); return;
    case Tok::KwIf: IfStatement(); return;
    case Tok::KwWhile: WhileStatement(); return;
    case Tok::KwRepeat: RepeatStatement(); return;
    case Tok::KwFor: ForStatement(); return;
    case Tok::KwCase: CaseStatement(); return;
    case Tok::KwWith: WithStatement(); return;
    // The token is not consumed, so "begin end" and doubled semicolons work, and a wrong token is
    // reported by StatementList.
    default: return;  // the empty statement
  }
}

// The name is consumed before the kind of its symbol is examined, so the methods called below
// start at the token after it.
void Compiler::AssignOrCall() {
  Pos pos = tok_.pos;
  std::string name = tok_.text;
  Symbol* s = Lookup(name);
  Next();
  if (!s) {
    Error(pos, "undeclared identifier '" + Spell(name) + "'");
    // Skip the rest of the statement.
    SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
    return;
  }
  switch (s->kind) {
    case SymKind::Var: Assignment(s, pos); return;
    case SymKind::Func:
      if (Is(Tok::Assign)) {
        // The result of a function being compiled.
        int depth = -1;
        // The open scopes are searched, not just the current one, so a nested routine can set the
        // result of a function around it. depth becomes the level at which the result cell lives.
        for (size_t i = scopes_.size(); i-- > 0;)
          if (scopes_[i].routine == s) depth = scopes_[i].level;
        if (depth < 0) {
          Error(pos, "the result of '" + Spell(name) + "' can only be set inside it");
          SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
          return;
        }
        Next();
        Emit(Op::LDA, depth, s->resultOffset);
        Item v = Expression();
        StoreInto(s->type, v, pos);
        return;
      }
      // A function name without ':=' is a call, compiled like a procedure's.
      [[fallthrough]];
    case SymKind::Proc: {
      // DiscardResult may need to insert an address beneath the result, so the place before the
      // call's code is noted.
      int start = Here();
      Item r = CallUser(s, pos);
      DiscardResult(r, start);
      return;
    }
    case SymKind::Builtin: {
      int start = Here();
      Item r = CallBuiltin(s, pos);
      DiscardResult(r, start);
      return;
    }
    case SymKind::StdRoutine:
      if (s->stdFunction) {
        int start = Here();
        Item r = CallStdFunction(s, pos);
        DiscardResult(r, start);
      } else {
        StdProcedure(s, pos);
      }
      return;
    case SymKind::Const:
      Error(pos, "cannot assign to constant '" + Spell(name) + "'");
      SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
      return;
    default:
      Error(pos, "'" + Spell(name) + "' cannot be assigned or called");
      SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
      return;
  }
}

// A function called as a statement: its value is dropped.
void Compiler::DiscardResult(const Item& it, int start) {
  // A procedure gives an item without a type: nothing is on the stack and nothing may be dropped.
  if (!it.type) return;
  if (it.type->k == K::Str && it.temp) {
    // The scratch variable takes the string; its previous one is released.
    int scratch = ScratchString(tok_.pos);
    // The address is inserted before the call's code so that it lies under the string when ASSIGNS
    // runs. Merely dropping the cell would leave the temporary without an owner.
    InsertAt(start, Op::LDA, Cur().level, scratch);
    Emit(Op::ASSIGNS);
  } else {
    Discard();
  }
}

void Compiler::Assignment(Symbol* s, Pos pos) {
  // An element of a map takes its own route, because computing its address first would select it
  // before the right side has been evaluated.
  if (s->type->k == K::Map && s->mapNumber && Is(Tok::LBracket)) return MapAssignment(s, pos);
  int start = Here();
  bool stringIndex = false;
  // This emits the target's address, which must lie under the value. For a position in a string it
  // sets stringIndex and leaves the '[' unread.
  const Type* t = VariableAddress(s, pos, stringIndex);
  if (stringIndex) {
    // s[i] := c, rebuilt as copy(s, 1, i - 1) + c + copy(s, i + 1, ...)
    // after checking 1 <= i <= length(s).
    Next();  // '['
    const Type* intT = tInt_;
    int haOff = AcquireHidden(intT, pos).offset;
    // The string's address is needed several times, so it is computed once and kept in a hidden
    // cell. The LDA goes before the code already emitted, giving STORE its destination below the
    // address.
    InsertAt(start, Op::LDA, Cur().level, haOff);
    Emit(Op::STORE);
    int hiOff = AcquireHidden(intT, pos).offset, L = Cur().level;
    Emit(Op::LDA, L, hiOff);
    Pos ipos = tok_.pos;
    Item idx = Expression();
    ExpectType(idx, K::Int, ipos, "string position");
    Emit(Op::STORE);
    Expect(Tok::RBracket);
    Expect(Tok::Assign);
    // Range check: a position outside the string stops with a string error.
    Emit(Op::LDV, L, hiOff);
    // The test is (i < 1) or (i > length). For a string of length 5, positions 1 to 5 make it
    // false and JMPF skips the error; 0 and 6 run into it.
    Emit(Op::LDC, 0, 1);
    Emit(Op::LTI);
    Emit(Op::LDV, L, hiOff);
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDIND);
    Emit(Op::STDFN, 0, kSfLenVar);
    Emit(Op::GTI);
    Emit(Op::OR);
    int ok = Emit(Op::JMPF, 0, 0);
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDC, 0, 0);
    Emit(Op::STCH, 0, 2147483647);
    PatchY(ok, Here());
    // This first copy of the address stays at the bottom of the stack through the whole rebuild
    // and is the destination of the final ASSIGNS. The second is followed by LDIND to fetch the
    // string.
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDIND);
    Emit(Op::LDC, 0, 1);
    Emit(Op::LDV, L, hiOff);
    Emit(Op::LDC, 0, 1);
    Emit(Op::SUBI);
    Emit(Op::STDFN, 0, kSfCopyVar);
    Pos vpos = tok_.pos;
    // For s = 'hello' and s[2] := 'a', the stack holds 'h' here; the first CONCAT gives 'ha', and
    // the copy from position 3 adds 'llo'.
    Item v = Expression();
    if (v.type->k != K::Char && v.type->k != K::Error)
      Error(vpos, "type mismatch: char expected, " + TypeName(v.type) + " found");
    Emit(Op::CONCAT, 0, 1 | 4);
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDIND);
    Emit(Op::LDV, L, hiOff);
    Emit(Op::LDC, 0, 1);
    Emit(Op::ADDI);
    // The largest 32-bit integer as count asks for the whole rest, so the length need not be
    // computed again.
    Emit(Op::LDC, 0, 2147483647);
    Emit(Op::STDFN, 0, kSfCopyVar);
    Emit(Op::CONCAT, 0, 3 | 4 | 8);
    Emit(Op::ASSIGNS);
    return;
  }
  if (t->k == K::Map) {
    Error(pos, "a map is used through its elements, as in m[key]");
    SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
    return;
  }
  if (!Is(Tok::Assign)) {
    SyntaxError(tok_.pos, "':=' expected");
    return;
  }
  Next();
  Item v = Expression();
  StoreInto(t, v, pos);
}

// m[k] := v. The map shows one element at a time through its window cell,
// and v may read other elements of the same map: so the key and the value
// are computed first and the element is selected last.
void Compiler::MapAssignment(Symbol* s, Pos pos) {
  const Type* elem = s->type->elem;
  int L = Cur().level;
  Next();  // '['
  // The key is kept in a hidden cell because the right side is compiled before the element is
  // selected. In m[i] := m[j], reading m[j] moves the window, so m[i] may only be selected
  // afterwards.
  int hk = AcquireHidden(tInt_, pos).offset;
  Emit(Op::LDA, L, hk);
  Pos kp = tok_.pos;
  Item key = Expression();
  ExpectType(key, K::Int, kp, "map key");
  Emit(Op::STORE);
  Expect(Tok::RBracket);
  // Fields and positions inside an element are refused, since only the complete value is stored
  // through the window.
  if (Is(Tok::LBracket) || Is(Tok::Dot)) {
    Error(tok_.pos, "a map element is changed as a whole");
    SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
    return;
  }
  if (!Expect(Tok::Assign)) return;
  int hv = AcquireHidden(elem, pos).offset;
  Emit(Op::LDA, L, hv);
  Item v = Expression();
  // Storing into the hidden variable gives the element the usual type checks and conversions, such
  // as integer to real, before the map is touched.
  StoreInto(elem, v, pos);
  Emit(Op::LDA, s->level, s->offset);
  Emit(Op::LDV, L, hk);
  Emit(Op::MAPSEL, 0, s->mapNumber);
  Emit(Op::LDV, L, hv);
  if (elem->k == K::Str) {
    // The element takes the string; the local lets go of it.
    Emit(Op::ASSIGNS);
    // Without this zero, the hidden variable and the element would hold the same string, and the
    // next assignment to the hidden variable would release it while the map still uses it.
    Emit(Op::LDA, L, hv);
    Emit(Op::LDC, 0, 0);
    Emit(Op::STORE);
  } else {
    Emit(Op::STORE);
  }
}

// Expects the target's address on the stack with the value above it, and emits the conversion and
// store for the pair of types. An error type on either side emits nothing, as its cause has
// already been reported.
void Compiler::StoreInto(const Type* target, const Item& v, Pos pos) {
  const Type* from = v.type;
  if (target->k == K::Error || from->k == K::Error) return;
  auto mismatch = [&] {
    Error(pos, "type mismatch: cannot assign " + TypeName(from) + " to " + TypeName(target));
  };
  switch (target->k) {
    case K::Int:
    case K::Bool:
      if (from->k != target->k) return mismatch();
      Emit(Op::STORE);
      return;
    case K::Char:
      if (from->k == K::Char) {
        Emit(Op::STORE);
      } else if (from->k == K::Str) {
        // A string may be assigned to a char. y is 8 for a temporary and 0 for a held string, so
        // the instruction can tell the two apart.
        Emit(Op::STR2CH, 0, v.temp ? 8 : 0);
      } else {
        mismatch();
      }
      return;
    case K::Real:
      // An integer widens to a real without being asked; the other direction is a mismatch and
      // needs round or trunc.
      if (from->k == K::Int) Emit(Op::FLOAT, 0, 0);
      else if (from->k != K::Real) return mismatch();
      Emit(Op::STORE);
      return;
    case K::Str:
      // A temporary is handed over to the variable, while a held string is copied, so that two
      // variables do not own the same string.
      if (from->k == K::Str) Emit(v.temp ? Op::ASSIGNS : Op::COPYS);
      else if (from->k == K::Char) Emit(Op::STCH, 0, -1);
      else mismatch();
      return;
    case K::Array:
    case K::Record:
      // Types are compared by identity, not by structure: two separately declared arrays with
      // equal bounds do not match. The value must also be an address, because CPBLK copies cells
      // from one address to another.
      if (from != target || !v.address) return mismatch();
      Emit(Op::CPBLK, 0, target->cells);
      return;
    default:
      mismatch();
  }
}

// with r1, r2 do statement: each record's address is kept in a cell of its
// own for the statement, and its fields are found by name before anything
// else.
void Compiler::WithStatement() {
  Next();
  size_t opened = 0;
  do {
    Pos pos = tok_.pos;
    int start = Here();
    Symbol* simple = nullptr;
    const Type* t = VarArgument(simple);
    if (t->k != K::Record) {
      // The continue goes to the loop's test, so a comma after a bad record still leads on to the
      // next one.
      if (t->k != K::Error) Error(pos, "'with' needs a record variable");
      continue;
    }
    int cell = AllocCells(1, pos);
    AddIdent("$with", kIdentVariable, tInt_, Cur().level, cell, true, Cur().lastIdent);
    // The address to be saved is already in the code, so the destination is inserted before it.
    // Saving it fixes the record for the whole statement, even if the body changes an index used
    // to find it.
    InsertAt(start, Op::LDA, Cur().level, cell);
    Emit(Op::STORE);
    std::unordered_map<std::string, Symbol*> fields;
    for (const Field& f : t->fields) {
      Symbol* v = NewSymbol(f.name, SymKind::Var, pos);
      v->type = f.type;
      v->level = Cur().level;
      v->offset = cell;
      // The cell holds an address and not the record, so a field is reached by loading the cell
      // and adding fieldOffset.
      v->byRef = true;
      v->fieldOffset = f.offset;
      fields[f.name] = v;
    }
    // The fields are opened before the next record is parsed, so in "with a, b do" b may be a
    // field of a.
    withs_.push_back(std::move(fields));
    ++opened;
  } while (Accept(Tok::Comma));
  Expect(Tok::KwDo);
  Statement();
  // Only records that were really opened are counted, so a rejected one does not close the fields
  // of an outer with.
  withs_.resize(withs_.size() - opened);
}

void Compiler::IfStatement() {
  Next();
  Pos pos = tok_.pos;
  Item c = Expression();
  ExpectType(c, K::Bool, pos, "condition");
  int jf = Emit(Op::JMPF, 0, 0);
  Expect(Tok::KwThen);
  Statement();
  // The inner statement has already taken any else that follows it, so an else belongs to the
  // nearest if.
  if (Accept(Tok::KwElse)) {
    // The jump over the else part comes before PatchY so that a false condition lands behind it.
    // With JMPF at 10, a then part at 11 and 12 and JMP at 13, the false case goes to 14.
    int j = Emit(Op::JMP, 0, 0);
    PatchY(jf, Here());
    Statement();
    PatchY(j, Here());
  } else {
    PatchY(jf, Here());
  }
}

void Compiler::WhileStatement() {
  Next();
  // The top lies before the condition, so it is evaluated again on each pass.
  int top = Here();
  Pos pos = tok_.pos;
  Item c = Expression();
  ExpectType(c, K::Bool, pos, "condition");
  int jf = Emit(Op::JMPF, 0, 0);
  Expect(Tok::KwDo);
  Statement();
  Emit(Op::JMP, 0, top);
  PatchY(jf, Here());
}

void Compiler::RepeatStatement() {
  Next();
  int top = Here();
  StatementList(Tok::KwUntil);
  Expect(Tok::KwUntil);
  Pos pos = tok_.pos;
  Item c = Expression();
  ExpectType(c, K::Bool, pos, "condition");
  // A false condition goes back to the top and a true one falls through, so the body runs at least
  // once.
  Emit(Op::JMPF, 0, top);
}

void Compiler::ForStatement() {
  Next();
  Pos pos = tok_.pos;
  std::string name = ExpectIdent();
  Symbol* s = name.empty() ? nullptr : Lookup(name);
  K kind = K::Error;
  if (!name.empty() && !s) {
    Error(pos, "undeclared identifier '" + Spell(name) + "'");
  } else if (s && (s->kind != SymKind::Var || (s->type->k != K::Int && s->type->k != K::Char))) {
    Error(pos, "a for loop counts with an integer or char variable");
  } else if (s) {
    kind = s->type->k;
    // The variable's address goes below the start value and the limit, where the loop instructions
    // find it.
    EmitAddress(s);
  }
  auto bound = [&](const char* what) {
    Pos p = tok_.pos;
    Item v = Expression();
    // After a bad variable the bounds are still parsed, but not checked against a type that is
    // unknown.
    if (kind == K::Error) return;
    ExpectType(v, kind, p, what);
    if (v.dirty) Emit(Op::STDFN, 0, kSfOrd);
  };
  Expect(Tok::Assign);
  bound("start value");
  bool down = false;
  if (Accept(Tok::KwDownto)) down = true;
  else Expect(Tok::KwTo);
  bound("limit");
  Expect(Tok::KwDo);
  // If the range is empty, this instruction jumps past the loop. Its target stays 0 until the body
  // has been compiled.
  int first = Emit(down ? Op::FOR1DN : Op::FOR1UP, 0, 0);
  int body = Here();
  Statement();
  // The jump goes back to the body and not to the bounds, so start value and limit are evaluated
  // only once.
  Emit(down ? Op::FOR2DN : Op::FOR2UP, 0, body);
  PatchY(first, Here());
}

// The branches are compiled first and the table of labels after them, because their addresses are
// known only then. The CASE instruction ahead of the branches is patched to point to the table.
void Compiler::CaseStatement() {
  Next();
  Pos pos = tok_.pos;
  Item sel = Expression();
  K selKind = sel.type->k;
  if (selKind == K::Char || selKind == K::Bool) {
    if (sel.dirty) Emit(Op::STDFN, 0, kSfOrd);
  } else if (selKind != K::Int && selKind != K::Error) {
    Error(pos, "case selector must be an integer, a char or a boolean");
    selKind = K::Error;  // its labels are not checked against it
  }
  // A label: a constant of the selector's kind.
  auto label = [&](int64_t& value, K& kind) {
    Pos lp = tok_.pos;
    Symbol c;
    if (!ConstExpr(c)) return false;
    kind = c.type->k;
    if (kind != K::Int && kind != K::Char && kind != K::Bool) {
      Error(lp, "integer, character or boolean constant expected");
      return false;
    }
    value = c.ivalue;
    return true;
  };
  // Writes a label as in the source, for messages: the char 65 as 'A', the char 10 as #10, and a
  // quote doubled inside quotes.
  auto spelled = [](int64_t v, K kind) {
    if (kind == K::Bool) return std::string(v ? "true" : "false");
    if (kind != K::Char) return std::to_string(v);
    if (v == '\'') return std::string("''''");
    if (v >= 32 && v < 127) return "'" + std::string(1, static_cast<char>(v)) + "'";
    return "#" + std::to_string(v);
  };
  Expect(Tok::KwOf);
  int dispatch = Emit(Op::CASE, 0, 0);
  std::vector<std::pair<int64_t, int>> pairs;
  // This set covers the whole statement, so a label is also found to be a duplicate when it recurs
  // in another branch or inside a range, such as 4 after 1..5.
  std::set<int64_t> seen;
  std::vector<int> ends;
  int elseTarget = -1;
  while (!Is(Tok::KwEnd) && !Is(Tok::KwElse) && !Is(Tok::End)) {
    std::vector<int64_t> labels;
    do {
      Pos lp = tok_.pos;
      int64_t lo = 0, hi = 0;
      K kind = K::Int, k2 = K::Int;
      if (!label(lo, kind)) break;
      hi = lo;
      // If the upper end cannot be read, hi keeps the value of lo and the label counts as a single
      // one.
      if (Accept(Tok::DotDot)) label(hi, k2);
      if (selKind != K::Error && kind != selKind)
        Error(lp, "case label does not match the selector's type");
      // The check precedes the loop below, which would otherwise run over a huge range. A reversed
      // range such as 5..3 is reported and treated as 5 alone.
      if (hi < lo || hi - lo > kMaxCaseLabels) {
        Error(lp, "bad case label range");
        hi = lo;
      }
      for (int64_t v = lo; v <= hi; ++v) {
        if (!seen.insert(v).second) Error(lp, "duplicate case label " + spelled(v, kind));
        labels.push_back(v);
      }
    } while (Accept(Tok::Comma));
    Expect(Tok::Colon);
    // Labels emit no code, so this is the first instruction of the branch, shared by all its
    // labels.
    int target = Here();
    for (int64_t v : labels) pairs.emplace_back(v, target);
    if (pairs.size() > static_cast<size_t>(kMaxCaseLabels)) {
      Error(pos, "too many case labels");
      pairs.clear();
    }
    Statement();
    // Branches do not pass through StatementList, so their hidden variables are released here.
    ReleaseHidden();
    ends.push_back(Emit(Op::JMP, 0, 0));
    // The semicolon before else or end is optional; the loop's condition or this break handles
    // either form.
    if (!Accept(Tok::Semicolon)) break;
  }
  if (Accept(Tok::KwElse)) {
    elseTarget = Here();
    StatementList(Tok::KwEnd);
    // The else part needs this jump as well, or it would run on into the table.
    ends.push_back(Emit(Op::JMP, 0, 0));
  }
  Expect(Tok::KwEnd);
  if (pairs.empty() && sel.type->k != K::Error) Error(pos, "case statement without labels");
  int table = Here();
  // Each label takes two entries, value and target. Labels 1 and 2 at 30 and label 3 at 35 give 1,
  // 30, 2, 30, 3, 35.
  for (auto& [label, target] : pairs) {
    Emit(Op::CASEENT, 0, static_cast<int32_t>(label));
    Emit(Op::CASEENT, 0, target);
  }
  if (elseTarget >= 0) {
    // The else part is the last pair, with 0 in place of a label. Setting x to 1 on the CASE
    // instruction tells this pair apart from a real label 0.
    Emit(Op::CASEENT, 0, 0);
    Emit(Op::CASEENT, 0, elseTarget);
    code_[static_cast<size_t>(dispatch)].x = 1;
  }
  PatchY(dispatch, table);
  // The branches continue behind the table, whose entries are data and must not be executed.
  for (int j : ends) PatchY(j, Here());
}

// Reports a value that is not of the kind k and emits no code. An item of the error type passes,
// so one mistake does not cause a chain of messages.
void Compiler::ExpectType(const Item& it, K k, Pos pos, const char* what) {
  if (it.type->k == k || it.type->k == K::Error) return;
  // The names are indexed by the value of K, so their order must follow that of the enumeration.
  static const char* names[] = {"error", "integer", "real", "boolean", "char", "string",
                                "array", "record", "map"};
  Error(pos, std::string("type mismatch: ") + what + " must be " + names[static_cast<int>(k)] +
                 ", not " + TypeName(it.type));
}

}  // namespace kiv::kvc::detail
