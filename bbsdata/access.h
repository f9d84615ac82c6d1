// Who may see or do what: the access rules of message and file areas,
// groups, languages and menu items, checked against the session user (the
// user record inside the session's exit-information record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bbsdata/areas.h"
#include "bbsdata/record.h"
#include "support/dates.h"

namespace kiv {

// ---- Menu item (passed in by scripts) -------------------------------------
//  offset  size  field
//       1     2  minimum security level
//       3     2  maximum security level          0 = none
//       5     8  flags that must be set, that must be clear
//      13     2  minimum minutes left            0 = none
//      15     2  minimum minutes used today      0 = none
//      17     1  minimum age
//      18     1  display bits: bit 0 needs display flag A, 1 B, 2 C
//      19     4  minimum connection speed        0 = none
//      23     4  maximum connection speed        0 = none
//      27     4  minimum credit                  0 = none
//      31     4  credit needed unless post-billed 0 = none
//      39    32  node set   (bit n: byte n div 8, bit n mod 8; past the
//      71    32  group set   last byte numbers fold onto it)
//     103    14  start of the allowed time per weekday (Sunday first),
//                minutes after midnight
//     117    14  end of the allowed time per weekday
// All other bytes are not read.
class MenuItemRecord : public RecordImage<464> {
 public:
  static constexpr std::size_t kMinSecurity = 1;
  static constexpr std::size_t kMaxSecurity = 3;
  static constexpr std::size_t kFlags = 5;
  static constexpr std::size_t kNotFlags = 9;
  static constexpr std::size_t kMinLeft = 13;
  static constexpr std::size_t kMinUsed = 15;
  static constexpr std::size_t kMinAge = 17;
  static constexpr std::size_t kDisplayBits = 18;
  static constexpr std::size_t kMinSpeed = 19;
  static constexpr std::size_t kMaxSpeed = 23;
  static constexpr std::size_t kMinCredit = 27;
  static constexpr std::size_t kCreditNeeded = 31;
  static constexpr Field kNodeSet{39, 32};
  static constexpr Field kGroupSet{71, 32};
  static constexpr std::size_t kTimeStart = 103;  // 7 x u16
  static constexpr std::size_t kTimeEnd = 117;    // 7 x u16
};
static_assert(MenuItemRecord::kSize == 464);
static_assert(MenuItemRecord::kNodeSet.end() == MenuItemRecord::kGroupSet.offset);
static_assert(MenuItemRecord::kGroupSet.end() == MenuItemRecord::kTimeStart);
static_assert(MenuItemRecord::kTimeStart + 14 == MenuItemRecord::kTimeEnd);

// Bit n of a 32-byte node or group set; numbers past the set fold onto its
// last byte.
bool InBitSet(std::span<const std::byte> set, uint32_t n);

// ---- The checks ---------------------------------------------------------------
// True unless a must-set flag is missing from user or a must-clear flag is in it.
bool CheckFlagAccess(uint32_t user, uint32_t mustSet, uint32_t mustClear);
bool CheckGroupAccess(const GroupRecord& group);
// group 0: the user's current message group.
bool CheckMsgAreaAccess(const MsgAreaRecord& area, bool checkGroup, bool readAccess,
                        int32_t group);
// group 0: the user's current file group.
bool CheckFileAreaAccess(const FileAreaRecord& area, bool levelB, bool checkGroup, bool levelA,
                         bool levelC, int32_t group);
// A language record of language.ra: name at 0, available at 21, access at 266.
bool CheckLanguageAccess(std::span<const std::byte> language, bool checkRights);
// The menu item against the user, the line and today's time window; the
// session's age is worked out first when it is 0.
bool CheckMenuAccess(const MenuItemRecord& item);
bool CheckMenuAccess(const MenuItemRecord& item, const DateTimeRecord& now);
// Whether now lies in the window "hh:mm" start to end (which may run past
// midnight); both "00:00" or start equal to end give fallback.
bool CheckTimeRange(std::string_view start, std::string_view end, bool fallback);
bool CheckTimeRange(std::string_view start, std::string_view end, bool fallback,
                    const DateTimeRecord& now);
// Sysop of the area: the sysop masks hold and the level is reached.
bool CheckMsgSysopAccess(const MsgAreaRecord& area);
// A message to addressee may be read: it is to the user's name or alias, or
// access is granted, or it is not restricted (a message to "All" never is).
bool CheckReadMsgAccess(std::string_view addressee, bool grant, bool restricted);
// A message from first to second may be deleted in the area by the user.
bool CheckMsgDeleteAccess(const MsgAreaRecord& area, std::string_view first,
                          std::string_view second, bool restricted);

}  // namespace kiv
