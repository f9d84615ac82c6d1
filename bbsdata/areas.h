// The board's area and group records: message areas (messages.ra with the
// board's extension messages.kiv), file areas (files.ra, files.kiv) and the
// message and file groups (mgroups.ra, fgroups.ra), with their fast indexes
// (the record file's name with the extension ".rdx": entry n - 1 holds the
// 1-based record number of area n). Every file is opened read-only, sharing
// all access, and closed inside the one operation.
//
// A record that is not there in full (past the end of the file, or the cut
// last record of a damaged file) reads as zeros: a short record is the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "bbsdata/record.h"
#include "bbsdata/session.h"

namespace kiv {

// Security level and the pair of flag masks that go with it.
//  offset  size  field
//       0     2  security level
//       2     4  flags that must be set    (sets A to D, bit k-1 = flag k)
//       6     4  flags that must be clear
struct AccessLevel {
  static constexpr std::size_t kSize = 10;
  uint16_t security = 0;
  uint32_t mustSet = 0;
  uint32_t mustClear = 0;
  static AccessLevel At(std::span<const std::byte> record, std::size_t offset) {
    return {GetU16(record, offset), GetU32(record, offset + 2), GetU32(record, offset + 6)};
  }
};

// ---- messages.ra ------------------------------------------------------------
//  offset  size  field
//       0     2  AreaNum          0 = unused record
//       2     2  (unused)
//       4    41  Name             empty = unused
//      45     1  Kind             0 local, 1 netmail, 2 echomail, 3.. further
//      46     1  message kinds    carried unchanged
//      47     1  Attribute        bit 0 tear and origin lines, bit 6 users may
//                                 delete their own messages, bit 7 JAM base
//      48     4  kill settings    carried unchanged
//      52    10  ReadAccess       AccessLevel
//      62    10  WriteAccess
//      72    10  SysopAccess
//      82    61  Origin           origin line text
//     143     1  Aka              network address number
//     144     1  MinAge
//     145    61  BasePath         JAM or Squish base path
//     206     2  Group            (208, 210, 212: three further groups)
//     214     1  Attribute2       bit 0 in all groups
//     215     9  (carried unchanged)
class MsgAreaRecord : public RecordImage<kMsgAreaRecordSize> {
 public:
  static constexpr std::size_t kAreaNum = 0;
  static constexpr Field kName{4, 41};
  static constexpr std::size_t kKind = 45;
  static constexpr std::size_t kMsgKinds = 46;
  static constexpr std::size_t kAttribute = 47;
  static constexpr std::size_t kReadAccess = 52;
  static constexpr std::size_t kWriteAccess = 62;
  static constexpr std::size_t kSysopAccess = 72;
  static constexpr Field kOrigin{82, 61};
  static constexpr std::size_t kAka = 143;
  static constexpr std::size_t kMinAge = 144;
  static constexpr Field kBasePath{145, 61};
  static constexpr std::size_t kGroup = 206;
  static constexpr std::size_t kAltGroups = 208;  // 3 x u16
  static constexpr std::size_t kAttribute2 = 214;

  static constexpr uint8_t kAttrTearOrigin = 0x01;
  static constexpr uint8_t kAttrOwnDelete = 0x40;
  static constexpr uint8_t kAttrJam = 0x80;
  static constexpr uint8_t kAttr2AllGroups = 0x01;

  enum Kind : uint8_t { kLocal = 0, kNetmail = 1, kEchomail = 2 };

  uint16_t AreaNum() const { return U16(kAreaNum); }
  std::string Name() const { return Str(kName); }
  uint8_t AreaKind() const { return U8(kKind); }
  uint8_t Attribute() const { return U8(kAttribute); }
  uint8_t Attribute2() const { return U8(kAttribute2); }
  AccessLevel ReadAccess() const { return AccessLevel::At(bytes, kReadAccess); }
  AccessLevel WriteAccess() const { return AccessLevel::At(bytes, kWriteAccess); }
  AccessLevel SysopAccess() const { return AccessLevel::At(bytes, kSysopAccess); }
  std::string Origin() const { return Str(kOrigin); }
  uint8_t Aka() const { return U8(kAka); }
  uint8_t MinAge() const { return U8(kMinAge); }
  std::string BasePath() const { return Str(kBasePath); }
  // Group k: 0 the main group, 1 to 3 the further groups.
  uint16_t Group(int k) const { return U16(kGroup + 2 * static_cast<std::size_t>(k)); }
  bool AllGroups() const { return (Attribute2() & kAttr2AllGroups) != 0; }
  bool IsJam() const { return (Attribute() & kAttrJam) != 0; }
};
static_assert(MsgAreaRecord::kSize == 224);
static_assert(MsgAreaRecord::kName.end() == MsgAreaRecord::kKind);
static_assert(MsgAreaRecord::kSysopAccess + AccessLevel::kSize == MsgAreaRecord::kOrigin.offset);
static_assert(MsgAreaRecord::kOrigin.end() == MsgAreaRecord::kAka);
static_assert(MsgAreaRecord::kBasePath.end() == MsgAreaRecord::kGroup);
static_assert(MsgAreaRecord::kAltGroups + 6 == MsgAreaRecord::kAttribute2);

// ---- messages.kiv (record n extends record n of messages.ra) ---------------
//  offset  size  field
//     133     1  KivAttribute     bit 2 Squish base, bit 3 users may edit
//                                 their own messages
// All other bytes are carried unchanged.
class MsgAreaExtRecord : public RecordImage<kMsgAreaExtRecordSize> {
 public:
  static constexpr std::size_t kKivAttribute = 133;
  static constexpr uint8_t kKivSquish = 0x04;
  static constexpr uint8_t kKivOwnEdit = 0x08;
  uint8_t KivAttribute() const { return U8(kKivAttribute); }
};
static_assert(MsgAreaExtRecord::kSize == 287);

// ---- files.ra ---------------------------------------------------------------
//  offset  size  field
//       0     2  AreaNum          0 = unused
//       4    41  Name             empty after trimming = unused
//      46    41  Path             area directory; empty = unused
//     109     1  MinAge
//     111     2  Group
//     113     1  Attribute2       bit 0 in all groups
//     118    10  AccessA          AccessLevel (128 AccessB, 138 AccessC)
//     148     6  three further groups
// All other bytes are carried unchanged.
class FileAreaRecord : public RecordImage<kFileAreaRecordSize> {
 public:
  static constexpr std::size_t kAreaNum = 0;
  static constexpr Field kName{4, 41};
  static constexpr Field kPath{46, 41};
  static constexpr std::size_t kPathChars = 40;
  static constexpr std::size_t kMinAge = 109;
  static constexpr std::size_t kGroup = 111;
  static constexpr std::size_t kAttribute2 = 113;
  static constexpr std::size_t kAccessA = 118;
  static constexpr std::size_t kAccessB = 128;
  static constexpr std::size_t kAccessC = 138;
  static constexpr std::size_t kAltGroups = 148;  // 3 x u16
  static constexpr uint8_t kAttr2AllGroups = 0x01;

  uint16_t AreaNum() const { return U16(kAreaNum); }
  std::string Name() const { return Str(kName); }
  std::string Path() const { return Str(kPath); }
  uint8_t MinAge() const { return U8(kMinAge); }
  // Group k: 0 the main group, 1 to 3 the further groups.
  uint16_t Group(int k) const {
    return k == 0 ? U16(kGroup) : U16(kAltGroups + 2 * static_cast<std::size_t>(k - 1));
  }
  bool AllGroups() const { return (U8(kAttribute2) & kAttr2AllGroups) != 0; }
  AccessLevel AccessA() const { return AccessLevel::At(bytes, kAccessA); }
  AccessLevel AccessB() const { return AccessLevel::At(bytes, kAccessB); }
  AccessLevel AccessC() const { return AccessLevel::At(bytes, kAccessC); }
};
static_assert(FileAreaRecord::kSize == 168);
static_assert(FileAreaRecord::kPath.end() < FileAreaRecord::kMinAge);
static_assert(FileAreaRecord::kAccessC + AccessLevel::kSize == FileAreaRecord::kAltGroups);

// ---- files.kiv (record n extends record n of files.ra) ---------------------
// Carried unchanged.
constexpr std::size_t kFileAreaExtRecordSize = 1139;
using FileAreaExtRecord = RecordImage<kFileAreaExtRecordSize>;

// ---- mgroups.ra and fgroups.ra ----------------------------------------------
//  offset  size  field
//       0     2  Number           0 = unused
//       2    41  Name             empty = unused
//      43    10  Access           AccessLevel
// All other bytes are carried unchanged.
class GroupRecord : public RecordImage<153> {
 public:
  static constexpr std::size_t kNumber = 0;
  static constexpr Field kName{2, 41};
  static constexpr std::size_t kAccess = 43;
  uint16_t Number() const { return U16(kNumber); }
  std::string Name() const { return Str(kName); }
  AccessLevel Access() const { return AccessLevel::At(bytes, kAccess); }
};
static_assert(GroupRecord::kSize == 153);
static_assert(GroupRecord::kName.end() == GroupRecord::kAccess);

// ---- Finding records ---------------------------------------------------------
// The 1-based record number of area n (n below 1 counts as 1), 0 when there
// is none. Through the fast index when it opens (an entry past the end of the
// index or of the record file finds nothing), otherwise by reading the record
// file from the start; a record file that cannot be opened then ends the
// program with the error report.
int32_t Ra250Area(int32_t n);     // files.ra
int32_t Ra250MsgArea(int32_t n);  // messages.ra
// Group n from mgroups.rdx or fgroups.rdx only; 0 when the index cannot be
// read or has no entry n.
int32_t Ra250Group(int32_t n, bool messageGroups);

// ---- Reading records ---------------------------------------------------------
// Each clears the record, then reads area n (byArea) or record n (1-based).
// False only when the record file cannot be opened; an area that is not found
// leaves the record zero. The file area's directory is given a trailing
// separator and cut to 40 characters.
bool GetFilesRecord(FileAreaRecord& record, int32_t n, bool byArea);
bool GetKivFilesRecord(FileAreaExtRecord& record, int32_t n, bool byArea);
bool GetMessageRecord(MsgAreaRecord& record, int32_t n, bool byArea);
bool GetKivMessageRecord(MsgAreaExtRecord& record, int32_t n, bool byArea);
bool GetGroupRecord(int32_t n, bool byGroup, bool messageGroups, GroupRecord& record);
// Name of group record n (1-based); "" for n = 0 (no file read) or when it
// cannot be read.
std::string GroupName(int32_t n, bool messageGroups);

// Stores the area numbers of the used message areas (number not 0, name not
// empty) in order, at most areas.size(); entries past the last one stored
// keep their values. Gives the number stored.
int32_t SelectAllCombined(std::span<uint16_t> areas);

}  // namespace kiv
