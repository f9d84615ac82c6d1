// Expands display codes in arbitrary texts for a session user whose text
// fields are taken from the input too, so values may hold codes of their
// own. The expansion must end and stay within its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bbsdata/config.h"
#include "bbsdata/displaycodes.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    kiv::AllocateConfiguration();
    return true;
  }();
  (void)ready;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = std::min(in.find('\0'), in.size());
  std::string text = in.substr(0, cut);
  const std::string values = cut < in.size() ? in.substr(cut + 1) : std::string();
  kiv::ResetSession();
  auto user = kiv::Session().exitInfo.User();
  std::memcpy(user.data(), values.data(), std::min(values.size(), user.size()));
  // Keep the areas out of it: no data files are read.
  kiv::PutU16(user, kiv::UserRecord::kMsgArea, 0);
  kiv::PutU16(user, kiv::UserRecord::kFileArea, 0);
  kiv::PutU16(user, kiv::UserRecord::kFileGroup, 0);
  kiv::PutU16(user, kiv::UserRecord::kMsgGroup, 0);
  const std::size_t before = text.size();
  kiv::ExpandDisplayCodes(text);
  // 2000 codes at most, each value at most 255 characters.
  if (text.size() > before + 2000 * 256) __builtin_trap();
  return 0;
}
