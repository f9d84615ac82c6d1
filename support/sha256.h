// SHA-256 (FIPS 180-4): the digest under which secrets are kept on disk, so
// that a file read by someone else gives no usable secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv {

using Sha256Digest = std::array<std::byte, 32>;

Sha256Digest Sha256(std::string_view data);

// The two byte ranges are equal, compared in a time that does not depend
// on where they differ.
bool ConstantTimeEqual(const std::byte* a, const std::byte* b, std::size_t count);

}  // namespace kiv
