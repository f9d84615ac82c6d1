/*
 * Runs the user-base functions against real files in a temporary directory and compares the raw
 * bytes they leave behind. A user's record number picks the slot in four files kept in step: 1016
 * bytes in users.bbs, 8 in usersidx.bbs, 400 in lastread.bbs and, if extensions are in use,
 * UserExtSize bytes in userskiv.bbs. Expected records are built by offset with UserImage, so a
 * wrong accessor cannot hide its own error. Configuration, log, session and module runner are
 * global, so the fixture resets them around each test. The log file is read back to tell whether a
 * rebuild took place.
 */
#include "bbsdata/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "bbsdata/config.h"
#include "platform/hostfs.h"
#include "bbsdata/session.h"
#include "support/crc.h"
#include "support/dates.h"
#include "platform/log.h"
#include "testutil.h"

namespace {

using kivtest::ReadFile;
using kivtest::SplitLines;
using kivtest::TempDir;
using kivtest::WriteFile;

// Size of one record in users.bbs. Record n starts at n * 1016, so record 2 begins at byte 2032.
constexpr std::size_t kUser = 1016;

// A users.bbs record built byte by byte at the board's offsets, apart from
// the accessors under test.
struct UserImage {
  // Starts from all zeros, so each field a test does not set reads as 0 or as an empty string.
  UserImage(const std::string& name, const std::string& handle = "") : bytes(kUser, '\0') {
    Str(0, name);
    Str(266, handle);
  }
  // Writes a length byte followed by the characters. The replaced range is as long as the text, so
  // the record keeps its 1016 bytes as long as the text fits behind the offset. Returning the
  // object allows chained calls.
  UserImage& Str(std::size_t offset, const std::string& s) {
    bytes[offset] = static_cast<char>(s.size());
    bytes.replace(offset + 1, s.size(), s);
    return *this;
  }
  UserImage& Byte(std::size_t offset, uint8_t v) {
    bytes[offset] = static_cast<char>(v);
    return *this;
  }
  std::string bytes;
};

// The position in the vector becomes the record number in the file.
std::string Concat(const std::vector<UserImage>& users) {
  std::string out;
  for (const UserImage& u : users) out += u.bytes;
  return out;
}

// Reads a little-endian value from the highest byte down: 0D 0C 0B 0A gives 0x0A0B0C0D. The cast
// to uint8_t stops bytes above 127 from being sign-extended, and at() throws if a file came out
// too short.
uint32_t Dword(const std::string& s, std::size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.at(offset + i));
  return v;
}
// Low byte first: 34 12 gives 0x1234. The shift binds tighter than the "|", so only the second
// byte is moved.
uint16_t Word(const std::string& s, std::size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s.at(offset)) |
                               static_cast<uint8_t>(s.at(offset + 1)) << 8);
}
std::string PStr(const std::string& s, std::size_t offset) {
  return s.substr(offset + 1, static_cast<uint8_t>(s.at(offset)));
}
std::string AsString(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// Copies no more than the shorter of the two sizes and leaves the rest of the target as it was, so
// checks for zeros behind the text rely on a cleared buffer.
void Fill(std::span<std::byte> b, const std::string& s) {
  std::memcpy(b.data(), s.data(), std::min(b.size(), s.size()));
}

// The index key of a name: upper-cased here (ASCII and the e acute of the
// sample users), then the plain CRC.
uint32_t Key(std::string name) {
  // The case mapping is done here and RaCrc gets false, so the expected key does not depend on the
  // library's own folding.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '\x82') c = '\x90';
  }
  return kiv::RaCrc(name, false);
}

// Answers of the stand-in user-support module.
struct Module {
  // Run is static and has no object to keep its state in, so all of this is shared by the tests
  // and has to be cleared in SetUp.
  static inline int calls = 0;
  static inline std::vector<std::string> params;
  static inline std::string answer;
  static inline std::string defaults;  // written to the session buffer by "0 2"
  // Records each call as module name, blank and parameters, which lets a test check both what was
  // asked and how often. Only "0 2" touches the session buffer; the text answer goes back through
  // returnValue.
  static bool Run(std::string_view module, std::string_view p, std::string& returnValue) {
    ++calls;
    params.push_back(std::string(module) + " " + std::string(p));
    if (p == "0 2") Fill(kiv::Session().userExt.Bytes(), defaults);
    returnValue = answer;
    return true;
  }
};

// gtest builds a new fixture object, and so a new directory, for each test; only the globals need
// resetting by hand.
class UserBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path plus its final slash goes into a field of limited size. If it does not fit, the
    // test stops here instead of working on a shortened path.
    ASSERT_LT(dir.path().size() + 1, kiv::ConfigRecord::kPathChars);
    // Has to come before Config().ra is used, since TearDown of the previous test released that
    // record.
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kMsgBasePath, dir.path() + "/");
    kiv::Log() = kiv::LogSettings{};
    kiv::Log().configured = true;
    kiv::Log().fileName = dir / "system.log";
    kiv::Log().logStyle = 1;
    kiv::ResetSession();
    // The extension size is remembered after the first question. Without this, a test would see
    // the size found by an earlier one.
    kiv::ForgetUserExtSize();
    // With no runner set, asking for the extension size gives -1 and logs that the module could
    // not be run.
    kiv::SetUserSupportRunner(nullptr);
    Module::calls = 0;
    Module::params.clear();
    Module::answer.clear();
    Module::defaults.clear();
  }
  // Runs before dir is destroyed, so the log settings no longer name a file in it when later tests
  // start.
  void TearDown() override {
    kiv::Config().ra.reset();
    kiv::Config().ext.reset();
    kiv::Log() = kiv::LogSettings{};
    kiv::ResetSession();
    kiv::ForgetUserExtSize();
    kiv::SetUserSupportRunner(nullptr);
  }

  // The log entries as severity, blank, text (the creation line left out).
  std::vector<std::string> LogEntries() {
    std::vector<std::string> out;
    // No log file counts as no entries, so an empty result also means that nothing was ever
    // logged.
    if (!kivtest::PathExists(dir / "system.log")) return out;
    // Keeps characters 0 and 1, drops the ten from 2 to 11 and takes the text from 12 on. The
    // length test guarantees at least 12 characters, without which substr(12) could throw.
    for (const std::string& line : SplitLines(ReadFile(dir / "system.log")))
      if (line.size() > 11 && line.find("system log created") == std::string::npos)
        out.push_back(line.substr(0, 2) + line.substr(12));
    return out;
  }
  // A sorted set makes two listings comparable whatever order the directory returns its entries
  // in.
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    return names;
  }
  // A base whose index and last-read table are in step with users.bbs.
  void WriteBase(const std::vector<UserImage>& users) {
    // Each index entry is the name key followed by the alias key, both low byte first: a key
    // 0x0A0B0C0D is stored as 0D 0C 0B 0A. Names go in exactly as stored, untrimmed. With both
    // files at full length, a search has no reason to rebuild them.
    WriteFile(dir / "users.bbs", Concat(users));
    std::string index;
    for (const UserImage& u : users) {
      uint32_t keys[2] = {kiv::RaCrc(PStr(u.bytes, 0), true), kiv::RaCrc(PStr(u.bytes, 266), true)};
      for (uint32_t k : keys)
        for (int i = 0; i < 4; ++i) index += static_cast<char>(k >> (8 * i));
    }
    WriteFile(dir / "usersidx.bbs", index);
    WriteFile(dir / "lastread.bbs", std::string(400 * users.size(), '\0'));
  }

  TempDir dir;
};

// 0: alias; 1: two spaces inside the name; 2: deleted twin of 3; 4: an
// accented name; 5: no alias.
std::vector<UserImage> SampleUsers() {
  // The order matters, as tests use these positions as record numbers, and the count of six is
  // built into expected sizes such as 48 index bytes. In the accented name the escape ends at "m",
  // which is no hexadecimal digit.
  return {UserImage("John Smith", "Jolly"),
          UserImage("Anna  Double"),
          UserImage("Twin Name").Byte(434, 0x01),
          UserImage("Twin Name", "Second"),
          UserImage("\x82mile Zola"),
          UserImage("Plain User")};
}

// A search trims its text and reduces runs of blanks to one. "Anna  Double" is therefore looked up
// with a single blank and misses the stored key, which has two. "Twin Name" matches record 2
// first, but that one is deleted, so the search goes on to 3.
TEST_F(UserBaseTest, SearchFindsNamesAndAliasesAndSkipsDeletedMatches) {
  WriteBase(SampleUsers());
  struct Case {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"John Smith", 0},
      {"  jOHN    smith  ", 0},
      {"Jolly", 0},
      {"   jOlLy ", 0},
      // The stored key keeps both spaces.
      {"Anna Double", -1},
      {"Anna  Double", -1},
      {"Twin Name", 3},
      // The national case map.
      {"\x90MILE ZOLA", 4},
      {"plain user", 5},
      {"Nobody", -1},
      {"", -1},
      // Must not match the users without an alias.
      {"    ", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv::SearchUser(c.name), c.expected) << c.name;
  // Index and last-read table were complete, so no search may have logged a rebuild.
  EXPECT_TRUE(LogEntries().empty());
}

TEST_F(UserBaseTest, MissingIndexIsRebuiltFromTheNamesAsStoredAndLogged) {
  std::vector<UserImage> users = SampleUsers();
  // Record 6 has a blank after its name and one before its alias, to show whether a rebuild trims
  // them.
  users.push_back(UserImage("Trailing ", " Lead"));
  WriteBase(users);
  ::unlink((dir / "usersidx.bbs").c_str());
  // Taken after the index was removed, so the later comparison shows exactly what the rebuild
  // added.
  const auto before = Files();

  // The search itself notices the missing index, rebuilds it and then answers from the new one.
  EXPECT_EQ(kiv::SearchUser("jolly"), 0);
  EXPECT_EQ(LogEntries(), std::vector<std::string>{"! Rebuilding user fast-index"});

  const std::string index = ReadFile(dir / "usersidx.bbs");
  ASSERT_EQ(index.size(), 8 * users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(Dword(index, 8 * i), Key(PStr(users[i].bytes, 0))) << i;
    EXPECT_EQ(Dword(index, 8 * i + 4), Key(PStr(users[i].bytes, 266))) << i;
  }
  // Spaces around a name stay part of the rebuilt key.
  EXPECT_EQ(Dword(index, 8 * 6), kiv::RaCrc("TRAILING ", false));
  // The search trims its text but the rebuilt key contains the trailing blank, so the two CRCs
  // differ. WriteUserRecord, by contrast, stores a trimmed key.
  EXPECT_EQ(kiv::SearchUser("Trailing"), -1);
  // Only the index was added: no temporary file left behind.
  auto after = Files();
  after.erase("usersidx.bbs");
  after.erase("system.log");
  EXPECT_EQ(after, before);
  // The second search found a complete index and did not rebuild again.
  EXPECT_EQ(LogEntries().size(), 1u);
}

TEST_F(UserBaseTest, ShortIndexIsRebuiltAndALongerOneIsTrusted) {
  WriteBase(SampleUsers());
  // Two records of nonsense for six users: rebuilt before the search.
  WriteFile(dir / "usersidx.bbs", std::string(16, '\x55'));
  // 16 bytes make two entries, fewer than the six users. The rebuilt file has 6 * 8 = 48 bytes.
  EXPECT_EQ(kiv::SearchUser("Second"), 3);
  EXPECT_EQ(ReadFile(dir / "usersidx.bbs").size(), 48u);
  EXPECT_EQ(LogEntries(), std::vector<std::string>{"! Rebuilding user fast-index"});

  // As many records as users, but wrong: not noticed.
  std::string index(48, '\x55');
  // Only the number of entries is compared with the number of users, not their content, so these
  // 48 wrong bytes are used as they are and the search finds nobody.
  WriteFile(dir / "usersidx.bbs", index);
  EXPECT_EQ(kiv::SearchUser("Second"), -1);
  // A longer index is not noticed either, but its entries past the users
  // name nobody.
  const uint32_t key = kiv::RaCrc("NOT THERE", false);
  // Adds a seventh entry with a matching name key. Its number would be 6, while valid records run
  // from 0 to 5, so the match must be refused.
  for (int i = 0; i < 4; ++i) index += static_cast<char>(key >> (8 * i));
  index += std::string(4, '\0');
  WriteFile(dir / "usersidx.bbs", index);
  EXPECT_EQ(kiv::SearchUser("not there"), -1);
  EXPECT_EQ(LogEntries().size(), 1u);
}

TEST_F(UserBaseTest, ShortOrMissingLastReadIsExtendedWithZeroRecords) {
  WriteBase(SampleUsers());
  std::string old(800, '\0');
  // A changing pattern makes it visible if the two old records are moved or cleared.
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7 + 1);
  // 800 bytes are two whole records; the 100 after them are an incomplete third.
  WriteFile(dir / "lastread.bbs", old + std::string(100, '\x11'));  // and a short third
  EXPECT_EQ(kiv::SearchUser("John Smith"), 0);
  EXPECT_EQ(LogEntries(), std::vector<std::string>{"! Rebuilding user lastread index"});
  // The two whole records survive, the incomplete one is dropped, and four zero records bring the
  // file to 6 * 400 = 2400 bytes.
  EXPECT_EQ(ReadFile(dir / "lastread.bbs"), old + std::string(400 * 4, '\0'));

  ::unlink((dir / "lastread.bbs").c_str());
  // With no file at all the table is made from six zero records, which logs a second entry. The
  // search after that finds it complete and adds none.
  EXPECT_EQ(kiv::SearchUser("John Smith"), 0);
  EXPECT_EQ(ReadFile(dir / "lastread.bbs"), std::string(400 * 6, '\0'));
  EXPECT_EQ(LogEntries().size(), 2u);
  EXPECT_EQ(kiv::SearchUser("John Smith"), 0);
  EXPECT_EQ(LogEntries().size(), 2u);
}

// Stands in for the host's write call and fails as on a full disk.
ssize_t FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(UserBaseTest, FailedRebuildKeepsTheOldFiles) {
  WriteBase(SampleUsers());
  WriteFile(dir / "usersidx.bbs", "old index");
  WriteFile(dir / "lastread.bbs", "old table");
  const auto before = Files();
  // This replaces the write call for the whole program. The results are kept in variables so the
  // real calls are back before any check reports or reads files.
  kiv::Host().write = FailingWrite;
  const bool index = kiv::BuildFastIndex();
  const bool table = kiv::BuildLastRead();
  kiv::Host() = kiv::DefaultHostCalls();
  EXPECT_FALSE(index);
  EXPECT_FALSE(table);
  EXPECT_EQ(ReadFile(dir / "usersidx.bbs"), "old index");
  EXPECT_EQ(ReadFile(dir / "lastread.bbs"), "old table");
  // The same list of names as before means the failed rebuilds left no temporary file.
  EXPECT_EQ(Files(), before);

  ::unlink((dir / "users.bbs").c_str());
  // Without users.bbs there is nothing to build from, so the call fails and the old index has to
  // stay.
  EXPECT_FALSE(kiv::BuildFastIndex());
  EXPECT_EQ(ReadFile(dir / "usersidx.bbs"), "old index");
}

TEST_F(UserBaseTest, RebuiltFileReplacesTheOldOneInPlace) {
  WriteBase(SampleUsers());
  // The board wrote the index under another case; it is replaced, not doubled.
  ::rename((dir / "usersidx.bbs").c_str(), (dir / "USERSIDX.BBS").c_str());
  ::chmod((dir / "USERSIDX.BBS").c_str(), 0640);
  // The rebuild has to find the existing file whatever its case and write under that name. A
  // second, lower-case index would leave two files that can drift apart.
  ASSERT_TRUE(kiv::BuildFastIndex());
  EXPECT_FALSE(kivtest::PathExists(dir / "usersidx.bbs"));
  EXPECT_EQ(ReadFile(dir / "USERSIDX.BBS").size(), 48u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "USERSIDX.BBS").c_str(), &st), 0);
  // The mask leaves out the file type bits. Equal permissions show that the new file took over the
  // mode of the one it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(UserBaseTest, GetUserRecordReadsRecordsAndSetsTheSession) {
  std::vector<UserImage> users = SampleUsers();
  // Record 1 has bits set at 434 and 435, where record 0 has zeros, so reading them in turn shows
  // the session flags going on and off.
  users[1].Byte(434, 0x08).Byte(435, 0x42).Str(896, "01-01-90");
  WriteBase(users);
  WriteFile(dir / "userskiv.bbs", "ext0ext1ext2");
  kiv::SessionState& s = kiv::Session();
  // With 4 bytes per user, the extension of record 1 starts at byte 4 of userskiv.bbs.
  s.UserExtSize = 4;
  // Differs from the birth date in record 1, so the age check shows which of the two was used.
  kiv::PutPString(s.exitInfo.User(), kiv::UserRecord::kBirthDate, "06-15-80");

  kiv::UserRecord user;
  std::array<std::byte, 1024> ext{};
  kiv::GetUserRecord(1, user.Bytes(), ext, true);
  EXPECT_EQ(AsString(user.Bytes()), users[1].bytes);
  // The explicit length 5 takes the zero behind "ext1" into the comparison; a plain literal would
  // end before it.
  EXPECT_EQ(AsString(std::span(ext).first(5)), std::string("ext1\0", 5));
  EXPECT_TRUE(s.DisplayFlagA);
  EXPECT_TRUE(s.DisplayFlagB);
  EXPECT_TRUE(s.SavedUserValid);
  EXPECT_EQ(AsString(s.savedUser.Bytes()), users[1].bytes);
  // Width and age belong to the session user, not to the record read.
  EXPECT_EQ(kiv::GetU8(s.exitInfo.User(), 914), 80);
  EXPECT_EQ(s.UserAge, kiv::GetUserAge("06-15-80"));
  EXPECT_EQ(user.ScreenWidth(), 0);

  s.DisplayFlagC = true;
  kiv::GetUserRecord(0, user.Bytes(), ext, true);
  EXPECT_EQ(user.Name(), "John Smith");
  EXPECT_TRUE(s.DisplayFlagA);  // C implies A
  EXPECT_FALSE(s.DisplayFlagB);
  EXPECT_FALSE(s.SavedUserValid);

  // Without session effects the session stays as it is.
  s.DisplayFlagC = false;
  kiv::GetUserRecord(1, user.Bytes(), ext, false);
  EXPECT_TRUE(s.DisplayFlagA);

  // Read into the session user itself (the logon): width and age are its own.
  kiv::GetUserRecord(1, s.exitInfo.User(), s.userExt.Bytes(), true);
  EXPECT_EQ(kiv::GetU8(s.exitInfo.User(), 914), 80);
  EXPECT_EQ(s.UserAge, kiv::GetUserAge("01-01-90"));
  EXPECT_EQ(AsString(s.userExt.Bytes().first(4)), "ext1");

  // Past the end and below 0: zeros, never another user's data.
  for (int32_t n : {6, 99, -1}) {
    kiv::GetUserRecord(n, user.Bytes(), ext, false);
    EXPECT_EQ(AsString(user.Bytes()), std::string(kUser, '\0')) << n;
    EXPECT_EQ(AsString(std::span(ext).first(4)), std::string(4, '\0')) << n;
  }
}

TEST_F(UserBaseTest, MissingUserFileEndsTheProgramWithTheErrorReport) {
  // The error ends the process, so the call runs in a child. The child logs into the same
  // directory, where the parent can read the entry afterwards.
  auto r = kivtest::RunInChild([] {
    kiv::UserRecord user;
    std::array<std::byte, 1024> ext{};
    kiv::GetUserRecord(0, user.Bytes(), ext, false);
    std::printf("not reached\n");
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("Error #2 occured while accessing " + dir.path() + "/users.bbs"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
  // Stops the test if the log is empty, as element 0 would not exist.
  ASSERT_FALSE(LogEntries().empty());
  EXPECT_EQ(LogEntries()[0], "! Unable to open file. \"" + dir.path() + "/users.bbs\"");
}

TEST_F(UserBaseTest, SessionUserIsExchangedWhole) {
  kiv::UserRecord user;
  std::array<std::byte, 1024> ext{};
  UserImage image("Session User");
  // Together the two bytes form the 16-bit screen length, low byte first: 19 01 gives 0x119, or
  // 281. A reader that took only one byte would return 0x19.
  image.Byte(482, 0x19).Byte(483, 0x01);
  Fill(user.Bytes(), image.bytes);
  // Fills all 1024 bytes, so a copy that stops early shows up.
  ext.fill(std::byte{0x5A});
  kiv::SetSessionUser(user.Bytes(), ext);
  EXPECT_EQ(AsString(kiv::Session().exitInfo.User()), image.bytes);
  EXPECT_EQ(kiv::GetScreenLength(), 0x119);

  kiv::UserRecord back;
  std::array<std::byte, 1024> backExt{};
  kiv::GetSessionUser(back.Bytes(), backExt);
  EXPECT_EQ(AsString(back.Bytes()), image.bytes);
  EXPECT_EQ(backExt, ext);
}

TEST_F(UserBaseTest, WriteUserRecordWritesRecordIndexAndExtension) {
  WriteBase(SampleUsers());
  // Six extensions of 8 bytes each, one per user.
  WriteFile(dir / "userskiv.bbs", std::string(6 * 8, 'e'));
  kiv::Session().UserExtSize = 8;
  // Outer and inner blanks in the name, and one after the alias, separate what is stored from what
  // is indexed.
  UserImage changed("  Padded  Name ", "Al ");
  changed.Byte(450, 0x20);
  kiv::UserRecord user;
  Fill(user.Bytes(), changed.bytes);
  std::array<std::byte, 1024> ext{};
  Fill(ext, "NEWEXT!!");

  ASSERT_TRUE(kiv::WriteUserRecord(2, user.Bytes(), ext));
  const std::string users = ReadFile(dir / "users.bbs");
  ASSERT_EQ(users.size(), 6 * kUser);
  // The record keeps its blanks as given; only the index keys below are made from trimmed text.
  EXPECT_EQ(users.substr(2 * kUser, kUser), changed.bytes);
  EXPECT_EQ(users.substr(0, 2 * kUser), Concat(SampleUsers()).substr(0, 2 * kUser));
  const std::string index = ReadFile(dir / "usersidx.bbs");
  // Entry 2 starts at 2 * 8 = 16, with the alias key four bytes later.
  EXPECT_EQ(Dword(index, 16), Key("Padded  Name"));  // trimmed, inner spaces kept
  EXPECT_EQ(Dword(index, 20), Key("Al"));
  EXPECT_EQ(ReadFile(dir / "userskiv.bbs").substr(16, 8), "NEWEXT!!");
  // Record 2 was deleted before. It is found now because the whole record, with its byte 434, was
  // replaced.
  EXPECT_EQ(kiv::SearchUser("al"), 2);

  // Without extensions userskiv.bbs is not touched; a negative number writes nothing.
  kiv::Session().UserExtSize = -1;
  Fill(ext, "OTHEREXT");
  ASSERT_TRUE(kiv::WriteUserRecord(3, user.Bytes(), ext));
  // Bytes 24 to 31 would belong to record 3, had extensions been in use.
  EXPECT_EQ(ReadFile(dir / "userskiv.bbs").substr(24, 8), "eeeeeeee");
  const std::string snapshot = ReadFile(dir / "users.bbs") + ReadFile(dir / "usersidx.bbs");
  // A negative number would put the write position before the start of the file, so it is refused
  // before either file changes.
  EXPECT_FALSE(kiv::WriteUserRecord(-1, user.Bytes(), ext));
  EXPECT_EQ(ReadFile(dir / "users.bbs") + ReadFile(dir / "usersidx.bbs"), snapshot);
}

TEST_F(UserBaseTest, AddToUserBaseAppendsToEveryFileInStep) {
  WriteBase(SampleUsers());
  WriteFile(dir / "userskiv.bbs", std::string(6 * 16, 'e'));
  kiv::SessionState& s = kiv::Session();
  s.UserExtSize = 16;
  UserImage fresh(" New Caller ", "Newbie");
  // AddToUserBase takes no arguments: the user and the extension come from the session.
  Fill(s.exitInfo.User(), fresh.bytes);
  Fill(s.userExt.Bytes(), "extension-bytes!");

  ASSERT_TRUE(kiv::AddToUserBase());
  const std::string users = ReadFile(dir / "users.bbs");
  ASSERT_EQ(users.size(), 7 * kUser);
  EXPECT_EQ(users.substr(6 * kUser), fresh.bytes);
  const std::string index = ReadFile(dir / "usersidx.bbs");
  ASSERT_EQ(index.size(), 7 * 8u);
  // The new user gets number 6, so its index entry lies at 6 * 8 = 48. The keys are trimmed, while
  // the record above keeps its blanks.
  EXPECT_EQ(Dword(index, 48), Key("New Caller"));
  EXPECT_EQ(Dword(index, 52), Key("Newbie"));
  EXPECT_EQ(ReadFile(dir / "lastread.bbs"), std::string(7 * 400, '\0'));
  EXPECT_EQ(ReadFile(dir / "userskiv.bbs").substr(6 * 16), "extension-bytes!");

  EXPECT_EQ(kiv::SearchUser("new caller"), 6);
  EXPECT_EQ(kiv::SearchUser("NEWBIE"), 6);
  // The appended files still match in length, so the two searches had no reason to rebuild.
  EXPECT_TRUE(LogEntries().empty());  // nothing needed rebuilding

  // A first user on an empty board creates the files.
  for (const char* f : {"users.bbs", "usersidx.bbs", "lastread.bbs", "userskiv.bbs"})
    ::unlink((dir / f).c_str());
  // With none of the four files present the new user becomes record 0, and each file holds exactly
  // one entry.
  ASSERT_TRUE(kiv::AddToUserBase());
  EXPECT_EQ(ReadFile(dir / "users.bbs"), fresh.bytes);
  EXPECT_EQ(ReadFile(dir / "usersidx.bbs").size(), 8u);
  EXPECT_EQ(ReadFile(dir / "lastread.bbs").size(), 400u);
  EXPECT_EQ(ReadFile(dir / "userskiv.bbs"), "extension-bytes!");
}

TEST_F(UserBaseTest, UpdateUserRecordWritesOnlyALoggedOnUserWithARecord) {
  WriteBase(SampleUsers());
  kiv::SessionState& s = kiv::Session();
  UserImage changed("John Smith", "Jolly");
  // One byte differs from the stored record 0, so a write can be told from no write.
  changed.Byte(456, 42);
  Fill(s.exitInfo.User(), changed.bytes);
  s.exitInfo.SetI16(kiv::ExitInfoRecord::kUserRecordNumber, 0);
  const std::string original = ReadFile(dir / "users.bbs");

  EXPECT_FALSE(kiv::UpdateUserRecord());  // not logged on
  s.UserLoggedOn = true;
  // Logged on now, but -1 means the user has no record, which must also prevent the write.
  s.exitInfo.SetI16(kiv::ExitInfoRecord::kUserRecordNumber, -1);
  EXPECT_FALSE(kiv::UpdateUserRecord());
  EXPECT_EQ(ReadFile(dir / "users.bbs"), original);

  s.exitInfo.SetI16(kiv::ExitInfoRecord::kUserRecordNumber, 0);
  EXPECT_TRUE(kiv::UpdateUserRecord());
  EXPECT_EQ(ReadFile(dir / "users.bbs").substr(0, kUser), changed.bytes);
}

TEST_F(UserBaseTest, NewUserDefaultsComeFromTheConfiguration) {
  struct Case {
    uint8_t flagBytes;  // the bytes 1499, 1500, 1501, 1542, 2501, 2691, 2883, 5334
    // The first row has bits 1, 2, 3 and 6 set: 0x02 + 0x04 + 0x08 + 0x40 = 0x4E.
    uint8_t attribute, attribute2;
  } cases[] = {
      {0, 0x4E, 0x07},  // bits 1-3 and 6; A2 bits 0-2
      {1, 0x00, 0x20},
      {2, 0x06, 0x20},  // only the value 1 clears bits 1 and 2
  };
  for (const Case& c : cases) {
    kiv::ConfigRecord config;
    for (std::size_t off : {1499, 1500, 1501, 1542, 2501, 2691, 2883, 5334})
      config.SetU8(off, c.flagBytes);
    // Nearly all the numbers differ from each other, so a value copied from the wrong offset is
    // noticed.
    config.SetU16(1289, 250);
    config.SetU16(1291, 1234);
    config.SetU32(1293, 0x0A0B0C0D);
    config.SetU8(3660, 7);
    config.SetU16(3661, 900);
    config.SetU8(2500, 9);
    config.SetU8(2884, 3);
    config.SetU8(2929, 5);
    for (std::size_t i = 0; i < 400; ++i) config.SetU8(5340 + i, static_cast<uint8_t>(i));
    config.SetU8(2947, c.flagBytes == 0 ? 0 : 30);

    kiv::UserRecord user;
    // A byte the function forgets to set stays 0xEE and fails the checks for zero further down.
    user.bytes.fill(std::byte{0xEE});
    std::array<std::byte, 1024> ext{};
    kiv::SetNewUserDefaults(config, user.Bytes(), ext);
    const std::string u = AsString(user.Bytes());
    SCOPED_TRACE(int(c.flagBytes));
    EXPECT_EQ(static_cast<uint8_t>(u[434]), c.attribute);
    EXPECT_EQ(static_cast<uint8_t>(u[435]), c.attribute2);
    EXPECT_EQ(Word(u, 953), 1);
    EXPECT_EQ(Word(u, 955), 1);
    EXPECT_EQ(Word(u, 958), 1);
    EXPECT_EQ(Word(u, 966), 1);
    EXPECT_EQ(u[484], 0);
    // Only the length of the time is checked, as the clock may move on between the call and this
    // line.
    EXPECT_EQ(PStr(u, 419).size(), 5u);
    EXPECT_EQ(PStr(u, 425), kiv::DateStr());
    EXPECT_EQ(PStr(u, 887), kiv::DateStr());
    EXPECT_EQ(Dword(u, 436), 0x0A0B0C0Du);
    // Some values widen on the way: the 16-bit 1234 fills a 32-bit field here, and the single byte
    // 7 does so at 460.
    EXPECT_EQ(Dword(u, 440), 1234u);
    EXPECT_EQ(Word(u, 450), 250);
    EXPECT_EQ(Dword(u, 460), 7u);
    EXPECT_EQ(Dword(u, 468), 900u);
    EXPECT_EQ(Word(u, 485), 9);
    EXPECT_EQ(u.substr(487, 400), AsString(config.NewCombinedAreas()));
    // A zero at 2947 leaves the date empty; 30 gives the date 30 days ahead.
    EXPECT_EQ(PStr(u, 905), c.flagBytes == 0 ? "" : kiv::FutureDate(30));
    EXPECT_EQ(static_cast<uint8_t>(u[914]), 80);
    EXPECT_EQ(u[915], 3);
    EXPECT_EQ(u[916], 5);
    EXPECT_EQ(u[968], 0);
    EXPECT_EQ(u.substr(0, 36), std::string(36, '\0'));  // the rest cleared
    EXPECT_EQ(u.substr(969), std::string(kUser - 969, '\0'));
  }
}

TEST_F(UserBaseTest, ExtensionDefaultsComeFromTheModuleAndTheSessionBufferIsRestored) {
  kiv::UserRecord user;
  std::array<std::byte, 1024> ext{};
  Fill(ext, "caller's");
  Fill(kiv::Session().userExt.Bytes(), "session!");

  // No module: the caller's buffer stays, the failure is logged.
  kiv::SetNewUserDefaults(user.Bytes(), ext);
  EXPECT_EQ(AsString(std::span(ext).first(8)), "caller's");
  EXPECT_EQ(LogEntries(), std::vector<std::string>{"! Unable to find/run \"usrsup.kvm\""});

  kiv::SetUserSupportRunner(Module::Run);
  Module::defaults = "defaults";
  kiv::SetNewUserDefaults(user.Bytes(), ext);
  EXPECT_EQ(AsString(std::span(ext).first(9)), std::string("defaults\0", 9));
  // The module can only write to the session buffer. The function has to save that buffer, copy
  // the defaults to the caller and then put the old content back.
  EXPECT_EQ(AsString(kiv::Session().userExt.Bytes().first(8)), "session!");
  EXPECT_EQ(Module::params, std::vector<std::string>{"usrsup 0 2"});

  // Into the session buffer itself: the defaults stay.
  EXPECT_TRUE(kiv::UserExtDefaults(kiv::Session().userExt.Bytes()));
  EXPECT_EQ(AsString(kiv::Session().userExt.Bytes().first(8)), "defaults");
}

TEST_F(UserBaseTest, ExtensionSizeIsAskedOncePerRun) {
  EXPECT_EQ(kiv::GetUserExtSize(), -1);
  EXPECT_EQ(LogEntries(), std::vector<std::string>{"! Unable to find/run \"usrsup.kvm\""});
  kiv::SetUserSupportRunner(Module::Run);
  // The failure is remembered like a size, so a module installed later is not asked until
  // ForgetUserExtSize is called.
  EXPECT_EQ(kiv::GetUserExtSize(), -1);  // kept from the first call
  EXPECT_EQ(Module::calls, 0);

  struct Case {
    const char* answer;
    // 1024 is the largest size accepted, matching the extension buffers; 1025 counts as no
    // extensions. Text that is no number gives 0, not -1.
    int32_t size;
  } cases[] = {{"128", 128}, {" 64 ", 64}, {"0", 0}, {"1024", 1024}, {"1025", -1}, {"x", 0}};
  for (const Case& c : cases) {
    kiv::ForgetUserExtSize();
    Module::calls = 0;
    Module::params.clear();
    Module::answer = c.answer;
    EXPECT_EQ(kiv::GetUserExtSize(), c.size) << c.answer;
    // Asked a second time on purpose: the single entry in params shows that the module ran once.
    EXPECT_EQ(kiv::GetUserExtSize(), c.size) << c.answer;
    EXPECT_EQ(kiv::Session().UserExtSize, c.size);
    EXPECT_EQ(Module::params, std::vector<std::string>{"usrsup 0 0"});
  }
}

TEST_F(UserBaseTest, ExtensionSizeBeyondTheBufferIsNeverUsed) {
  WriteBase(SampleUsers());
  WriteFile(dir / "userskiv.bbs", std::string(4096, 'e'));
  // Set directly, past the limit that GetUserExtSize applies. Record 1 would lie at bytes 2048 to
  // 4095, twice as much as the 1024-byte buffer can hold, so neither reading nor writing may use
  // it.
  kiv::Session().UserExtSize = 2048;
  kiv::UserRecord user;
  std::array<std::byte, 1024> ext{};
  kiv::GetUserRecord(1, user.Bytes(), ext, false);
  EXPECT_EQ(AsString(std::span(ext).first(4)), std::string(4, '\0'));
  ASSERT_TRUE(kiv::WriteUserRecord(1, user.Bytes(), ext));
  EXPECT_EQ(ReadFile(dir / "userskiv.bbs"), std::string(4096, 'e'));
}

TEST(UserFlags, CheckCompareAndToggle) {
  // The text is a list of letter and digit pairs in either case, and each named flag must be set.
  // The letter picks the byte and the digit the bit: B6 is bit 8 + 5 = 13, or 0x2000, and D8 is
  // bit 31. Pairs outside A to D or 1 to 8, and a single letter at the end, are ignored, so "A9A0"
  // asks for nothing.
  struct Case {
    uint32_t flags;
    const char* text;
    bool expected;
  } checks[] = {
      {0x01, "A1", true},       {0x01, "a2", false},
      {0x01, "E1", true},       {0x01, "", true},
      {0x01, "A1B", true},      {0x0100, "b1", true},
      {0x80000000, "D8", true}, {0x01, "A1D8", false},
      {0x00, "A9A0", true},     {0x00402001, "a1B6c7", true},
  };
  for (const Case& c : checks)
    EXPECT_EQ(kiv::CheckUserFlags(c.flags, c.text), c.expected) << c.text;

  // Each bit of the second value has to be present in the first; extra bits in the first do no
  // harm.
  EXPECT_TRUE(kiv::CmpUserFlags(0, 0));
  EXPECT_FALSE(kiv::CmpUserFlags(0, 0x01));
  EXPECT_TRUE(kiv::CmpUserFlags(0xFF00FF00, 0x8000FF00));
  EXPECT_FALSE(kiv::CmpUserFlags(0x7FFFFFFF, 0x80000000));

  uint32_t flags = 0x01;
  // A1 goes off, a2 goes on, x3 is no flag and D8 goes on, which leaves 0x02 and 0x80000000.
  kiv::ToggleUserFlags(flags, "A1a2x3D8");
  EXPECT_EQ(flags, 0x80000002u);
}

TEST_F(UserBaseTest, SetAndResetLogEachPair) {
  uint32_t flags = 0;
  kiv::SetUserFlags(flags, "a1B3x9D8c");
  EXPECT_EQ(flags, 0x80000401u);
  // Clearing a1 twice changes nothing the second time but is logged both times. E1 is skipped
  // without an entry.
  kiv::ResetUserFlags(flags, "D8E1a1a1");
  EXPECT_EQ(flags, 0x00000400u);
  kiv::ToggleUserFlags(flags, "B3");
  EXPECT_EQ(flags, 0u);
  // Entries keep the letter case of the input. The toggle of B3 is missing from the list, as
  // toggling does not log.
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"> Flag a1 set ON", "> Flag B3 set ON",
                                                    "> Flag D8 set ON", "> Flag D8 set OFF",
                                                    "> Flag a1 set OFF", "> Flag a1 set OFF"}));
}

TEST(UserRecordLayout, AccessorsReadTheBoardOffsets) {
  UserImage image("Name", "Alias");
  image.Str(36, "Town").Str(419, "12:34").Str(425, "01-02-03").Byte(434, 0x81);
  image.Byte(450, 0x34).Byte(451, 0x12).Byte(480, 0xFF).Byte(481, 0xFF).Byte(915, 2);
  kiv::UserRecord r;
  Fill(r.Bytes(), image.bytes);
  EXPECT_EQ(r.Name(), "Name");
  EXPECT_EQ(r.Handle(), "Alias");
  EXPECT_EQ(r.Location(), "Town");
  EXPECT_EQ(r.LastTime(), "12:34");
  EXPECT_EQ(r.LastDate(), "01-02-03");
  EXPECT_TRUE(r.Deleted());
  EXPECT_EQ(r.Security(), 0x1234);
  // FF FF has to be read as a signed 16-bit number, giving -1 and not 65535.
  EXPECT_EQ(r.Elapsed(), -1);
  EXPECT_EQ(r.Language(), 2);
  const kiv::UserIndexRecord idx = kiv::MakeIndexRecord(r.Bytes(), true);
  EXPECT_EQ(idx.NameCrc(), Key("Name"));
  EXPECT_EQ(idx.HandleCrc(), Key("Alias"));
}

}  // namespace
