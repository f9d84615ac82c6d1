// Conversions between long double and the 48-bit real.
//
// On x86-64 a long double is the 80-bit extended format: a 64-bit
// significand with an explicit leading bit and a 15-bit exponent (bias
// 16383). Both conversions are then exact bit moves plus one rounding, far
// cheaper than frexp, ldexp and llround, which the portable form uses.
#include "engine/real48.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kiv {

namespace {

constexpr int kBias = 129;
constexpr int kFractionBits = 39;

uint64_t FractionOf(const Real48& r) {
  uint64_t fraction = 0;
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | r[static_cast<size_t>(i)];
  return fraction;
}

// Stores a rounded fraction with its biased exponent: a carry out of the
// fraction moves to the next power of two; too large fails, too small is 0.
bool PutRounded(Real48& out, int biased, uint64_t fraction, bool negative) {
  if (fraction >> kFractionBits) {
    fraction = 0;
    ++biased;
  }
  if (biased > 255) return false;
  out = Real48{};
  if (biased < 1) return true;
  out[0] = static_cast<uint8_t>(biased);
  if (negative) fraction |= uint64_t{1} << kFractionBits;
  for (int i = 1; i <= 5; ++i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(fraction & 0xff);
    fraction >>= 8;
  }
  return true;
}

constexpr bool kExtended = std::numeric_limits<long double>::digits == 64 &&
                           std::numeric_limits<long double>::max_exponent == 16384;
constexpr int kExtendedBias = 16383;

// The extended format's parts; false for infinities and NaNs.
bool SplitExtended(long double x, uint64_t& significand, int& exponent, bool& negative) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &x, sizeof x);
  std::memcpy(&significand, bytes, 8);
  const unsigned top = bytes[8] | (unsigned{bytes[9]} << 8);
  negative = (top & 0x8000) != 0;
  exponent = static_cast<int>(top & 0x7fff);
  return exponent != 0x7fff;
}

long double JoinExtended(uint64_t significand, int exponent, bool negative) {
  long double x = 0.0L;
  unsigned char bytes[sizeof(long double)] = {};
  std::memcpy(bytes, &significand, 8);
  const unsigned top = static_cast<unsigned>(exponent) | (negative ? 0x8000u : 0u);
  bytes[8] = static_cast<unsigned char>(top & 0xff);
  bytes[9] = static_cast<unsigned char>(top >> 8);
  std::memcpy(&x, bytes, sizeof x);
  return x;
}

}  // namespace

long double Real48ToLong(const Real48& r) {
  if (r[0] == 0) return 0.0L;
  uint64_t fraction = FractionOf(r);
  const bool negative = (fraction >> kFractionBits) & 1;
  fraction &= (uint64_t{1} << kFractionBits) - 1;
  if constexpr (kExtended) {
    // The 1 + 39 bits of the real fill the top of the 64-bit significand.
    const uint64_t significand = (uint64_t{1} << 63) | (fraction << (63 - kFractionBits));
    return JoinExtended(significand, r[0] - kBias + kExtendedBias, negative);
  }
  long double mantissa = 1.0L + std::ldexp(static_cast<long double>(fraction), -kFractionBits);
  long double value = std::ldexp(mantissa, r[0] - kBias);
  return negative ? -value : value;
}

bool LongToReal48(long double x, Real48& out) {
  Real48 zero{};
  if constexpr (kExtended) {
    uint64_t significand;
    int exponent;
    bool negative;
    if (!SplitExtended(x, significand, exponent, negative)) return false;
    // Zero, and the extended format's denormals: all far too small.
    if (exponent == 0 || significand == 0) {
      out = zero;
      return true;
    }
    // x = significand / 2^63 * 2^(exponent - 16383); its 63 bits after the
    // leading one rounded to 39, halves away from zero.
    constexpr int kDrop = 63 - kFractionBits;
    uint64_t fraction = ((significand & ~(uint64_t{1} << 63)) + (uint64_t{1} << (kDrop - 1))) >> kDrop;
    return PutRounded(out, exponent - kExtendedBias + kBias, fraction, negative);
  }
  if (!std::isfinite(x)) return false;
  if (x == 0.0L) {
    out = zero;
    return true;
  }
  const bool negative = x < 0;
  int exponent = 0;
  long double m = std::frexp(std::fabs(x), &exponent);  // m in [0.5, 1)
  // x = (2m) * 2^(exponent - 1), 2m in [1, 2)
  long double scaled = std::ldexp(2.0L * m - 1.0L, kFractionBits);
  auto fraction = static_cast<uint64_t>(std::llround(scaled));
  return PutRounded(out, exponent - 1 + kBias, fraction, negative);
}

}  // namespace kiv
