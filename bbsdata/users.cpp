#include "bbsdata/users.h"
#include "support/requestscope.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fileobj.h"
#include "platform/fileutil.h"
#include "platform/workfile.h"
#include "bbsdata/useron.h"
#include "support/crc.h"
#include "support/dates.h"
#include "platform/log.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kUserSize = static_cast<int32_t>(kUserRecordSize);
constexpr int32_t kReadShared = kAccessRead | kDenyNone;          // 40 hex
constexpr int32_t kWriteShared = kAccessWrite | kDenyNone;        // 41 hex
// Used by the two rebuilds to ask that writers be kept out of users.bbs while it is open. The
// ordinary reads and writes above share the file with everybody.
constexpr int32_t kReadDenyWriters = kAccessRead | kDenyWrite;    // 20 hex
// Records moved per read while a file is scanned or rebuilt.
constexpr int32_t kScanBatch = 64;

// Strips blanks only, not tabs. The result is a view into the caller's text, so that text must
// outlive it.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The extension record size in use: 0 when no extension file is used. A
// size the session buffer cannot hold is never used for a transfer.
int32_t ExtSize() {
  // The session value may be -1 or 0 for no extensions. Reads and writes of extension records take
  // their length from here, which keeps them inside buffers of kUserExtBufferSize bytes.
  const int32_t size = Session().UserExtSize;
  return size > 0 && size <= static_cast<int32_t>(kUserExtBufferSize) ? size : 0;
}

// One record written at position n (or at the end of the file when n is
// negative) through the reporting layer; a file that cannot be opened or
// created ends the program there.
bool WriteRecordAt(UserFile file, int32_t recordSize, int64_t n, const void* data) {
  FileObjPtr f;
  if (OpenReport(f, UserFileName(file), recordSize, kWriteShared, true, true) != 0 || !f) {
    CloseReport(f);
    return false;
  }
  // Positions count records, not bytes, because the file was opened with its record size.
  // Appending to a file of 10 records therefore seeks to 10, the first position after records 0 to
  // 9.
  bool ok = SeekReport(*f, n < 0 ? f->FileSize() : n) == 0;
  // Nothing is written after a failed seek, since the data would land on some other record.
  ok = ok && WriteReport(*f, data, 1) == 0;
  CloseReport(f);
  return ok;
}

// Reads record n into buffer; the buffer is left zero when the record is
// not there in full.
void ReadRecordAt(UserFile file, int32_t recordSize, int32_t n, std::byte* buffer, bool create) {
  // Cleared before the open, so the early return below also leaves a zero record.
  std::memset(buffer, 0, static_cast<std::size_t>(recordSize));
  FileObjPtr f;
  if (OpenReport(f, UserFileName(file), recordSize, kReadShared, create, true) != 0 || !f) {
    CloseReport(f);
    return;
  }
  // A read that fails part way may already have put bytes in the buffer, so it is cleared again
  // and the caller never sees half a record.
  if (SeekReport(*f, n) != 0 || ReadReport(*f, buffer, 1) != 0)
    std::memset(buffer, 0, static_cast<std::size_t>(recordSize));
  CloseReport(f);
}

// A file rebuilt as a work file next to the one it replaces, then moved over
// it in one rename(), so that a reader finds either the old file or the
// complete new one, and a killed process leaves no copy. Dropped unless
// committed.
class Replacement {
 public:
  explicit Replacement(const std::string& finalName) : work_(finalName) {}

  bool Ready() const { return work_.Ready(); }
  bool Write(const std::byte* data, int32_t bytes) {
    // A count of zero or less writes nothing and only reports whether the work file is usable. It
    // also keeps a negative count from becoming a huge size_t.
    return bytes <= 0 ? work_.Ready() : work_.Write(data, static_cast<size_t>(bytes));
  }
  bool Commit() { return work_.Commit(); }

 private:
  WorkFile work_;
};

UserSupportRunner gUserSupport = nullptr;
struct ExtSizeOfFile {
  bool known = false;
  int32_t size = -1;
};
const RequestLocal<ExtSizeOfFile> gExt;

// Runs the user-support module; writes the log line when it cannot be run.
bool RunUserSupport(std::string_view params, std::string& returnValue) {
  // Emptied first, so that text left by an earlier call cannot pass for this run's answer. With no
  // runner installed the call fails and is logged like a module that cannot be run.
  returnValue.clear();
  if (gUserSupport && gUserSupport(kUserSupportModule, params, returnValue)) return true;
  LogEntry('!', "Unable to find/run \"" + std::string(kUserSupportModule) + ".kvm\"");
  return false;
}

// Calls f(pair, mask) for each pair of the flag string naming a flag.
template <typename F>
void ForEachFlag(std::string_view flagString, F&& f) {
  flagString = flagString.substr(0, std::min(flagString.size(), kMaxShortString));
  // Steps by whole pairs even when one is skipped, so a bad pair does not shift those after it: in
  // "A1X9B3" the pairs A1 and B3 still count.
  for (std::size_t i = 0; i + 1 < flagString.size(); i += 2) {
    const char set = UpCaseChar(flagString[i]);
    const char digit = flagString[i + 1];
    if (set < 'A' || set > 'D' || digit < '1' || digit > '8') continue;
    // Sets follow each other eight bits apart. A1 gives bit 0, B3 gives 8 + 2 = 10 (mask 400 hex)
    // and D8 gives 24 + 7 = 31, the top bit of the 32.
    const int bit = (set - 'A') * 8 + (digit - '1');
    f(flagString.substr(i, 2), uint32_t{1} << bit);
  }
}

}  // namespace

// ---- File names ------------------------------------------------------------

std::string UserFileName(UserFile f) {
  // In the order of UserFile.
  static constexpr std::string_view kBareNames[] = {"users.bbs", "usersidx.bbs", "userskiv.bbs",
                                                    "usersxi.bbs", "lastread.bbs"};
  // The enum value is used directly as the index, so a new UserFile needs its name at the same
  // place in the table.
  return GetMsgBasePath() + std::string(kBareNames[static_cast<std::size_t>(f)]);
}

// ---- Name keys -------------------------------------------------------------

uint32_t TrimmedNameKey(std::string_view field) { return RaCrc(TrimSpaces(field), true); }

uint32_t StoredNameKey(std::string_view field) { return RaCrc(field, true); }

uint32_t SearchNameKey(std::string_view name) {
  // Outer blanks go first and inner runs are then made single, so "  john   smith " is looked up
  // as "JOHN SMITH".
  return RaCrc(NoDoubleSpace(SupCase(TrimSpaces(name))), true);
}

// Both callers that write one user pass true and the full rebuild passes false. The two kinds of
// key agree for a field without blanks at its ends.
UserIndexRecord MakeIndexRecord(ConstUserBytes user, bool trimmed) {
  const std::string name = GetPString(user, UserRecord::kName);
  const std::string handle = GetPString(user, UserRecord::kHandle);
  UserIndexRecord r;
  r.SetU32(UserIndexRecord::kNameCrc, trimmed ? TrimmedNameKey(name) : StoredNameKey(name));
  r.SetU32(UserIndexRecord::kHandleCrc, trimmed ? TrimmedNameKey(handle) : StoredNameKey(handle));
  return r;
}

// ---- Records ---------------------------------------------------------------

int32_t SearchUser(std::string_view name) {
  // Sizes are in records, so the three files can be compared directly. The checks come before the
  // test for an empty name, so even such a call brings short files up to length.
  int32_t users = GetFileSize(UserFileName(UserFile::kUsers), kUserSize);
  // Only a shorter index is rebuilt. One that is longer than users.bbs stays, and its surplus
  // entries are passed over in the scan below.
  if (GetFileSize(UserFileName(UserFile::kIndex), kUserIndexSize) < users) {
    BuildFastIndex();
    LogEntry('!', "Rebuilding user fast-index");
  }
  if (GetFileSize(UserFileName(UserFile::kLastRead), kLastReadRecordSize) < users) {
    BuildLastRead();
    LogEntry('!', "Rebuilding user lastread index");
  }

  // An empty name would match every user without an alias.
  if (TrimSpaces(name).empty()) return -1;
  const uint32_t key = SearchNameKey(name);

  FileObjPtr index;
  if (OpenReport(index, UserFileName(UserFile::kIndex), kUserIndexSize, kReadShared, true, false) !=
          0 ||
      !index) {
    CloseReport(index);
    return -1;
  }
  const int32_t total = index->FileSize();
  std::vector<std::byte> batch(static_cast<std::size_t>(kScanBatch) * kUserIndexSize);
  UserRecord user;
  std::array<std::byte, kUserExtBufferSize> ext{};
  int32_t found = -1;
  for (int32_t i = 0; i < total && found < 0;) {
    // Up to 64 keys, 512 bytes, are read at a time. The count returned decides how to go on, and a
    // count of zero or less ends the scan, so a file that shrinks meanwhile cannot keep the loop
    // running.
    const int32_t got = index->BlkRead(batch.data(), std::min(kScanBatch, total - i));
    index->IoResult();
    if (got <= 0) break;
    // Both counters advance on a skipped entry too, which keeps i equal to the record number of
    // the entry being tested.
    for (int32_t k = 0; k < got && found < 0; ++k, ++i) {
      std::span<const std::byte> entry(batch.data() + k * kUserIndexSize, kUserIndexSize);
      // Either key will do, so a user is found by name or by alias. The scan runs upwards and the
      // lowest matching record wins.
      if (GetU32(entry, UserIndexRecord::kNameCrc) != key &&
          GetU32(entry, UserIndexRecord::kHandleCrc) != key)
        continue;
      // An index longer than the user file must not name a record that is
      // not there (the file may have grown since it was measured).
      if (i >= users) users = GetFileSize(UserFileName(UserFile::kUsers), kUserSize);
      if (i >= users) continue;
      // The index does not mark deleted users, so the record itself must be read. Session effects
      // are off, because a search must not change the display flags or age of the user who is
      // logged on.
      GetUserRecord(i, user.Bytes(), ext, false);
      if (!user.Deleted()) found = i;
    }
  }
  CloseReport(index);
  return found;
}

void GetUserRecord(int32_t n, UserBytes user, UserExtBytes ext, bool sessionEffects) {
  if (n < 0) {
    std::fill(user.begin(), user.end(), std::byte{0});
  } else {
    ReadRecordAt(UserFile::kUsers, kUserSize, n, user.data(), false);
  }

  SessionState& s = Session();
  if (sessionEffects) {
    const uint8_t attr = GetU8(user, UserRecord::kAttribute);
    const uint8_t attr2 = GetU8(user, UserRecord::kAttribute2);
    s.DisplayFlagA = (attr & UserRecord::kAttrDisplayA) != 0;
    s.DisplayFlagB = (attr2 & UserRecord::kAttr2DisplayB) != 0;
    s.SavedUserValid = (attr2 & UserRecord::kAttr2SavedCopy) != 0;
    // The copy is replaced only when this record asks for one. Otherwise the earlier bytes stay
    // and SavedUserValid says they do not count.
    if (s.SavedUserValid) std::copy(user.begin(), user.end(), s.savedUser.bytes.begin());
    // Flag C overrides the record: with it set, display flag A is on whatever the user's attribute
    // says. This must follow the assignment from the attribute above.
    if (s.DisplayFlagC) s.DisplayFlagA = true;
    // These go to the session user, which need not be the record just read.
    UserBytes sessionUser = s.exitInfo.User();
    PutU8(sessionUser, UserRecord::kScreenWidth, 80);
    // The age is kept in one byte, so it is limited before the cast: -1 becomes 0 and 300 becomes
    // 255 instead of wrapping to 44.
    s.UserAge = static_cast<uint8_t>(
        std::clamp(GetUserAge(GetPString(sessionUser, UserRecord::kBirthDate)), 0, 255));
  }

  // Runs with or without session effects. Only the first extSize bytes of ext are touched, and a
  // missing extension file is created on reading, which is not done for users.bbs.
  if (const int32_t extSize = ExtSize(); extSize > 0) {
    if (n < 0)
      std::fill(ext.begin(), ext.begin() + extSize, std::byte{0});
    else
      ReadRecordAt(UserFile::kExtension, extSize, n, ext.data(), true);
  }
}

bool WriteUserRecord(int32_t n, ConstUserBytes user, ConstUserExtBytes ext) {
  if (n < 0) return false;
  bool ok = WriteRecordAt(UserFile::kUsers, kUserSize, n, user.data());
  const UserIndexRecord index = MakeIndexRecord(user, true);
  // The write stands before "&& ok" so that it still runs when an earlier one failed. Swapping the
  // operands would leave the later files without their record after a first failure.
  ok = WriteRecordAt(UserFile::kIndex, kUserIndexSize, n, index.bytes.data()) && ok;
  if (const int32_t extSize = ExtSize(); extSize > 0)
    ok = WriteRecordAt(UserFile::kExtension, extSize, n, ext.data()) && ok;
  return ok;
}

std::string UserLockFileName() { return GetMsgBasePath() + "users.lck"; }

int32_t AddNewUser(ConstUserBytes user, ConstUserExtBytes ext) {
  LockFile lock(UserLockFileName(), NodeLockWaitMs());
  if (!lock.Held()) {
    LogEntry('!', "The user base is busy: no new user added");
    return kAddUserFailed;
  }
  // Under the lock no other KivWEB process adds a user, so the search and
  // the writes are one step. SearchUser also repairs an index or last-read
  // table a killed adder left short.
  const std::string name = GetPString(user, UserRecord::kName);
  const std::string handle = GetPString(user, UserRecord::kHandle);
  if (TrimSpaces(name).empty()) return kAddUserFailed;
  if (SearchUser(name) >= 0 || (!TrimSpaces(handle).empty() && SearchUser(handle) >= 0))
    return kAddUserNameTaken;
  // The new record goes after the last whole record: a record a killed
  // writer left half-written is overwritten.
  const int32_t n = GetFileSize(UserFileName(UserFile::kUsers), kUserSize);
  if (n < 0) return kAddUserFailed;
  bool ok = WriteRecordAt(UserFile::kUsers, kUserSize, n, user.data());
  const UserIndexRecord index = MakeIndexRecord(user, true);
  ok = ok && WriteRecordAt(UserFile::kIndex, kUserIndexSize, n, index.bytes.data());
  const std::array<std::byte, kLastReadRecordSize> lastRead{};
  ok = ok && WriteRecordAt(UserFile::kLastRead, kLastReadRecordSize, n, lastRead.data());
  if (const int32_t extSize = ExtSize(); ok && extSize > 0)
    ok = WriteRecordAt(UserFile::kExtension, extSize, n, ext.data());
  return ok ? n : kAddUserFailed;
}

bool ChangeUserRecord(int32_t n, void (*change)(UserBytes user, void* context), void* context) {
  if (n < 0 || n >= GetFileSize(UserFileName(UserFile::kUsers), kUserSize)) return false;
  LockFile lock(UserLockFileName(), NodeLockWaitMs());
  if (!lock.Held()) return false;
  UserRecord user;
  ReadRecordAt(UserFile::kUsers, kUserSize, n, user.bytes.data(), false);
  change(user.Bytes(), context);
  return WriteRecordAt(UserFile::kUsers, kUserSize, n, user.bytes.data());
}

bool AddToUserBase() {
  SessionState& s = Session();
  return AddNewUser(std::as_const(s.exitInfo).User(), std::as_const(s.userExt).Bytes()) >= 0;
}

bool UpdateUserRecord() {
  SessionState& s = Session();
  const int32_t record = SessionUserRecord();
  if (!s.UserLoggedOn || record < 0) return false;
  return WriteUserRecord(record, std::as_const(s.exitInfo).User(),
                         std::as_const(s.userExt).Bytes());
}

void GetSessionUser(UserBytes user, UserExtBytes ext) {
  const SessionState& s = Session();
  ConstUserBytes from = s.exitInfo.User();
  std::copy(from.begin(), from.end(), user.begin());
  GetUserExtensions(ext);
}

// Changes memory only. Nothing reaches the files until UpdateUserRecord or AddToUserBase runs.
void SetSessionUser(ConstUserBytes user, ConstUserExtBytes ext) {
  UserBytes to = Session().exitInfo.User();
  std::copy(user.begin(), user.end(), to.begin());
  SetUserExtensions(ext);
}

void GetUserExtensions(UserExtBytes ext) {
  const auto& from = Session().userExt.bytes;
  std::copy(from.begin(), from.end(), ext.begin());
}

void SetUserExtensions(ConstUserExtBytes ext) {
  std::copy(ext.begin(), ext.end(), Session().userExt.bytes.begin());
}

int32_t GetScreenLength() {
  return GetU16(std::as_const(Session().exitInfo).User(), UserRecord::kScreenLength);
}

void SetNewUserDefaults(UserBytes user, UserExtBytes ext) {
  if (ConfigLoaded()) {
    SetNewUserDefaults(*Config().ra, user, ext);
  } else {
    const auto empty = std::make_unique<ConfigRecord>();
    SetNewUserDefaults(*empty, user, ext);
  }
}

void SetNewUserDefaults(const ConfigRecord& config, UserBytes user, UserExtBytes ext) {
  using U = UserRecord;
  using C = ConfigRecord;
  // Fields not set below, such as the name, birth date and password, rely on this and start as
  // zero.
  std::fill(user.begin(), user.end(), std::byte{0});

  PutU16(user, U::kMsgArea, 1);
  PutU16(user, U::kFileArea, 1);
  PutU16(user, U::kFileGroup, 1);
  PutU16(user, U::kMsgGroup, 1);
  PutU8(user, U::kCallCounter, 0);

  // Taken once, so that the first and last dates agree even when midnight passes during the call.
  const std::string today = DateStr();
  // LastTime holds "hh:mm", so a time such as 14:05:30 is cut to its first five characters.
  PutPString(user, U::kLastTime, TimeStr(false, false).substr(0, 5));
  PutPString(user, U::kLastDate, today);
  PutPString(user, U::kFirstDate, today);

  auto bit = [](bool on, uint8_t mask) { return on ? mask : uint8_t{0}; };
  // Some of these tests are inverted, so a configuration of all zeros does not give an attribute
  // of zero: it gives 4E hex here and 07 hex for Attribute2.
  const uint8_t attr = bit(config.U8(C::kNewUserByte1500) != 1, 0x02) |
                       bit(config.U8(C::kNewUserByte1501) != 1, 0x04) |
                       bit(config.U8(C::kNewUserByte1499) == 0, 0x08) |
                       bit(config.U8(C::kNewUserByte2883) == 0, 0x40);
  PutU8(user, U::kAttribute, attr);
  const uint8_t attr2 = bit(config.U8(C::kNewUserByte1542) == 0, 0x01) |
                        bit(config.U8(C::kNewUserByte2501) == 0, 0x02) |
                        bit(config.U8(C::kNewUserByte2691) == 0, 0x04) |
                        bit(config.U8(C::kNewUserByte5334) != 0, 0x20);
  PutU8(user, U::kAttribute2, attr2);

  PutU32(user, U::kFlags, config.NewFlags());
  PutI32(user, U::kCredit, config.NewCredit());
  PutU16(user, U::kSecurity, config.NewSecurity());
  PutU32(user, U::kUploads, config.U8(C::kNewUserByte3660));
  PutU32(user, U::kUploadsK, config.U16(C::kNewUserWord3661));
  PutU16(user, U::kNewUserValue, config.U8(C::kNewUserByte2500));
  // The length of this span decides how much is copied, so it has to fit the 400 bytes of
  // CombinedAreas.
  std::span<const std::byte> areas = config.NewCombinedAreas();
  std::copy(areas.begin(), areas.end(), user.begin() + U::kCombinedAreas.offset);

  const uint8_t days = config.NewSubscriptionDays();
  // Zero days stores an empty date instead of computing one.
  PutPString(user, U::kSubDate, days == 0 ? std::string() : FutureDate(days));

  PutU8(user, U::kScreenWidth, 80);
  PutU8(user, U::kLanguage, config.DefaultLanguage());
  PutU8(user, U::kDateFormat, config.NewDateFormat());
  PutU8(user, U::kAttribute3, 0);  // cleared with the rest of the buffer

  // Unlike user, ext is not cleared first, so a caller that needs known contents when the module
  // cannot run must prepare it beforehand.
  UserExtDefaults(ext);
}

bool BuildFastIndex() {
  FileObjPtr users;
  if (OpenReport(users, UserFileName(UserFile::kUsers), kUserSize, kReadDenyWriters, false,
                 false) != 0 ||
      !users) {
    CloseReport(users);
    return false;
  }
  Replacement index(UserFileName(UserFile::kIndex));
  if (!index.Ready()) {
    CloseReport(users);
    return false;
  }
  const int32_t total = users->FileSize();
  std::vector<std::byte> batch(static_cast<std::size_t>(kScanBatch) * kUserSize);
  int32_t done = 0;
  bool ok = true;
  while (ok && done < total) {
    // For 130 users the passes read 64, 64 and 2 records. A read that returns nothing ends the
    // loop with done below total, which then prevents the commit.
    const int32_t got = users->BlkRead(batch.data(), std::min(kScanBatch, total - done));
    users->IoResult();
    if (got <= 0) break;
    for (int32_t k = 0; k < got && ok; ++k) {
      ConstUserBytes user(batch.data() + static_cast<std::size_t>(k) * kUserSize, kUserRecordSize);
      // The keys go out in the order the users are read, so an entry's position is its record
      // number. No record may be skipped here, deleted ones included.
      ok = index.Write(MakeIndexRecord(user, false).bytes.data(), kUserIndexSize);
    }
    done += got;
  }
  CloseReport(users);
  // Only a complete pass replaces the old index.
  return ok && done == total && index.Commit();
}

bool BuildLastRead() {
  FileObjPtr users;
  if (OpenReport(users, UserFileName(UserFile::kUsers), kUserSize, kReadDenyWriters, false,
                 false) != 0 ||
      !users) {
    CloseReport(users);
    return false;
  }
  // Only the number of users is needed, so users.bbs is closed again before the table is copied.
  const int32_t total = users->FileSize();
  CloseReport(users);

  // A missing table counts as empty: every user gets a zero record.
  FileObjPtr old;
  const int32_t code = OpenReport(old, UserFileName(UserFile::kLastRead), kLastReadRecordSize,
                                  kReadShared, false, false);
  if (code != 0) {
    CloseReport(old);
    // Code 2 means the file does not exist. Any other error stops the rebuild, since going on
    // would replace existing last-read numbers with zeros.
    if (code != 2) return false;
  }
  Replacement table(UserFileName(UserFile::kLastRead));
  if (!table.Ready()) {
    CloseReport(old);
    return false;
  }
  std::vector<std::byte> batch(static_cast<std::size_t>(kScanBatch) * kLastReadRecordSize);
  bool ok = true;
  for (int32_t done = 0; ok && done < total;) {
    const int32_t want = std::min(kScanBatch, total - done);
    int32_t got = 0;
    if (old) {
      // A negative count is raised to 0, because it sets where the zero fill starts and would
      // otherwise point before the batch.
      got = std::max(old->BlkRead(batch.data(), want), 0);
      old->IoResult();
    }
    // Past the old end (or a short last record): zero records.
    std::fill(batch.begin() + static_cast<std::ptrdiff_t>(got) * kLastReadRecordSize,
              batch.begin() + static_cast<std::ptrdiff_t>(want) * kLastReadRecordSize,
              std::byte{0});
    ok = table.Write(batch.data(), want * kLastReadRecordSize);
    // Advances by the records written, not by those read. With 100 users and 70 old records, the
    // second pass wants 36, reads 6 and adds 30 zero records. Old records beyond the number of
    // users are not carried over.
    done += want;
  }
  CloseReport(old);
  return ok && table.Commit();
}

// ---- The user-support module -----------------------------------------------

void SetUserSupportRunner(UserSupportRunner runner) { gUserSupport = runner; }

int32_t GetUserExtSize() {
  if (!gExt->known) {
    gExt->known = true;
    gExt->size = -1;
    std::string answer;
    if (RunUserSupport("0 0", answer)) {
      const int32_t size = FVal(answer);
      if (size > static_cast<int32_t>(kUserExtBufferSize))
        LogEntry('!', "User extension size " + FStr(size) + " exceeds " +
                          FStr(static_cast<int32_t>(kUserExtBufferSize)) +
                          " bytes, extensions not used");
      else
        gExt->size = size;
    }
  }
  Session().UserExtSize = gExt->size;
  return gExt->size;
}

void ForgetUserExtSize() {
  gExt->known = false;
  gExt->size = -1;
}

bool UserExtDefaults(UserExtBytes ext) {
  SessionState& s = Session();
  // The module works directly on the session buffer, so the logged-on user's extension data is put
  // aside here for the time it runs.
  const RecordImage<kUserExtBufferSize> saved = s.userExt;
  std::string answer;
  const bool ran = RunUserSupport("0 2", answer);
  if (ran) std::copy(s.userExt.bytes.begin(), s.userExt.bytes.end(), ext.begin());
  // The caller's buffer may be the session buffer itself: then the defaults
  // are the result and are not undone.
  if (!(ran && ext.data() == s.userExt.bytes.data())) s.userExt = saved;
  return ran;
}

// ---- Flags -----------------------------------------------------------------

bool CheckUserFlags(uint32_t flags, std::string_view flagString) {
  // Starts as true, so a string without a valid pair passes. Flags of 401 hex satisfy "A1B3" but
  // not "A1A2".
  bool all = true;
  ForEachFlag(flagString, [&](std::string_view, uint32_t mask) {
    if ((flags & mask) == 0) all = false;
  });
  return all;
}

void SetUserFlags(uint32_t& flags, std::string_view flagString) {
  ForEachFlag(flagString, [&](std::string_view pair, uint32_t mask) {
    // Setting a flag that is already on is logged too, and the log shows the pair in the case it
    // was given.
    flags |= mask;
    LogEntry('>', "Flag " + std::string(pair) + " set ON");
  });
}

void ResetUserFlags(uint32_t& flags, std::string_view flagString) {
  ForEachFlag(flagString, [&](std::string_view pair, uint32_t mask) {
    flags &= ~mask;
    LogEntry('>', "Flag " + std::string(pair) + " set OFF");
  });
}

void ToggleUserFlags(uint32_t& flags, std::string_view flagString) {
  // Nothing is logged here, and naming the same flag twice leaves it unchanged.
  ForEachFlag(flagString, [&](std::string_view, uint32_t mask) { flags ^= mask; });
}

// With a = 5, b = 4 passes, while b = 6 fails because only bit 2 is shared. A b of 0 demands
// nothing and passes.
bool CmpUserFlags(uint32_t a, uint32_t b) { return (a & b) == b; }

}  // namespace kiv
