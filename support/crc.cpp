/*
 * Computes a reflected CRC-32 one byte at a time through a 256-entry table built at compile time,
 * either over raw bytes or over text whose characters are first folded in case or left alone.
 */
#include "support/crc.h"

#include <array>
#include <string>

#include "support/strings.h"

namespace kiv {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

template <typename Fold>
uint32_t FoldedCrc(std::string_view text, Fold fold) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : text) {
    auto b = static_cast<uint8_t>(fold(ch));
    c = (c >> 8) ^ kTable[(c ^ b) & 0xFF];
  }
  return c;
}

}  // namespace

uint32_t Crc32(const void* buffer, int32_t count, uint32_t init) {
  uint32_t c = init;
  // Handing back init unchanged lets a caller checksum data in pieces, passing each result as the
  // next init: an empty piece leaves the running value as it was.
  if (count <= 0 || buffer == nullptr) return c;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (int32_t i = 0; i < count; ++i) c = (c >> 8) ^ kTable[(c ^ bytes[i]) & 0xFF];
  return c;
}

uint32_t RaCrc(std::string_view text, bool upperCase) {
  if (!upperCase) return FoldedCrc(text, [](char ch) { return ch; });
  return FoldedCrc(text, UpCaseChar);
}

uint32_t JamStrCrc(std::string_view text) { return FoldedCrc(text, LoCaseChar); }

uint32_t StrCrc(std::string_view text) { return RaCrc(text.substr(0, 255), false); }

}  // namespace kiv
