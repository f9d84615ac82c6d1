// The host side of the call-built-in instruction: the dispatcher installed
// as the machine's BuiltinGate, the family handlers it runs, and the
// argument accessor every handler uses.
//
// The machine prepares the call (argument cells, variable parameters
// replaced by copies of their variables, the result cell a copy of the first
// argument) and afterwards releases "o" temporaries, copies variable
// parameters other than records and arrays back and pushes the result of a
// function; DispatchBuiltin does everything in between.
//
// Call-site string: one entry per argument, a type letter ("c" a character
// passed to a string parameter, "o" a temporary string) or, for a record or
// array variable, "E", "e" or "A" followed by four digits (the variable's
// identifier index) and one digit (its addressing flag).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/builtins.h"
#include "engine/recordimage.h"
#include "engine/state.h"

namespace kiv {

// --- strings ---
// The text of a slot from 1-based position start, count characters (below
// 1: to the end). Slot 0 and numbers that name no slot give "".
std::string GetStringArg(const InterpreterState& state, int32_t slot, int32_t start = 1,
                         int32_t count = -1);
// Stores text into the slot named by cell. A fresh slot (its number written
// into cell) when reuse is false or the cell has slot 0, and also when the
// cell's slot is a constant or not in use; otherwise the slot is
// overwritten. False when no slot can be had.
bool PutStringValue(InterpreterState& state, StackCell& cell, std::string_view text, bool reuse);

// --- call-site entries ---
struct CallSiteEntry {
  char letter = 0;     // 0 when the string has no entry for the argument
  int32_t ident = -1;  // record and array entries: identifier index
  int32_t flag = -1;   // record and array entries: addressing flag
  bool IsVariable() const { return ident >= 0; }
};
// The entry of argument k (0-based): earlier letter entries take 1
// character, earlier record and array entries 6.
CallSiteEntry CallSiteArg(std::string_view callSite, int k);

// --- the accessor ---
class BuiltinCall {
 public:
  BuiltinCall(const BuiltinRow& row, InterpreterState& state, BuiltinArgs& args, StackCell& result,
              ScriptSession& session, std::string_view callSite);

  const BuiltinRow& Row() const { return row_; }
  int32_t Number() const { return row_.number; }
  InterpreterState& State() { return state_; }
  ScriptSession& Session() { return session_; }
  int ArgCount() const { return static_cast<int>(row_.signature.size()); }

  // Values. A string argument whose call-site entry is "c" is the
  // one-character string of the cell's character.
  std::string Str(int k) const;
  // The same text where it lies (the slot, or the cell's character): valid
  // until a slot or the argument cell changes, so only for callees that
  // read it before anything else happens.
  std::string_view StrView(int k) const;
  int32_t Int(int k) const;
  // A byte or word parameter of a host routine: the low 8 or 16 bits.
  uint8_t Byte(int k) const { return static_cast<uint8_t>(Int(k) & 0xff); }
  uint16_t Word(int k) const { return static_cast<uint16_t>(Int(k) & 0xffff); }
  bool Bool(int k) const;
  char Char(int k) const;
  long double Real(int k) const;

  // Variable parameters: the new value goes into the argument cell; the
  // machine copies it back. False (machine stopped, status 7) when no string
  // slot can be had.
  bool SetStr(int k, std::string_view text);
  void SetInt(int k, int32_t v);
  void SetBool(int k, bool v);
  void SetChar(int k, char v);

  // Function results; every string result gets a fresh slot.
  bool ReturnStr(std::string_view text);
  void ReturnInt(int32_t v);
  void ReturnBool(bool v);
  void ReturnChar(char v);
  // False (machine stopped, status 8) when v does not fit a 48-bit real.
  bool ReturnReal(long double v);

  // Records. The first record argument of a call uses the 10240-byte
  // buffer, each further one a 1024-byte buffer of its own.
  std::span<uint8_t> RecordBuffer(int k);
  // The script's image size of record argument k, -1 when its call-site
  // entry names no record layout.
  int32_t RecordSize(int k) const;
  // Exports the variable into its buffer (the rest of the buffer cleared);
  // the whole buffer is returned. When the conversion is refused the buffer
  // is left as it was.
  std::span<uint8_t> ExportRecord(int k);
  // Imports the buffer of argument k into its variable.
  bool ImportRecord(int k);
  // Copies image into the buffer (cut to its size), then imports.
  bool ImportRecord(int k, std::span<const uint8_t> image);
  // Element index of array argument k, nullptr outside its bounds.
  StackCell* ArrayElement(int k, int32_t index);
  int32_t ArrayLow(int k) const;
  int32_t ArrayHigh(int k) const;

  StackCell& Arg(int k) { return args_[static_cast<size_t>(k)]; }
  StackCell& Result() { return result_; }
  CallSiteEntry Site(int k) const { return CallSiteArg(callSite_, k); }

 private:
  const ArrayEntry* ArrayOf(int k) const;

  const BuiltinRow& row_;
  InterpreterState& state_;
  BuiltinArgs& args_;
  StackCell& result_;
  ScriptSession& session_;
  std::string_view callSite_;
};

// --- families ---
// Runs a built-in of its family; false when the family has no case for the
// number, which then has no effect.
using BuiltinHandler = bool (*)(BuiltinCall& call);
// Installs the handler of a family (nullptr: no cases). Core, Strings,
// Dates, Log, Files (bbsdata/file_builtins.cpp) and User, Online, Language
// (bbsdata/people_builtins.cpp) are installed from the start.
void SetFamilyHandler(BuiltinFamily family, BuiltinHandler handler);
BuiltinHandler FamilyHandler(BuiltinFamily family);

// The handlers of this directory.
bool CoreBuiltins(BuiltinCall& call);
bool SupportBuiltins(BuiltinCall& call);

// The gate: runs built-in number. Numbers below 0 and from 600 to 659
// (KivWEB's own rows start at 660), and rows
// whose family has no case for them, have no effect: a procedure does
// nothing and a function's result stays as the machine prepared it (its
// first argument), except that a string result gets its own slot and a
// function without arguments or whose first argument has another type
// than its result returns the zero value of its result type.
void DispatchBuiltin(int32_t number, InterpreterState& state, BuiltinArgs& args, StackCell& result,
                     ScriptSession& session, std::string_view callSite);

// Installs registration and dispatcher as the state's LoadHook and
// BuiltinGate, and in the session.
void InstallBuiltinHooks(InterpreterState& state);
void InstallBuiltinHooks(ScriptSession& session);

}  // namespace kiv
