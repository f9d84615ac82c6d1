// kvc, the Kivscript compiler: source text to a format-2 module (.kvm).
//
// The language is described in docs/kivscript.md. Compile() reports every
// problem it finds as "file:line:column: message" and keeps going after an
// error; a module is produced only when there is none.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/linemap.h"

namespace kiv {
struct BuiltinRow;
}

namespace kiv::kvc {

struct Options {
  // Directories searched for {$I name} after the including file's own.
  std::vector<std::string> includeDirs;
  // Reads an include file; false when it cannot be read. Unset: the file
  // system.
  std::function<bool(const std::string& path, std::string& text)> readFile;
  // Produce the code listing (Result::listing).
  bool listing = false;
  // In the listing, each source line before the instructions made from it.
  bool listSource = false;
  size_t maxErrors = 100;
  // Keep the code of routines that nothing reachable calls.
  bool keepUnusedRoutines = false;
};

struct Result {
  bool ok = false;
  std::vector<std::string> diagnostics;  // "file:line:column: message"
  std::vector<std::byte> module;         // the .kvm file when ok
  std::string listing;                   // one instruction per line
  LineMap lineMap;                       // the .kvl file when ok
};

Result Compile(std::string_view source, const std::string& fileName, const Options& options = {});

// The names kvc itself defines (types, constants, standard routines).
// None may be the name of a built-in, which it would hide.
std::vector<std::string> StandardNames();

// A built-in's Kivscript heading from its row of the built-in table:
// "function trim(string): string", or with parameter names (and type names
// for record and array parameters, "" for the plain word)
// "function trim(s: string): string".
std::string BuiltinSignature(const BuiltinRow& row, const std::vector<std::string>& names = {},
                             const std::vector<std::string>& typeNames = {});
// True when name contains pattern, or matches it whole when pattern holds
// * (any text) or ? (any character); case does not matter.
bool NameMatches(std::string_view name, std::string_view pattern);

// Reads a whole file; false when it cannot be opened or read.
bool ReadTextFile(const std::string& path, std::string& text);

}  // namespace kiv::kvc
