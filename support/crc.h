// CRC-32 of the board and the name checksums built on it. The register starts
// at FFFFFFFF hex and is returned without the final inversion, so every value
// here is the complement of the usual CRC-32 check value of the same bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv {

// Reflected CRC-32 (polynomial EDB88320 hex) over count bytes of buffer,
// starting from init; count 0 or less returns init.
uint32_t Crc32(const void* buffer, int32_t count, uint32_t init);

// Checksum of a name from FFFFFFFF hex; with upperCase every character goes
// through UpCaseChar first (user index keys, file-base keywords).
uint32_t RaCrc(std::string_view text, bool upperCase);

// JAM checksums: every character through LoCaseChar, then the same CRC.
uint32_t JamStrCrc(std::string_view text);

// The strcrc built-in: RaCrc without folding over at most 255 characters.
uint32_t StrCrc(std::string_view text);

}  // namespace kiv
