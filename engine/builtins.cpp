// Lookups in the built-in table and the registration of its signatures.
#include "engine/builtins.h"

#include <array>
#include <memory>

namespace kiv {

namespace {

// Row index by number, -1 where the table has no row.
struct NumberIndex {
  std::array<int16_t, kMaxBuiltinNumber + 1> row{};
  constexpr NumberIndex() {
    // Row 0 is a valid index, so a slot left at zero would look like a hit; -1 marks the numbers
    // without a row.
    row.fill(-1);
    for (size_t i = 0; i < kBuiltinRowCount; ++i)
      row[static_cast<size_t>(kBuiltinTable[i].number)] = static_cast<int16_t>(i);
  }
};
// Built at compile time. The static_asserts on the table keep its numbers within 0 to
// kMaxBuiltinNumber, so the constructor cannot write outside the array.
constexpr NumberIndex kIndex;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const BuiltinRow* FindBuiltin(int32_t number) {
  if (number < 0 || number > kMaxBuiltinNumber) return nullptr;
  int16_t i = kIndex.row[static_cast<size_t>(number)];
  // The rows cover 0 to 600 and 648, so 648 leads to row 601, while 650 finds -1 and gives
  // nullptr.
  return i < 0 ? nullptr : &kBuiltinTable[i];
}

const BuiltinRow* FindBuiltinByName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // The blanks are gone by now, so a padded name is measured by its text, and a name of blanks
  // alone finds nothing.
  if (name.empty() || name.size() > kMaxBuiltinNameLength) return nullptr;
  for (const auto& row : kBuiltinTable) {
    if (row.name.size() != name.size()) continue;
    bool same = true;
    // Folding is applied to the caller's name but not to the table's, so a row name with a capital
    // letter could never match here.
    for (size_t i = 0; i < name.size() && same; ++i) same = LowerAscii(name[i]) == row.name[i];
    if (same) return &row;
  }
  return nullptr;
}

std::string PrefixedSignature(const BuiltinRow& row) {
  char prefix = 'P';
  if (row.kind == BuiltinKind::Func) prefix = row.result == BuiltinResult::String ? 'F' : 'f';
  std::string s(1, prefix);
  s += row.signature;
  return s;
}

void RegisterBuiltins(InterpreterState& state) {
  if (!state.signatures) state.signatures = std::make_unique<SignatureTable>();
  for (const auto& row : kBuiltinTable)
    (*state.signatures)[static_cast<size_t>(row.number)] = PrefixedSignature(row);
}

void RegisterBuiltinsHook(InterpreterState& state, bool registering) {
  if (registering) RegisterBuiltins(state);
}

}  // namespace kiv
