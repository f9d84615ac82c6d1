// Decoding and encoding of the records of a module file.
#include "engine/module.h"

#include <algorithm>

namespace kiv {

// Turns the fixed-size records of a module file into structs and back, one field at a time through
// the little-endian readers and writers. Each Decode and Encode pair shares one set of offset
// constants, so a field added to one side must be added to the other or a round trip loses it. No
// errors are reported: the caller passes a span at least as long as the record, and apart from the
// title length, values pass through unchecked. EntrySize gives the stride through a section.
ModuleHeader DecodeModuleHeader(std::span<const std::byte> in) {
  ModuleHeader h;
  // Keep all 101 bytes, including those no field covers, so that EncodeModuleHeader can put them
  // back unchanged.
  std::copy_n(in.begin(), kvm::kHeaderSize, h.image.begin());
  h.version = ReadLe32(in, kvm::kHeaderVersion);
  // The length byte can say up to 255, but the field has room for 41 characters: a length of 60 is
  // cut to 41, which keeps the loop out of the main block number that follows.
  size_t len = std::min<size_t>(ReadU8(in, kvm::kHeaderTitle), kvm::kHeaderTitleField - 1);
  for (size_t i = 0; i < len; ++i)
    h.title.push_back(static_cast<char>(ReadU8(in, kvm::kHeaderTitle + 1 + i)));
  h.mainBlock = ReadLe32(in, kvm::kHeaderMainBlock);
  return h;
}

void EncodeModuleHeader(const ModuleHeader& h, std::span<std::byte> out) {
  // The image goes down first because it holds the old version, title and main block; copied
  // later, it would overwrite the new ones.
  std::copy(h.image.begin(), h.image.end(), out.begin());
  WriteLe32(out, kvm::kHeaderVersion, h.version);
  size_t len = std::min<size_t>(h.title.size(), kvm::kHeaderTitleField - 1);
  // Clear the whole field first, or a shorter title would leave the tail of the image's old one
  // behind it.
  for (size_t i = 0; i < kvm::kHeaderTitleField; ++i) WriteU8(out, kvm::kHeaderTitle + i, 0);
  WriteU8(out, kvm::kHeaderTitle, static_cast<uint8_t>(len));
  for (size_t i = 0; i < len; ++i)
    WriteU8(out, kvm::kHeaderTitle + 1 + i, static_cast<uint8_t>(h.title[i]));
  WriteLe32(out, kvm::kHeaderMainBlock, h.mainBlock);
}

void EncodeIdentEntry(const IdentEntry& e, std::span<std::byte> out) {
  for (size_t i = 0; i < kvm::kIdentNameField; ++i)
    WriteU8(out, kvm::kIdentName + i, static_cast<uint8_t>(e.name[i]));
  WriteLe16(out, kvm::kIdentLink, e.link);
  WriteU8(out, kvm::kIdentKind, e.kind);
  WriteU8(out, kvm::kIdentType, e.type);
  WriteLe16(out, kvm::kIdentReference, e.reference);
  WriteU8(out, kvm::kIdentDirect, e.direct);
  WriteU8(out, kvm::kIdentLevel, e.level);
  WriteLe32(out, kvm::kIdentAddress, e.address);
  WriteLe32(out, kvm::kIdentImageSize, e.imageSize);
}

ArrayEntry DecodeArrayEntry(std::span<const std::byte> in) {
  ArrayEntry e;
  e.compiler0 = ReadU8(in, kvm::kArrayCompiler0);
  e.elementType = ReadU8(in, kvm::kArrayElemType);
  e.elementRef = ReadLe16(in, kvm::kArrayElemRef);
  // The bounds are signed: bytes ff ff give a low bound of -1.
  e.low = ReadLe16(in, kvm::kArrayLow);
  e.high = ReadLe16(in, kvm::kArrayHigh);
  e.elementSize = ReadLe16(in, kvm::kArrayElemCells);
  e.elementImageSize = ReadLe16(in, kvm::kArrayElemImage);
  e.compiler12 = {ReadU8(in, kvm::kArrayCompiler12), ReadU8(in, kvm::kArrayCompiler12 + 1)};
  return e;
}

void EncodeArrayEntry(const ArrayEntry& e, std::span<std::byte> out) {
  WriteU8(out, kvm::kArrayCompiler0, e.compiler0);
  WriteU8(out, kvm::kArrayElemType, e.elementType);
  WriteLe16(out, kvm::kArrayElemRef, e.elementRef);
  WriteLe16(out, kvm::kArrayLow, e.low);
  WriteLe16(out, kvm::kArrayHigh, e.high);
  WriteLe16(out, kvm::kArrayElemCells, e.elementSize);
  WriteLe16(out, kvm::kArrayElemImage, e.elementImageSize);
  WriteU8(out, kvm::kArrayCompiler12, e.compiler12[0]);
  WriteU8(out, kvm::kArrayCompiler12 + 1, e.compiler12[1]);
}

BlockEntry DecodeBlockEntry(std::span<const std::byte> in) {
  BlockEntry e;
  e.lastIdent = ReadLe16(in, kvm::kBlockLastIdent);
  e.compiler2 = ReadLe16(in, kvm::kBlockCompiler2);
  e.compiler4 = ReadLe16(in, kvm::kBlockCompiler4);
  e.varSize = ReadLe16(in, kvm::kBlockVarSize);
  e.imageSize = ReadLe16(in, kvm::kBlockImageSize);
  return e;
}

void EncodeBlockEntry(const BlockEntry& e, std::span<std::byte> out) {
  WriteLe16(out, kvm::kBlockLastIdent, e.lastIdent);
  WriteLe16(out, kvm::kBlockCompiler2, e.compiler2);
  WriteLe16(out, kvm::kBlockCompiler4, e.compiler4);
  WriteLe16(out, kvm::kBlockVarSize, e.varSize);
  WriteLe16(out, kvm::kBlockImageSize, e.imageSize);
}

MapFields DecodeMapEntry(std::span<const std::byte> in) {
  MapFields e;
  e.handle = ReadLe32(in, kvm::kMapHandle);
  e.currentKey = ReadLe32(in, kvm::kMapKey);
  e.fetchedValue = ReadLe32(in, kvm::kMapFetched);
  e.highKey = ReadLe32(in, kvm::kMapHigh);
  e.lowKey = ReadLe32(in, kvm::kMapLow);
  return e;
}

void EncodeMapEntry(const MapFields& e, std::span<std::byte> out) {
  WriteLe32(out, kvm::kMapHandle, e.handle);
  WriteLe32(out, kvm::kMapKey, e.currentKey);
  WriteLe32(out, kvm::kMapFetched, e.fetchedValue);
  WriteLe32(out, kvm::kMapHigh, e.highKey);
  WriteLe32(out, kvm::kMapLow, e.lowKey);
}

void EncodeInstruction(const Instruction& i, std::span<std::byte> out) {
  WriteLe16(out, kvm::kInstrOpcode, i.opcode);
  WriteLe16(out, kvm::kInstrX, i.x);
  WriteLe32(out, kvm::kInstrY, i.y);
}

int EntrySize(int32_t sectionType) {
  // The enum's underlying type is int32_t, so casting any number is well defined; one that matches
  // no case leaves the switch and gets -1.
  switch (static_cast<SectionType>(sectionType)) {
    case SectionType::InitialDisplay: return 4;
    case SectionType::Identifiers: return static_cast<int>(kvm::kIdentSize);
    case SectionType::Arrays: return static_cast<int>(kvm::kArraySize);
    case SectionType::Blocks: return static_cast<int>(kvm::kBlockSize);
    case SectionType::RealConstants: return kReal48Size;
    // Multiplying this 0 by the count does not give the section's length; the entries have to be
    // walked one by one.
    case SectionType::StringConstants: return 0;
    case SectionType::CallSites: return 0;
    case SectionType::Maps: return static_cast<int>(kvm::kMapSize);
    case SectionType::Code: return static_cast<int>(kvm::kInstrSize);
  }
  return -1;
}

}  // namespace kiv
