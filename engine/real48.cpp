// Conversions between long double and the 48-bit real.
#include "engine/real48.h"

#include <cmath>

namespace kiv {

namespace {
constexpr int kBias = 129;
constexpr int kFractionBits = 39;
}  // namespace

long double Real48ToLong(const Real48& r) {
  if (r[0] == 0) return 0.0L;
  uint64_t fraction = 0;
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | r[static_cast<size_t>(i)];
  bool negative = (fraction >> kFractionBits) & 1;
  fraction &= (uint64_t{1} << kFractionBits) - 1;
  long double mantissa = 1.0L + std::ldexp(static_cast<long double>(fraction), -kFractionBits);
  long double value = std::ldexp(mantissa, r[0] - kBias);
  return negative ? -value : value;
}

bool LongToReal48(long double x, Real48& out) {
  if (!std::isfinite(x)) return false;
  Real48 r{};
  if (x == 0.0L) {
    out = r;
    return true;
  }
  bool negative = x < 0;
  int exponent = 0;
  long double m = std::frexp(std::fabs(x), &exponent);  // m in [0.5, 1)
  // x = (2m) * 2^(exponent - 1), 2m in [1, 2)
  long double scaled = std::ldexp(2.0L * m - 1.0L, kFractionBits);
  auto fraction = static_cast<uint64_t>(std::llround(scaled));
  int biased = exponent - 1 + kBias;
  if (fraction >> kFractionBits) {  // rounded up to the next power of two
    fraction = 0;
    ++biased;
  }
  if (biased > 255) return false;
  if (biased < 1) {  // too small for the format
    out = r;
    return true;
  }
  r[0] = static_cast<uint8_t>(biased);
  if (negative) fraction |= uint64_t{1} << kFractionBits;
  for (int i = 1; i <= 5; ++i) {
    r[static_cast<size_t>(i)] = static_cast<uint8_t>(fraction & 0xff);
    fraction >>= 8;
  }
  out = r;
  return true;
}

}  // namespace kiv
