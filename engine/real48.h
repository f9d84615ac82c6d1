// The 48-bit real of the script machine and of record images.
//
//   byte 0     biased exponent (bias 129); 0 means the value 0
//   bytes 1-5  39-bit fraction, least significant byte first,
//              bit 7 of byte 5 is the sign
//   value = (1 + fraction / 2^39) * 2^(exponent - 129)
//
// The largest magnitude is about 1.7e38; values too small for the format
// become 0. Arithmetic is done in long double and rounded when stored.
#pragma once

#include <array>
#include <cstdint>

namespace kiv {

constexpr int kReal48Size = 6;
using Real48 = std::array<uint8_t, kReal48Size>;

long double Real48ToLong(const Real48& r);

// Rounds x to the nearest 48-bit real. False (out unchanged) when x is not
// finite or too large for the format.
bool LongToReal48(long double x, Real48& out);

}  // namespace kiv
