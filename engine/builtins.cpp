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

namespace {

// Every row's prefixed signature, made when the program is compiled.
struct PrefixedText {
  std::array<char, kMaxBuiltinParameters + 1> text{};
  size_t size = 0;
};
constexpr auto kPrefixedSignatures = [] {
  std::array<PrefixedText, kBuiltinRowCount> out{};
  for (size_t i = 0; i < kBuiltinRowCount; ++i) {
    const BuiltinRow& row = kBuiltinTable[i];
    char prefix = 'P';
    if (row.kind == BuiltinKind::Func) prefix = row.result == BuiltinResult::String ? 'F' : 'f';
    out[i].text[0] = prefix;
    for (size_t k = 0; k < row.signature.size(); ++k) out[i].text[k + 1] = row.signature[k];
    out[i].size = row.signature.size() + 1;
  }
  return out;
}();
constexpr bool SignaturesFit() {
  for (const auto& row : kBuiltinTable)
    if (row.signature.size() > kMaxBuiltinParameters) return false;
  return true;
}
static_assert(SignaturesFit(), "a signature longer than the prefixed table holds");

// The whole table as a state reads it, also made when the program is
// compiled.
constexpr SignatureTable kRegisteredSignatures = [] {
  SignatureTable t{};
  for (size_t i = 0; i < kBuiltinRowCount; ++i) {
    const PrefixedText& p = kPrefixedSignatures[i];
    t[static_cast<size_t>(kBuiltinTable[i].number)] = std::string_view(p.text.data(), p.size);
  }
  return t;
}();

}  // namespace

void RegisterBuiltins(InterpreterState& state) {
  // A state without signatures of its own shares the table.
  if (!state.signatures.HasOwn()) return state.signatures.Share(kRegisteredSignatures);
  SignatureTable& own = state.signatures.Own();
  for (size_t i = 0; i < kBuiltinRowCount; ++i) {
    const PrefixedText& p = kPrefixedSignatures[i];
    own[static_cast<size_t>(kBuiltinTable[i].number)] = std::string_view(p.text.data(), p.size);
  }
}

void RegisterBuiltinsHook(InterpreterState& state, bool registering) {
  if (registering) RegisterBuiltins(state);
}

}  // namespace kiv
