// Area and group records found by number with and without their fast
// indexes, read from whole, truncated and damaged files; the access rules as
// tables of records and session users.
#include "bbsdata/areas.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bbsdata/access.h"
#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "record_image.h"
#include "testutil.h"

namespace {

using kiv::DataFile;
using kivtest::Image;
using kivtest::WriteFile;

// A whole message area record of 224 bytes with the number at offset 0 and the name at 4; the
// tests cut the result with substr to get a damaged one.
std::string MsgArea(uint16_t number, const std::string& name) {
  return Image(224).Word(0, number).Str(4, name).bytes;
}
std::string FileArea(uint16_t number, const std::string& name, const std::string& path) {
  return Image(168).Word(0, number).Str(4, name).Str(46, path).bytes;
}
// Unlike the area records, the name follows the number directly, at offset 2.
std::string Group(uint16_t number, const std::string& name) {
  return Image(153).Word(0, number).Str(2, name).bytes;
}
// Entry k belongs to number k + 1 and holds a 1-based record position, 0 for none. {0, 0, 1} says
// that area 3 is record 1.
std::string Rdx(const std::vector<uint16_t>& entries) {
  Image i(2 * entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) i.Word(2 * k, entries[k]);
  return i.bytes;
}

// Points the six area and group file names into a temporary directory. No file exists until a test
// writes it, so a missing file or index is the starting state.
class AreaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, as the loop writes into the configuration.
    kiv::AllocateConfiguration();
    for (DataFile f : {DataFile::kMessagesRa, DataFile::kMessagesKiv, DataFile::kFilesRa,
                       DataFile::kFilesKiv, DataFile::kMgroupsRa, DataFile::kFgroupsRa})
      kiv::Config().dataFileNames[static_cast<std::size_t>(f)] =
          dir / std::string(kiv::BareDataFileName(f));
    kiv::ResetSession();
  }
  void TearDown() override {
    // Drops the paths into this test's directory, so that later tests don't see them.
    kiv::Config() = kiv::ConfigHolder{};
    kiv::ResetSession();
  }
  void Write(const std::string& name, const std::string& bytes) { WriteFile(dir / name, bytes); }
  kivtest::TempDir dir;
};

TEST_F(AreaFiles, AreaNumbersThroughTheIndexAndByScanning) {
  // Areas 3, 7 and 5 in records 1 to 3, a cut fourth record claiming area 9.
  Write("files.ra", FileArea(3, "Three", "/f/3") + FileArea(7, "Seven", "/f/7") +
                        FileArea(5, "Five", "/f/5") + FileArea(9, "Nine", "/f/9").substr(0, 100));
  EXPECT_EQ(kiv::Ra250Area(7), 2);
  EXPECT_EQ(kiv::Ra250Area(5), 3);
  EXPECT_EQ(kiv::Ra250Area(9), 0);  // only in the cut record
  EXPECT_EQ(kiv::Ra250Area(4), 0);
  EXPECT_EQ(kiv::Ra250Area(-2), 0);  // counts as 1

  // With the index only its entries count; entries past either end find nothing.
  // A request looks for a missing index once: it counts from the next one on.
  Write("files.rdx", Rdx({0, 0, 1, 0, 3, 9, 2}));
  kiv::ResetSession();
  EXPECT_EQ(kiv::Ra250Area(7), 2);
  EXPECT_EQ(kiv::Ra250Area(3), 1);
  EXPECT_EQ(kiv::Ra250Area(6), 0);  // record 9 is past the end of files.ra
  EXPECT_EQ(kiv::Ra250Area(8), 0);  // past the end of the index
  EXPECT_EQ(kiv::Ra250Area(0), 0);  // entry 1 is 0

  Write("messages.ra", MsgArea(12, "Twelve") + MsgArea(0, "") + MsgArea(4, "Four"));
  EXPECT_EQ(kiv::Ra250MsgArea(4), 3);
  EXPECT_EQ(kiv::Ra250MsgArea(7), 0);
}

// The last argument chooses between an area number and a 1-based record position. The result tells
// whether the file opened, not whether the record was found.
TEST_F(AreaFiles, RecordReadersByAreaAndByPosition) {
  // The 50 trailing bytes are non-zero, so a reader that let part of a cut record through would
  // show it.
  Write("files.ra", FileArea(3, "Three", "C:\\FILES\\THREE") + FileArea(7, "Seven", "") +
                        FileArea(8, "Long", std::string(40, 'x')) + std::string(50, '\x55'));
  // Two extension records of 1139 bytes, each filled with its own letter to show which one was
  // read.
  Write("files.kiv", std::string(1139, 'a') + std::string(1139, 'b'));
  kiv::FileAreaRecord f;
  ASSERT_TRUE(kiv::GetFilesRecord(f, 3, true));
  EXPECT_EQ(f.Name(), "Three");
  EXPECT_EQ(f.Path(), "C:\\FILES\\THREE/");  // separator added, "\" kept for the open
  ASSERT_TRUE(kiv::GetFilesRecord(f, 2, false));
  EXPECT_EQ(f.AreaNum(), 7);
  EXPECT_EQ(f.Path(), "");  // an empty directory stays empty: the area is unused
  ASSERT_TRUE(kiv::GetFilesRecord(f, 8, true));
  EXPECT_EQ(f.Path(), std::string(40, 'x'));  // cut to 40 characters
  // Not found, past the end, the cut record: zeros, and the file did open.
  for (auto [n, byArea] : {std::pair{5, true}, {9, false}, {4, false}}) {
    // A planted value, so a zero afterwards proves that the reader cleared the record.
    f.SetU16(0, 99);
    ASSERT_TRUE(kiv::GetFilesRecord(f, n, byArea)) << n;
    EXPECT_EQ(f.AreaNum(), 0) << n;
    EXPECT_EQ(f.Name(), "") << n;
  }
  kiv::FileAreaExtRecord ext;
  ASSERT_TRUE(kiv::GetKivFilesRecord(ext, 7, true));
  // Area 7 is record 2 of files.ra, and the same position is used in files.kiv; offset 1138 is
  // that record's last byte.
  EXPECT_EQ(ext.U8(1138), 'b');

  Write("messages.ra", MsgArea(12, "Twelve") + MsgArea(4, "Four"));
  // The first record is all ones, so reading the wrong one would give 0x01 instead of 0x0c.
  Write("messages.kiv", std::string(287, '\x01') + Image(287).Byte(133, 0x0c).bytes);
  kiv::MsgAreaRecord m;
  kiv::MsgAreaExtRecord mk;
  ASSERT_TRUE(kiv::GetMessageRecord(m, 4, true));
  EXPECT_EQ(m.Name(), "Four");
  ASSERT_TRUE(kiv::GetKivMessageRecord(mk, 4, true));
  EXPECT_EQ(mk.KivAttribute(), 0x0c);
  ASSERT_TRUE(kiv::GetMessageRecord(m, 1, false));
  EXPECT_EQ(m.AreaNum(), 12);

  // With the file gone the reader returns false, but the record is still cleared: the 5 planted
  // next must become 0.
  std::remove((dir / "messages.ra").c_str());
  m.SetU16(0, 5);
  EXPECT_FALSE(kiv::GetMessageRecord(m, 1, false));
  EXPECT_EQ(m.AreaNum(), 0);
}

TEST_F(AreaFiles, GroupsThroughTheirIndexOnly) {
  Write("mgroups.ra", Group(2, "Local") + Group(5, "Fidonet") + Group(6, "Cut").substr(0, 60));
  kiv::GroupRecord g;
  // Without mgroups.rdx no group is found by number.
  EXPECT_EQ(kiv::Ra250Group(5, true), 0);
  ASSERT_TRUE(kiv::GetGroupRecord(5, true, true, g));
  EXPECT_EQ(g.Number(), 0);
  Write("mgroups.rdx", Rdx({0, 1, 0, 0, 2, 3}));
  kiv::ResetSession();  // the next request finds the index
  EXPECT_EQ(kiv::Ra250Group(5, true), 2);
  EXPECT_EQ(kiv::Ra250Group(6, true), 0);  // the cut record
  ASSERT_TRUE(kiv::GetGroupRecord(5, true, true, g));
  EXPECT_EQ(g.Name(), "Fidonet");
  ASSERT_TRUE(kiv::GetGroupRecord(1, false, true, g));
  EXPECT_EQ(g.Name(), "Local");
  EXPECT_EQ(kiv::GroupName(2, true), "Fidonet");
  EXPECT_EQ(kiv::GroupName(3, true), "");
  EXPECT_EQ(kiv::GroupName(1, false), "");  // no fgroups.ra
  EXPECT_FALSE(kiv::GetGroupRecord(1, false, false, g));
  // Group 0 reads no file: not even a missing one is opened.
  std::remove((dir / "mgroups.ra").c_str());
  EXPECT_EQ(kiv::GroupName(0, true), "");
}

TEST_F(AreaFiles, SelectAllCombinedTakesUsedAreasInOrder) {
  // Of five records two count: the others have number 0, an empty name, or only 200 of 224 bytes.
  Write("messages.ra", MsgArea(12, "Twelve") + MsgArea(0, "Gone") + MsgArea(8, "") +
                           MsgArea(4, "Four") + MsgArea(9, "Cut").substr(0, 200));
  std::array<uint16_t, 200> areas;
  // A marker that shows whether slots behind the last area are written.
  areas.fill(77);
  EXPECT_EQ(kiv::SelectAllCombined(areas), 2);
  EXPECT_EQ(areas[0], 12);
  EXPECT_EQ(areas[1], 4);
  EXPECT_EQ(areas[2], 77);  // left as it was

  std::string many;
  // More areas than the array has room for. The first 200 are kept in file order and the rest
  // ignored, so the last slot holds area 200.
  for (uint16_t n = 1; n <= 250; ++n) many += MsgArea(n, std::to_string(n));
  Write("messages.ra", many);
  EXPECT_EQ(kiv::SelectAllCombined(areas), 200);
  EXPECT_EQ(areas[199], 200);
}

// ---- Access rules ---------------------------------------------------------------

struct User {
  // The defaults pass most checks, so a case names only what it changes. Designated initialisers
  // must follow the order of these members.
  uint16_t security = 100;
  uint32_t flags = 0;
  uint16_t msgGroup = 0;
  uint16_t fileGroup = 0;
  uint8_t age = 30;
  std::string name = "Joe Sysop";
  std::string handle = "";
};

// Replaces the session's whole user record, so any field a test pokes in directly has to be set
// after this call.
void LogOn(const User& u) {
  // Clears what an earlier case left behind, such as the node number or a display flag.
  kiv::ResetSession();
  auto user = kiv::Session().exitInfo.User();
  Image i(1016);
  i.Str(0, u.name).Str(266, u.handle).Word(450, u.security).Dword(436, u.flags);
  i.Word(966, u.msgGroup).Word(958, u.fileGroup);
  std::memcpy(user.data(), i.bytes.data(), i.bytes.size());
  // The age is kept in the session, outside the user record, so the image cannot carry it.
  kiv::Session().UserAge = u.age;
}

template <typename Record>
Record FromImage(const Image& i) {
  // Copies as many bytes as the record holds, so the image must be at least that long.
  Record r;
  std::memcpy(r.bytes.data(), i.bytes.data(), r.bytes.size());
  return r;
}

TEST(AccessRules, FlagMasks) {
  // Each bit in set must be on and each bit in clear off for the user. User 0x4 lacks required bit
  // 0x1 and fails; 0x80000001 checks that the top bit is treated like the others.
  struct Case {
    uint32_t user, set, clear;
    bool ok;
  } cases[] = {
      {0, 0, 0, true},           {0x5, 0x1, 0, true},      {0x4, 0x1, 0, false},
      {0x1, 0, 0x1, false},      {0x1, 0, 0x2, true},      {0x80000001, 0x80000000, 0x2, true},
      {0x80000000, 0, 0x80000000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv::CheckFlagAccess(c.user, c.set, c.clear), c.ok) << c.user << " " << c.set;
}

TEST(AccessRules, MessageAreas) {
  // Area 3 "Chat" in group 5 (and 7 as a further group); read level 50,
  // write level 100 with flag 1 required, minimum age 18.
  auto area = [](uint8_t allGroups = 0, uint16_t number = 3, const std::string& name = "Chat") {
    Image i(224);
    // The read level is at 52, the write level at 62 and the write flags at 64.
    i.Word(0, number).Str(4, name).Word(52, 50).Word(62, 100).Dword(64, 0x1);
    // Minimum age, own group, one further group and the all-groups bit, which lets any group in.
    i.Byte(144, 18).Word(206, 5).Word(210, 7).Byte(214, allGroups);
    return FromImage<kiv::MsgAreaRecord>(i);
  };
  // An empty {} is the default user: level 100, no flags, age 30. That user reads but cannot
  // write, because flag 1 is missing.
  struct Case {
    const char* what;
    kiv::MsgAreaRecord a;
    User u;
    bool checkGroup, read;
    // 0 stands for the user's current message group; it matters only when checkGroup is set.
    int32_t group;
    bool ok;
  } cases[] = {
      {"group 5 reads", area(), {}, true, true, 5, true},
      {"further group", area(), {}, true, true, 7, true},
      {"other group", area(), {}, true, true, 9, false},
      {"all-groups bit", area(1), {}, true, true, 9, true},
      {"no group check", area(), {}, false, true, 9, true},
      {"current group", area(), {.msgGroup = 5}, true, true, 0, true},
      {"current group other", area(), {.msgGroup = 6}, true, true, 0, false},
      {"read level equal", area(), {.security = 50}, false, true, 0, true},
      {"read level above", area(), {.security = 49}, false, true, 0, false},
      {"write needs flag", area(), {}, false, false, 0, false},
      {"write with flag", area(), {.flags = 1}, false, false, 0, true},
      {"write level", area(), {.security = 99, .flags = 1}, false, false, 0, false},
      {"too young", area(), {.age = 17}, false, true, 0, false},
      {"unused number", area(0, 0), {}, false, true, 0, false},
      {"unused name", area(0, 3, ""), {}, false, true, 0, false},
  };
  for (const Case& c : cases) {
    // Logged on afresh for each case, so one row's user cannot affect the next.
    LogOn(c.u);
    EXPECT_EQ(kiv::CheckMsgAreaAccess(c.a, c.checkGroup, c.read, c.group), c.ok) << c.what;
  }
}

TEST(AccessRules, FileAreas) {
  // Levels A 10, B 20 (flag 2 must be clear), C 30; group 4, further group 8.
  auto area = [](const std::string& path = "/files/", const std::string& name = "Files") {
    Image i(168);
    // 109 holds the minimum age 21, 111 the own group and 152 the further one.
    i.Word(0, 1).Str(4, name).Str(46, path).Byte(109, 21).Word(111, 4).Word(152, 8);
    i.Word(118, 10).Word(128, 20).Dword(134, 0x2).Word(138, 30);
    return FromImage<kiv::FileAreaRecord>(i);
  };
  // The last three rows ask for no level and no group and still fail: blank names, blank paths and
  // age count in each call. A default user of level 100 meets all three levels.
  struct Case {
    const char* what;
    kiv::FileAreaRecord a;
    User u;
    bool b, group, la, c;
    // As for messages, 0 takes the user's current file group.
    int32_t number;
    bool ok;
  } cases[] = {
      {"all levels", area(), {}, true, true, true, true, 4, true},
      {"level C", area(), {.security = 29}, false, false, false, true, 0, false},
      {"level C unchecked", area(), {.security = 29}, true, false, true, false, 0, true},
      {"level B flag", area(), {.flags = 2}, true, false, false, false, 0, false},
      {"level A", area(), {.security = 9}, false, false, true, false, 0, false},
      {"further group", area(), {}, false, true, false, false, 8, true},
      {"current group", area(), {.fileGroup = 4}, false, true, false, false, 0, true},
      {"other group", area(), {.fileGroup = 5}, false, true, false, false, 0, false},
      {"blank path", area("   "), {}, false, false, false, false, 0, false},
      {"blank name", area("/f/", "  "), {}, false, false, false, false, 0, false},
      {"age", area(), {.age = 20}, false, false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    LogOn(c.u);
    EXPECT_EQ(kiv::CheckFileAreaAccess(c.a, c.b, c.group, c.la, c.c, c.number), c.ok) << c.what;
  }
}

TEST(AccessRules, GroupsAndLanguages) {
  auto group = [](uint16_t n, const std::string& name, uint16_t level, uint32_t clear) {
    // The level is at offset 43 and the mask of flags that must be off at 49.
    return FromImage<kiv::GroupRecord>(Image(153).Word(0, n).Str(2, name).Word(43, level).Dword(49, clear));
  };
  // Level 50 meets a group asking for 50 but not 51. Flag 4 then fails a group of level 10 that
  // wants it off, so the masks count apart from the level.
  LogOn({.security = 50, .flags = 4});
  EXPECT_TRUE(kiv::CheckGroupAccess(group(1, "G", 50, 0)));
  EXPECT_FALSE(kiv::CheckGroupAccess(group(1, "G", 51, 0)));
  EXPECT_FALSE(kiv::CheckGroupAccess(group(1, "G", 10, 4)));
  EXPECT_FALSE(kiv::CheckGroupAccess(group(0, "G", 10, 0)));
  EXPECT_FALSE(kiv::CheckGroupAccess(group(1, "", 10, 0)));

  auto language = [](const std::string& name, uint8_t available, uint16_t level) {
    // The name is at offset 0, the availability byte at 21 and the security level at 266.
    return Image(466).Str(0, name).Byte(21, available).Word(266, level).bytes;
  };
  auto check = [](const std::string& image, bool rights) {
    return kiv::CheckLanguageAccess(std::as_bytes(std::span(image)), rights);
  };
  EXPECT_TRUE(check(language("English", 1, 49), true));
  EXPECT_FALSE(check(language("English", 1, 50), true));  // equal level is not enough
  // Without the rights check the level is ignored, but the next two lines show that an unavailable
  // or nameless language is still refused.
  EXPECT_TRUE(check(language("English", 1, 50), false));
  EXPECT_FALSE(check(language("English", 0, 10), false));
  EXPECT_FALSE(check(language("", 1, 10), false));
}

TEST(AccessRules, TimeWindows) {
  // Both ends belong to the window: 09:15 opens at 9:15, and 23:59 still counts as inside. An end
  // before the start runs over midnight, so 22:00 to 02:00 holds at 23:30 and 1:15 but not at
  // 2:01.
  struct Case {
    const char *start, *end;
    int hour, min;
    // fallback is the answer when start and end are the same time. It does not help 10:00 to
    // 10:30, whose hours are equal but whose times differ.
    bool fallback, ok;
  } cases[] = {
      {"22:00", "02:00", 23, 30, false, true},  {"22:00", "02:00", 1, 15, false, true},
      {"22:00", "02:00", 3, 0, false, false},   {"22:00", "02:00", 21, 59, false, false},
      {"22:00", "02:00", 2, 1, false, false},   {"22:30", "02:00", 22, 29, false, false},
      {"10:00", "10:30", 10, 15, false, false},  // equal hours allow nothing
      {"08:00", "08:00", 8, 0, true, true},     {"08:00", "08:00", 8, 0, false, false},
      {"00:00", "00:00", 12, 0, true, true},    {"00:00", "23:59", 23, 59, false, true},
      {"09:15", "17:45", 9, 15, false, true},   {"09:15", "17:45", 9, 14, false, false},
      {"09:15", "17:45", 17, 46, false, false}, {"09:15", "17:45", 12, 0, false, true},
  };
  for (const Case& c : cases) {
    kiv::DateTimeRecord now{2026, 12, 25, c.hour, c.min, 0};
    EXPECT_EQ(kiv::CheckTimeRange(c.start, c.end, c.fallback, now), c.ok)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.min;
  }
}

TEST(AccessRules, MenuItems) {
  // Friday 25 December 2026, 14:30; the session is on node 1, user group 3.
  const kiv::DateTimeRecord now{2026, 12, 25, 14, 30, 0};
  // An item that the user from logOn may use, so each table row can break a single condition.
  auto item = [] {
    Image i(464);
    // The sets are bit fields: node 1 is bit 1 of the byte at 39, and group 3 is bit 3 of the byte
    // at 71.
    i.Word(1, 10).Byte(39, 0x02).Byte(71 + 0, 0x08);  // node 1, group 3
    // Seven opening minutes start at offset 103 and seven closing minutes at 117, two bytes each.
    // 23 * 60 + 59 is 1439, the last minute of the day.
    for (int d = 0; d < 7; ++d) i.Word(103 + 2 * d, 0).Word(117 + 2 * d, 23 * 60 + 59);
    return i;
  };
  auto check = [&](const Image& i) {
    return kiv::CheckMenuAccess(FromImage<kiv::MenuItemRecord>(i), now);
  };
  auto logOn = [](uint16_t security = 50) {
    // First, because LogOn overwrites the user record that the next lines fill in.
    LogOn({.security = security});
    auto user = kiv::Session().exitInfo.User();
    // The user group that the item's set at 71 is checked against.
    kiv::PutU16(user, 485, 3);
    kiv::PutI32(user, 440, 100);     // credit
    kiv::PutI16(user, 480, 20);      // minutes used today
    kiv::PutU16(kiv::Session().exitInfo.Bytes(), 1293, 30);  // minutes left
    kiv::Session().NodeNumber = 1;
  };
  logOn();
  // The baseline must pass, or the refusals below would prove nothing about the field they change.
  EXPECT_TRUE(check(item()));
  // Limits are met when equal: 30 minutes left satisfy 30 but not 31, and an age of 30 fails 31.
  // The time is minute 870, so a window opening at 15:00, minute 900, is still closed while one
  // opening at 14:30 is open.
  struct Case {
    const char* what;
    Image i;
    bool ok;
  } cases[] = {
      {"minimum security", item().Word(1, 51), false},
      {"maximum security", item().Word(3, 49), false},
      {"flags", item().Dword(5, 1), false},
      {"minutes left", item().Word(13, 31), false},
      {"minutes left met", item().Word(13, 30), true},
      {"minutes used", item().Word(15, 21), false},
      {"age", item().Byte(17, 31), false},
      {"credit", item().Dword(27, 101), false},
      {"credit needed", item().Dword(31, 101), false},
      {"display flag", item().Byte(18, 0x01), false},
      {"other node", item().Byte(39, 0x04), false},
      {"other group", item().Byte(71, 0x10), false},
      // Friday is day 5: 15:00 to 16:00 is closed now; every other day open.
      {"window", item().Word(103 + 10, 15 * 60).Word(117 + 10, 16 * 60), false},
      {"window other day", item().Word(103, 15 * 60).Word(117, 16 * 60), true},
      {"no window", item().Word(103 + 10, 0).Word(117 + 10, 0), false},
      {"window open", item().Word(103 + 10, 14 * 60 + 30).Word(117 + 10, 16 * 60), true},
  };
  for (const Case& c : cases) {
    // Restores level, credit, minutes and node before each row.
    logOn();
    EXPECT_EQ(check(c.i), c.ok) << c.what;
  }
  // A post-billed user needs no credit; a display flag of the session passes.
  logOn();
  // Bit 7 of byte 435 marks the post-billed user. The item wants 101 credits and the user has 100,
  // the same row that failed in the table.
  kiv::PutU8(kiv::Session().exitInfo.User(), 435, 0x80);
  EXPECT_TRUE(check(item().Dword(31, 101)));
  kiv::Session().DisplayFlagC = true;
  EXPECT_TRUE(check(item().Byte(18, 0x05)));
  // Web nodes fold onto the last byte of the node set.
  kiv::Session().NodeNumber = 1001;
  // The plain item lists only node 1, in the first byte of its set.
  EXPECT_FALSE(check(item()));
  // The set takes 32 bytes from 39 on, so its last byte is at 70; node 1001 is bit 1 there.
  EXPECT_TRUE(check(item().Byte(39 + 31, 0x02)));
}

TEST(AccessRules, ReadingAndDeletingMessages) {
  LogOn({.name = "Joe Sysop", .handle = "Joey"});
  // A restricted area shows a message only to its addressee, by name or handle in any letter case,
  // or when it is for "All". grant lifts the restriction, and without restricted anyone may read.
  struct Read {
    const char* to;
    bool grant, restricted, ok;
  } reads[] = {
      {"All", false, true, true},        {"aLL", false, true, true},
      {"joe sysop", false, true, true},  {"JOEY", false, true, true},
      {"Ann", false, true, false},       {"Ann", true, true, true},
      {"Ann", false, false, true},       {"", false, true, false},
  };
  for (const Read& r : reads)
    EXPECT_EQ(kiv::CheckReadMsgAccess(r.to, r.grant, r.restricted), r.ok) << r.to;
  // A user without an alias is not the addressee of a message to nobody.
  LogOn({.name = "Joe Sysop", .handle = ""});
  // Both the addressee and the handle are empty, so a plain comparison would call them equal.
  EXPECT_FALSE(kiv::CheckReadMsgAccess("", false, true));
  // The same for deleting: " " is blank once trimmed and must not match the empty handle, although
  // the area lets users delete their own messages.
  EXPECT_FALSE(kiv::CheckMsgDeleteAccess(
      FromImage<kiv::MsgAreaRecord>(Image(224).Word(0, 1).Byte(47, 0x40).Word(72, 200)), "Ann",
      " ", false));
  // Gives the handle back, as the rows below address "Joey".
  LogOn({.name = "Joe Sysop", .handle = "Joey"});

  // Sysop level 200; own messages may be deleted (bit 6) unless noted.
  auto area = [](uint8_t kind, uint8_t attribute = 0x40) {
    // The kind is at offset 45, the attribute bits at 47 and the sysop level at 72. The default
    // user's level 100 is below 200, so ownership decides.
    return FromImage<kiv::MsgAreaRecord>(
        Image(224).Word(0, 1).Str(4, "A").Byte(45, kind).Byte(47, attribute).Word(72, 200));
  };
  // Kinds 0 and 1 are tested with sender and addressee, kind 2 lets only the addressee delete and
  // not when restricted, and kind 3 nobody. Names are compared trimmed and without regard to case.
  struct Delete {
    const char* what;
    kiv::MsgAreaRecord a;
    const char *from, *to;
    bool restricted, ok;
  } deletes[] = {
      {"local from", area(0), "  joe sysop ", "Ann", true, true},
      {"local to", area(0), "Ann", "joey", false, true},
      {"netmail other", area(1), "Ann", "Bob", false, false},
      {"echo to", area(2), "Ann", "Joey", false, true},
      {"echo to restricted", area(2), "Ann", "Joey", true, false},
      {"echo from", area(2), "Joey", "Ann", false, false},
      {"other kind", area(3), "Joey", "Joey", false, false},
      {"no own delete", area(0, 0), "Joey", "Joey", false, false},
      {"empty names", area(0), "", "", false, false},
  };
  for (const Delete& d : deletes)
    EXPECT_EQ(kiv::CheckMsgDeleteAccess(d.a, d.from, d.to, d.restricted), d.ok) << d.what;

  // The sysop may delete anything; the masks must hold too.
  LogOn({.security = 200, .name = "Joe Sysop"});
  // Level 200 equals the sysop level, which is enough.
  EXPECT_TRUE(kiv::CheckMsgSysopAccess(area(3, 0)));
  // Kind 3, no own-delete bit, foreign names and a restricted call would each refuse an ordinary
  // user.
  EXPECT_TRUE(kiv::CheckMsgDeleteAccess(area(3, 0), "Ann", "Bob", true));
  auto masked = area(3, 0);
  // Adds a required flag at offset 74; the user has none, so the level alone no longer suffices.
  masked.SetU32(74, 0x10);
  EXPECT_FALSE(kiv::CheckMsgSysopAccess(masked));
  LogOn({.security = 199});
  // One level short of 200.
  EXPECT_FALSE(kiv::CheckMsgSysopAccess(area(3, 0)));
}

}  // namespace
