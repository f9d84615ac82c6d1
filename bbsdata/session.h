// The process-wide session record: the session user and line as every part of
// the program reaches them, the exit-information record a board line fills at
// logon (with the sysinfo.bbs and timelog.bbs copies inside it), and the
// sub-records that live for the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bbsdata/record.h"

namespace kiv {

constexpr std::size_t kUserRecordSize = 1016;  // users.bbs
constexpr std::size_t kUserExtBufferSize = 1024;
constexpr std::size_t kLanguageRecordSize = 466;  // language.ra
constexpr std::size_t kLimitsRecordSize = 80;     // limits.ra
constexpr std::size_t kTagEntrySize = 282;
constexpr std::size_t kTagEntryCount = 100;
constexpr std::size_t kMarkListCapacity = 100;
constexpr std::size_t kMsgAreaRecordSize = 224;     // messages.ra
constexpr std::size_t kMsgAreaExtRecordSize = 287;  // messages.kiv
constexpr std::size_t kFileAreaRecordSize = 168;    // files.ra

// ---- sysinfo.bbs (one record) ------------------------------------------------
//  offset  size  field
//       0     4  total number of calls, signed
//       4    36  name of the last caller
//      40    36  alias of the last caller
//      76    92  reserved, written as zero
class SysInfoRecord : public RecordImage<168> {
 public:
  static constexpr std::size_t kTotalCalls = 0;  // i32
  static constexpr Field kLastCaller{4, 36};
  static constexpr Field kLastHandle{40, 36};
  static constexpr Field kReserved{76, 92};
};
static_assert(SysInfoRecord::kSize == 168);
static_assert(SysInfoRecord::kReserved.end() == SysInfoRecord::kSize);

// ---- timelog.bbs (one record) ------------------------------------------------
//  offset  size  field
//       0     9  date the counters were started, "MM-DD-YY"
//       9    48  24 u16 counters, one per hour of the day
//      57    14  7 u16 counters, one per day of the week (carried unchanged)
class TimeLogRecord : public RecordImage<71> {
 public:
  static constexpr Field kStartDate{0, 9};
  static constexpr std::size_t kHourCounters = 9;
  static constexpr std::size_t kDayCounters = 57;
};
static_assert(TimeLogRecord::kSize == 71);
static_assert(TimeLogRecord::kDayCounters + 7 * 2 == TimeLogRecord::kSize);

// ---- The exit-information record -----------------------------------------------
//  offset  size  field
//       0     2  Baud               u16; 0 local or web, 11520 for 115200
//       2   168  SysInfo            copy of the sysinfo.bbs record
//     170    71  TimeLog            copy of the timelog.bbs record
//     241  1016  User               the session user's users.bbs record
//    1258     6  event time         "hh:mm" of the next event (never filled here)
//    1276     1  NetmailEntered
//    1277     1  EchomailEntered
//    1278     6  LoginTime          "hh:mm"
//    1284     9  LoginDate          "MM-DD-YY"
//    1293     2  MinutesLeft        u16
//    1295     4  SecurityCopy       the user's Security, u32
//    1299     2  UserRecordNumber   i16, -1 for none
//    1303     2  display value      shown by the K code with letter F
//    1305     2  DownloadKb         copy of DownloadLimit
//    1313     4  PasswordCrcCopy
//    1317     1  OnlineFlag         gives the online-user record attribute bit 1
//    2263     1  InfoFilled         1 once filled for a logon
//    2273     2  credit correction  used by the F code with letter L
//    2275     1  UserFlagCopy       bit 1 of the user's Attribute2
//    2276     1  DisplayFlagCopy    DisplayFlagC when filled
// All other bytes are carried unchanged (scripts exchange the record whole).
class ExitInfoRecord : public RecordImage<2363> {
 public:
  static constexpr std::size_t kBaud = 0;  // u16
  static constexpr Field kSysInfo{2, SysInfoRecord::kSize};
  static constexpr Field kTimeLog{170, TimeLogRecord::kSize};
  static constexpr Field kUser{241, kUserRecordSize};
  static constexpr Field kEventTime{1258, 6};
  static constexpr std::size_t kNetmailEntered = 1276;
  static constexpr std::size_t kEchomailEntered = 1277;
  static constexpr Field kLoginTime{1278, 6};
  static constexpr Field kLoginDate{1284, 9};
  static constexpr std::size_t kMinutesLeft = 1293;       // u16
  static constexpr std::size_t kSecurityCopy = 1295;      // u32
  static constexpr std::size_t kUserRecordNumber = 1299;  // i16
  static constexpr std::size_t kDisplayValue = 1303;      // u16
  static constexpr std::size_t kDownloadKb = 1305;        // u16
  static constexpr std::size_t kPasswordCrcCopy = 1313;   // u32
  static constexpr std::size_t kOnlineFlag = 1317;
  static constexpr std::size_t kInfoFilled = 2263;
  static constexpr std::size_t kCreditCorrection = 2273;  // u16
  static constexpr std::size_t kUserFlagCopy = 2275;
  static constexpr std::size_t kDisplayFlagCopy = 2276;

  // The session user's record image (field k of the user record at 241 + k).
  std::span<std::byte, kUserRecordSize> User() {
    return std::span<std::byte, kUserRecordSize>(bytes.data() + kUser.offset, kUserRecordSize);
  }
  std::span<const std::byte, kUserRecordSize> User() const {
    return std::span<const std::byte, kUserRecordSize>(bytes.data() + kUser.offset,
                                                       kUserRecordSize);
  }
  std::span<std::byte, SysInfoRecord::kSize> SysInfo() {
    return std::span<std::byte, SysInfoRecord::kSize>(bytes.data() + kSysInfo.offset,
                                                      SysInfoRecord::kSize);
  }
  std::span<const std::byte, SysInfoRecord::kSize> SysInfo() const {
    return std::span<const std::byte, SysInfoRecord::kSize>(bytes.data() + kSysInfo.offset,
                                                            SysInfoRecord::kSize);
  }
  std::span<std::byte, TimeLogRecord::kSize> TimeLog() {
    return std::span<std::byte, TimeLogRecord::kSize>(bytes.data() + kTimeLog.offset,
                                                      TimeLogRecord::kSize);
  }
  std::span<const std::byte, TimeLogRecord::kSize> TimeLog() const {
    return std::span<const std::byte, TimeLogRecord::kSize>(bytes.data() + kTimeLog.offset,
                                                            TimeLogRecord::kSize);
  }

  uint16_t Baud() const { return U16(kBaud); }
  uint16_t MinutesLeft() const { return U16(kMinutesLeft); }
  int16_t UserRecordNumber() const { return I16(kUserRecordNumber); }
  bool OnlineFlag() const { return U8(kOnlineFlag) != 0; }
  std::string LoginTime() const { return Str(kLoginTime); }
  std::string LoginDate() const { return Str(kLoginDate); }
};
static_assert(ExitInfoRecord::kSize == 2363);
static_assert(ExitInfoRecord::kSysInfo.end() == ExitInfoRecord::kTimeLog.offset);
static_assert(ExitInfoRecord::kTimeLog.end() == ExitInfoRecord::kUser.offset);
static_assert(ExitInfoRecord::kUser.end() < ExitInfoRecord::kEventTime.offset);
static_assert(ExitInfoRecord::kLoginTime.end() == ExitInfoRecord::kLoginDate.offset);
static_assert(ExitInfoRecord::kLoginDate.end() == ExitInfoRecord::kMinutesLeft);
static_assert(ExitInfoRecord::kDisplayFlagCopy < ExitInfoRecord::kSize);

// ---- limits.ra (records ascending by security level) --------------------------
// Every limit is a u16 in which 32767 means unlimited; speeds are the
// exit-information Baud values.
//  offset  size  field
//       0     2  security level
//       2     2  minutes per day
//       4    24  daily download KB for 300-1199, 1200-2399, 2400-4799,
//                4800-7199, 7200-9599, 9600-11999, 12000-14399,
//                14400-16799, 16800-19199, 19200-21599, 38400-57599
//                and below 300 (local and web), one u16 each
//      28     2  value shown by the F code with letter 9
//      30     2  value shown by the F code with letter :
//      38     2  21600-26399        (40: not consulted)
//      42     8  26400-28799, 28800-31199, 57600-63999, 64000-65535
//      63     4  31200-33599, 33600-38399
//      67     2  the speed value 11520 (115200)
class LimitsRecord : public RecordImage<kLimitsRecordSize> {
 public:
  static constexpr std::size_t kLevel = 0;
  static constexpr std::size_t kMinutesPerDay = 2;
  static constexpr std::size_t kBelow300 = 26;
  static constexpr std::size_t kValueF9 = 28;
  static constexpr std::size_t kValueFColon = 30;
  static constexpr std::size_t kSpeed11520 = 67;
  static constexpr uint16_t kUnlimited = 32767;

  uint16_t Level() const { return U16(kLevel); }
  uint16_t MinutesPerDay() const { return U16(kMinutesPerDay); }
};
static_assert(LimitsRecord::kSize == 80);
static_assert(LimitsRecord::kSpeed11520 + 2 <= LimitsRecord::kSize);

// ---- language.ra (record k, counted from 0, is language k + 1) ------------------
//  offset  size  field
//      83    61  first directory of the language
//     144    61  second directory
//     205    61  script directory   where compiled modules are looked up
// All other bytes are carried unchanged.
class LanguageRecord : public RecordImage<kLanguageRecordSize> {
 public:
  static constexpr std::size_t kDirChars = 60;
  static constexpr Field kDirectory1{83, kDirChars + 1};
  static constexpr Field kDirectory2{144, kDirChars + 1};
  static constexpr Field kScriptDirectory{205, kDirChars + 1};

  std::string ScriptDirectory() const { return Str(kScriptDirectory); }
};
static_assert(LanguageRecord::kSize == 466);
static_assert(LanguageRecord::kDirectory1.end() == LanguageRecord::kDirectory2.offset);
static_assert(LanguageRecord::kDirectory2.end() == LanguageRecord::kScriptDirectory.offset);
static_assert(FitsIn(LanguageRecord::kScriptDirectory, LanguageRecord::kSize));

// A pair of the mark list (scripts use it as area and message number).
struct MarkPair {
  int32_t first = 0;
  int32_t second = 0;
};

// ---- The session ---------------------------------------------------------------
// One per process, zero-filled at start-up and alive until exit.
struct SessionState {
  ExitInfoRecord exitInfo;                  // the session user and the line
  RecordImage<kUserExtBufferSize> userExt;  // the session user's extension record
  int32_t UserExtSize = 0;
  RecordImage<kUserRecordSize> savedUser;  // SavedUser
  LanguageRecord language;                 // the current language
  LimitsRecord limits;                     // limits.ra record of the user's level

  // Tagged files: empty until a file base is opened, then kTagEntryCount
  // entries, numbered from 1.
  std::vector<RecordImage<kTagEntrySize>> tags;

  // Working state of the display-code expansion.
  uint8_t expansionMarker = 0;
  uint8_t expansionMode = 0;
  std::string expansionBuffer;

  std::array<MarkPair, kMarkListCapacity> markList{};
  int32_t markCount = 0;

  int32_t DownloadLimit = 0;  // KB per day at the session's speed; 32767 unlimited
  bool DisplayFlagA = false;
  bool DisplayFlagB = false;
  bool DisplayFlagC = false;

  // Area records cached for the display codes; -1: nothing cached.
  RecordImage<kFileAreaRecordSize> fileArea;
  int32_t fileAreaNumber = -1;
  RecordImage<kMsgAreaRecordSize> msgArea;
  RecordImage<kMsgAreaExtRecordSize> msgAreaExt;
  int32_t msgAreaNumber = -1;

  int32_t NodeNumber = 1;  // web nodes are 1000 and above
  // The session user's users.bbs record as the login read it, in full (the
  // exit information keeps a signed 16-bit copy); -1 for none.
  int32_t UserRecordFull = -1;
  int32_t StartDay = 0;
  bool UserLoggedOn = false;
  uint8_t UserAge = 0;
  bool SavedUserValid = false;
  bool descriptionCache = true;

  // Fast indexes (.rdx) of the area and group files found missing in this
  // request: each is looked for once, not at every lookup by number.
  std::vector<std::string> missingFastIndexes;
};

// The program's one session record.
SessionState& Session();
// Back to the start-up state (start-up and tests).
void ResetSession();
// The session user's record number in users.bbs (-1 for none): the full
// number the login read while the exit information's 16-bit copy still
// names it (a script may have replaced that), else the copy.
int32_t SessionUserRecord();

}  // namespace kiv
