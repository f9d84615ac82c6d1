// Pieces of the machine's own built-ins (engine/builtins_core.cpp) that
// other host code and the tests use directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// insert: src before 1-based position pos of s (below 1 counts as 1, beyond
// the end appends).
std::string InsertText(std::string_view src, std::string_view s, int32_t pos);
// delete: count characters of s from position pos, at most to the end;
// nothing when pos is outside s or count is not positive.
std::string DeleteText(std::string_view s, int32_t pos, int32_t count);

// removeracolors: s cut to 255 characters without its colour codes:
// backquote codes, then character 11 codes (11 "[" hex hex; 11 "!" up to and
// including the first "|" within 15 characters, or 15 characters when
// none), then "#" with its digits.
std::string RemoveRaColors(std::string_view s);
// getlastcolor: the text attribute in force after s (start 3; 0 gives 3).
int32_t LastColor(std::string_view s);

// getscreenlength, getuserage and formatdatestring read the session user's
// record image through this source (installed by the session owner);
// without one they see no user (0, no birth date, default date format).
constexpr size_t kUserScreenLength = 482;  // int16 in the user record
using SessionUserSource = std::function<std::span<const uint8_t>()>;
void SetSessionUserSource(SessionUserSource source);
// The session user's record image; empty without a source.
std::span<const uint8_t> SessionUserImage();

// getsystemenvironment answers the board's system directory, which the
// configuration knows; without a source it answers "".
using SystemPathSource = std::string (*)();
void SetSystemPathSource(SystemPathSource source);

}  // namespace kiv
