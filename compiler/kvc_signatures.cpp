// Built-in headings in Kivscript, for kvc --builtins and the built-in
// reference.
#include <cctype>

#include "compiler/kvc.h"
#include "engine/builtins.h"

namespace kiv::kvc {

namespace {

// The case of the letter makes no difference here: upper case marks a var parameter, which
// BuiltinSignature handles. A letter outside the list gives "?", so the heading can still be
// built.
std::string_view LetterType(char letter) {
  switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'i':
    case 'l': return "integer";
    case 'b': return "boolean";
    case 'c': return "char";
    case 'r': return "real";
    case 's': return "string";
    case 'e': return "record";
    case 'a': return "array";
    default: return "?";
  }
}

std::string_view ResultType(BuiltinResult r) {
  switch (r) {
    case BuiltinResult::Integer: return "integer";
    case BuiltinResult::Real: return "real";
    case BuiltinResult::Boolean: return "boolean";
    case BuiltinResult::Char: return "char";
    case BuiltinResult::String: return "string";
    case BuiltinResult::None: break;
  }
  return "";
}

// Compares the whole name, ignoring case; '?' takes one character and '*' any run, even an empty
// one. Each star is tried against every possible rest: for "copy" and "c*y" it tries "opy" and
// "py" before "y" fits.
bool Glob(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= name.size(); ++skip)
      if (Glob(name.substr(skip), pattern.substr(1))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != '?' && std::tolower(static_cast<unsigned char>(pattern[0])) !=
                               std::tolower(static_cast<unsigned char>(name[0])))
    return false;
  return Glob(name.substr(1), pattern.substr(1));
}

}  // namespace

std::string BuiltinSignature(const BuiltinRow& row, const std::vector<std::string>& names,
                             const std::vector<std::string>& typeNames) {
  // A Func row without a result is shown as a procedure, so no type follows the heading.
  const bool function = row.kind == BuiltinKind::Func && row.result != BuiltinResult::None;
  std::string out = function ? "function " : "procedure ";
  out += row.name;
  if (!row.signature.empty()) {
    out += '(';
    for (size_t i = 0; i < row.signature.size(); ++i) {
      const char letter = row.signature[i];
      if (i > 0) out += "; ";
      if (std::isupper(static_cast<unsigned char>(letter))) out += "var ";
      // Both lists may be shorter than the signature or hold empty entries: "iS" with the single
      // name "n" and no type names gives "(n: integer; var string)".
      if (i < names.size() && !names[i].empty()) out += names[i] + ": ";
      if (i < typeNames.size() && !typeNames[i].empty()) out += typeNames[i];
      else out += LetterType(letter);
    }
    out += ')';
  }
  if (function) out += ": " + std::string(ResultType(row.result));
  return out;
}

// A pattern with wildcards must fit the whole name, while plain text may stand anywhere in it:
// "op" finds "Copy" at position 1, and an empty pattern matches every name.
bool NameMatches(std::string_view name, std::string_view pattern) {
  if (pattern.find_first_of("*?") != std::string_view::npos) return Glob(name, pattern);
  if (pattern.size() > name.size()) return false;
  for (size_t at = 0; at + pattern.size() <= name.size(); ++at)
    if (Glob(name.substr(at, pattern.size()), pattern)) return true;
  return false;
}

}  // namespace kiv::kvc
