// kvboard as a program: a new board that the board's own checks accept,
// users added and refused, dumps of its records, and the problems check
// finds in damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bbsdata/users.h"
#include "support/crc.h"
#include "testutil.h"

namespace {

using kivtest::ChildResult;
using kivtest::ReadFile;
using kivtest::RunProgram;
using kivtest::TempDir;
using kivtest::WriteFile;

// KIVWEB_BIN_DIR has to expand to a string literal, because it is joined to the text beside it by
// literal concatenation before the std::string is built.
const std::string kKvboard = KIVWEB_BIN_DIR "/kvboard";
const std::string kSite = KIVWEB_BIN_DIR "/../site";

// Runs the program with args after its own path and returns the exit status and the captured
// output, so a test can tell a refusal (status 1) from a usage error (status 2).
ChildResult Kvboard(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kKvboard};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// Gives each test its own temporary directory with a freshly made board in it, so damage done by
// one test cannot reach another.
class KvboardTest : public ::testing::Test {
 protected:
  // init creates board_ itself, inside tmp_. The sysop's password is given so that a test can
  // compute its checksum. ASSERT_EQ ends the test here when init fails, since the tests read the
  // files it writes.
  void SetUp() override {
    board_ = tmp_.path() + "/board";
    ChildResult r = Kvboard({"init", board_, "--sysop", "Joe Sysop", "--password", "pw1", "--site", kSite});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  // Reads users.bbs afresh on each call and copies record n, counted from 0, out of it. The size
  // test needs n + 1 whole records: for n = 3 the file must hold four. A shorter file gives a
  // default record, so the expectations on it fail instead of the copy going out of range.
  kiv::UserRecord User(size_t n) const {
    const std::string users = ReadFile(board_ + "/msgbase/users.bbs");
    kiv::UserRecord r;
    if (users.size() >= (n + 1) * r.kSize) users.copy(reinterpret_cast<char*>(r.bytes.data()), r.kSize, n * r.kSize);
    return r;
  }
  TempDir tmp_;
  std::string board_;
};

TEST_F(KvboardTest, InitWritesABoardThatChecksClean) {
  ChildResult r = Kvboard({"check", board_});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_NE(r.out.find("no problems found (3 users)"), std::string::npos) << r.out;
  // The sysop has the given password; the two callers random ones, written
  // to logins.txt.
  EXPECT_EQ(User(0).Name(), "Joe Sysop");
  EXPECT_EQ(User(0).PasswordCrc(), kiv::RaCrc("pw1", true));
  EXPECT_EQ(User(0).Security(), 100);
  const std::string logins = ReadFile(board_ + "/logins.txt");
  EXPECT_NE(logins.find("Joe Sysop\tpw1\n"), std::string::npos);
  EXPECT_NE(logins.find("Alice Example\t"), std::string::npos);
  for (const char* f : {"config.ra", "config.kiv", "language.ra", "limits.ra", "mgroups.ra",
                        "fgroups.ra", "akas.bbs", "useron.bbs", "sysinfo.bbs", "timelog.bbs",
                        "lastcall.bbs", "msgbase/usersidx.bbs", "msgbase/userskiv.bbs",
                        "msgbase/lastread.bbs"})
    EXPECT_TRUE(kivtest::PathExists(board_ + "/" + f)) << f;
  // One 64-byte extension record each for the sysop and the two callers, 192 bytes together.
  EXPECT_EQ(ReadFile(board_ + "/msgbase/userskiv.bbs").size(), 3u * 64);
  // A second init into the same directory is refused.
  EXPECT_EQ(Kvboard({"init", board_, "--site", kSite}).exitStatus, 1);
}

TEST_F(KvboardTest, AddUserAppendsToEveryFileAndRefusesATakenName) {
  ChildResult r = Kvboard({"adduser", board_, "Carol Caller", "secret", "--security", "20"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Users count from 0, so after the sysop and two callers the new one is number 3, and the files
  // beside users.bbs must have grown to four records as well.
  EXPECT_EQ(User(3).Name(), "Carol Caller");
  EXPECT_EQ(User(3).Security(), 20);
  EXPECT_EQ(ReadFile(board_ + "/msgbase/usersidx.bbs").size(), 4u * 8);
  EXPECT_EQ(ReadFile(board_ + "/msgbase/lastread.bbs").size(), 4u * 400);
  EXPECT_EQ(Kvboard({"check", board_}).exitStatus, 0);
  // Names and aliases are compared without regard to case and spaces.
  for (const char* taken : {"carol caller", "  CAROL CALLER ", "ally"})
    EXPECT_EQ(Kvboard({"adduser", board_, taken, "pw"}).exitStatus, 1) << taken;
  EXPECT_EQ(Kvboard({"adduser", board_, "x", "pw", "--security", "lots"}).exitStatus, 2);
}

// Aliases are the sysop's to give: at adduser or with setalias, never one
// that is another user's name or alias; check still finds the index right.
TEST_F(KvboardTest, TheSysopSetsAliasesThatNobodyElseHas) {
  ASSERT_EQ(Kvboard({"adduser", board_, "Carol Caller", "secret", "--alias", "Caz"}).exitStatus, 0);
  EXPECT_EQ(User(3).Handle(), "Caz");
  for (const char* taken : {"joe sysop", "ALLY", "caz"})
    EXPECT_EQ(Kvboard({"adduser", board_, "Dan Dee", "pw", "--alias", taken}).exitStatus, 1) << taken;
  ASSERT_EQ(Kvboard({"setalias", board_, "carol caller", "Carrie"}).exitStatus, 0);
  EXPECT_EQ(User(3).Handle(), "Carrie");
  EXPECT_EQ(Kvboard({"check", board_}).exitStatus, 0);
  for (const char* taken : {"Joe Sysop", "ally"}) {
    EXPECT_EQ(Kvboard({"setalias", board_, "Carol Caller", taken}).exitStatus, 1) << taken;
    EXPECT_EQ(User(3).Handle(), "Carrie");
  }
  EXPECT_EQ(Kvboard({"setalias", board_, "Nobody", "X"}).exitStatus, 1);
  ASSERT_EQ(Kvboard({"setalias", board_, "Carol Caller", ""}).exitStatus, 0);
  EXPECT_EQ(User(3).Handle(), "");
  EXPECT_EQ(Kvboard({"check", board_}).exitStatus, 0);
}

TEST_F(KvboardTest, DumpShowsFieldsByName) {
  ChildResult r = Kvboard({"dump", board_ + "/config.ra"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("SysopName            \"Joe Sysop\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Address0             2:280/1"), std::string::npos) << r.out;
  // Board file names are case-insensitive.
  r = Kvboard({"dump", board_ + "/MsgBase/USERS.BBS"});
  EXPECT_NE(r.out.find("3 records of 1016 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Name                 \"Alice Example\""), std::string::npos);
  EXPECT_EQ(Kvboard({"dump", board_ + "/logins.txt"}).exitStatus, 1);
  // A caller's own tag list, in the layout of taglist.ra.
  ::mkdir((board_ + "/tags").c_str(), 0755);
  std::string tag(50, '\0');
  tag.replace(0, 11, "\x0aKIVWEB.ZIP");
  tag[30] = 1;
  WriteFile(board_ + "/tags/2.ra", tag);
  r = Kvboard({"dump", board_ + "/tags/2.ra"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("1 record of 50 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Name                 \"KIVWEB.ZIP\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Area                 1"), std::string::npos) << r.out;
}

TEST_F(KvboardTest, InitWritesAreasOfEveryFormatThatDumpReads) {
  ChildResult r = Kvboard({"dump", board_ + "/messages.ra"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("5 records of 224 bytes"), std::string::npos) << r.out;
  struct Case {
    const char* file;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"msgbase/jam/general.jhr",
       {"JAM base", "3 messages", "\"Welcome to the board\"", "first reply 2", "^AMSGID: 2:280/1",
        "\"Caf\xC3\xA9 meeting on Friday\""}},
      {"msgbase/jam/echo.jdt", {"2 messages", " * Origin: KivWEB Demo Board"}},
      {"msgbase/jam/netmail.jhr", {"1 message,", "private"}},
      {"msgbase/msginfo.bbs", {"Hudson board 4: 2 messages", "\"Old but gold\""}},
      {"msgbase/squish/area.sqd", {"Squish base", "1 message,", "\"Squish is here too\""}},
      {"filebase/txt/fdb1.txt", {"KivWEB web gateway for KivBBS.zip", "Serves the board's messages"}},
      {"filebase/hdr/fdb1.hdr", {"3 records of 194 bytes", "\"NODELIST.Z99\""}},
  };
  for (const Case& c : cases) {
    r = Kvboard({"dump", board_ + "/" + c.file});
    EXPECT_EQ(r.exitStatus, 0) << c.file << r.err;
    for (const std::string& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << c.file << ": " << e << "\n" << r.out;
  }
}

TEST_F(KvboardTest, CheckReportsDamagedFiles) {
  // A torn record, an index entry that names someone else, a short
  // last-read table.
  WriteFile(board_ + "/useron.bbs", std::string(300, '\0'));
  std::string index = ReadFile(board_ + "/msgbase/usersidx.bbs");
  // Index records are 8 bytes, so byte 8 is the first byte of record 1, in the checksum of Alice
  // Example's name; flipping bits there leaves record 0 matching.
  index[8] ^= 0x55;
  WriteFile(board_ + "/msgbase/usersidx.bbs", index);
  // 400 bytes are a single last-read record where three users need 1200.
  WriteFile(board_ + "/msgbase/lastread.bbs", std::string(400, '\0'));
  ChildResult r = Kvboard({"check", board_});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("useron.bbs is 300 bytes, not a whole number of 214-byte records"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("usersidx.bbs record 1 does not match user 1 (Alice Example)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("lastread.bbs has 1 records for 3 users"), std::string::npos) << r.out;
  // A file base whose index lost a record, and a message base gone.
  std::string idx = ReadFile(board_ + "/filebase/idx/fdb1.idx");
  // Two 41-byte index records are kept out of three, while the header file still has its three.
  WriteFile(board_ + "/filebase/idx/fdb1.idx", idx.substr(0, 82));
  // remove takes the name exactly as written, without the case-insensitive lookup that dump does.
  // The damage of the first half stays in place, so from here on the test looks at the messages
  // and not at the exit status.
  std::remove((board_ + "/msgbase/squish/area.SQD").c_str());
  r = Kvboard({"check", board_});
  EXPECT_NE(r.out.find("fdb1.idx has 2 records for 3 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the message base of area 5 (Squish area) cannot be opened"), std::string::npos)
      << r.out;
  std::remove((board_ + "/language.ra").c_str());
  r = Kvboard({"check", board_});
  EXPECT_NE(r.out.find("language.ra cannot be opened"), std::string::npos) << r.out;
}

}  // namespace
