// The machine's opcodes, generated from engine/opcodes.def.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kiv {

// Stack-effect count that depends on the operands or the outcome.
constexpr int kVarCells = -1;

// What an operand means, so the interpreter, the assembler and the
// disassembler read the same row.
enum class OperandKind : uint8_t {
  None,       // not used
  Level,      // static nesting level (display index)
  Offset,     // cell offset in a frame
  Integer,    // literal integer
  Target,     // code index
  ElseFlag,   // 1 = the case table's last pair is the else branch
  StdFunc,    // standard function number
  Ident,      // identifier table index
  CellCount,  // parameter and header cells minus 1
  Array,      // array table index
  Count,      // number of cells or characters
  RealConst,  // real constant index
  Depth,      // distance below the top of the stack
  TypeCode,   // 1 integer, 2 real, 3 boolean, 4 char, 5 string
  StrFlags,   // operand forms, release and comparison bits
  Builtin,    // built-in number
  CallSite,   // call-site string index
  Map,        // map table index
  Position,   // 1-based character position, < 0 for the whole string
};

enum class Op : int16_t {
#define KV_OPCODE(num, name, x, y, pops, pushes, text) name = num,
#include "engine/opcodes.def"
};

struct OpcodeInfo {
  int16_t number;
  std::string_view mnemonic;
  OperandKind x, y;
  int pops, pushes;
  std::string_view meaning;
};

inline constexpr OpcodeInfo kOpcodes[] = {
#define KV_OPCODE(num, name, x, y, pops, pushes, text) \
  {num, #name, OperandKind::x, OperandKind::y, pops, pushes, text},
#include "engine/opcodes.def"
};

constexpr int kOpcodeCount = sizeof(kOpcodes) / sizeof(kOpcodes[0]);
static_assert(kOpcodeCount == 80, "rows of opcodes.def");

namespace detail {
constexpr bool OpcodesAscendingAndByteSized() {
  for (int i = 0; i < kOpcodeCount; ++i) {
    if (kOpcodes[i].number < 0 || kOpcodes[i].number > 255) return false;
    if (i > 0 && kOpcodes[i].number <= kOpcodes[i - 1].number) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::OpcodesAscendingAndByteSized(), "opcode numbers unique, ascending, 0-255");

// The row of an opcode, or nullptr for a number without one.
constexpr const OpcodeInfo* FindOpcode(int number) {
  for (const OpcodeInfo& row : kOpcodes)
    if (row.number == number) return &row;
  return nullptr;
}
// The row of a mnemonic (exact spelling), or nullptr.
constexpr const OpcodeInfo* FindMnemonic(std::string_view mnemonic) {
  for (const OpcodeInfo& row : kOpcodes)
    if (row.mnemonic == mnemonic) return &row;
  return nullptr;
}

}  // namespace kiv
