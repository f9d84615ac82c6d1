// The built-in table (engine/builtins.def) as data: rows, lookups by number
// and by name, and the registration of the signatures into a loaded
// module's SignatureTable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "engine/state.h"

namespace kiv {

enum class BuiltinKind : uint8_t { Proc = 3, Func = 4 };
enum class BuiltinResult : uint8_t {
  None = 0,
  Integer = 1,
  Real = 2,
  Boolean = 3,
  Char = 4,
  String = 5
};

// Which handler runs a row. Placeholder and NoEffect rows never have one.
enum class BuiltinFamily : uint8_t {
  Placeholder,
  NoEffect,
  Core,      // the machine's own built-ins (engine/builtins_core.cpp)
  Web,       // request and response
  Config,    // configuration, data-file paths, addresses
  User,      // user base and user flags
  Online,    // online users, exit information, limits, statistics
  Language,  // language files
  Area,      // areas, groups and access checks
  FileBase,  // file base and tag list
  Files,     // files, directories and semaphores
  Display,   // display codes
  MsgBase,   // message bases
  Strings,   // string utilities (and strcrc)
  Dates,     // dates and times
  Sockets,   // TCP sockets
  Log,       // log files
  Count
};

struct BuiltinRow {
  int32_t number;
  std::string_view name;
  BuiltinKind kind;
  BuiltinResult result;
  std::string_view signature;
  BuiltinFamily family;
};

inline constexpr BuiltinRow kBuiltinTable[] = {
#define KV_BUILTIN(number, name, kind, result, signature, family) \
  {number, name, BuiltinKind::kind, BuiltinResult::result, signature, BuiltinFamily::family},
#include "engine/builtins.def"
};

constexpr size_t kBuiltinRowCount = std::size(kBuiltinTable);
// The board's table ends before this number; KivWEB's own rows start here.
constexpr int32_t kFirstOwnBuiltin = 660;
constexpr int32_t kMaxBuiltinNumber = 700;
constexpr size_t kMaxBuiltinNameLength = 30;
constexpr size_t kMaxBuiltinParameters = 14;

namespace builtin_detail {
constexpr bool AscendingUnique() {
  for (size_t i = 1; i < kBuiltinRowCount; ++i)
    if (kBuiltinTable[i].number <= kBuiltinTable[i - 1].number) return false;
  return kBuiltinTable[0].number >= 0 &&
         kBuiltinTable[kBuiltinRowCount - 1].number <= kMaxBuiltinNumber;
}
constexpr size_t NamedRows(bool board) {
  size_t n = 0;
  for (const auto& row : kBuiltinTable)
    n += row.family != BuiltinFamily::Placeholder && (row.number < kFirstOwnBuiltin) == board;
  return n;
}
constexpr size_t BoardRows() {
  size_t n = 0;
  for (const auto& row : kBuiltinTable) n += row.number < kFirstOwnBuiltin;
  return n;
}
}  // namespace builtin_detail

// The board's table: every number from 0 to 600 and the blank entry 648;
// 482 of them named.
static_assert(builtin_detail::BoardRows() == 602, "built-in table: row count");
static_assert(builtin_detail::NamedRows(true) == 482, "built-in table: named rows");
static_assert(builtin_detail::AscendingUnique(), "built-in table: numbers ascending and unique");

// The number of the row called name; a name that is not in the table makes
// a constant expression fail to compile (duplicate case labels of -1).
constexpr int32_t BuiltinNumber(std::string_view name) {
  for (const auto& row : kBuiltinTable)
    if (row.name == name) return row.number;
  return -1;
}

// The row of a number, nullptr when the table has none.
const BuiltinRow* FindBuiltin(int32_t number);
// The row of a name (ASCII case ignored, trailing blanks of a padded name
// ignored), nullptr when the table has none. Placeholder names are found too.
const BuiltinRow* FindBuiltinByName(std::string_view name);

// The SignatureTable entry of a row: "P" for a procedure, "F" for a function
// with a string result, "f" for any other function, then the signature.
std::string PrefixedSignature(const BuiltinRow& row);

// Sets SignatureTable[number] for every row, in ascending number order
// (allocating the table when the state has none). Other entries are left.
void RegisterBuiltins(InterpreterState& state);
// The LoadHook form: registers when the registration flag is set.
void RegisterBuiltinsHook(InterpreterState& state, bool registering);

}  // namespace kiv
