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
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "engine/builtins.h"
#include "compiler/kvc.h"
#include "compiler/kvc_lexer.h"
#include "engine/module.h"
#include "engine/opcodes.h"
#include "engine/real48.h"

namespace kiv::kvc {

bool ReadTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  text = ss.str();
  return true;
}

namespace {

// --- limits of the module format and the machine ---
constexpr int kFirstVarOffset = 7;  // cells 0..6 are the frame header
constexpr int kMaxLevel = kDisplayCapacity - 2;
constexpr int kMaxConstSlots = 2000;  // leave most slots to the running script
constexpr int kMaxIncludeDepth = 16;
constexpr int kMaxCaseLabels = 2000;
constexpr int kMaxNesting = 200;  // statements, expressions, types inside each other

// Standard function numbers (instruction 8).
enum StdFn : int32_t {
  kSfAbsI = 0, kSfAbsR = 1, kSfSqrI = 2, kSfSqrR = 3, kSfOdd = 4, kSfChr = 5, kSfOrd = 6,
  kSfSuccC = 7, kSfPredC = 8, kSfRound = 9, kSfTrunc = 10, kSfSin = 11, kSfCos = 12,
  kSfExp = 13, kSfLn = 14, kSfSqrt = 15, kSfArctan = 16, kSfEof = 17, kSfEoln = 18,
  kSfMemAvail = 19, kSfLenVar = 20,
  kSfLenTemp = 21, kSfLenChar = 22, kSfCopyVar = 23, kSfCopyTemp = 24, kSfCopyChar = 25,
  kSfPos = 26, kSfPosPatTemp = 27, kSfPosChar = 28, kSfPosStrTemp = 30, kSfPosBothTemp = 31,
  kSfPosCharTemp = 32, kSfIntToStr = 33, kSfRealToStr = 34, kSfStrToIntVar = 35,
  kSfStrToIntTemp = 36, kSfStrToRealVar = 37, kSfStrToRealTemp = 38, kSfRandomInt = 40,
  kSfRandomReal = 41, kSfUpcase = 42, kSfRandomize = 43, kSfAssignVar = 54,
  kSfAssignTemp = 55, kSfAssignChar = 56, kSfIoResult = 57, kSfOpen = 58, kSfCreate = 59,
  kSfErase = 60, kSfSize = 61, kSfPosition = 62, kSfClose = 63, kSfExists = 64, kSfSeek = 65,
  kSfRenameChar = 66, kSfRenameStr = 67, kSfReadLine = 68, kSfWrite = 69, kSfReadRec = 70,
  kSfWriteRec = 71, kSfFree = 72, kSfWriteLine = 73, kSfReadAll = 74, kSfAppend = 75,
};

// The routines the compiler knows by name.
enum class Std {
  Write, Writeln, Read, Readln, Inc, Dec, Halt, Exit, Randomize,
  Abs, Sqr, Odd, Chr, Ord, Succ, Pred, Round, Trunc, Sin, Cos, Exp, Ln, Sqrt, Arctan,
  MemAvail, Eof, Eoln, Length, Copy, Pos, IntToStr, RealToStr, StrToInt, StrToReal, Random, Upcase,
  High, Low, FAssign, IoResult, FReset, FRewrite, FErase, FileSize, FilePos, FClose,
  FExists, FSeek, FRename, FReadln, FWrite, FReadRec, FWriteRec, FFree, FWriteln, FReadAll,
  StrAppend,
};

struct StdName {
  const char* name;
  Std id;
  bool function;
};
constexpr StdName kStdNames[] = {
    {"write", Std::Write, false},        {"writeln", Std::Writeln, false},
    {"read", Std::Read, false},          {"readln", Std::Readln, false},
    {"inc", Std::Inc, false},            {"dec", Std::Dec, false},
    {"halt", Std::Halt, false},          {"exit", Std::Exit, false},
    {"randomize", Std::Randomize, false}, {"abs", Std::Abs, true},
    {"sqr", Std::Sqr, true},             {"odd", Std::Odd, true},
    {"chr", Std::Chr, true},             {"ord", Std::Ord, true},
    {"succ", Std::Succ, true},           {"pred", Std::Pred, true},
    {"round", Std::Round, true},         {"trunc", Std::Trunc, true},
    {"sin", Std::Sin, true},             {"cos", Std::Cos, true},
    {"exp", Std::Exp, true},             {"ln", Std::Ln, true},
    {"sqrt", Std::Sqrt, true},           {"arctan", Std::Arctan, true},
    {"memavail", Std::MemAvail, true},   {"eof", Std::Eof, true},
    {"eoln", Std::Eoln, true},           {"length", Std::Length, true},
    {"copy", Std::Copy, true},           {"pos", Std::Pos, true},
    {"inttostr", Std::IntToStr, true},   {"realtostr", Std::RealToStr, true},
    {"strtoint", Std::StrToInt, true},   {"realval", Std::StrToReal, true},
    {"random", Std::Random, true},       {"upcase", Std::Upcase, true},
    {"high", Std::High, true},           {"low", Std::Low, true},
    {"fassign", Std::FAssign, true},     {"ioresult", Std::IoResult, true},
    {"freset", Std::FReset, false},      {"frewrite", Std::FRewrite, false},
    {"ferase", Std::FErase, false},      {"filesize", Std::FileSize, true},
    {"filepos", Std::FilePos, true},     {"fclose", Std::FClose, false},
    {"fexists", Std::FExists, true},     {"fseek", Std::FSeek, false},
    {"frename", Std::FRename, false},    {"freadln", Std::FReadln, false},
    {"fwrite", Std::FWrite, false},      {"freadrec", Std::FReadRec, false},
    {"fwriterec", Std::FWriteRec, false}, {"ffree", Std::FFree, false},
    {"fwriteln", Std::FWriteln, false},  {"freadall", Std::FReadAll, false},
    {"strappend", Std::StrAppend, false},
};

// --- types ---
enum class K : uint8_t { Error, Int, Real, Bool, Char, Str, Array, Record, Map };

struct Type;
struct Field {
  std::string name;
  const Type* type;
  int offset;  // in cells from the record's first cell
};

struct Type {
  K k = K::Error;
  std::string name;
  int intBytes = 2;  // Int: size in a record image (1, 2 or 4)
  int strMax = -1;   // Str: declared length N, -1 for plain string
  int low = 0, high = 0;  // Array bounds
  bool charIndex = false;
  const Type* elem = nullptr;  // Array element, Map value
  int arrayIndex = 0;          // ArrayEntry
  int block = 0;               // Record: BlockEntry
  std::vector<Field> fields;
  int cells = 1;
  int image = 0;  // host image size in bytes
};

uint8_t TypeCode(const Type* t) {
  switch (t->k) {
    case K::Int: return kTypeInteger;
    case K::Real: return kTypeReal;
    case K::Bool: return kTypeBoolean;
    case K::Char: return kTypeChar;
    case K::Str: return kTypeString;
    case K::Array: return kTypeArray;
    case K::Record: return kTypeRecord;
    case K::Map: return t->elem && t->elem->k == K::Str ? kTypeString : kTypeInteger;
    case K::Error: break;
  }
  return kTypeNone;
}

// The identifier entry's declared image size (offset 42).
int32_t DeclaredSize(const Type* t) {
  if (t->k == K::Int) return t->intBytes;
  if (t->k == K::Str && t->strMax >= 0) return t->strMax;
  return -1;
}

int16_t TypeReference(const Type* t) {
  if (t->k == K::Array) return static_cast<int16_t>(t->arrayIndex);
  if (t->k == K::Record) return static_cast<int16_t>(t->block);
  return 0;
}

bool IsStructured(const Type* t) { return t->k == K::Array || t->k == K::Record; }

// --- symbols ---
enum class SymKind { Const, TypeName, Var, Proc, Func, StdRoutine, Builtin, Program };

struct Param {
  std::string name;
  const Type* type;
  bool byRef;
};

struct Symbol {
  std::string name;
  SymKind kind = SymKind::Var;
  Pos pos;
  const Type* type = nullptr;  // constant, variable, function result, type name
  // Constants.
  int64_t ivalue = 0;
  long double rvalue = 0;
  std::string svalue;
  // Variables.
  int level = 0;
  int offset = 0;
  bool byRef = false;
  int mapNumber = 0;
  // Variables and routines: identifier entry.
  int ident = 0;
  // Routines.
  int block = 0;
  std::vector<Param> params;
  int paramCells = 0;
  bool defined = true;
  Std std = Std::Write;
  bool stdFunction = false;
  const BuiltinRow* builtin = nullptr;
  // A string function builds its result in a local variable (offset).
  int resultOffset = 0;
  // A field named inside "with": the record's address is in the cell at
  // offset, the field lies fieldOffset cells from the record's start.
  int fieldOffset = -1;
  // A record or array value parameter: the cell holding the caller's
  // variable's address, copied into the parameter at the routine's start.
  int copyFrom = 0;
};

struct HiddenVar {
  const Type* type;
  int offset;
  int ident;
  bool busy;
};

struct Scope {
  std::unordered_map<std::string, Symbol*> names;
  int level = 0;
  int block = 0;
  int lastIdent = 0;
  int nextOffset = kFirstVarOffset;
  Symbol* routine = nullptr;  // nullptr for the program
  std::vector<int> exitJumps;
  std::deque<HiddenVar> hidden;  // stable addresses: calls keep pointers
  int scratchString = -1;  // offset of the scratch string variable
};

// An expression's value on the stack.
struct Item {
  const Type* type = nullptr;
  bool temp = false;     // a string slot the consumer must release
  bool address = false;  // a record or array: its address is on the stack
  // A char or boolean whose cell may hold stray bytes beside its value
  // (results of built-ins and standard functions); integer comparisons
  // first take its code.
  bool dirty = false;
};

struct Source {
  std::string text;
  std::string dir;
  std::unique_ptr<Lexer> lexer;
};

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

class Compiler {
 public:
  Compiler(const Options& options) : opt_(options) {}
  Result Run(std::string_view source, const std::string& fileName);

 private:
  // --- tokens and diagnostics ---
  void Next();
  void OpenInclude(const Token& directive);
  bool Is(Tok k) const { return tok_.kind == k; }
  bool Accept(Tok k) {
    if (!Is(k)) return false;
    Next();
    return true;
  }
  bool Expect(Tok k);
  void Report(Pos p, const std::string& message);
  void SyntaxError(Pos p, const std::string& message) {
    if (!panic_) Report(p, message);
    panic_ = true;
  }
  void Error(Pos p, const std::string& message) {
    if (!panic_) Report(p, message);
  }
  void SkipTo(std::initializer_list<Tok> stops);
  // Gives up on the rest of the text, reporting nothing more.
  void SkipRest() {
    while (!Is(Tok::End)) Next();
    gaveUp_ = true;
  }
  std::string ExpectIdent();
  // An identifier as first written in the source, for messages.
  std::string Spell(const std::string& name) const {
    auto it = spellings_.find(name);
    return it == spellings_.end() ? name : it->second;
  }
  std::unordered_map<std::string, std::string> spellings_;

  // --- tables ---
  int Emit(Op op, int x = 0, int32_t y = 0);
  int Here() const { return static_cast<int>(code_.size()); }
  void PatchY(int at, int32_t y) {
    if (at >= 0 && at < Here()) code_[static_cast<size_t>(at)].y = y;
  }
  void InsertAt(int at, Op op, int x, int32_t y);
  int AddIdent(const std::string& name, uint8_t kind, const Type* t, int level, int32_t address,
               bool direct, int& chain);
  int NewBlock();
  int NewArray(const Type* t);
  int StringConstSlot(const std::string& text, Pos pos);
  int RealConst(long double value, Pos pos);
  int NewCallSite(const std::string& site, Pos pos);

  // --- scopes and symbols ---
  Scope& Cur() { return scopes_.back(); }
  Symbol* NewSymbol(const std::string& name, SymKind kind, Pos pos);
  bool Declare(Symbol* s);
  Symbol* Lookup(const std::string& name);
  Type* NewType(K k);
  void DeclareStandard();
  int AllocCells(int cells, Pos pos);
  HiddenVar& AcquireHidden(const Type* t, Pos pos);
  void ReleaseHidden();
  int ScratchString(Pos pos);

  // --- declarations ---
  void Declarations();
  void ConstSection();
  void TypeSection();
  void VarSection();
  void RoutineDecl();
  void ParamList(std::vector<Param>& params, std::vector<Pos>& positions);
  const Type* ParseType();
  const Type* TypeIdent();
  bool ParseConstant(Symbol& out);  // out.type, ivalue/rvalue/svalue
  bool ConstExpr(Symbol& out);      // constants joined by + - * / div mod
  bool ConstTerm(Symbol& out);
  bool ConstInteger(int64_t& value, bool& isChar);
  int Body(Symbol* routine);

  // --- statements ---
  void Statement();
  void StatementList(Tok stop);
  void Compound();
  void AssignOrCall();
  void Assignment(Symbol* s, Pos pos);
  void MapAssignment(Symbol* s, Pos pos);
  void IfStatement();
  void WhileStatement();
  void RepeatStatement();
  void ForStatement();
  void CaseStatement();
  void StdProcedure(Symbol* s, Pos pos);
  void WithStatement();
  // Pushes the address of variable s (no selectors).
  void EmitAddress(const Symbol* s) {
    Emit(s->byRef ? Op::LDV : Op::LDA, s->level, s->offset);
    if (s->fieldOffset > 0) Emit(Op::ADDOFS, 0, s->fieldOffset);
  }
  // Pushes the value of a scalar or string variable s (no selectors).
  void EmitValue(const Symbol* s) {
    if (s->fieldOffset >= 0) {
      EmitAddress(s);
      Emit(Op::LDIND);
    } else {
      Emit(s->byRef ? Op::LDI : Op::LDV, s->level, s->offset);
    }
  }
  void WriteArgs(bool newline);
  void ReadArgs(bool newline);

  // --- expressions ---
  Item Expression();
  Item SimpleExpression();
  Item Term();
  Item TermRest(Item l);
  Item Factor();
  Item Constant(const Symbol* s);
  Item CallUser(Symbol* s, Pos pos);
  void GiveStringsSlots(const Type* t);
  Item CallStdFunction(Symbol* s, Pos pos);
  Item CallBuiltin(Symbol* s, Pos pos);
  void DiscardResult(const Item& it, int start);
  const Type* VariableAddress(Symbol* s, Pos pos, bool& stringIndex);
  const Type* Designator(Pos& pos, Symbol*& simple, bool& stringIndex);
  const Type* VarArgument(Symbol*& simple);
  int StructArgument(const Type*& t, bool copyOut, std::vector<std::pair<int, const HiddenVar*>>& outs);
  void ExpectType(const Item& it, K k, Pos pos, const char* what);
  bool Coerce(const Item& it, const Type* to, Pos pos);
  void StoreInto(const Type* target, const Item& v, Pos pos);
  void PassValue(const Param& p, const Item& v, Pos pos);
  void CharToString() {
    Emit(Op::LDC, 0, 1);
    Emit(Op::LDC, 0, 1);
    Emit(Op::STDFN, 0, kSfCopyChar);
  }
  void EmitCompare(Tok op, const Item& l, const Item& r, Pos pos);
  std::string TypeName(const Type* t) const;
  void FlushMap(const Symbol* s) {
    // Selecting key -1 stores the element in the window and keeps nothing.
    Emit(Op::LDA, s->level, s->offset);
    Emit(Op::LDC, 0, -1);
    Emit(Op::MAPSEL, 0, s->mapNumber);
    Discard();
  }
  // Drops the top cell: a conditional jump to the next instruction pops it.
  void Discard() { Emit(Op::JMPF, 0, Here() + 1); }

  std::vector<std::byte> WriteModule() const;
  std::string Listing() const;

  const Options& opt_;
  std::vector<std::string> fileNames_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::set<std::string> includeStack_;
  Token tok_;
  bool panic_ = false;
  int errors_ = 0;
  int nesting_ = 0;
  bool gaveUp_ = false;
  // Counts one level of nesting; false (after an error) when too deep.
  struct Nest {
    Compiler& c;
    bool ok;
    explicit Nest(Compiler& compiler) : c(compiler), ok(++c.nesting_ <= kMaxNesting) {
      if (!ok && c.nesting_ == kMaxNesting + 1) c.SyntaxError(c.tok_.pos, "nested too deeply");
    }
    ~Nest() { --c.nesting_; }
  };
  std::vector<std::string> diagnostics_;

  std::vector<Instruction> code_;
  std::vector<IdentEntry> idents_{IdentEntry{}};
  std::vector<ArrayEntry> arrays_{ArrayEntry{}};
  std::vector<BlockEntry> blocks_{BlockEntry{}};
  std::vector<Real48> reals_{Real48{}};
  std::vector<std::pair<int, std::string>> strings_;
  std::map<std::string, int> stringSlots_;
  std::vector<std::string> callSites_{std::string()};
  int maps_ = 0;
  std::string title_;
  bool tableFull_ = false;

  std::deque<std::unique_ptr<Type>> types_;
  std::deque<std::unique_ptr<Symbol>> symbols_;
  std::vector<Scope> scopes_;
  std::unordered_map<std::string, Symbol*> builtins_;
  // Records opened by "with", innermost last: their fields by name.
  std::vector<std::unordered_map<std::string, Symbol*>> withs_;

  const Type* tInt_ = nullptr;
  const Type* tReal_ = nullptr;
  const Type* tBool_ = nullptr;
  const Type* tChar_ = nullptr;
  const Type* tStr_ = nullptr;
  const Type* tErr_ = nullptr;
};

// ===================================================================
// Tokens and diagnostics
// ===================================================================

void Compiler::Report(Pos p, const std::string& message) {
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
  if (static_cast<size_t>(errors_) == opt_.maxErrors)
    diagnostics_.push_back(file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                           ": too many errors, giving up");
}

void Compiler::Next() {
  for (;;) {
    tok_ = sources_.back()->lexer->Next();
    if (tok_.kind == Tok::End && sources_.size() > 1) {
      includeStack_.erase(fileNames_[static_cast<size_t>(tok_.pos.fileIndex)]);
      sources_.pop_back();
      continue;
    }
    if (tok_.kind == Tok::Include) {
      OpenInclude(tok_);
      continue;
    }
    if (tok_.kind == Tok::Error) {
      Report(tok_.pos, tok_.text);
      continue;
    }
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
  if (sources_.size() > kMaxIncludeDepth) {
    Report(directive.pos, "includes nested too deeply");
    return;
  }
  std::vector<std::string> candidates;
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
    if (includeStack_.count(path)) {
      Report(directive.pos, "file '" + Spell(name) + "' includes itself");
      return;
    }
    auto src = std::make_unique<Source>();
    src->text = std::move(text);
    src->dir = DirOf(path);
    int index = static_cast<int>(fileNames_.size());
    fileNames_.push_back(path);
    src->lexer = std::make_unique<Lexer>(src->text, index);
    includeStack_.insert(path);
    sources_.push_back(std::move(src));
    return;
  }
  Report(directive.pos, "include file '" + Spell(name) + "' not found");
}

bool Compiler::Expect(Tok k) {
  if (Accept(k)) return true;
  SyntaxError(tok_.pos, TokName(k) + " expected");
  return false;
}

void Compiler::SkipTo(std::initializer_list<Tok> stops) {
  while (!Is(Tok::End) && std::find(stops.begin(), stops.end(), tok_.kind) == stops.end()) Next();
  panic_ = false;
}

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
// Tables
// ===================================================================

int Compiler::Emit(Op op, int x, int32_t y) {
  if (code_.size() >= static_cast<size_t>(kCodeCapacity)) {
    if (!tableFull_) Report(tok_.pos, "program too large (more than 95000 instructions)");
    tableFull_ = true;
    return Here() - 1;
  }
  code_.push_back(Instruction{static_cast<int16_t>(op), static_cast<int16_t>(x), y});
  return Here() - 1;
}

// Inserts an instruction in front of code already emitted for the current
// expression; jumps inside that code that lead past the insertion point
// move with it.
void Compiler::InsertAt(int at, Op op, int x, int32_t y) {
  if (at < 0 || at > Here() || code_.size() >= static_cast<size_t>(kCodeCapacity)) return;
  code_.insert(code_.begin() + at, Instruction{static_cast<int16_t>(op), static_cast<int16_t>(x), y});
  for (size_t i = static_cast<size_t>(at) + 1; i < code_.size(); ++i) {
    Instruction& in = code_[i];
    if ((in.opcode == static_cast<int16_t>(Op::JMP) || in.opcode == static_cast<int16_t>(Op::JMPF)) &&
        in.y > at)
      ++in.y;
  }
}

int Compiler::AddIdent(const std::string& name, uint8_t kind, const Type* t, int level,
                       int32_t address, bool direct, int& chain) {
  if (idents_.size() > static_cast<size_t>(kIdentCapacity - 1)) {
    if (!tableFull_) Report(tok_.pos, "too many identifiers (at most 3000)");
    tableFull_ = true;
    return 0;
  }
  IdentEntry e;
  e.name.fill(' ');
  for (size_t i = 0; i < name.size() && i < e.name.size(); ++i) e.name[i] = name[i];
  e.link = static_cast<int16_t>(chain);
  e.kind = kind;
  e.type = t ? TypeCode(t) : static_cast<uint8_t>(kTypeNone);
  e.reference = t ? TypeReference(t) : 0;
  e.direct = direct ? 1 : 0;
  e.level = static_cast<uint8_t>(std::clamp(level, 0, 255));
  e.address = address;
  e.imageSize = t ? DeclaredSize(t) : -1;
  idents_.push_back(e);
  chain = static_cast<int>(idents_.size()) - 1;
  return chain;
}

int Compiler::NewBlock() {
  if (blocks_.size() > static_cast<size_t>(kBlockCapacity)) {
    if (!tableFull_) Report(tok_.pos, "too many routines and record types (at most 500 blocks)");
    tableFull_ = true;
    return 1;
  }
  blocks_.push_back(BlockEntry{});
  return static_cast<int>(blocks_.size()) - 1;
}

int Compiler::NewArray(const Type* t) {
  if (arrays_.size() > static_cast<size_t>(kArrayCapacity)) {
    if (!tableFull_) Report(tok_.pos, "too many array types (at most 500)");
    tableFull_ = true;
    return 1;
  }
  ArrayEntry a;
  a.elementType = TypeCode(t->elem);
  a.elementRef = TypeReference(t->elem);
  a.low = static_cast<int16_t>(t->low);
  a.high = static_cast<int16_t>(t->high);
  a.elementSize = static_cast<int16_t>(t->elem->cells);
  a.elementImageSize = static_cast<int16_t>(t->elem->image);
  arrays_.push_back(a);
  return static_cast<int>(arrays_.size()) - 1;
}

int Compiler::StringConstSlot(const std::string& text, Pos pos) {
  if (text.empty()) return 0;
  if (text.find('\0') != std::string::npos) {
    Error(pos, "string constants cannot hold character #0");
    return 0;
  }
  auto it = stringSlots_.find(text);
  if (it != stringSlots_.end()) return it->second;
  if (strings_.size() >= static_cast<size_t>(kMaxConstSlots)) {
    if (!tableFull_) Report(pos, "too many string constants (at most 2000)");
    tableFull_ = true;
    return 0;
  }
  int slot = static_cast<int>(strings_.size()) + 1;
  strings_.emplace_back(slot, text);
  stringSlots_[text] = slot;
  return slot;
}

int Compiler::RealConst(long double value, Pos pos) {
  Real48 r{};
  if (!LongToReal48(value, r)) {
    Error(pos, "real number out of range");
    return 1;
  }
  for (size_t i = 1; i < reals_.size(); ++i)
    if (reals_[i] == r) return static_cast<int>(i);
  if (reals_.size() > static_cast<size_t>(kRealConstCapacity)) {
    if (!tableFull_) Report(pos, "too many real constants (at most 150)");
    tableFull_ = true;
    return 1;
  }
  reals_.push_back(r);
  return static_cast<int>(reals_.size()) - 1;
}

int Compiler::NewCallSite(const std::string& site, Pos pos) {
  if (site.size() > kCallSiteMaxLength) {
    Error(pos, "too many arguments");
    return 0;
  }
  if (callSites_.size() >= static_cast<size_t>(kCallSiteCapacity)) {
    if (!tableFull_) Report(pos, "too many built-in calls (at most 700)");
    tableFull_ = true;
    return 0;
  }
  callSites_.push_back(site);
  return static_cast<int>(callSites_.size()) - 1;
}

// ===================================================================
// Scopes and symbols
// ===================================================================

Symbol* Compiler::NewSymbol(const std::string& name, SymKind kind, Pos pos) {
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
  tInt_ = named(K::Int, "integer", 2, 2);
  named(K::Int, "longint", 4, 4);
  named(K::Int, "byte", 1, 1);
  named(K::Int, "word", 2, 2);
  tReal_ = named(K::Real, "real", 0, 6);
  tBool_ = named(K::Bool, "boolean", 0, 1);
  tChar_ = named(K::Char, "char", 0, 1);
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
  if (Cur().nextOffset > kStackTop) {
    Error(pos, "variables of this block take more than 5000 cells");
    Cur().nextOffset = kFirstVarOffset;
  }
  return at;
}

HiddenVar& Compiler::AcquireHidden(const Type* t, Pos pos) {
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
// Declarations
// ===================================================================

void Compiler::Declarations() {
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
  int sign = 0;
  if (Is(Tok::Minus) || Is(Tok::Plus)) {
    sign = Is(Tok::Minus) ? -1 : 1;
    Next();
  }
  switch (tok_.kind) {
    case Tok::Integer: {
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
  while (Is(Tok::Plus) || Is(Tok::Minus)) {
    Tok op = tok_.kind;
    Pos pos = tok_.pos;
    Next();
    Symbol r;
    if (!ConstTerm(r)) return false;
    K a = out.type->k, b = r.type->k;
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
    const Type* t = tErr_;
    if (Expect(Tok::Colon)) t = ParseType();
    for (auto& [n, pos] : names) {
      Symbol* s = NewSymbol(n, SymKind::Var, pos);
      s->type = t;
      s->level = Cur().level;
      s->offset = AllocCells(t->cells, pos);
      if (t->k == K::Map) {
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
    for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
      Type* t = NewType(K::Array);
      t->low = static_cast<int>(it->low);
      t->high = static_cast<int>(it->high);
      t->charIndex = it->isChar;
      t->elem = elem;
      int64_t count = it->high - it->low + 1;
      int64_t cells = count * elem->cells, image = count * elem->image;
      if (cells > kStackTop || image > 32767) {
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
  auto found = Cur().names.find(name);
  if (found != Cur().names.end() &&
      (found->second->kind == SymKind::Proc || found->second->kind == SymKind::Func) &&
      !found->second->defined) {
    s = found->second;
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
    for (const Param& p : params) cells += p.byRef || IsStructured(p.type) ? 1 : p.type->cells;
    s->paramCells = cells;
    if (kFirstVarOffset + cells > kStackTop) Error(pos, "parameters take more than 5000 cells");
    s->defined = false;
    Declare(s);
  }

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
  if (routine) Emit(routine->kind == SymKind::Func ? Op::RETF : Op::RETP);
  BlockEntry& b = blocks_[static_cast<size_t>(Cur().block)];
  b.lastIdent = static_cast<int16_t>(Cur().lastIdent);
  b.varSize = static_cast<int16_t>(Cur().nextOffset);
  return start;
}

// ===================================================================
// Statements
// ===================================================================

void Compiler::Compound() {
  if (!Expect(Tok::KwBegin)) return;
  StatementList(Tok::KwEnd);
  Expect(Tok::KwEnd);
}

void Compiler::StatementList(Tok stop) {
  for (;;) {
    Statement();
    ReleaseHidden();
    if (Accept(Tok::Semicolon)) {
      panic_ = false;
      continue;
    }
    if (Is(stop) || Is(Tok::End)) return;
    SyntaxError(tok_.pos, "';' expected");
    SkipTo({Tok::Semicolon, stop, Tok::KwEnd, Tok::KwUntil});
    if (Accept(Tok::Semicolon)) continue;
    return;
  }
}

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
    default: return;  // the empty statement
  }
}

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
      [[fallthrough]];
    case SymKind::Proc: {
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
  if (!it.type) return;
  if (it.type->k == K::Str && it.temp) {
    // The scratch variable takes the string; its previous one is released.
    int scratch = ScratchString(tok_.pos);
    InsertAt(start, Op::LDA, Cur().level, scratch);
    Emit(Op::ASSIGNS);
  } else {
    Discard();
  }
}

void Compiler::Assignment(Symbol* s, Pos pos) {
  if (s->type->k == K::Map && s->mapNumber && Is(Tok::LBracket)) return MapAssignment(s, pos);
  int start = Here();
  bool stringIndex = false;
  const Type* t = VariableAddress(s, pos, stringIndex);
  if (stringIndex) {
    // s[i] := c, rebuilt as copy(s, 1, i - 1) + c + copy(s, i + 1, ...)
    // after checking 1 <= i <= length(s).
    Next();  // '['
    const Type* intT = tInt_;
    int haOff = AcquireHidden(intT, pos).offset;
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
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDIND);
    Emit(Op::LDC, 0, 1);
    Emit(Op::LDV, L, hiOff);
    Emit(Op::LDC, 0, 1);
    Emit(Op::SUBI);
    Emit(Op::STDFN, 0, kSfCopyVar);
    Pos vpos = tok_.pos;
    Item v = Expression();
    if (v.type->k != K::Char && v.type->k != K::Error)
      Error(vpos, "type mismatch: char expected, " + TypeName(v.type) + " found");
    Emit(Op::CONCAT, 0, 1 | 4);
    Emit(Op::LDV, L, haOff);
    Emit(Op::LDIND);
    Emit(Op::LDV, L, hiOff);
    Emit(Op::LDC, 0, 1);
    Emit(Op::ADDI);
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
  int hk = AcquireHidden(tInt_, pos).offset;
  Emit(Op::LDA, L, hk);
  Pos kp = tok_.pos;
  Item key = Expression();
  ExpectType(key, K::Int, kp, "map key");
  Emit(Op::STORE);
  Expect(Tok::RBracket);
  if (Is(Tok::LBracket) || Is(Tok::Dot)) {
    Error(tok_.pos, "a map element is changed as a whole");
    SkipTo({Tok::Semicolon, Tok::KwEnd, Tok::KwElse, Tok::KwUntil});
    return;
  }
  if (!Expect(Tok::Assign)) return;
  int hv = AcquireHidden(elem, pos).offset;
  Emit(Op::LDA, L, hv);
  Item v = Expression();
  StoreInto(elem, v, pos);
  Emit(Op::LDA, s->level, s->offset);
  Emit(Op::LDV, L, hk);
  Emit(Op::MAPSEL, 0, s->mapNumber);
  Emit(Op::LDV, L, hv);
  if (elem->k == K::Str) {
    // The element takes the string; the local lets go of it.
    Emit(Op::ASSIGNS);
    Emit(Op::LDA, L, hv);
    Emit(Op::LDC, 0, 0);
    Emit(Op::STORE);
  } else {
    Emit(Op::STORE);
  }
}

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
        Emit(Op::STR2CH, 0, v.temp ? 8 : 0);
      } else {
        mismatch();
      }
      return;
    case K::Real:
      if (from->k == K::Int) Emit(Op::FLOAT, 0, 0);
      else if (from->k != K::Real) return mismatch();
      Emit(Op::STORE);
      return;
    case K::Str:
      if (from->k == K::Str) Emit(v.temp ? Op::ASSIGNS : Op::COPYS);
      else if (from->k == K::Char) Emit(Op::STCH, 0, -1);
      else mismatch();
      return;
    case K::Array:
    case K::Record:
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
      if (t->k != K::Error) Error(pos, "'with' needs a record variable");
      continue;
    }
    int cell = AllocCells(1, pos);
    AddIdent("$with", kIdentVariable, tInt_, Cur().level, cell, true, Cur().lastIdent);
    InsertAt(start, Op::LDA, Cur().level, cell);
    Emit(Op::STORE);
    std::unordered_map<std::string, Symbol*> fields;
    for (const Field& f : t->fields) {
      Symbol* v = NewSymbol(f.name, SymKind::Var, pos);
      v->type = f.type;
      v->level = Cur().level;
      v->offset = cell;
      v->byRef = true;
      v->fieldOffset = f.offset;
      fields[f.name] = v;
    }
    withs_.push_back(std::move(fields));
    ++opened;
  } while (Accept(Tok::Comma));
  Expect(Tok::KwDo);
  Statement();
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
  if (Accept(Tok::KwElse)) {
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
    EmitAddress(s);
  }
  auto bound = [&](const char* what) {
    Pos p = tok_.pos;
    Item v = Expression();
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
  int first = Emit(down ? Op::FOR1DN : Op::FOR1UP, 0, 0);
  int body = Here();
  Statement();
  Emit(down ? Op::FOR2DN : Op::FOR2UP, 0, body);
  PatchY(first, Here());
}

void Compiler::CaseStatement() {
  Next();
  Pos pos = tok_.pos;
  Item sel = Expression();
  bool charSel = sel.type->k == K::Char;
  if (sel.type->k == K::Char) {
    if (sel.dirty) Emit(Op::STDFN, 0, kSfOrd);
  } else if (sel.type->k != K::Int && sel.type->k != K::Error) {
    Error(pos, "case selector must be an integer or a char");
  }
  Expect(Tok::KwOf);
  int dispatch = Emit(Op::CASE, 0, 0);
  std::vector<std::pair<int64_t, int>> pairs;
  std::set<int64_t> seen;
  std::vector<int> ends;
  int elseTarget = -1;
  while (!Is(Tok::KwEnd) && !Is(Tok::KwElse) && !Is(Tok::End)) {
    std::vector<int64_t> labels;
    do {
      Pos lp = tok_.pos;
      int64_t lo = 0, hi = 0;
      bool isChar = false, c2 = false;
      if (!ConstInteger(lo, isChar)) break;
      hi = lo;
      if (Accept(Tok::DotDot)) ConstInteger(hi, c2);
      if (sel.type->k != K::Error && isChar != charSel)
        Error(lp, "case label does not match the selector's type");
      if (hi < lo || hi - lo > kMaxCaseLabels) {
        Error(lp, "bad case label range");
        hi = lo;
      }
      for (int64_t v = lo; v <= hi; ++v) {
        if (!seen.insert(v).second) Error(lp, "duplicate case label");
        labels.push_back(v);
      }
    } while (Accept(Tok::Comma));
    Expect(Tok::Colon);
    int target = Here();
    for (int64_t v : labels) pairs.emplace_back(v, target);
    if (pairs.size() > static_cast<size_t>(kMaxCaseLabels)) {
      Error(pos, "too many case labels");
      pairs.clear();
    }
    Statement();
    ReleaseHidden();
    ends.push_back(Emit(Op::JMP, 0, 0));
    if (!Accept(Tok::Semicolon)) break;
  }
  if (Accept(Tok::KwElse)) {
    elseTarget = Here();
    StatementList(Tok::KwEnd);
    ends.push_back(Emit(Op::JMP, 0, 0));
  }
  Expect(Tok::KwEnd);
  if (pairs.empty() && sel.type->k != K::Error) Error(pos, "case statement without labels");
  int table = Here();
  for (auto& [label, target] : pairs) {
    Emit(Op::CASEENT, 0, static_cast<int32_t>(label));
    Emit(Op::CASEENT, 0, target);
  }
  if (elseTarget >= 0) {
    Emit(Op::CASEENT, 0, 0);
    Emit(Op::CASEENT, 0, elseTarget);
    code_[static_cast<size_t>(dispatch)].x = 1;
  }
  PatchY(dispatch, table);
  for (int j : ends) PatchY(j, Here());
}

void Compiler::ExpectType(const Item& it, K k, Pos pos, const char* what) {
  if (it.type->k == k || it.type->k == K::Error) return;
  static const char* names[] = {"error", "integer", "real", "boolean", "char", "string",
                                "array", "record", "map"};
  Error(pos, std::string("type mismatch: ") + what + " must be " + names[static_cast<int>(k)] +
                 ", not " + TypeName(it.type));
}

// ===================================================================
// Standard procedures
// ===================================================================

void Compiler::WriteArgs(bool newline) {
  if (Accept(Tok::LParen)) {
    do {
      Pos pos = tok_.pos;
      Item v = Expression();
      bool width = false, decimals = false;
      if (Accept(Tok::Colon)) {
        width = true;
        Pos wp = tok_.pos;
        Item w = Expression();
        ExpectType(w, K::Int, wp, "field width");
        if (Accept(Tok::Colon)) {
          decimals = true;
          if (v.type->k == K::Int) Emit(Op::FLOAT, 0, 1);
          else if (v.type->k != K::Real && v.type->k != K::Error)
            Error(pos, "decimals can only be given for numbers");
          Pos dp = tok_.pos;
          Item d = Expression();
          ExpectType(d, K::Int, dp, "decimals");
        }
      }
      if (decimals) {
        Emit(Op::WRITEF);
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

void Compiler::StdProcedure(Symbol* s, Pos pos) {
  auto intArg = [&](const char* what) {
    Pos p = tok_.pos;
    Item v = Expression();
    ExpectType(v, K::Int, p, what);
  };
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
        EmitAddress(v);
        EmitValue(v);
      }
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
      int start = Here();
      Pos vp = tok_.pos;
      Item v = Expression();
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
      int placeholder = Emit(Op::LDC, 0, 0);  // identifier index, filled below
      Emit(Op::LDC, 0, 0);
      int ident = StructArgument(t, reading, outs);
      if (t && t->k != K::Record && t->k != K::Error) Error(pos, "a record variable is needed");
      PatchY(placeholder, ident);
      // StructArgument left one cell: the record's address.
      Emit(Op::LDC, 0, 0);
      close();
      Emit(Op::STDFN, 0, reading ? kSfReadRec : kSfWriteRec);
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
// Expressions
// ===================================================================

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
  if ((l.type->k == K::Char || l.type->k == K::Bool) && l.dirty) Emit(Op::STDFN, 0, kSfOrd);
  Item r = SimpleExpression();
  EmitCompare(op, l, r, pos);
  return Item{tBool_, false, false};
}

void Compiler::EmitCompare(Tok op, const Item& l, const Item& r, Pos pos) {
  K a = l.type->k, b = r.type->k;
  if (a == K::Error || b == K::Error) return;
  int rel = op == Tok::Eq ? 0 : op == Tok::Ne ? 1 : op == Tok::Lt ? 2 : op == Tok::Le ? 3
            : op == Tok::Gt ? 4 : 5;
  if ((a == K::Int || a == K::Real) && (b == K::Int || b == K::Real)) {
    if (a == K::Int && b == K::Int) {
      Emit(static_cast<Op>(static_cast<int>(Op::EQI) + rel));
      return;
    }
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
    for (;;) {
      Tok op = tok_.kind;
      if (op != Tok::Plus && op != Tok::Minus && op != Tok::KwOr) return l;
      Pos opPos = tok_.pos;
      Next();
      if (op == Tok::KwOr) {
        ExpectType(l, K::Bool, opPos, "operand of 'or'");
        // Short-circuit: the right operand runs only when the left is false.
        int jf = Emit(Op::JMPF, 0, 0);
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
      do {
        if (Is(Tok::LParen) || Is(Tok::LBracket)) ++depth;
        if (Is(Tok::RParen) || Is(Tok::RBracket)) --depth;
        Next();
      } while (depth > 0 && !Is(Tok::End) && !Is(Tok::Semicolon));
      (void)close;
    }
    return Item{tErr_, false, false};
  }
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
          EmitAddress(s);
          return Item{t, false, true};
        }
        EmitValue(s);
        return Item{t, false, false};
      }
      bool stringIndex = false;
      t = VariableAddress(s, pos, stringIndex);
      if (stringIndex) {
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
    case SymKind::Func: return CallUser(s, pos);
    case SymKind::Proc:
      Error(pos, "procedure '" + Spell(name) + "' has no value");
      CallUser(s, pos);
      return Item{tErr_, false, false};
    case SymKind::StdRoutine:
      if (!s->stdFunction) {
        Error(pos, "procedure '" + Spell(name) + "' has no value");
        return Item{tErr_, false, false};
      }
      return CallStdFunction(s, pos);
    case SymKind::Builtin: {
      Item r = CallBuiltin(s, pos);
      if (!r.type) {
        Error(pos, "procedure '" + Spell(name) + "' has no value");
        return Item{tErr_, false, false};
      }
      return r;
    }
    default:
      Error(pos, "'" + Spell(name) + "' has no value");
      return Item{tErr_, false, false};
  }
}

// Leaves the address of the variable s (with any selectors) on the stack.
// A string followed by '[' stops with the string's address on the stack
// and stringIndex set; the '[' is the current token.
const Type* Compiler::VariableAddress(Symbol* s, Pos pos, bool& stringIndex) {
  stringIndex = false;
  EmitAddress(s);
  const Type* t = s->type;
  bool first = true;
  for (;;) {
    if (Is(Tok::Dot)) {
      Next();
      Pos fp = tok_.pos;
      std::string field = ExpectIdent();
      if (t->k != K::Record) {
        if (t->k != K::Error) Error(fp, "'.' needs a record");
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
      if (f->offset) Emit(Op::ADDOFS, 0, f->offset);
      t = f->type;
    } else if (Is(Tok::LBracket)) {
      if (t->k == K::Str) {
        stringIndex = true;
        return t;
      }
      Next();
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
          if (idx.type->k == K::Char) Emit(Op::STDFN, 0, kSfOrd);
        } else {
          ExpectType(idx, K::Int, ip, "index");
        }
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

// A variable given for a var parameter: its address on the stack.
const Type* Compiler::VarArgument(Symbol*& simple) {
  simple = nullptr;
  Pos pos = tok_.pos;
  if (!Is(Tok::Ident)) {
    SyntaxError(pos, "variable expected");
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
  if (s->type->k == K::Map) {
    Error(pos, "a map element cannot be passed as a variable");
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
                             std::vector<std::pair<int, const HiddenVar*>>& outs) {
  Symbol* simple = nullptr;
  Pos pos = tok_.pos;
  int start = Here();
  t = VarArgument(simple);
  if (t->k == K::Error) return 0;
  if (!IsStructured(t)) {
    Error(pos, "a record or array variable is needed");
    return 0;
  }
  if (simple && !simple->byRef) return simple->ident;
  // Address into a hidden integer, then copy into a hidden variable.
  HiddenVar& ha = AcquireHidden(tInt_, pos);
  int haOff = ha.offset;
  InsertAt(start, Op::LDA, Cur().level, haOff);
  Emit(Op::STORE);
  HiddenVar& hv = AcquireHidden(t, pos);
  Emit(Op::LDA, Cur().level, hv.offset);
  Emit(Op::LDV, Cur().level, haOff);
  Emit(Op::CPBLK, 0, t->cells);
  Emit(Op::LDA, Cur().level, hv.offset);
  if (copyOut) outs.emplace_back(haOff, &hv);
  return hv.ident;
}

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
        if (given < s->params.size()) {
          const Param& p = s->params[given];
          if (p.byRef) {
            Symbol* simple = nullptr;
            const Type* t = VarArgument(simple);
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
  Emit(Op::CALL, 0, kFirstVarOffset + s->paramCells - 1);
  if (s->level < Cur().level) Emit(Op::UPDISP, s->level, Cur().level);
  if (s->kind == SymKind::Func) return Item{s->type, s->type->k == K::Str, false};
  return Item{nullptr, false, false};
}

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
            const Type* t = VarArgument(simple);
            K want = letter == 'I' ? K::Int : letter == 'B' ? K::Bool : letter == 'C' ? K::Char : K::Str;
            if (t->k != want && t->k != K::Error) {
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
            int ident = StructArgument(t, letter != 'e', outs);
            if (t && t->k != K::Error && (letter == 'A') != (t->k == K::Array))
              Error(ap, letter == 'A' ? "an array variable is needed" : "a record variable is needed");
            char digits[8];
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

Item Compiler::CallStdFunction(Symbol* s, Pos pos) {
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
      return Item{tBool_, false, false, true};
    case Std::Random:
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
  if (s->std == Std::High || s->std == Std::Low) {
    // Array bounds are constants; a map's are the keys written so far.
    std::string name = ExpectIdent();
    Symbol* v = name.empty() ? nullptr : Lookup(name);
    Expect(Tok::RParen);
    bool high = s->std == Std::High;
    if (v && v->kind == SymKind::Var && v->type->k == K::Map && v->mapNumber) {
      FlushMap(v);
      Emit(Op::MAPBND, v->mapNumber, high ? 0 : 1);
      return Item{tInt_, false, false};
    }
    const Type* t = v && (v->kind == SymKind::Var || v->kind == SymKind::TypeName) ? v->type : nullptr;
    if (t && t->k == K::Array) {
      Emit(Op::LDC, 0, high ? t->high : t->low);
      return Item{t->charIndex ? tChar_ : tInt_, false, false};
    }
    if (!name.empty()) Error(ap, "high and low need an array or a map");
    return none;
  }
  Item a = Expression();
  K k = a.type->k;
  Item result = none;
  auto real = [&] {
    if (k == K::Int) Emit(Op::FLOAT, 0, 0);
    else ExpectType(a, K::Real, ap, "argument");
  };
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
      if (k == K::Char || k == K::Bool) Emit(Op::STDFN, 0, kSfOrd);
      else ExpectType(a, K::Int, ap, "argument");
      result = Item{tInt_, false, false};
      break;
    case Std::Succ:
    case Std::Pred:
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
      if (b.type->k == K::Char) {
        CharToString();
        b.temp = true;
      } else {
        ExpectType(b, K::Str, p1, "argument");
      }
      if (k == K::Char) {
        Emit(Op::STDFN, 0, b.temp ? kSfPosCharTemp : kSfPosChar);
      } else if (k == K::Str) {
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
  if (a.type->k == K::Error) return none;
  result.dirty = result.type->k == K::Char || result.type->k == K::Bool;
  return result;
}

// ===================================================================
// Output
// ===================================================================

std::vector<std::byte> Compiler::WriteModule() const {
  std::vector<std::byte> out;
  auto put32 = [&](int32_t v) {
    std::byte b[4];
    WriteLe32(b, 0, v);
    out.insert(out.end(), b, b + 4);
  };
  auto section = [&](SectionType type, int32_t count) {
    put32(static_cast<int32_t>(type));
    put32(count);
  };
  auto append = [&](size_t size, auto encode) {
    size_t at = out.size();
    out.resize(at + size);
    encode(std::span<std::byte>(out.data() + at, size));
  };

  ModuleHeader h;
  const std::string_view stamp = "Kivscript module, compiled by kvc";
  h.image[0] = static_cast<std::byte>(stamp.size());
  for (size_t i = 0; i < stamp.size(); ++i) h.image[i + 1] = static_cast<std::byte>(stamp[i]);
  h.version = kModuleFormatVersion;
  h.title = title_.substr(0, kvm::kHeaderTitleField - 1);
  h.mainBlock = 1;
  append(kvm::kHeaderSize, [&](std::span<std::byte> b) { EncodeModuleHeader(h, b); });

  if (idents_.size() > 1) {
    section(SectionType::Identifiers, static_cast<int32_t>(idents_.size() - 1));
    for (const IdentEntry& e : idents_)
      append(kvm::kIdentSize, [&](std::span<std::byte> b) { EncodeIdentEntry(e, b); });
  }
  if (arrays_.size() > 1) {
    section(SectionType::Arrays, static_cast<int32_t>(arrays_.size() - 1));
    for (size_t i = 1; i < arrays_.size(); ++i)
      append(kvm::kArraySize, [&](std::span<std::byte> b) { EncodeArrayEntry(arrays_[i], b); });
  }
  section(SectionType::Blocks, static_cast<int32_t>(blocks_.size() - 1));
  for (size_t i = 1; i < blocks_.size(); ++i)
    append(kvm::kBlockSize, [&](std::span<std::byte> b) { EncodeBlockEntry(blocks_[i], b); });
  if (reals_.size() > 1) {
    section(SectionType::RealConstants, static_cast<int32_t>(reals_.size() - 1));
    for (size_t i = 1; i < reals_.size(); ++i)
      for (uint8_t byte : reals_[i]) out.push_back(static_cast<std::byte>(byte));
  }
  if (!strings_.empty()) {
    section(SectionType::StringConstants, static_cast<int32_t>(strings_.size()));
    for (const auto& [slot, text] : strings_) {
      put32(slot);
      put32(static_cast<int32_t>(text.size() + 1));
      for (char c : text) out.push_back(static_cast<std::byte>(c));
      out.push_back(std::byte{0});
    }
  }
  if (callSites_.size() > 1) {
    section(SectionType::CallSites, static_cast<int32_t>(callSites_.size() - 1));
    for (const std::string& s : callSites_) {
      out.push_back(static_cast<std::byte>(s.size()));
      for (char c : s) out.push_back(static_cast<std::byte>(c));
    }
  }
  if (maps_ > 0) {
    section(SectionType::Maps, maps_);
    for (int i = 0; i < maps_; ++i)
      append(kvm::kMapSize, [&](std::span<std::byte> b) { EncodeMapEntry(MapFields{}, b); });
  }
  section(SectionType::Code, static_cast<int32_t>(code_.size() - 1));
  for (const Instruction& in : code_)
    append(kvm::kInstrSize, [&](std::span<std::byte> b) { EncodeInstruction(in, b); });
  return out;
}

std::string Compiler::Listing() const {
  std::string out;
  char line[96];
  for (size_t i = 0; i < code_.size(); ++i) {
    const Instruction& in = code_[i];
    const OpcodeInfo* info = FindOpcode(in.opcode);
    std::snprintf(line, sizeof line, "%5zu  %-8s %d, %d\n", i,
                  info ? std::string(info->mnemonic).c_str() : "?", in.x, static_cast<int>(in.y));
    out += line;
  }
  for (size_t i = 1; i < callSites_.size(); ++i)
    out += "site " + std::to_string(i) + " \"" + callSites_[i] + "\"\n";
  for (size_t i = 1; i < idents_.size(); ++i) {
    const IdentEntry& e = idents_[i];
    std::string name(e.name.data(), e.name.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::snprintf(line, sizeof line, "ident %zu %s kind %d type %d ref %d level %d addr %d size %d%s\n", i,
                  name.c_str(), e.kind, e.type, e.reference, e.level, static_cast<int>(e.address),
                  static_cast<int>(e.imageSize), e.direct ? "" : " var");
    out += line;
  }
  return out;
}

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
  Pos pos = tok_.pos;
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
  Symbol* prog = NewSymbol(title_, SymKind::Program, pos);
  Declare(prog);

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
  if (r.ok) r.module = WriteModule();
  if (opt_.listing) r.listing = Listing();
  return r;
}

}  // namespace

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
