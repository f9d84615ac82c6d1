// kvc: a single-pass compiler from Kivscript source to a format-2 module.
//
// The parser checks types and emits machine code as it goes (nested
// routine bodies first, then the body that contains them), in the shape the
// machine expects: static levels with a display, a 7-cell frame header,
// variables from cell 7, strings as slot numbers, records and arrays as
// runs of cells. Syntax errors put the parser into panic mode until the
// next statement or declaration boundary, so each mistake is reported once
// and the rest of the text is still checked.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "compiler/kvc_internal.h"

namespace kiv::kvc {

bool ReadTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets no error on the input stream, so it counts as read and gives an empty text.
  // On failure the caller's text is left as it was.
  if (in.bad()) return false;
  text = ss.str();
  return true;
}

namespace detail {

// ===================================================================
// Tokens and diagnostics
// ===================================================================

void Compiler::Report(Pos p, const std::string& message) {
  // Further messages are dropped, but the count is held at one or more so that Run cannot take the
  // program for a correct one.
  if (gaveUp_) {
    errors_ = std::max(errors_, 1);
    return;
  }
  if (static_cast<size_t>(errors_) >= opt_.maxErrors) return;
  ++errors_;
  const std::string& file =
      p.fileIndex >= 0 && static_cast<size_t>(p.fileIndex) < fileNames_.size() ? fileNames_[static_cast<size_t>(p.fileIndex)] : fileNames_[0];
  diagnostics_.push_back(file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                         ": " + message);
  // The closing note comes on top of the limit: with maxErrors at 20 the list ends with 21
  // entries.
  if (static_cast<size_t>(errors_) == opt_.maxErrors)
    diagnostics_.push_back(file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                           ": too many errors, giving up");
}

void Compiler::Next() {
  consumed_ = tok_.pos;
  for (;;) {
    tok_ = sources_.back()->lexer->Next();
    // The end of an included file is hidden from the parser, which goes on with the including
    // text; the End of the outermost source does get through. Dropping the path from includeStack_
    // lets the same file be included again later, as long as it is not inside itself.
    if (tok_.kind == Tok::End && sources_.size() > 1) {
      includeStack_.erase(fileNames_[static_cast<size_t>(tok_.pos.fileIndex)]);
      finished_.push_back(std::move(sources_.back()));
      sources_.pop_back();
      continue;
    }
    if (tok_.kind == Tok::Include) {
      OpenInclude(tok_);
      continue;
    }
    if (tok_.kind == Tok::Error) {
      Report(tok_.pos, tok_.text);
      // The rest of the line went into the string: whatever the statement
      // misses now is no news, so nothing more is reported until it ends.
      if (tok_.text == kUnclosedString) panic_ = true;
      continue;
    }
    // emplace keeps the first spelling met for a name; later ones do not replace it.
    if (tok_.kind == Tok::Ident) spellings_.emplace(tok_.text, tok_.spelling);
    return;
  }
}

void Compiler::OpenInclude(const Token& directive) {
  std::string name = directive.text;
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'')
    name = name.substr(1, name.size() - 2);
  if (name.empty()) {
    Report(directive.pos, "include directive without a file name");
    return;
  }
  // sources_ also holds the main program, so the limit counts includes alone: with
  // kMaxIncludeDepth of them open the size is one more, and the next is refused.
  if (sources_.size() > kMaxIncludeDepth) {
    Report(directive.pos, "includes nested too deeply");
    return;
  }
  std::vector<std::string> candidates;
  // The dot is looked for after the last '/', so "../lib" has no extension and "../lib.kvs" is
  // tried too.
  bool hasExt = name.find('.', name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/')) != std::string::npos;
  std::vector<std::string> names{name};
  if (!hasExt) names.push_back(name + ".kvs");
  std::vector<std::string> dirs;
  if (!name.empty() && name[0] == '/') {
    dirs.push_back("");
  } else {
    dirs.push_back(sources_.back()->dir);
    for (const std::string& d : opt_.includeDirs)
      dirs.push_back(d.empty() || d.back() == '/' ? d : d + "/");
  }
  // A directory is exhausted before the next one is tried. For "Util" in "src/" the order is
  // src/Util, src/util, src/Util.kvs, src/util.kvs. The directory part keeps its case.
  for (const std::string& d : dirs)
    for (const std::string& n : names) {
      candidates.push_back(d + n);
      std::string lower = n;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != n) candidates.push_back(d + lower);
    }
  auto reader = opt_.readFile ? opt_.readFile : ReadTextFile;
  for (const std::string& path : candidates) {
    std::string text;
    if (!reader(path, text)) continue;
    // A file that is still open ends the search with an error; later candidates are not tried in
    // its place.
    if (includeStack_.count(path)) {
      Report(directive.pos, "file '" + Spell(name) + "' includes itself");
      return;
    }
    auto src = std::make_unique<Source>();
    src->text = std::move(text);
    src->dir = DirOf(path);
    // The index is the file's place in fileNames_, where Report looks it up. Names stay there
    // after their file ends, so positions kept in symbols remain valid. The text must be in place
    // before the lexer is built on it.
    int index = static_cast<int>(fileNames_.size());
    src->fileIndex = index;
    fileNames_.push_back(path);
    src->lexer = std::make_unique<Lexer>(src->text, index);
    includeStack_.insert(path);
    sources_.push_back(std::move(src));
    return;
  }
  Report(directive.pos, "include file '" + Spell(name) + "' not found");
}

// The unexpected token is not consumed on failure, so a caller that loops or goes on must skip it
// itself.
bool Compiler::Expect(Tok k) {
  if (Accept(k)) return true;
  SyntaxError(tok_.pos, TokName(k) + " expected");
  return false;
}

// Stops in front of the stop token without taking it, which is why callers follow up with Accept.
// Clearing panic_ lets the next mistake be reported again.
void Compiler::SkipTo(std::initializer_list<Tok> stops) {
  while (!Is(Tok::End) && std::find(stops.begin(), stops.end(), tok_.kind) == stops.end()) Next();
  panic_ = false;
}

// Returns an empty name after an error; Declare ignores such names, so callers can go on without a
// check.
std::string Compiler::ExpectIdent() {
  if (Is(Tok::Ident)) {
    std::string name = tok_.text;
    Next();
    return name;
  }
  SyntaxError(tok_.pos, "identifier expected");
  return std::string();
}

// ===================================================================
// Scopes and symbols
// ===================================================================

Symbol* Compiler::NewSymbol(const std::string& name, SymKind kind, Pos pos) {
  // The compiler owns the symbols apart from the scopes, so a pointer to one outlives the scope
  // that declared it, and growth of the list does not move the symbol.
  symbols_.push_back(std::make_unique<Symbol>());
  Symbol* s = symbols_.back().get();
  s->name = name;
  s->kind = kind;
  s->pos = pos;
  return s;
}

bool Compiler::Declare(Symbol* s) {
  if (s->name.empty()) return false;
  auto [it, inserted] = Cur().names.emplace(s->name, s);
  if (!inserted) {
    Error(s->pos, "'" + Spell(s->name) + "' is already declared in this block");
    return false;
  }
  return true;
}

Symbol* Compiler::Lookup(const std::string& name) {
  // The innermost 'with' wins over local variables, then scopes go from inner to outer. Built-ins
  // come last and sit in no scope, so a program may declare their names itself. The first use of a
  // built-in makes its symbol, which builtins_ then keeps.
  for (auto it = withs_.rbegin(); it != withs_.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return f->second;
  }
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto f = it->names.find(name);
    if (f != it->names.end()) return f->second;
  }
  auto b = builtins_.find(name);
  if (b != builtins_.end()) return b->second;
  const BuiltinRow* row = FindBuiltinByName(name);
  if (row && row->family != BuiltinFamily::Placeholder && row->name == name) {
    Symbol* s = NewSymbol(name, SymKind::Builtin, Pos{});
    s->builtin = row;
    builtins_[name] = s;
    return s;
  }
  return nullptr;
}

Type* Compiler::NewType(K k) {
  types_.push_back(std::make_unique<Type>());
  Type* t = types_.back().get();
  t->k = k;
  return t;
}

void Compiler::DeclareStandard() {
  auto named = [&](K k, const char* name, int bytes, int image) {
    Type* t = NewType(k);
    t->name = name;
    t->intBytes = bytes;
    t->image = image;
    Symbol* s = NewSymbol(name, SymKind::TypeName, Pos{});
    s->type = t;
    Declare(s);
    return t;
  };
  // The four integer types share one kind and differ in intBytes and image, so expressions mix
  // them freely. tInt_ also serves as the type of integer constants.
  tInt_ = named(K::Int, "integer", 2, 2);
  named(K::Int, "longint", 4, 4);
  named(K::Int, "byte", 1, 1);
  named(K::Int, "word", 2, 2);
  tReal_ = named(K::Real, "real", 0, 6);
  tBool_ = named(K::Bool, "boolean", 0, 1);
  tChar_ = named(K::Char, "char", 0, 1);
  // Gets no symbol because 'string' is a keyword, which TypeIdent and ParseType handle. The error
  // type below has none either, so source text cannot name it.
  Type* str = NewType(K::Str);
  str->name = "string";
  str->image = 256;
  tStr_ = str;
  Type* err = NewType(K::Error);
  err->name = "error";
  tErr_ = err;
  auto constant = [&](const char* name, const Type* t, int64_t v) {
    Symbol* s = NewSymbol(name, SymKind::Const, Pos{});
    s->type = t;
    s->ivalue = v;
    Declare(s);
  };
  constant("true", tBool_, 1);
  constant("false", tBool_, 0);
  constant("maxint", tInt_, 2147483647);
  for (const StdName& n : kStdNames) {
    Symbol* s = NewSymbol(n.name, SymKind::StdRoutine, Pos{});
    s->std = n.id;
    s->stdFunction = n.function;
    Declare(s);
  }
}

int Compiler::AllocCells(int cells, Pos pos) {
  int at = Cur().nextOffset;
  Cur().nextOffset += cells;
  // After the error the offset starts over, so that the variables that follow do not repeat the
  // same message.
  if (Cur().nextOffset > kStackTop) {
    Error(pos, "variables of this block take more than 5000 cells");
    Cur().nextOffset = kFirstVarOffset;
  }
  return at;
}

HiddenVar& Compiler::AcquireHidden(const Type* t, Pos pos) {
  // Reuse goes by the same Type object, not just the same size. A new variable extends the frame
  // in the middle of the statements, so the block's size is not final until they are compiled.
  for (HiddenVar& h : Cur().hidden)
    if (!h.busy && h.type == t) {
      h.busy = true;
      return h;
    }
  int offset = AllocCells(t->cells, pos);
  int ident = AddIdent("$temp", kIdentVariable, t, Cur().level, offset, true, Cur().lastIdent);
  Cur().hidden.push_back(HiddenVar{t, offset, ident, true});
  return Cur().hidden.back();
}

void Compiler::ReleaseHidden() {
  for (HiddenVar& h : Cur().hidden) h.busy = false;
}

int Compiler::ScratchString(Pos pos) {
  // A negative value means the block has no scratch string yet; it gets one cell at the first
  // request and shares it from then on.
  if (Cur().scratchString < 0) {
    Cur().scratchString = AllocCells(1, pos);
    AddIdent("$scratch", kIdentVariable, tStr_, Cur().level, Cur().scratchString, true,
             Cur().lastIdent);
  }
  return Cur().scratchString;
}

std::string Compiler::TypeName(const Type* t) const {
  if (!t) return "nothing";
  if (!t->name.empty()) return t->name;
  switch (t->k) {
    case K::Str: return "string[" + std::to_string(t->strMax) + "]";
    case K::Array: return "array";
    case K::Record: return "record";
    case K::Map: return t->elem && t->elem->k == K::Str ? "map of string" : "map of integer";
    default: return "value";
  }
}

// ===================================================================
// The program
// ===================================================================

Result Compiler::Run(std::string_view source, const std::string& fileName) {
  fileNames_.push_back(fileName);
  auto src = std::make_unique<Source>();
  src->text = std::string(source);
  src->dir = DirOf(fileName);
  src->lexer = std::make_unique<Lexer>(src->text, 0);
  sources_.push_back(std::move(src));

  scopes_.emplace_back();  // level 0: the standard names and the program
  DeclareStandard();
  Next();

  int programIdent = 0;
  int outer = NewBlock();  // block 1: the program identifier
  int main = NewBlock();   // block 2: the program's variables
  // The program's name is the module's title; it clashes with no name, not
  // even a standard one.
  if (Expect(Tok::KwProgram)) {
    title_ = ExpectIdent();
    Expect(Tok::Semicolon);
  } else {
    SkipTo({Tok::KwConst, Tok::KwType, Tok::KwVar, Tok::KwProcedure, Tok::KwFunction,
            Tok::KwBegin});
  }
  if (title_.empty()) title_ = "program";
  programIdent = AddIdent(title_, kIdentProcedure, nullptr, 0, 0, true, Cur().lastIdent);
  idents_[static_cast<size_t>(programIdent)].reference = static_cast<int16_t>(main);
  blocks_[static_cast<size_t>(outer)].lastIdent = static_cast<int16_t>(programIdent);

  int entry = Emit(Op::JMP, 0, 0);  // index 0: never run; the program starts at its address
  Scope scope;
  scope.level = 1;
  scope.block = main;
  scopes_.push_back(std::move(scope));
  int start = Body(nullptr);
  Emit(Op::HALT);
  if (!Is(Tok::Dot)) SyntaxError(tok_.pos, "'.' expected at the end of the program");
  scopes_.pop_back();
  idents_[static_cast<size_t>(programIdent)].address = start;
  PatchY(entry, start);

  Result r;
  r.diagnostics = std::move(diagnostics_);
  r.ok = errors_ == 0;
  if (r.ok) {
    if (!opt_.keepUnusedRoutines) DropUnusedRoutines(programIdent);
    r.module = WriteModule();
    r.lineMap = BuildLineMap();
  }
  if (opt_.listing) r.listing = Listing();
  return r;
}

}  // namespace detail

using detail::Compiler;
using detail::StdName;
using detail::kStdNames;

// Must be kept in step with the names DeclareStandard declares; the routine names come from the
// same table in both places.
std::vector<std::string> StandardNames() {
  std::vector<std::string> names = {"integer", "longint", "byte", "word", "real",
                                    "boolean", "char",    "true", "false", "maxint"};
  for (const StdName& n : kStdNames) names.emplace_back(n.name);
  return names;
}

Result Compile(std::string_view source, const std::string& fileName, const Options& options) {
  Compiler c(options);
  return c.Run(source, fileName);
}

}  // namespace kiv::kvc
