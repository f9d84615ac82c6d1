// The user base: users.bbs with its fast name index (usersidx.bbs), the
// board's extension records (userskiv.bbs) and the Hudson last-read table
// (lastread.bbs), all in MsgBasePath. Record n of every file belongs to the
// same user. Every file is opened and closed inside the one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bbsdata/config.h"
#include "bbsdata/record.h"
#include "bbsdata/session.h"

namespace kiv {

// ---- users.bbs -------------------------------------------------------------
//  offset  size  field
//       0    36  Name               indexed
//      36    26  Location
//      62    51  organisation
//     113    51  address line 1     (164, 215: lines 2 and 3)
//     266    36  Handle             alias, indexed
//     302    81  comment
//     383     4  PasswordCrc
//     387    16  data phone         (403: voice phone)
//     419     6  LastTime           "hh:mm"
//     425     9  LastDate           "MM-DD-YY"
//     434     1  Attribute          bit 0 deleted, bit 3 display flag A,
//                                   bit 7 copied to the online record
//     435     1  Attribute2         bit 1 display flag B, bit 3 hidden,
//                                   bit 6 keep a saved copy
//     436     4  Flags              sets A, B, C, D; bit k-1 = flag k
//     440     4  Credit
//     444     4  pending credit
//     448     2  messages posted
//     450     2  Security
//     452     4  message counter
//     456     4  NoCalls
//     460     4  uploads            (464 downloads, 468 KB up, 472 KB down)
//     476     4  KB downloaded today
//     480     2  Elapsed            minutes today, signed
//     482     2  ScreenLength
//     484     1  call counter
//     485     2  new-user value
//     487   400  CombinedAreas      200 u16 area numbers
//     887     9  FirstDate          (896 BirthDate, 905 SubDate)
//     914     1  ScreenWidth
//     915     1  Language           1-based language record
//     916     1  DateFormat
//     917    36  forwarding name
//     953     2  MsgArea            (955 FileArea, 958 file group)
//     960     1  second call counter
//     961     1  sex                1 male, 2 female
//     966     2  message group
//     968     1  Attribute3
// All other bytes are carried unchanged.
class UserRecord : public RecordImage<1016> {
 public:
  static constexpr Field kName{0, 36};
  static constexpr Field kLocation{36, 26};
  static constexpr Field kOrganisation{62, 51};
  static constexpr Field kAddress1{113, 51};
  static constexpr Field kAddress2{164, 51};
  static constexpr Field kAddress3{215, 51};
  static constexpr Field kHandle{266, 36};
  static constexpr Field kComment{302, 81};
  static constexpr std::size_t kPasswordCrc = 383;  // u32
  static constexpr Field kDataPhone{387, 16};
  static constexpr Field kVoicePhone{403, 16};
  static constexpr Field kLastTime{419, 6};
  static constexpr Field kLastDate{425, 9};
  static constexpr std::size_t kAttribute = 434;
  static constexpr std::size_t kAttribute2 = 435;
  static constexpr std::size_t kFlags = 436;         // u32
  static constexpr std::size_t kCredit = 440;        // i32
  static constexpr std::size_t kPending = 444;       // i32
  static constexpr std::size_t kMsgsPosted = 448;    // u16
  static constexpr std::size_t kSecurity = 450;      // u16
  static constexpr std::size_t kMsgCounter = 452;    // u32
  static constexpr std::size_t kNoCalls = 456;       // u32
  static constexpr std::size_t kUploads = 460;       // u32
  static constexpr std::size_t kDownloads = 464;     // u32
  static constexpr std::size_t kUploadsK = 468;      // u32
  static constexpr std::size_t kDownloadsK = 472;    // u32
  static constexpr std::size_t kTodayK = 476;        // u32
  static constexpr std::size_t kElapsed = 480;       // i16
  static constexpr std::size_t kScreenLength = 482;  // u16
  static constexpr std::size_t kCallCounter = 484;   // u8
  static constexpr std::size_t kNewUserValue = 485;  // u16
  static constexpr Field kCombinedAreas{487, 400};
  static constexpr Field kFirstDate{887, 9};
  static constexpr Field kBirthDate{896, 9};
  static constexpr Field kSubDate{905, 9};
  static constexpr std::size_t kScreenWidth = 914;
  static constexpr std::size_t kLanguage = 915;
  static constexpr std::size_t kDateFormat = 916;
  static constexpr Field kForwardTo{917, 36};
  static constexpr std::size_t kMsgArea = 953;       // u16
  static constexpr std::size_t kFileArea = 955;      // u16
  static constexpr std::size_t kFileGroup = 958;     // u16
  static constexpr std::size_t kCallCounter2 = 960;  // u8
  static constexpr std::size_t kSex = 961;
  static constexpr std::size_t kMsgGroup = 966;  // u16
  static constexpr std::size_t kAttribute3 = 968;

  // Bits of Attribute, Attribute2 and Attribute3.
  static constexpr uint8_t kAttrDeleted = 0x01;
  static constexpr uint8_t kAttrDisplayA = 0x08;
  static constexpr uint8_t kAttr2DisplayB = 0x02;
  static constexpr uint8_t kAttr2Hidden = 0x08;
  static constexpr uint8_t kAttr2SavedCopy = 0x40;

  std::string Name() const { return Str(kName); }
  std::string Handle() const { return Str(kHandle); }
  std::string Location() const { return Str(kLocation); }
  uint32_t PasswordCrc() const { return U32(kPasswordCrc); }
  std::string LastTime() const { return Str(kLastTime); }
  std::string LastDate() const { return Str(kLastDate); }
  uint8_t Attribute() const { return U8(kAttribute); }
  uint8_t Attribute2() const { return U8(kAttribute2); }
  uint8_t Attribute3() const { return U8(kAttribute3); }
  bool Deleted() const { return (Attribute() & kAttrDeleted) != 0; }
  uint32_t Flags() const { return U32(kFlags); }
  int32_t Credit() const { return I32(kCredit); }
  uint16_t Security() const { return U16(kSecurity); }
  uint32_t NoCalls() const { return U32(kNoCalls); }
  int16_t Elapsed() const { return I16(kElapsed); }
  uint16_t ScreenLength() const { return U16(kScreenLength); }
  std::string FirstDate() const { return Str(kFirstDate); }
  std::string BirthDate() const { return Str(kBirthDate); }
  std::string SubDate() const { return Str(kSubDate); }
  uint8_t ScreenWidth() const { return U8(kScreenWidth); }
  uint8_t Language() const { return U8(kLanguage); }
  uint8_t DateFormat() const { return U8(kDateFormat); }
  uint16_t MsgArea() const { return U16(kMsgArea); }
  uint16_t FileArea() const { return U16(kFileArea); }
};

static_assert(UserRecord::kSize == 1016 && UserRecord::kSize == kUserRecordSize);
static_assert(UserRecord::kLocation.end() == UserRecord::kOrganisation.offset);
static_assert(UserRecord::kAddress3.end() == UserRecord::kHandle.offset);
static_assert(UserRecord::kComment.end() == UserRecord::kPasswordCrc);
static_assert(UserRecord::kLastDate.end() == UserRecord::kAttribute);
static_assert(UserRecord::kCombinedAreas.end() == UserRecord::kFirstDate.offset);
static_assert(UserRecord::kSubDate.end() == UserRecord::kScreenWidth);
static_assert(UserRecord::kForwardTo.end() == UserRecord::kMsgArea);
static_assert(UserRecord::kAttribute3 < UserRecord::kSize);

using UserBytes = std::span<std::byte, UserRecord::kSize>;
using ConstUserBytes = std::span<const std::byte, UserRecord::kSize>;

// ---- usersidx.bbs ----------------------------------------------------------
//  offset  size  field
//       0     4  NameCrc     RaCrc of Name, upper-cased
//       4     4  HandleCrc   RaCrc of Handle, upper-cased
class UserIndexRecord : public RecordImage<8> {
 public:
  static constexpr std::size_t kNameCrc = 0;
  static constexpr std::size_t kHandleCrc = 4;
  uint32_t NameCrc() const { return U32(kNameCrc); }
  uint32_t HandleCrc() const { return U32(kHandleCrc); }
};
static_assert(UserIndexRecord::kSize == 8);
constexpr int32_t kUserIndexSize = static_cast<int32_t>(UserIndexRecord::kSize);

// ---- lastread.bbs and userskiv.bbs -----------------------------------------
// 200 u16 last-read numbers per user, one per Hudson board.
constexpr int32_t kLastReadRecordSize = 400;
// The extension record's size comes from the user-support module; the
// session holds one record in a buffer of kUserExtBufferSize bytes.
using UserExtBytes = std::span<std::byte, kUserExtBufferSize>;
using ConstUserExtBytes = std::span<const std::byte, kUserExtBufferSize>;

// ---- File names ------------------------------------------------------------
enum class UserFile : uint8_t { kUsers, kIndex, kExtension, kExtraInfo, kLastRead };
// MsgBasePath + "users.bbs", "usersidx.bbs", "userskiv.bbs", "usersxi.bbs",
// "lastread.bbs".
std::string UserFileName(UserFile f);

// ---- Name keys -------------------------------------------------------------
// The key WriteUserRecord and AddToUserBase store: the field trimmed of
// spaces at both ends.
uint32_t TrimmedNameKey(std::string_view field);
// The key BuildFastIndex stores: the field as it stands.
uint32_t StoredNameKey(std::string_view field);
// The key SearchUser looks for: trimmed, national upper case, runs of
// spaces made one.
uint32_t SearchNameKey(std::string_view name);
UserIndexRecord MakeIndexRecord(ConstUserBytes user, bool trimmed);

// ---- Records ---------------------------------------------------------------
// The record number of the first user not deleted whose Name or Handle has
// the search key of name; -1 when there is none, for an empty name, and when
// the index cannot be opened; an index entry past the end of users.bbs
// never matches. Rebuilds an index or a last-read table that
// has fewer records than users.bbs first (each logged).
int32_t SearchUser(std::string_view name);

// Reads record n of users.bbs into user (all zeros past the end or for a
// negative n) and, when the extension size is above 0, record n of
// userskiv.bbs into ext (its first extension-size bytes cleared first).
// With sessionEffects the session's display flags, saved copy, screen
// width and age are set from it. users.bbs that cannot be opened ends the
// program with the error report.
void GetUserRecord(int32_t n, UserBytes user, UserExtBytes ext, bool sessionEffects);

// Writes user to record n of users.bbs, its index record (trimmed keys) to
// usersidx.bbs and, with extensions in use, ext to userskiv.bbs. False for
// a negative n (nothing written) or a failed write; a file that cannot be
// opened or created ends the program with the error report.
bool WriteUserRecord(int32_t n, ConstUserBytes user, ConstUserExtBytes ext);

// Adds user as a new record, in one step under the lock file users.lck
// beside users.bbs that every KivWEB process adding a user takes: refused
// with kAddUserNameTaken when a user not deleted already has the new
// name or alias as name or alias (compared as a search compares); else
// the record goes to record n of users.bbs, n being the number of whole
// records there, with its index record (trimmed keys), a zero last-read
// record and, with extensions in use, ext at record n of the other files.
// A killed adder leaves at most a record without its index or last-read
// record, which the next search rebuilds. n, or kAddUserFailed when the
// lock cannot be had within the wait, the name is empty or a write failed.
constexpr int32_t kAddUserNameTaken = -1;
constexpr int32_t kAddUserFailed = -2;
int32_t AddNewUser(ConstUserBytes user, ConstUserExtBytes ext);
std::string UserLockFileName();

// Changes record n of users.bbs in one step under users.lck: the record is
// read, given to change and written back. False when n is not a record,
// the lock cannot be had or the write failed.
bool ChangeUserRecord(int32_t n, void (*change)(UserBytes user, void* context), void* context);

// AddNewUser of the session user and the session extension record; false
// when it was not added.
bool AddToUserBase();

// Writes the session user back to its record when one is logged on and the
// record number is not -1; false when nothing was written.
bool UpdateUserRecord();

// The session user and extension buffer as scripts exchange them whole.
void GetSessionUser(UserBytes user, UserExtBytes ext);
void SetSessionUser(ConstUserBytes user, ConstUserExtBytes ext);
void GetUserExtensions(UserExtBytes ext);
void SetUserExtensions(ConstUserExtBytes ext);
// ScreenLength of the session user.
int32_t GetScreenLength();

// Fills user with the new-user defaults of the configuration and ext with
// UserExtDefaults. The first form takes the loaded configuration (a zero
// record when none is loaded).
void SetNewUserDefaults(UserBytes user, UserExtBytes ext);
void SetNewUserDefaults(const ConfigRecord& config, UserBytes user, UserExtBytes ext);

// Rebuild usersidx.bbs (keys as stored) and lastread.bbs (one record per
// user, existing records kept, zeros past the old end) from users.bbs. The
// new file is written under a fresh name in the same directory and moved
// over the old one in one step, so readers never find it missing; on any
// failure the old file stays as it was. True when the new file is in place.
bool BuildFastIndex();
bool BuildLastRead();

// ---- The user-support module -----------------------------------------------
// How the host runs the user-support module: runs module (without
// extension) with the parameter string and gives its return value. False
// when the module cannot be found or run. The script engine installs it.
using UserSupportRunner = bool (*)(std::string_view module, std::string_view params,
                                   std::string& returnValue);
void SetUserSupportRunner(UserSupportRunner runner);
constexpr std::string_view kUserSupportModule = "usrsup";

// The extension record size: asked from the module ("0 0") on the first
// call of the run and kept; -1 (no extension file) when the module cannot
// be run or answers a size the session buffer cannot hold. The size is also
// stored as the session's UserExtSize.
int32_t GetUserExtSize();
// Makes the next GetUserExtSize ask the module again.
void ForgetUserExtSize();

// Lets the module ("0 2") set the defaults in the session extension buffer
// and copies them into ext; the session buffer is restored afterwards. On
// failure ext stays as it was. True when the module ran.
bool UserExtDefaults(UserExtBytes ext);

// ---- Flags -----------------------------------------------------------------
// A flag string is pairs of a set letter A to D (any case) and a flag digit
// 1 to 8, "A1B3". A pair with another letter or digit is skipped; an odd
// last character is ignored. Flags byte 0 is set A.
bool CheckUserFlags(uint32_t flags, std::string_view flagString);
// Each pair set or cleared is logged (">"): "Flag A1 set ON" / "set OFF".
void SetUserFlags(uint32_t& flags, std::string_view flagString);
void ResetUserFlags(uint32_t& flags, std::string_view flagString);
void ToggleUserFlags(uint32_t& flags, std::string_view flagString);
// True when every flag set in b is set in a.
bool CmpUserFlags(uint32_t a, uint32_t b);

}  // namespace kiv
