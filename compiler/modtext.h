// The text form of a whole module file (.kvmtext), used by kvasm and kvdis
// and by tests and benchmarks that build modules in-process.
//
// A ModuleImage holds a module exactly as its bytes stand: the 101-byte
// header image and the sections in file order, each with its stored count
// and every entry field, including the bytes only the compiler uses. So
// encoding a parsed file gives the same bytes back, and so does assembling
// a disassembly. The text form is described in docs/kvm-text.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/module.h"
#include "engine/real48.h"

namespace kiv {

struct StringConstant {
  int32_t slot = 0;   // 0: any free slot
  std::string bytes;  // the L stored bytes (normally the text and a NUL)
};

struct ModuleSection {
  int32_t type = 0;   // a SectionType
  int32_t count = 0;  // as stored in the section header
  // Only the vector of the section's type is used.
  std::vector<int32_t> display;
  std::vector<IdentEntry> idents;
  std::vector<ArrayEntry> arrays;
  std::vector<BlockEntry> blocks;
  std::vector<Real48> reals;
  std::vector<StringConstant> strings;
  std::vector<std::string> callSites;  // at most 255 bytes each
  std::vector<MapFields> maps;
  std::vector<Instruction> code;

  size_t EntryCount() const;
};

struct ModuleImage {
  std::array<std::byte, kvm::kHeaderSize> header{};
  std::vector<ModuleSection> sections;
};

// Number of entries a section of type with the stored count holds in the
// file: count + 1 for the tables that start at index 0 (none when count is
// 0 or less), count for the others (none when negative).
int64_t SectionEntriesFor(int32_t type, int32_t count);
// Index of a section's first entry (0 or 1).
int32_t SectionFirstIndex(int32_t type);
// The text form's name of a section type ("code", "idents", ...), empty
// for an unknown type.
std::string_view SectionName(int32_t type);

// Reads a module file through a bounds-checked reader. Fails (with a
// message naming the byte offset) on a file that ends inside the header or a
// section, an unknown section type, a count beyond its table's capacity, a
// negative string length or a call-site string table that cannot hold the
// stored count.
bool ParseModuleImage(std::span<const std::byte> bytes, ModuleImage& image, std::string& error);
std::vector<std::byte> EncodeModuleImage(const ModuleImage& image);

// The text form of a module; `source` names the file in the opening comment.
std::string DisassembleModule(const ModuleImage& image, std::string_view source = {});

// Assembles the text form. Diagnostics are "file:line: message", one per
// problem found; the result is false when there is any.
bool AssembleModule(std::string_view text, std::string_view fileName, ModuleImage& image,
                    std::vector<std::string>& diagnostics);
// Assembles straight to the module file's bytes.
bool AssembleModuleBytes(std::string_view text, std::string_view fileName,
                         std::vector<std::byte>& bytes, std::vector<std::string>& diagnostics);

// Quoted text-form literal of bytes: printable ASCII as is, "\"" and "\\"
// escaped, everything else as \xHH.
std::string QuoteBytes(std::string_view bytes);

}  // namespace kiv
