/*
 * Decides whether the session user may use an area, group, language or menu item, or read or
 * delete a message. The checks build a SessionUser over the user record in the session's exit
 * information and compare it with the limits stored in the record they are given; flag masks go
 * through CheckFlagAccess. CheckMenuAccess combines the most rules and ends in CheckTimeRange with
 * the window of the current weekday. The state they share is the session's UserAge:
 * CheckMenuAccess fills it when it is 0, while the area checks read it as it stands.
 */
#include "bbsdata/access.h"

#include <algorithm>
#include <string>

#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "support/strings.h"

namespace kiv {

namespace {

// The session user's fields the rules read.
struct SessionUser {
  ConstUserBytes bytes = Session().exitInfo.User();
  uint16_t Security() const { return GetU16(bytes, UserRecord::kSecurity); }
  uint32_t Flags() const { return GetU32(bytes, UserRecord::kFlags); }
  std::string Name() const { return GetPString(bytes, UserRecord::kName); }
  std::string Handle() const { return GetPString(bytes, UserRecord::kHandle); }
};

// Level refuses: its security is above the user's, or its masks fail.
bool LevelRefuses(const AccessLevel& level, const SessionUser& user) {
  // Equal security is enough: a level of 50 admits a user of 50 and refuses one of 49.
  return level.security > user.Security() ||
         !CheckFlagAccess(user.Flags(), level.mustSet, level.mustClear);
}

// The user's name or alias (national upper case) equals name. An empty
// name or alias matches nothing: a user without an alias is not the
// addressee of every message without one.
bool IsUser(const SessionUser& user, const std::string& name) {
  // Only the user's side is converted here, so callers must pass name already through SupCase.
  const std::string u = SupCase(user.Name());
  const std::string h = SupCase(user.Handle());
  return (!u.empty() && u == name) || (!h.empty() && h == name);
}

// Minutes after midnight as "hh:mm": whole hours, then the rest.
std::string MinutesText(uint16_t minutes) {
  int32_t hours = 0;
  // 135 takes two rounds and leaves hours 2 and rest 15, giving "02:15".
  int32_t rest = minutes;
  while (rest >= 60) {
    rest -= 60;
    ++hours;
  }
  return LeadingZero(hours, 2) + ":" + LeadingZero(rest, 2);
}

int32_t TwoDigits(std::string_view text, std::size_t from) {
  // The bounds test comes first because substr throws when from lies past the end; a text without
  // a minutes part counts as minute 0.
  return from < text.size() ? FVal(text.substr(from, 2)) : 0;
}

}  // namespace

bool InBitSet(std::span<const std::byte> set, uint32_t n) {
  if (set.empty()) return false;
  // Clamping the byte but not the bit makes high numbers share the last byte: in a 32-byte set,
  // 260 would be byte 32, so it reads byte 31, bit 4, the same bit as 252.
  const std::size_t byte = std::min<std::size_t>(n / 8, set.size() - 1);
  return (std::to_integer<uint8_t>(set[byte]) >> (n % 8) & 1) != 0;
}

bool CheckFlagAccess(uint32_t user, uint32_t mustSet, uint32_t mustClear) {
  // With user 0010 and mustSet 0110, mustSet & ~user leaves 0100, so the check fails; masks of 0
  // demand nothing.
  return (mustSet & ~user) == 0 && (mustClear & user) == 0;
}

bool CheckGroupAccess(const GroupRecord& group) {
  const SessionUser user;
  // Unused records must be refused before the level is looked at, since a level of all zeros would
  // admit everyone.
  if (group.Number() == 0 || group.Name().empty()) return false;
  return !LevelRefuses(group.Access(), user);
}

bool CheckMsgAreaAccess(const MsgAreaRecord& area, bool checkGroup, bool readAccess,
                        int32_t group) {
  const SessionUser user;
  if (group == 0) group = GetU16(user.bytes, UserRecord::kMsgGroup);
  if (area.AreaNum() == 0 || area.Name().empty()) return false;
  if (checkGroup && !area.AllGroups()) {
    bool member = false;
    // One match among the main group and the three further ones is enough.
    for (int k = 0; k < 4; ++k) member = member || area.Group(k) == group;
    if (!member) return false;
  }
  // Only the level asked for is tested: a write check does not also demand read access.
  if (LevelRefuses(readAccess ? area.ReadAccess() : area.WriteAccess(), user)) return false;
  return area.MinAge() <= Session().UserAge;
}

bool CheckFileAreaAccess(const FileAreaRecord& area, bool levelB, bool checkGroup, bool levelA,
                         bool levelC, int32_t group) {
  // The three level switches work independently, and with all of them false no security or flags
  // are tested. Their parameter order is B, A, C with checkGroup in between, so callers must take
  // care with the position of each bool.
  const SessionUser user;
  if (group == 0) group = GetU16(user.bytes, UserRecord::kFileGroup);
  if (levelB && LevelRefuses(area.AccessB(), user)) return false;
  if (levelA && LevelRefuses(area.AccessA(), user)) return false;
  if (levelC && LevelRefuses(area.AccessC(), user)) return false;
  // A name or path of blanks only counts as empty here, unlike in the message area check, which
  // does not trim.
  if (Trim(area.Name()).empty() || Trim(area.Path()).empty()) return false;
  if (area.AreaNum() == 0 || area.MinAge() > Session().UserAge) return false;
  if (checkGroup && !area.AllGroups()) {
    bool member = false;
    for (int k = 0; k < 4; ++k) member = member || area.Group(k) == group;
    if (!member) return false;
  }
  return true;
}

bool CheckLanguageAccess(std::span<const std::byte> language, bool checkRights) {
  constexpr Field kName{0, 21};
  constexpr std::size_t kAvailable = 21;
  constexpr std::size_t kAccess = 266;
  if (GetPString(language, kName).empty()) return false;
  if (checkRights) {
    const SessionUser user;
    const AccessLevel level = AccessLevel::At(language, kAccess);
    // Strictly below: a language of the user's own level is not offered.
    if (level.security >= user.Security() ||
        !CheckFlagAccess(user.Flags(), level.mustSet, level.mustClear))
      return false;
  }
  // The availability byte counts even when checkRights is false.
  return GetU8(language, kAvailable) != 0;
}

// The time is taken once, so that age, weekday and time window all refer to the same moment, even
// around midnight.
bool CheckMenuAccess(const MenuItemRecord& item) { return CheckMenuAccess(item, Now()); }

bool CheckMenuAccess(const MenuItemRecord& item, const DateTimeRecord& now) {
  SessionState& s = Session();
  const SessionUser user;
  // 0 stands for an age not yet worked out; the clamp keeps the result within the byte it is cast
  // to.
  if (s.UserAge == 0)
    s.UserAge = static_cast<uint8_t>(
        std::clamp(GetUserAge(GetPString(user.bytes, UserRecord::kBirthDate), now), 0, 255));

  const uint16_t minSecurity = item.U16(MenuItemRecord::kMinSecurity);
  const uint16_t maxSecurity = item.U16(MenuItemRecord::kMaxSecurity);
  if (minSecurity > user.Security() || (maxSecurity != 0 && user.Security() > maxSecurity))
    return false;
  if (!CheckFlagAccess(user.Flags(), item.U32(MenuItemRecord::kFlags),
                       item.U32(MenuItemRecord::kNotFlags)))
    return false;

  const uint16_t minLeft = item.U16(MenuItemRecord::kMinLeft);
  if (minLeft != 0 && minLeft > s.exitInfo.MinutesLeft()) return false;
  const uint16_t minUsed = item.U16(MenuItemRecord::kMinUsed);
  if (minUsed != 0 && minUsed > GetI16(user.bytes, UserRecord::kElapsed)) return false;
  if (item.U8(MenuItemRecord::kMinAge) > s.UserAge) return false;

  const int32_t speed = FixBaud(s.exitInfo.Baud());
  const int32_t minSpeed = item.I32(MenuItemRecord::kMinSpeed);
  const int32_t maxSpeed = item.I32(MenuItemRecord::kMaxSpeed);
  // An unknown speed of 0 is not held against the minimum.
  if (minSpeed != 0 && speed != 0 && speed < minSpeed) return false;
  if (maxSpeed != 0 && speed > maxSpeed) return false;

  const int32_t credit = GetI32(user.bytes, UserRecord::kCredit);
  const int32_t minCredit = item.I32(MenuItemRecord::kMinCredit);
  const int32_t creditNeeded = item.I32(MenuItemRecord::kCreditNeeded);
  constexpr uint8_t kPostBilled = 0x80;
  if (minCredit != 0 && minCredit > credit) return false;
  // With credit 50 and 80 needed the item is refused, unless the post-billed bit is set; that bit
  // does not lift the minimum credit above.
  if (creditNeeded != 0 && creditNeeded > credit &&
      (GetU8(user.bytes, UserRecord::kAttribute2) & kPostBilled) == 0)
    return false;

  const uint8_t display = item.U8(MenuItemRecord::kDisplayBits) & 0x07;
  // One matching flag is enough: display bits 5 pass with flag A or flag C alone.
  if (display != 0 && !((display & 1) && s.DisplayFlagA) && !((display & 2) && s.DisplayFlagB) &&
      !((display & 4) && s.DisplayFlagC))
    return false;

  // Without the max, a node number of -1 would turn into a huge unsigned value and fold onto the
  // last byte; it reads bit 0 instead.
  if (!InBitSet(FieldBytes(item.Bytes(), MenuItemRecord::kNodeSet),
                static_cast<uint32_t>(std::max(s.NodeNumber, 0))))
    return false;
  if (!InBitSet(FieldBytes(item.Bytes(), MenuItemRecord::kGroupSet),
                GetU16(user.bytes, UserRecord::kNewUserValue)))
    return false;

  const std::size_t day = static_cast<std::size_t>(WeekDay(now.year, now.month, now.day));
  // Each day takes two bytes, so day 3 reads offsets 109 and 123. A day with start and end both 0
  // gives "00:00" twice and is refused through the false fallback; 0 to 1439 opens the whole day.
  return CheckTimeRange(MinutesText(item.U16(MenuItemRecord::kTimeStart + 2 * day)),
                        MinutesText(item.U16(MenuItemRecord::kTimeEnd + 2 * day)), false, now);
}

bool CheckTimeRange(std::string_view start, std::string_view end, bool fallback) {
  return CheckTimeRange(start, end, fallback, Now());
}

bool CheckTimeRange(std::string_view start, std::string_view end, bool fallback,
                    const DateTimeRecord& now) {
  if ((start == "00:00" && end == "00:00") || start == end) return fallback;
  if (start == "00:00" && end == "23:59") return true;
  const int32_t h = now.hour, m = now.min;
  const int32_t sh = TwoDigits(start, 0), sm = TwoDigits(start, 3);
  const int32_t eh = TwoDigits(end, 0), em = TwoDigits(end, 3);
  bool allowedHour = false;
  if (sh < eh) allowedHour = h >= sh && h <= eh;
  else if (sh > eh) allowedHour = h >= sh || h <= eh;
  if (!allowedHour) return false;
  // Minutes matter only in the first and last hour: for 22:30 to 06:15, 22:10 fails, 23:10 passes
  // and 06:20 fails.
  return (h == sh && m >= sm) || (h == eh && m <= em) || (h != sh && h != eh);
}

bool CheckMsgSysopAccess(const MsgAreaRecord& area) {
  const SessionUser user;
  const AccessLevel sysop = area.SysopAccess();
  return CheckFlagAccess(user.Flags(), sysop.mustSet, sysop.mustClear) &&
         user.Security() >= sysop.security;
}

bool CheckReadMsgAccess(std::string_view addressee, bool grant, bool restricted) {
  const SessionUser user;
  const std::string to = SupCase(addressee);
  if (to == "ALL") restricted = false;
  return IsUser(user, to) || grant || !restricted;
}

bool CheckMsgDeleteAccess(const MsgAreaRecord& area, std::string_view first,
                          std::string_view second, bool restricted) {
  // A sysop of the area may delete whatever the area's attribute, kind or the restricted flag say.
  if (CheckMsgSysopAccess(area)) return true;
  if ((area.Attribute() & MsgAreaRecord::kAttrOwnDelete) == 0) return false;
  const SessionUser user;
  const std::string from = Trim(SupCase(first));
  const std::string to = Trim(SupCase(second));
  // In local and netmail areas either the sender or the addressee may delete, and restricted plays
  // no part. In echomail only the addressee may, and only when not restricted; further kinds
  // refuse.
  switch (area.AreaKind()) {
    case MsgAreaRecord::kLocal:
    case MsgAreaRecord::kNetmail: return IsUser(user, from) || IsUser(user, to);
    case MsgAreaRecord::kEchomail: return IsUser(user, to) && !restricted;
    default: return false;
  }
}

}  // namespace kiv
