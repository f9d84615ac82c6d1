// Fields of the board's fixed-layout records: little-endian numbers at byte
// offsets and length-prefixed strings (one length byte, then the characters,
// the rest of the field unused).
//
// Every access is checked against the buffer: a field that does not lie
// inside it reads as 0 or "" and is not written. A string's length byte is
// clamped to its field, so a damaged length never reads past the field.
// Buffers of uint8_t pass through std::as_bytes / std::as_writable_bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// A field of a record: where it starts and how many bytes it takes (for a
// string the length byte included, so a field of n + 1 bytes holds n characters).
struct Field {
  std::size_t offset;
  std::size_t size;
  constexpr std::size_t end() const { return offset + size; }
};

// For static_asserts on a record's offset table.
constexpr bool FitsIn(Field f, std::size_t recordSize) { return f.end() <= recordSize; }

namespace record_detail {
constexpr bool Inside(std::size_t bufferSize, std::size_t offset, std::size_t width) {
  return offset <= bufferSize && width <= bufferSize - offset;
}
template <typename T>
constexpr T GetLE(std::span<const std::byte> b, std::size_t offset) {
  if (!Inside(b.size(), offset, sizeof(T))) return 0;
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    v = static_cast<std::make_unsigned_t<T>>((v << 8) | std::to_integer<uint8_t>(b[offset + i]));
  return static_cast<T>(v);
}
template <typename T>
constexpr void PutLE(std::span<std::byte> b, std::size_t offset, T value) {
  if (!Inside(b.size(), offset, sizeof(T))) return;
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i, v = static_cast<decltype(v)>(v >> 8))
    b[offset + i] = static_cast<std::byte>(v & 0xFF);
}
}  // namespace record_detail

constexpr uint8_t GetU8(std::span<const std::byte> b, std::size_t off) {
  return record_detail::GetLE<uint8_t>(b, off);
}
constexpr uint16_t GetU16(std::span<const std::byte> b, std::size_t off) {
  return record_detail::GetLE<uint16_t>(b, off);
}
constexpr uint32_t GetU32(std::span<const std::byte> b, std::size_t off) {
  return record_detail::GetLE<uint32_t>(b, off);
}
constexpr int16_t GetI16(std::span<const std::byte> b, std::size_t off) {
  return record_detail::GetLE<int16_t>(b, off);
}
constexpr int32_t GetI32(std::span<const std::byte> b, std::size_t off) {
  return record_detail::GetLE<int32_t>(b, off);
}

constexpr void PutU8(std::span<std::byte> b, std::size_t off, uint8_t v) {
  record_detail::PutLE(b, off, v);
}
constexpr void PutU16(std::span<std::byte> b, std::size_t off, uint16_t v) {
  record_detail::PutLE(b, off, v);
}
constexpr void PutU32(std::span<std::byte> b, std::size_t off, uint32_t v) {
  record_detail::PutLE(b, off, v);
}
constexpr void PutI16(std::span<std::byte> b, std::size_t off, int16_t v) {
  record_detail::PutLE(b, off, v);
}
constexpr void PutI32(std::span<std::byte> b, std::size_t off, int32_t v) {
  record_detail::PutLE(b, off, v);
}

// The bytes of a field, empty when it does not lie inside the buffer.
inline std::span<const std::byte> FieldBytes(std::span<const std::byte> b, Field f) {
  if (!record_detail::Inside(b.size(), f.offset, f.size)) return {};
  return b.subspan(f.offset, f.size);
}
inline std::span<std::byte> FieldBytes(std::span<std::byte> b, Field f) {
  if (!record_detail::Inside(b.size(), f.offset, f.size)) return {};
  return b.subspan(f.offset, f.size);
}

// The characters a length-prefixed string field holds: at most its length
// byte, the field's room (size - 1) and 255.
inline std::string GetPString(std::span<const std::byte> b, Field f) {
  std::span<const std::byte> field = FieldBytes(b, f);
  if (field.empty()) return {};
  std::size_t n = std::min<std::size_t>(std::to_integer<uint8_t>(field[0]), field.size() - 1);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(field[1 + i]);
  return out;
}

// Stores s cut to the field's room; bytes past the new length keep their values.
inline void PutPString(std::span<std::byte> b, Field f, std::string_view s) {
  std::span<std::byte> field = FieldBytes(b, f);
  if (field.empty()) return;
  std::size_t n = std::min<std::size_t>({s.size(), field.size() - 1, 255});
  field[0] = static_cast<std::byte>(n);
  for (std::size_t i = 0; i < n; ++i) field[1 + i] = static_cast<std::byte>(s[i]);
}

// A whole record kept as its byte image, with the accessors above as members.
template <std::size_t N>
struct RecordImage {
  static constexpr std::size_t kSize = N;
  std::array<std::byte, N> bytes{};

  std::span<std::byte, N> Bytes() { return bytes; }
  std::span<const std::byte, N> Bytes() const { return bytes; }
  void Clear() { bytes.fill(std::byte{0}); }

  uint8_t U8(std::size_t off) const { return GetU8(bytes, off); }
  uint16_t U16(std::size_t off) const { return GetU16(bytes, off); }
  uint32_t U32(std::size_t off) const { return GetU32(bytes, off); }
  int16_t I16(std::size_t off) const { return GetI16(bytes, off); }
  int32_t I32(std::size_t off) const { return GetI32(bytes, off); }
  void SetU8(std::size_t off, uint8_t v) { PutU8(bytes, off, v); }
  void SetU16(std::size_t off, uint16_t v) { PutU16(bytes, off, v); }
  void SetU32(std::size_t off, uint32_t v) { PutU32(bytes, off, v); }
  void SetI16(std::size_t off, int16_t v) { PutI16(bytes, off, v); }
  void SetI32(std::size_t off, int32_t v) { PutI32(bytes, off, v); }
  std::string Str(Field f) const { return GetPString(bytes, f); }
  void SetStr(Field f, std::string_view s) { PutPString(bytes, f, s); }
};

}  // namespace kiv
