// The fields of the session user's users.bbs record (held in the
// exit-information record) that the online-user file, the statistics and
// the exit information are built from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bbsdata/record.h"

namespace kiv::SessionUser {

constexpr Field kName{0, 36};
constexpr Field kLocation{36, 26};
constexpr Field kHandle{266, 36};
constexpr std::size_t kPasswordCrc = 383;  // u32
constexpr Field kLastDate{425, 9};
constexpr std::size_t kAttribute = 434;   // bit 7 goes to the online record
constexpr std::size_t kAttribute2 = 435;  // bit 1 user flag, bit 3 hidden
constexpr std::size_t kSecurity = 450;    // u16
constexpr std::size_t kNoCalls = 456;     // u32
constexpr std::size_t kTodayK = 476;      // u32, KB downloaded today
constexpr std::size_t kElapsed = 480;     // i16, minutes used today
constexpr std::size_t kCallCounter = 484;
constexpr std::size_t kCallCounter2 = 960;

constexpr uint8_t kAttr2UserFlag = 0x02;
constexpr uint8_t kAttr2Hidden = 0x08;

}  // namespace kiv::SessionUser
