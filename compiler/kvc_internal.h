// The compiler's own declarations, shared by its source files: the limits
// of the module format, the types, symbols and scopes of the parser, and the
// Compiler class whose members are defined by topic:
//   kvc_compiler.cpp      tokens, diagnostics, scopes, the driver
//   kvc_declarations.cpp  const, type, var, procedure and function parts
//   kvc_statements.cpp    statements
//   kvc_expressions.cpp   expressions, operators and variables
//   kvc_calls.cpp         arguments, user routine and built-in calls
//   kvc_standard.cpp      the standard procedures and functions
//   kvc_emit.cpp          instructions, the module's tables and the file
//   kvc_prune.cpp         leaving out the code of routines never called
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/kvc.h"
#include "compiler/kvc_lexer.h"
#include "engine/builtins.h"
#include "engine/module.h"
#include "engine/opcodes.h"
#include "engine/real48.h"

// GCC 12 at -O3 warns falsely about "'" + std::string&& (its bug 105329)
// once these members have external linkage.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace kiv::kvc::detail {

// --- limits of the module format and the machine ---
inline constexpr int kFirstVarOffset = 7;  // cells 0..6 are the frame header
inline constexpr int kMaxLevel = kDisplayCapacity - 2;
inline constexpr int kMaxConstSlots = 2000;  // leave most slots to the running script
inline constexpr int kMaxIncludeDepth = 16;
inline constexpr int kMaxCaseLabels = 2000;
inline constexpr int kMaxNesting = 200;  // statements, expressions, types inside each other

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
inline constexpr StdName kStdNames[] = {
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

inline uint8_t TypeCode(const Type* t) {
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
inline int32_t DeclaredSize(const Type* t) {
  if (t->k == K::Int) return t->intBytes;
  if (t->k == K::Str && t->strMax >= 0) return t->strMax;
  return -1;
}

inline int16_t TypeReference(const Type* t) {
  if (t->k == K::Array) return static_cast<int16_t>(t->arrayIndex);
  if (t->k == K::Record) return static_cast<int16_t>(t->block);
  return 0;
}

inline bool IsStructured(const Type* t) { return t->k == K::Array || t->k == K::Record; }

// --- symbols ---
enum class SymKind { Const, TypeName, Var, Proc, Func, StdRoutine, Builtin };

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
  int fileIndex = 0;
  std::string text;
  std::string dir;
  std::unique_ptr<Lexer> lexer;
};

inline std::string DirOf(const std::string& path) {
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
  // what names the parameter ("var parameter 2 of 'p'") for the message
  // when the argument is no variable.
  const Type* VarArgument(Symbol*& simple, const std::string& what = {});
  void SkipArgument();
  int StructArgument(const Type*& t, bool copyOut, std::vector<std::pair<int, const HiddenVar*>>& outs,
                     const std::string& what = {});
  Item IndexStringResult(const Item& r, int start, Pos pos);
  void InsertCode(int at, const std::vector<Instruction>& block);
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

  // Leaves out the code of the routines no reachable code calls (included
  // files bring many a page does not use): a smaller module loads faster.
  void DropUnusedRoutines(int programIdent);
  std::vector<std::byte> WriteModule() const;
  std::string Listing() const;
  LineMap BuildLineMap() const;

  const Options& opt_;
  std::vector<std::string> fileNames_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<std::unique_ptr<Source>> finished_;  // included files read to their end
  const Source* SourceOf(int fileIndex) const;
  Pos consumed_;  // the last token read: instructions are made from it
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
  std::vector<Pos> codePos_;  // per instruction: where in the source it came from
  // Each routine's own code, [start, end): its body after its nested
  // routines, up to and with its return.
  struct RoutineCode {
    int ident, start, end;
  };
  std::vector<RoutineCode> routineCode_;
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

}  // namespace kiv::kvc::detail
