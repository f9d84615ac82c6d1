/*
 * Fills an exit-information record when a user logs on and books the call when it ends.
 * GetExitinfoInfo puts images of sysinfo.bbs and timelog.bbs into the record; UpdateStatistics
 * later changes the session's sysinfo image and writes both images back whole, so it depends on
 * that earlier load. LoadLimitInfo turns the minutes used and the connection speed into the
 * session's remaining time and download limit. GetExitinfoInfo copies whatever DownloadLimit the
 * session holds at that moment; a later LoadLimitInfo does not change the copy.
 */
#include "bbsdata/stats.h"

#include <algorithm>
#include <array>

#include "bbsdata/config.h"
#include "platform/fileobj.h"
#include "platform/fileutil.h"
#include "platform/workfile.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "support/dates.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kShareRead = kAccessRead | kDenyNone;
constexpr int32_t kShareWrite = kAccessWrite | kDenyNone;

// "hh:mm" of now.
std::string ClockTime() { return TimeStr(false, false).substr(0, 5); }

// Reads exactly out.size() bytes from the start of name; false (out
// untouched) when the file does not open or is shorter.
bool ReadWholeRecord(const std::string& name, std::span<std::byte> out) {
  FileObjPtr file;
  if (OpenReport(file, name, 1, kShareRead, false, false) != 0) return false;
  // The scratch buffer keeps a short read from leaving half a record in out. Its size also caps
  // the number of bytes read.
  std::array<std::byte, ExitInfoRecord::kSize> buffer{};
  const auto count = static_cast<int32_t>(std::min(out.size(), buffer.size()));
  const bool whole = file->BlkRead(buffer.data(), count) == count && file->IoResult() == 0;
  CloseReport(file);
  if (whole) std::copy_n(buffer.begin(), count, out.begin());
  return whole;
}

// Overwrites the start of name with record, creating the file when missing.
void WriteWholeRecord(const std::string& name, std::span<const std::byte> record) {
  if (!CreateIfMissing(name)) return;
  FileObjPtr file;
  if (OpenReport(file, name, 1, kShareWrite, false, false) != 0) return;
  file->Seek(0);
  file->BlkWrite(record.data(), static_cast<int32_t>(record.size()));
  file->IoResult();
  CloseReport(file);
}

// Stops at 255 because the counter is one byte: 254 becomes 255 and stays there, where a plain
// increment would wrap to 0.
void RaiseCounter(std::span<std::byte> user, std::size_t offset) {
  const uint8_t v = GetU8(user, offset);
  if (v != 255) PutU8(user, offset, static_cast<uint8_t>(v + 1));
}

// The download-limit words of a limits record, by the lowest speed each
// covers, ascending.
struct SpeedWord {
  uint16_t fromBaud;
  uint8_t offset;
};
// Rows must stay in ascending order of speed, since DownloadLimitOffset keeps the last row that
// fits. The offsets follow no such order: 33600 is at 65, 38400 at 24.
constexpr std::array<SpeedWord, 19> kSpeedWords{{
    {0, 26},     {300, 4},    {1200, 6},   {2400, 8},   {4800, 10},  {7200, 12},  {9600, 14},
    {12000, 16}, {14400, 18}, {16800, 20}, {19200, 22}, {21600, 38}, {26400, 42}, {28800, 44},
    {31200, 63}, {33600, 65}, {38400, 24}, {57600, 46}, {64000, 48},
}};

// The words that are cut to 32767 after loading.
constexpr uint8_t kLimitWords[] = {2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22,
                                   24, 26, 38, 40, 42, 44, 46, 48, 63, 65, 67};

}  // namespace

std::string SysInfoFileName() { return GetSysPath() + "sysinfo.bbs"; }
std::string LastCallFileName() { return GetSysPath() + "lastcall.bbs"; }

// ---- Exit information ------------------------------------------------------------

void GetExitinfoInfo(ExitInfoRecord& record) {
  // user is a view into record, so the changes below land in the record itself. A second call on
  // the same record counts the call twice.
  const std::span<std::byte> user = record.User();
  PutU32(user, UserRecord::kNoCalls, GetU32(user, UserRecord::kNoCalls) + 1);
  const std::string today = DateStr();
  // Today's minutes and KB restart when the last call was on another date. kLastDate is compared
  // but not updated here, so the record still shows the earlier date afterwards.
  if (GetPString(user, UserRecord::kLastDate) != today) {
    PutI16(user, UserRecord::kElapsed, 0);
    PutU32(user, UserRecord::kTodayK, 0);
  }
  ReadSysinfoBbs(record.SysInfo());
  RaiseCounter(user, UserRecord::kCallCounter);
  RaiseCounter(user, UserRecord::kCallCounter2);

  record.SetStr(ExitInfoRecord::kLoginTime, ClockTime());
  record.SetStr(ExitInfoRecord::kLoginDate, today);
  const SessionState& session = Session();
  record.SetU32(ExitInfoRecord::kSecurityCopy, GetU16(user, UserRecord::kSecurity));
  record.SetU16(ExitInfoRecord::kDownloadKb, static_cast<uint16_t>(session.DownloadLimit));
  record.SetU32(ExitInfoRecord::kPasswordCrcCopy, GetU32(user, UserRecord::kPasswordCrc));
  record.SetU8(ExitInfoRecord::kInfoFilled, 1);
  const uint8_t attribute2 = GetU8(user, UserRecord::kAttribute2);
  record.SetU8(ExitInfoRecord::kUserFlagCopy, (attribute2 & UserRecord::kAttr2DisplayB) ? 1 : 0);
  record.SetU8(ExitInfoRecord::kDisplayFlagCopy, session.DisplayFlagC ? 1 : 0);

  const std::string timeLogName = DataFileName(DataFile::kTimelogBbs);
  FileObjPtr file;
  if (OpenReport(file, timeLogName, 1, kShareRead, false, false) == 0) {
    // Whatever the file holds is the copy; a short file leaves the rest.
    std::array<std::byte, TimeLogRecord::kSize> buffer{};
    const int32_t got = file->BlkRead(buffer.data(), TimeLogRecord::kSize);
    file->IoResult();
    CloseReport(file);
    if (got > 0) std::copy_n(buffer.begin(), got, record.TimeLog().begin());
    // A file that opens is left as it is, even when empty; the fresh record below is for one that
    // does not open.
    return;
  }
  TimeLogRecord fresh;
  fresh.SetStr(TimeLogRecord::kStartDate, today);
  std::copy(fresh.bytes.begin(), fresh.bytes.end(), record.TimeLog().begin());
  OpenReport(file, timeLogName, 1, kAccessReadWrite | kDenyNone, true, true);
  WriteReport(*file, fresh.bytes.data(), TimeLogRecord::kSize);
  CloseReport(file);
}

void ReadSysinfoBbs(std::span<std::byte, SysInfoRecord::kSize> record) {
  ReadWholeRecord(SysInfoFileName(), record);
}

// ---- Limits ---------------------------------------------------------------------------

std::size_t DownloadLimitOffset(uint16_t baud) {
  // 11520 is matched exactly, ahead of the table, whose bands would give it the 9600 word at 14.
  // Other speeds take the highest row not above them: 100 gives 26, 33600 gives 65, 40000 gives
  // 24.
  if (baud == 11520) return LimitsRecord::kSpeed11520;
  std::size_t offset = kSpeedWords.front().offset;
  for (const SpeedWord& w : kSpeedWords)
    if (baud >= w.fromBaud) offset = w.offset;
  return offset;
}

void LoadLimitInfo(uint16_t level) {
  SessionState& session = Session();
  LimitsRecord& limits = session.limits;
  // Cleared before the open so that a missing limits.ra leaves zeros and not the limits of an
  // earlier level. The loop relies on it too: the cleared level is 0, so a request for level 0
  // ends it before the first read.
  limits.Clear();
  FileObjPtr file;
  if (OpenReport(file, DataFileName(DataFile::kLimitsRa), 1, kShareRead, false, false) != 0) return;
  // The record of the level, else of the highest level below it, else the
  // first one; level 0 keeps the cleared record.
  bool first = true;
  LimitsRecord next;
  // Expects the file in ascending order of level. With records 10, 20 and 50, level 30 stores 10,
  // then 20, and stops at 50 with 20 kept; level 5 takes 10 because it is the first; level 90 runs
  // to the end and keeps 50.
  while (limits.Level() != level) {
    if (file->BlkRead(next.bytes.data(), LimitsRecord::kSize) != LimitsRecord::kSize) break;
    if (next.Level() >= level) {
      if (next.Level() == level || first) limits = next;
      break;
    }
    limits = next;
    first = false;
  }
  file->IoResult();
  CloseReport(file);

  for (uint8_t offset : kLimitWords)
    limits.SetU16(offset, std::min(limits.U16(offset), LimitsRecord::kUnlimited));

  ExitInfoRecord& exitInfo = session.exitInfo;
  const uint16_t minutes = limits.MinutesPerDay();
  if (minutes != LimitsRecord::kUnlimited) {
    // Subtracted in 32 bits and floored at 0: 60 minutes a day with 75 used gives -15, which would
    // turn into 65521 in the unsigned field.
    const int32_t left = int32_t{minutes} - GetI16(exitInfo.User(), UserRecord::kElapsed);
    exitInfo.SetU16(ExitInfoRecord::kMinutesLeft, static_cast<uint16_t>(std::max(left, 0)));
  }
  session.DownloadLimit = limits.U16(DownloadLimitOffset(exitInfo.Baud()));
}

// ---- Statistics ----------------------------------------------------------------------

void UpdateStatistics() {
  SessionState& session = Session();
  ExitInfoRecord& exitInfo = session.exitInfo;
  const auto user = exitInfo.User();
  const bool loggedOn = session.UserLoggedOn;
  const std::string lastCallName = LastCallFileName();

  // The old day's list has to go before CreateIfMissing runs, which then starts the new one for
  // this call.
  if (loggedOn && Getfiledate(lastCallName) != DateStr()) EraseFile(lastCallName);

  if (loggedOn && CreateIfMissing(lastCallName)) {
    FileObjPtr file;
    if (OpenReport(file, lastCallName, 1, kShareWrite, false, false) == 0) {
      const int32_t node = session.NodeNumber;
      const bool web = node >= 1000;
      LastCallRecord call;
      // The field is one byte, so node 300 is stored as 44, while a web node gets the fixed value
      // 255.
      call.SetU8(LastCallRecord::kLine, web ? 255 : static_cast<uint8_t>(node & 0xFF));
      call.SetStr(LastCallRecord::kName, GetPString(user, UserRecord::kName));
      call.SetStr(LastCallRecord::kHandle, GetPString(user, UserRecord::kHandle));
      call.SetStr(LastCallRecord::kCity, GetPString(user, UserRecord::kLocation));
      call.SetU16(LastCallRecord::kBaud, exitInfo.Baud());
      call.SetU32(LastCallRecord::kNoCalls, GetU32(user, UserRecord::kNoCalls));
      call.SetStr(LastCallRecord::kLogonTime, web ? "Kiv" : exitInfo.LoginTime());
      call.SetStr(LastCallRecord::kLogoffTime, web ? "WEB" : ClockTime());
      if (GetU8(user, UserRecord::kAttribute2) & UserRecord::kAttr2Hidden)
        call.SetU8(LastCallRecord::kAttribute, LastCallRecord::kAttrHidden);
      file->Seek(file->FileSize());
      file->BlkWrite(call.bytes.data(), LastCallRecord::kSize);
      file->IoResult();
      CloseReport(file);
    }
  }

  const std::span<std::byte> sysInfo = exitInfo.SysInfo();
  // Without a logged-on user the total still rises in the session's image, but the write further
  // down is skipped and the file does not see it.
  const int32_t total = GetI32(sysInfo, SysInfoRecord::kTotalCalls) + 1;
  PutI32(sysInfo, SysInfoRecord::kTotalCalls, total);
  if (loggedOn) {
    PutPString(sysInfo, SysInfoRecord::kLastCaller, GetPString(user, UserRecord::kName));
    PutPString(sysInfo, SysInfoRecord::kLastHandle, GetPString(user, UserRecord::kHandle));
  }
  const std::span<std::byte> reserved = FieldBytes(sysInfo, SysInfoRecord::kReserved);
  std::fill(reserved.begin(), reserved.end(), std::byte{0});

  // With a negative total sysinfo.bbs is left as it is on disk, while timelog.bbs is still
  // written.
  if (loggedOn && total >= 0) WriteWholeRecord(SysInfoFileName(), sysInfo);
  if (loggedOn) WriteWholeRecord(DataFileName(DataFile::kTimelogBbs), exitInfo.TimeLog());
}

// ---- msginf ---------------------------------------------------------------------------

void WriteMsgInf(std::string_view text1, std::string_view text2, std::string_view text3,
                 std::string_view text4, std::string_view text5, bool flag) {
  FileObj file;
  file.Assign("msginf");
  file.SetOpenMode(kAccessWrite | kDenyNone);
  if (!file.Create(1)) {
    file.IoResult();
    return;
  }
  // An empty text still produces its CR LF, so YES or NO stays on the sixth line as long as none
  // of the texts contains a line break.
  std::string text;
  for (std::string_view line :
       {text1, text2, text3, text4, text5, std::string_view(flag ? "YES" : "NO")}) {
    text += line;
    text += "\r\n";
  }
  file.WriteText(text);
  file.Close();
  file.IoResult();
}

}  // namespace kiv
