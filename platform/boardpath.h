// Small helpers for board paths as the file utilities need them: either
// separator counts, and a separator that is added is "/".
#pragma once

#include <string>
#include <string_view>

#include "platform/hostfs.h"

namespace kiv::boardpath {

// Blanks removed from both ends.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// s with "/" appended unless it is empty or ends in a separator or ":".
inline std::string ForceSeparator(std::string_view s) {
  std::string out(s);
  if (!out.empty() && !IsPathSeparator(out.back()) && out.back() != ':') out += '/';
  return out;
}

// The directory part of s including its last separator or the drive's ":";
// empty when there is none.
inline std::string_view DirectoryPart(std::string_view s) {
  for (size_t i = s.size(); i > 0; --i)
    if (IsPathSeparator(s[i - 1]) || s[i - 1] == ':') return s.substr(0, i);
  return {};
}

// s without trailing separators, but never shorter than one character.
inline std::string_view StripSeparators(std::string_view s) {
  while (s.size() > 1 && IsPathSeparator(s.back())) s.remove_suffix(1);
  return s;
}

// A drive root such as "C:\" or "c:/".
inline bool IsDriveRoot(std::string_view s) {
  return s.size() == 3 && s[1] == ':' && IsPathSeparator(s[2]);
}

}  // namespace kiv::boardpath
