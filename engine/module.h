// The compiled module file (.kvm): header, sections and the records they
// hold. Everything little-endian; records are decoded field by field at the
// offsets below, never cast from raw bytes.
//
//   ModuleHeader (101 bytes), then sections until end of file.
//   Section: int32 type, int32 count, then the entries.
//
//   type  table              entry     entries in the file     capacity
//   0     initial display    4         0..count (none if 0)    151
//   1     identifiers        46        0..count (none if 0)    3001
//   2     arrays             14        1..count                500
//   3     blocks             10        1..count                500
//   4     real constants     6         1..count                150
//   5     string constants   variable  count                   4001 slots
//   6     call-site strings  variable  0..count (none if 0)    701
//   7     dynamic maps       20        1..count                30
//   255   code               8         0..count (none if 0)    95001
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "engine/real48.h"

namespace kiv {

// --- little-endian access over byte spans (callers check the span size) ---
inline uint8_t ReadU8(std::span<const std::byte> b, size_t at) {
  return std::to_integer<uint8_t>(b[at]);
}
inline int16_t ReadLe16(std::span<const std::byte> b, size_t at) {
  return static_cast<int16_t>(static_cast<uint16_t>(ReadU8(b, at) | (ReadU8(b, at + 1) << 8)));
}
inline int32_t ReadLe32(std::span<const std::byte> b, size_t at) {
  // Written out so that the compiler makes it one load on a little-endian
  // machine.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadU8(b, at)) |
                              static_cast<uint32_t>(ReadU8(b, at + 1)) << 8 |
                              static_cast<uint32_t>(ReadU8(b, at + 2)) << 16 |
                              static_cast<uint32_t>(ReadU8(b, at + 3)) << 24);
}
inline void WriteU8(std::span<std::byte> b, size_t at, uint8_t v) { b[at] = std::byte{v}; }
inline void WriteLe16(std::span<std::byte> b, size_t at, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  b[at] = std::byte(u & 0xff);
  b[at + 1] = std::byte(u >> 8);
}
inline void WriteLe32(std::span<std::byte> b, size_t at, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; ++i) b[at + i] = std::byte((u >> (8 * i)) & 0xff);
}

// --- format constants ---
constexpr int32_t kModuleFormatVersion = 2;
constexpr std::string_view kModuleExtension = ".kvm";

enum class SectionType : int32_t {
  InitialDisplay = 0,
  Identifiers = 1,
  Arrays = 2,
  Blocks = 3,
  RealConstants = 4,
  StringConstants = 5,
  CallSites = 6,
  Maps = 7,
  Code = 255,
};
constexpr size_t kSectionHeaderSize = 8;  // int32 type, int32 count

// Table capacities (entries, including index 0 where the table uses it).
constexpr int32_t kDisplayCapacity = 151;      // levels 0..150
constexpr int32_t kIdentCapacity = 3001;       // 0..3000
constexpr int32_t kArrayCapacity = 500;        // 1..500
constexpr int32_t kBlockCapacity = 500;        // 1..500
constexpr int32_t kRealConstCapacity = 150;    // 1..150
constexpr int32_t kStringSlotCapacity = 4001;  // slots 0..4000
constexpr int32_t kCallSiteCapacity = 701;     // 0..700
constexpr int32_t kSignatureCapacity = 701;    // built-in numbers 0..700
constexpr int32_t kMapCapacity = 30;           // 1..30
constexpr int32_t kCodeCapacity = 95001;       // 0..95000

// --- ModuleHeader (101 bytes) ---
namespace kvm {
constexpr size_t kHeaderSize = 101;
constexpr size_t kHeaderOpaque = 0;       // 51 bytes the loader does not read
constexpr size_t kHeaderVersion = 51;     // int32, must be 2
constexpr size_t kHeaderTitle = 55;       // length byte + 41 characters
constexpr size_t kHeaderTitleField = 42;
constexpr size_t kHeaderMainBlock = 97;   // int32, block index of the outer block
static_assert(kHeaderMainBlock + 4 == kHeaderSize);
static_assert(kHeaderTitle + kHeaderTitleField == kHeaderMainBlock);
}  // namespace kvm

struct ModuleHeader {
  std::array<std::byte, kvm::kHeaderSize> image{};  // the bytes as read
  int32_t version = 0;
  std::string title;  // at most 41 characters
  int32_t mainBlock = 0;
};
// `in` holds at least kHeaderSize bytes.
ModuleHeader DecodeModuleHeader(std::span<const std::byte> in);
// Writes version, title and main block into a copy of header.image.
void EncodeModuleHeader(const ModuleHeader& header, std::span<std::byte> out);

// --- IdentEntry (46 bytes) ---
namespace kvm {
constexpr size_t kIdentSize = 46;
constexpr size_t kIdentName = 0;        // 30 characters, blank padded
constexpr size_t kIdentNameField = 30;
constexpr size_t kIdentLink = 30;       // int16
constexpr size_t kIdentKind = 32;       // byte: 1 variable, 3 procedure, 4 function
constexpr size_t kIdentType = 33;       // byte: type code
constexpr size_t kIdentReference = 34;  // int16: BlockEntry of a routine / type ref
constexpr size_t kIdentDirect = 36;     // byte: 1 value, 0 address
constexpr size_t kIdentLevel = 37;      // byte: static level
constexpr size_t kIdentAddress = 38;    // int32: code index or stack offset
constexpr size_t kIdentImageSize = 42;  // int32: -1 when none
static_assert(kIdentImageSize + 4 == kIdentSize);
}  // namespace kvm

enum IdentKind : uint8_t { kIdentVariable = 1, kIdentProcedure = 3, kIdentFunction = 4 };
enum TypeCode : uint8_t {
  kTypeNone = 0, kTypeInteger = 1, kTypeReal = 2, kTypeBoolean = 3, kTypeChar = 4,
  kTypeString = 5, kTypeArray = 6, kTypeRecord = 7, kTypeByte = 8,
};

struct IdentEntry {
  std::array<char, kvm::kIdentNameField> name{};
  int16_t link = 0;
  uint8_t kind = 0;
  uint8_t type = 0;
  int16_t reference = 0;
  uint8_t direct = 0;
  uint8_t level = 0;
  int32_t address = 0;
  int32_t imageSize = -1;
};
// `in` holds at least kIdentSize bytes. Inline: a load decodes every entry.
inline IdentEntry DecodeIdentEntry(std::span<const std::byte> in) {
  IdentEntry e;
  std::memcpy(e.name.data(), in.data() + kvm::kIdentName, kvm::kIdentNameField);
  e.link = ReadLe16(in, kvm::kIdentLink);
  e.kind = ReadU8(in, kvm::kIdentKind);
  e.type = ReadU8(in, kvm::kIdentType);
  e.reference = ReadLe16(in, kvm::kIdentReference);
  e.direct = ReadU8(in, kvm::kIdentDirect);
  e.level = ReadU8(in, kvm::kIdentLevel);
  e.address = ReadLe32(in, kvm::kIdentAddress);
  e.imageSize = ReadLe32(in, kvm::kIdentImageSize);
  return e;
}
void EncodeIdentEntry(const IdentEntry& e, std::span<std::byte> out);

// --- ArrayEntry (14 bytes) ---
namespace kvm {
constexpr size_t kArraySize = 14;
constexpr size_t kArrayCompiler0 = 0;     // byte, compiler's own
constexpr size_t kArrayElemType = 1;      // byte: type code
constexpr size_t kArrayElemRef = 2;       // int16
constexpr size_t kArrayLow = 4;           // int16
constexpr size_t kArrayHigh = 6;          // int16
constexpr size_t kArrayElemCells = 8;     // int16: element size in cells
constexpr size_t kArrayElemImage = 10;    // int16: element image size in bytes
constexpr size_t kArrayCompiler12 = 12;   // 2 bytes, compiler's own
static_assert(kArrayCompiler12 + 2 == kArraySize);
}  // namespace kvm

struct ArrayEntry {
  uint8_t compiler0 = 0;
  uint8_t elementType = 0;
  int16_t elementRef = 0;
  int16_t low = 0;
  int16_t high = 0;
  int16_t elementSize = 1;
  int16_t elementImageSize = 0;
  std::array<uint8_t, 2> compiler12{};
};
ArrayEntry DecodeArrayEntry(std::span<const std::byte> in);
void EncodeArrayEntry(const ArrayEntry& e, std::span<std::byte> out);

// --- BlockEntry (10 bytes) ---
namespace kvm {
constexpr size_t kBlockSize = 10;
constexpr size_t kBlockLastIdent = 0;  // int16
constexpr size_t kBlockCompiler2 = 2;  // int16, compiler's own
constexpr size_t kBlockCompiler4 = 4;  // int16, compiler's own
constexpr size_t kBlockVarSize = 6;    // int16: variable area in cells
constexpr size_t kBlockImageSize = 8;  // int16: host image size of a record
static_assert(kBlockImageSize + 2 == kBlockSize);
}  // namespace kvm

struct BlockEntry {
  int16_t lastIdent = 0;
  int16_t compiler2 = 0;
  int16_t compiler4 = 0;
  int16_t varSize = 0;
  int16_t imageSize = 0;
};
BlockEntry DecodeBlockEntry(std::span<const std::byte> in);
void EncodeBlockEntry(const BlockEntry& e, std::span<std::byte> out);

// --- MapEntry (20 bytes) ---
namespace kvm {
constexpr size_t kMapSize = 20;
constexpr size_t kMapHandle = 0;    // int32, replaced by a new hash map at load
constexpr size_t kMapKey = 4;       // int32: current key (compiler writes -1)
constexpr size_t kMapFetched = 8;   // int32: value when fetched (-1)
constexpr size_t kMapHigh = 12;     // int32: highest key stored (0)
constexpr size_t kMapLow = 16;      // int32: lowest key stored, 2147483647 at load
static_assert(kMapLow + 4 == kMapSize);
}  // namespace kvm

constexpr int32_t kMapNoLowKey = 2147483647;

// The file's part of a map entry; the machine's map (engine/state.h) adds
// the hash map itself.
struct MapFields {
  int32_t handle = 0;
  int32_t currentKey = -1;
  int32_t fetchedValue = -1;
  int32_t highKey = 0;
  int32_t lowKey = kMapNoLowKey;
};
MapFields DecodeMapEntry(std::span<const std::byte> in);
void EncodeMapEntry(const MapFields& e, std::span<std::byte> out);

// --- string constant: int32 slot (0 = any free slot), int32 L, L bytes
//     ending in NUL; the constant's length is L - 1 ---
namespace kvm {
constexpr size_t kStringConstHead = 8;
constexpr size_t kStringConstSlot = 0;
constexpr size_t kStringConstBytes = 4;
}  // namespace kvm

// --- call-site string: length byte, then that many characters ---
using CallSiteString = std::string;
constexpr size_t kCallSiteMaxLength = 255;

// --- instruction (8 bytes): int16 opcode, int16 x, int32 y ---
namespace kvm {
constexpr size_t kInstrSize = 8;
constexpr size_t kInstrOpcode = 0;
constexpr size_t kInstrX = 2;
constexpr size_t kInstrY = 4;
static_assert(kInstrY + 4 == kInstrSize);
}  // namespace kvm

struct Instruction {
  int16_t opcode = 0;
  int16_t x = 0;
  int32_t y = 0;
};
// `in` holds at least kInstrSize bytes. Inline: a load decodes every one.
inline Instruction DecodeInstruction(std::span<const std::byte> in) {
  return {ReadLe16(in, kvm::kInstrOpcode), ReadLe16(in, kvm::kInstrX), ReadLe32(in, kvm::kInstrY)};
}
void EncodeInstruction(const Instruction& i, std::span<std::byte> out);

// The fixed entry size of a section type, 0 for variable-sized entries, -1
// for an unknown type.
int EntrySize(int32_t sectionType);

// Reads forward through a module image; every read is checked first, so a
// file that ends early is a failed read, never a read past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  size_t Position() const { return pos_; }
  size_t Left() const { return bytes_.size() - pos_; }
  bool AtEnd() const { return pos_ >= bytes_.size(); }
  // The next n bytes, or false (nothing consumed) when fewer are left.
  bool Take(size_t n, std::span<const std::byte>& out) {
    if (n > Left()) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Le32(int32_t& v) {
    std::span<const std::byte> b;
    if (!Take(4, b)) return false;
    v = ReadLe32(b, 0);
    return true;
  }
  bool U8(uint8_t& v) {
    std::span<const std::byte> b;
    if (!Take(1, b)) return false;
    v = ReadU8(b, 0);
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  size_t pos_ = 0;
};

}  // namespace kiv
