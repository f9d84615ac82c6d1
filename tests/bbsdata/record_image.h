// Record images built byte by byte at the board's offsets, independent of
// the accessors under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivtest {

struct Image {
  explicit Image(std::size_t size) : bytes(size, '\0') {}
  Image& Str(std::size_t offset, const std::string& s) {
    bytes[offset] = static_cast<char>(s.size());
    bytes.replace(offset + 1, s.size(), s);
    return *this;
  }
  Image& Byte(std::size_t offset, uint8_t v) {
    bytes[offset] = static_cast<char>(v);
    return *this;
  }
  Image& Word(std::size_t offset, uint16_t v) {
    return Byte(offset, static_cast<uint8_t>(v)).Byte(offset + 1, static_cast<uint8_t>(v >> 8));
  }
  Image& Dword(std::size_t offset, uint32_t v) {
    return Word(offset, static_cast<uint16_t>(v)).Word(offset + 2, static_cast<uint16_t>(v >> 16));
  }
  std::string bytes;
};

}  // namespace kivtest
