/*
 * Runs the logon, limits, statistics and msginf functions against real files in temporary
 * directories and checks what they leave behind. A test writes its input files, fills the
 * process-wide session, calls one or more kiv functions and then reads back the exit record or the
 * files. The user record is a span inside the exit record, so a change made through either shows
 * in the other. Expected values are mostly given as raw byte offsets, so a layout mistake in the
 * accessors cannot hide itself. Code that depends on the current directory runs in a child
 * process.
 */
#include "bbsdata/session.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "bbsdata/stats.h"
#include "online_fixture.h"
#include "support/dates.h"

namespace {

using kiv::ExitInfoRecord;
using kiv::Session;
using onlinetest::ByteAt;
using onlinetest::DwordAt;
using onlinetest::Image;
using onlinetest::SetSessionUser;
using onlinetest::StrAt;
using onlinetest::WordAt;

class SessionTest : public onlinetest::Board {
 protected:
  ExitInfoRecord& Exit() { return Session().exitInfo; }
  std::span<std::byte> User() { return Exit().User(); }
  // Copies raw exit record bytes into a string, so that an area of the record can be compared
  // directly with the contents of a file.
  std::string ExitBytes(std::size_t offset, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(Exit().bytes[offset + i]);
    return s;
  }
  // Two days back always falls on an earlier local date, even when a clock change makes one day 25
  // hours long. A failed ASSERT here leaves only this helper, not the calling test.
  void SetMtimeDaysAgo(const std::string& path, int days) {
    struct utimbuf t;
    t.actime = t.modtime = std::time(nullptr) - days * 86400;
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
  }
};

// Local date 24 hours ago, in the form the records store, for example 12-31-25. Those eight
// characters plus the length byte fill a nine-byte date field exactly.
std::string Yesterday() {
  std::time_t t = std::time(nullptr) - 86400;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%m-%d-%y", &tm);
  return text;
}

TEST_F(SessionTest, SessionStartsInItsStartUpState) {
  const kiv::SessionState& s = Session();
  EXPECT_EQ(s.NodeNumber, 1);
  EXPECT_EQ(s.StartDay, 0);
  EXPECT_EQ(s.DownloadLimit, 0);
  EXPECT_FALSE(s.UserLoggedOn);
  EXPECT_TRUE(s.descriptionCache);
  EXPECT_EQ(s.exitInfo.bytes, ExitInfoRecord().bytes);  // all zero

  // The user record lies at 241: user field k at 241 + k.
  SetSessionUser("Joe", "Alias");
  // Strings start with a length byte, so offset 241 holds 3 for Joe. The alias starts at user
  // offset 266, and the extra 1 in the next check skips its length byte to reach the A.
  EXPECT_EQ(std::to_integer<int>(s.exitInfo.bytes[241]), 3);
  EXPECT_EQ(std::to_integer<char>(s.exitInfo.bytes[241 + 266 + 1]), 'A');
}

// ---- Exit information -------------------------------------------------------------

TEST_F(SessionTest, GetExitinfoInfoFillsTheRecordForALogon) {
  const std::string sysinfo = Image(168).Dword(0, 41).Str(4, "Last Caller").Str(40, "LC").bytes;
  // The words after the date start at 9 and take two bytes each, so index 13 lies at offset 35.
  // Distinct values in separate places show that the whole record is copied, not just the date.
  const std::string timelog = Image(71).Str(0, "01-01-26").Word(9 + 2 * 13, 99).Word(57, 5).bytes;
  Write("sysinfo.bbs", sysinfo);
  Write("timelog.bbs", timelog);
  Configure();

  SetSessionUser("Joe", "", "", 4, 0, 0x02);
  auto user = User();
  // A last date before today makes this call the first of a new day, which is what resets the two
  // daily totals set below. It has to be in place before GetExitinfoInfo runs.
  kiv::PutPString(user, kiv::Field{425, 9}, Yesterday());  // LastDate
  kiv::PutU32(user, 383, 0xCAFEBABE);                      // PasswordCrc
  kiv::PutU16(user, 450, 20);                              // Security
  kiv::PutU32(user, 476, 500);                             // KB today
  kiv::PutI16(user, 480, 30);                              // Elapsed
  // The byte at 484 counts up from 7 to 8, while the one at 960 already holds the largest byte
  // value and must stay at 255 instead of wrapping to 0.
  kiv::PutU8(user, 484, 7);
  kiv::PutU8(user, 960, 255);
  Session().DownloadLimit = 1234;
  Session().DisplayFlagC = true;

  kiv::GetExitinfoInfo(Exit());

  EXPECT_EQ(kiv::GetU32(user, 456), 5u);  // NoCalls + 1
  EXPECT_EQ(kiv::GetI16(user, 480), 0);   // a new day
  EXPECT_EQ(kiv::GetU32(user, 476), 0u);
  EXPECT_EQ(kiv::GetU8(user, 484), 8);
  EXPECT_EQ(kiv::GetU8(user, 960), 255);
  // The areas lie back to back: sysinfo fills 2 to 169, timelog 170 to 240, and the user record
  // follows at 241.
  EXPECT_EQ(ExitBytes(2, 168), sysinfo);
  EXPECT_EQ(ExitBytes(170, 71), timelog);
  EXPECT_EQ(Exit().LoginDate(), kiv::DateStr());
  // Only the HH:MM shape is checked, because the clock may move on between the call and the
  // comparison.
  EXPECT_EQ(Exit().LoginTime().size(), 5u);
  EXPECT_EQ(Exit().LoginTime()[2], ':');
  // The exit record keeps its own copies of some values: the security level 20 from user offset
  // 450, the session's download limit and the password CRC.
  EXPECT_EQ(Exit().U32(1295), 20u);
  EXPECT_EQ(Exit().U16(1305), 1234);
  EXPECT_EQ(Exit().U32(1313), 0xCAFEBABEu);
  EXPECT_EQ(Exit().U8(2263), 1);
  EXPECT_EQ(Exit().U8(2275), 1);
  EXPECT_EQ(Exit().U8(2276), 1);

  // A user who last called today keeps the day's totals.
  kiv::PutPString(user, kiv::Field{425, 9}, kiv::DateStr());
  // With today's date the 30 minutes survive the second run, but the call itself still counts, so
  // the number of calls goes from 5 to 6.
  kiv::PutI16(user, 480, 30);
  kiv::GetExitinfoInfo(Exit());
  EXPECT_EQ(kiv::GetI16(user, 480), 30);
  EXPECT_EQ(kiv::GetU32(user, 456), 6u);
}

TEST_F(SessionTest, GetExitinfoInfoStartsAMissingTimelog) {
  // Found nowhere, timelog.bbs is created in the current directory.
  kivtest::TempDir cwd;
  // The child keeps the change of directory away from the other tests in this process.
  auto r = kivtest::RunInChild([&] {
    if (::chdir(cwd.path().c_str()) != 0) ::_exit(2);
    Configure();
    SetSessionUser("Joe", "");
    Exit().bytes[2] = std::byte{0x55};  // no sysinfo.bbs: the copy stays as it was
    // The filler covers all 71 timelog bytes, so the comparison below also proves that everything
    // after the date is zeroed.
    for (std::size_t i = 170; i < 241; ++i) Exit().bytes[i] = std::byte{0x77};
    kiv::GetExitinfoInfo(Exit());

    const std::string expected = Image(71).Str(0, kiv::DateStr()).bytes;
    EXPECT_EQ(ExitBytes(170, 71), expected);
    EXPECT_EQ(kivtest::ReadFile(cwd / "timelog.bbs"), expected);
    EXPECT_EQ(std::to_integer<int>(Exit().bytes[2]), 0x55);
    // Failed expectations in the child are not recorded in the parent. The exit status carries the
    // result across, and status 2 marks a failed chdir.
    if (::testing::Test::HasFailure()) ::_exit(1);
  });
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

TEST_F(SessionTest, ReadSysinfoBbsNeedsAWholeRecord) {
  std::array<std::byte, 168> record{};
  record[0] = std::byte{9};
  // 100 bytes are less than the 168 of a record, so the 9 must survive. The second file is longer
  // than a record, and only its first 168 bytes count.
  Write("sysinfo.bbs", std::string(100, 'x'));
  kiv::ReadSysinfoBbs(record);
  EXPECT_EQ(std::to_integer<int>(record[0]), 9);
  Write("sysinfo.bbs", Image(168).Dword(0, 77).Str(4, "Amy").bytes + "trailing");
  kiv::ReadSysinfoBbs(record);
  EXPECT_EQ(kiv::GetI32(record, 0), 77);
  EXPECT_EQ(kiv::GetPString(record, kiv::Field{4, 36}), "Amy");
}

// ---- Limits -------------------------------------------------------------------------

// A limits.ra record: level, minutes, and every download word set to
// level * 100 + offset (so each word tells where it came from).
std::string Limits(uint16_t level, uint16_t minutes) {
  Image r(80);
  r.Word(0, level).Word(2, minutes);
  for (std::size_t off = 4; off + 2 <= 80; off += 2)
    r.Word(off, static_cast<uint16_t>(level * 100 + off));
  // These odd offsets overlap the even words written above, so they are set last to keep their own
  // values. At level 10 the word at 67 then reads 1067, while the even words from 62 to 68 no
  // longer follow the rule.
  for (std::size_t off : {63, 65, 67}) r.Word(off, static_cast<uint16_t>(level * 100 + off));
  return r.bytes;
}

TEST_F(SessionTest, LoadLimitInfoFindsTheLevelsRecord) {
  Write("limits.ra", Limits(10, 60) + Limits(20, 90) + Limits(30, 120));
  Configure();
  // The highest level not above the request is used, so 25 gives 20 and 40 gives 30. A request
  // below the lowest level takes the lowest record, so 5 gives 10, and 0 clears the limits.
  struct Case {
    uint16_t requested, used;
  } cases[] = {{25, 20}, {5, 10}, {40, 30}, {20, 20}, {10, 10}, {30, 30}, {0, 0}};
  for (const Case& c : cases) {
    kiv::LoadLimitInfo(c.requested);
    EXPECT_EQ(Session().limits.Level(), c.used) << "level " << c.requested;
  }
  kiv::LoadLimitInfo(0);  // the cleared record
  EXPECT_EQ(Session().limits.bytes, kiv::LimitsRecord().bytes);
}

TEST_F(SessionTest, LoadLimitInfoDerivesMinutesAndDownloadLimit) {
  Write("limits.ra", Limits(10, 60) + Limits(20, 32767) + Limits(30, 40000) +
                         Image(80).Word(0, 50).Word(2, 10).Word(26, 50000).bytes);
  Configure();
  auto setElapsed = [&](int16_t e) { kiv::PutI16(User(), 480, e); };
  auto minutesLeft = [&] { return Exit().MinutesLeft(); };

  // Minutes left are the daily minutes less the elapsed ones, never below zero: 60 - 75 gives 0,
  // 60 - 15 gives 45, and a negative elapsed time adds, so 60 + 5 gives 65.
  setElapsed(75);
  kiv::LoadLimitInfo(10);
  EXPECT_EQ(minutesLeft(), 0);
  setElapsed(15);
  kiv::LoadLimitInfo(10);
  EXPECT_EQ(minutesLeft(), 45);
  setElapsed(-5);
  kiv::LoadLimitInfo(10);
  EXPECT_EQ(minutesLeft(), 65);
  kiv::LoadLimitInfo(20);  // unlimited: kept
  EXPECT_EQ(minutesLeft(), 65);
  kiv::LoadLimitInfo(30);  // cut to 32767, so unlimited too
  EXPECT_EQ(Session().limits.MinutesPerDay(), 32767);
  EXPECT_EQ(minutesLeft(), 65);
  // The baud rate is still 0 here, which selects the word at offset 26, and its 50000 is cut to
  // the largest signed 16-bit value.
  kiv::LoadLimitInfo(50);
  EXPECT_EQ(Session().DownloadLimit, 32767);  // download words are cut as well

  // Neighbouring rates pin down both sides of the thresholds. 11520 matches only exactly, as 11519
  // and 11521 both use offset 14. At level 10 the limit is 1000 plus the offset, so 9600 baud
  // gives 1014 and the result names the word that was read.
  struct Case {
    uint16_t baud;
    int32_t offset;
  } cases[] = {{0, 26},     {299, 26},   {300, 4},    {1199, 4},   {1200, 6},   {2400, 8},
               {4800, 10},  {7200, 12},  {9600, 14},  {11519, 14}, {11520, 67}, {11521, 14},
               {12000, 16}, {14400, 18}, {16800, 20}, {19200, 22}, {21599, 22}, {21600, 38},
               {24000, 38}, {26399, 38}, {26400, 42}, {28800, 44}, {31200, 63}, {33600, 65},
               {38399, 65}, {38400, 24}, {57599, 24}, {57600, 46}, {64000, 48}, {65535, 48}};
  for (const Case& c : cases) {
    Exit().SetU16(ExitInfoRecord::kBaud, c.baud);
    kiv::LoadLimitInfo(10);
    EXPECT_EQ(Session().DownloadLimit, 1000 + c.offset) << "baud " << c.baud;
  }
}

TEST_F(SessionTest, LoadLimitInfoWithoutTheFileKeepsTheSessionValues) {
  Exit().SetU16(ExitInfoRecord::kMinutesLeft, 33);
  Session().DownloadLimit = 44;
  // A level left over from before makes the clearing visible: the limits record is emptied even
  // without a file, while the minutes and the download limit stay.
  Session().limits.SetU16(0, 5);
  kiv::LoadLimitInfo(10);
  EXPECT_EQ(Session().limits.bytes, kiv::LimitsRecord().bytes);
  EXPECT_EQ(Exit().MinutesLeft(), 33);
  EXPECT_EQ(Session().DownloadLimit, 44);
}

// ---- Statistics ------------------------------------------------------------------------

class StatisticsTest : public SessionTest {
 protected:
  void SetUp() override {
    // Being empty, the file also shows whether UpdateStatistics wrote its 71 bytes or left it
    // alone.
    Write("timelog.bbs", "");  // so that its name resolves to the system directory
    Configure();
  }
  void LogOn(const std::string& name, const std::string& handle, int32_t node,
             uint8_t attribute2 = 0) {
    SetSessionUser(name, handle, "Utrecht", 70000, 0, attribute2);
    Session().NodeNumber = node;
    Session().UserLoggedOn = true;
    Exit().SetU16(ExitInfoRecord::kBaud, 9600);
    Exit().SetStr(ExitInfoRecord::kLoginTime, "08:15");
    kiv::PutI32(Exit().SysInfo(), 0, 41);
    // The two name fields end at 76. The filler behind them must not reach sysinfo.bbs, whose
    // expected image is zero from there on.
    std::fill(Exit().SysInfo().begin() + 76, Exit().SysInfo().end(), std::byte{0x33});
    auto timelog = Exit().TimeLog();
    kiv::PutPString(timelog, kiv::Field{0, 9}, "12-01-26");
    kiv::PutU16(timelog, 9 + 2 * 8, 17);
  }
};

TEST_F(StatisticsTest, AWebLogoutBooksTheCall) {
  Write("lastcall.bbs", std::string(118, 'o'));
  // The age of lastcall.bbs decides whether it is replaced or extended, so this old record must be
  // gone afterwards.
  SetMtimeDaysAgo(File("lastcall.bbs"), 2);  // yesterday's calls
  LogOn("Joe Bloggs", "Joe", 1001, 0x08);
  kiv::UpdateStatistics();

  const std::string calls = Read("lastcall.bbs");
  ASSERT_EQ(calls.size(), 118u);  // a new file for today
  // Node 1001 does not fit into a byte, and a web call is stored as 255 rather than as the low
  // byte, which would be 233.
  EXPECT_EQ(ByteAt(calls, 0), 255);
  EXPECT_EQ(StrAt(calls, 1), "Joe Bloggs");
  EXPECT_EQ(StrAt(calls, 37), "Joe");
  EXPECT_EQ(StrAt(calls, 73), "Utrecht");
  EXPECT_EQ(WordAt(calls, 99), 9600);
  EXPECT_EQ(DwordAt(calls, 101), 70000u);
  EXPECT_EQ(StrAt(calls, 105), "Kiv");
  EXPECT_EQ(StrAt(calls, 111), "WEB");
  EXPECT_EQ(ByteAt(calls, 117), 1);  // hidden

  const std::string sysinfo = Read("sysinfo.bbs");
  EXPECT_EQ(sysinfo, Image(168).Dword(0, 42).Str(4, "Joe Bloggs").Str(40, "Joe").bytes);
  // The timelog is written just as the session holds it; the 17 is not raised at logout.
  EXPECT_EQ(Read("timelog.bbs"), Image(71).Str(0, "12-01-26").Word(9 + 16, 17).bytes);
}

TEST_F(StatisticsTest, ABoardLineCallIsAppendedToToday) {
  Write("lastcall.bbs", std::string(118, 'o'));  // today's file
  Write("sysinfo.bbs", std::string(300, 'x'));
  LogOn("Amy", "", 7);
  kiv::UpdateStatistics();

  const std::string calls = Read("lastcall.bbs");
  ASSERT_EQ(calls.size(), 236u);
  // The file was written a moment ago and so counts as today's. The new 118-byte record follows
  // the old one, giving 236 bytes.
  const std::string call = calls.substr(118);
  EXPECT_EQ(ByteAt(call, 0), 7);
  EXPECT_EQ(StrAt(call, 105), "08:15");
  EXPECT_EQ(StrAt(call, 111).size(), 5u);
  EXPECT_EQ(StrAt(call, 111)[2], ':');
  EXPECT_EQ(ByteAt(call, 117), 0);
  const std::string sysinfo = Read("sysinfo.bbs");
  EXPECT_EQ(sysinfo.substr(0, 168), Image(168).Dword(0, 42).Str(4, "Amy").Str(40, "").bytes);
  EXPECT_EQ(sysinfo.substr(168), std::string(132, 'x'));  // overwritten at 0, not truncated
}

// The total in memory rises from 41 to 42, but neither lastcall.bbs nor sysinfo.bbs is created,
// and the empty timelog stays empty.
TEST_F(StatisticsTest, WithoutALoggedOnUserOnlyTheCounterMoves) {
  LogOn("Joe", "", 1001);
  Session().UserLoggedOn = false;
  kiv::UpdateStatistics();
  EXPECT_EQ(kiv::GetI32(Exit().SysInfo(), 0), 42);
  EXPECT_EQ(kiv::GetPString(Exit().SysInfo(), kiv::Field{4, 36}), "");
  for (const char* f : {"lastcall.bbs", "sysinfo.bbs"})
    EXPECT_FALSE(kivtest::PathExists(File(f))) << f;
  EXPECT_EQ(Read("timelog.bbs"), "");
}

TEST_F(StatisticsTest, ANegativeTotalIsNotWritten) {
  LogOn("Joe", "", 3);
  // Counting the call turns -5 into -4, still negative, so only sysinfo.bbs is skipped while the
  // other two files are written.
  kiv::PutI32(Exit().SysInfo(), 0, -5);
  kiv::UpdateStatistics();
  EXPECT_FALSE(kivtest::PathExists(File("sysinfo.bbs")));
  EXPECT_TRUE(kivtest::PathExists(File("lastcall.bbs")));
  EXPECT_EQ(Read("timelog.bbs").size(), 71u);
}

// ---- msginf ---------------------------------------------------------------------------

TEST_F(SessionTest, WriteMsgInfWritesSixLines) {
  // WriteMsgInf writes to the current directory, so the child moves to the system directory, where
  // Read looks.
  auto r = kivtest::RunInChild([&] {
    if (::chdir(sys.path().c_str()) != 0) ::_exit(2);
    kiv::WriteMsgInf("one", "two", "", "four", "five", false);
  });
  ASSERT_EQ(r.exitStatus, 0);
  // An empty argument still takes up its own line, which keeps the later lines in their places.
  EXPECT_EQ(Read("msginf"), "one\r\ntwo\r\n\r\nfour\r\nfive\r\nNO\r\n");
  // The second text is 20 bytes against 28 for the first, so a file that was not truncated would
  // show 8 leftover bytes.
  r = kivtest::RunInChild([&] {
    if (::chdir(sys.path().c_str()) != 0) ::_exit(2);
    kiv::WriteMsgInf("a", "b", "c", "d", "e", true);
  });
  EXPECT_EQ(Read("msginf"), "a\r\nb\r\nc\r\nd\r\ne\r\nYES\r\n");  // truncated first
}

}  // namespace
