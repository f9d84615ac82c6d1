#include "bbsdata/record_args.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "bbsdata/record.h"
#include "engine/gate.h"
#include "engine/recordimage.h"

namespace kiv {

bool ExportArg(BuiltinCall& c, int k, std::span<std::byte> out) {
  const CallSiteEntry e = c.Site(k);
  if (!e.IsVariable()) return false;
  const int32_t size = RecordImageSize(c.State(), e.ident);
  std::span<uint8_t> buffer = c.RecordBuffer(k);
  if (size < 0 || !ExportRecordImage(c.State(), buffer, e.ident, e.flag)) return false;
  // A negative size has already returned, since this cast would make it huge. With size 300, out
  // 1024 and buffer 512, n is 300 and bytes 300 to 1023 become zero.
  const std::size_t n = std::min({static_cast<std::size_t>(size), out.size(), buffer.size()});
  std::memcpy(out.data(), buffer.data(), n);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::byte{0});
  return true;
}

bool ImportArg(BuiltinCall& c, int k, std::span<const std::byte> image) {
  std::span<uint8_t> buffer = c.RecordBuffer(k);
  const std::size_t n = std::min(image.size(), buffer.size());
  std::memcpy(buffer.data(), image.data(), n);
  // The import reads no further than the record's image: only the part of
  // it the given image leaves out is cleared, not the whole buffer.
  const int32_t size = c.RecordSize(k);
  const std::size_t end =
      size < 0 ? buffer.size() : std::min(static_cast<std::size_t>(size), buffer.size());
  if (end > n) std::fill(buffer.data() + n, buffer.data() + end, uint8_t{0});
  return c.ImportRecord(k);
}

uint32_t FlagsArg(BuiltinCall& c, int k) {
  std::array<std::byte, 4> f{};
  // A failed export leaves f all zero, so its result needs no check; a two-byte record fills only
  // the low 16 bits.
  ExportArg(c, k, f);
  return GetU32(f, 0);
}

}  // namespace kiv
