// The line map reader on arbitrary text: no crash, and whatever it accepts
// is written back to the same map.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/linemap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::LineMap map;
  if (!kiv::ParseLineMap(text, map)) return 0;
  std::string file;
  int32_t line = 0;
  for (int32_t i : {0, 1, 7, 95000}) map.Find(i, file, line);
  kiv::LineMap again;
  if (!kiv::ParseLineMap(kiv::FormatLineMap(map), again)) std::abort();
  if (again.files != map.files || again.runs.size() != map.runs.size()) std::abort();
  return 0;
}
