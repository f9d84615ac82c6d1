#include "bbsdata/useron.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/hostfs.h"
#include "bbsdata/session.h"
#include "online_fixture.h"
#include "support/dates.h"

namespace {

using kiv::Session;
using onlinetest::BoardLine;
using onlinetest::ByteAt;
using onlinetest::DwordAt;
using onlinetest::FreeRecord;
using onlinetest::SetSessionUser;
using onlinetest::StrAt;
using onlinetest::UserOn;
using onlinetest::WordAt;

class UserOnTest : public onlinetest::Board {
 public:
  // Public because LoginsAtOnce, a free function, needs the path.
  std::string UserOnPath() const { return UserOnFile(); }

 protected:
  // A file of n records, each produced by make(node).
  template <typename F>
  std::string Records(int32_t n, F make) {
    // The number passed to make always starts at 1, even when the result is appended to other
    // records, so it need not equal the final position in the file.
    std::string file;
    for (int32_t node = 1; node <= n; ++node) file += make(node);
    return file;
  }
  std::string Taken(int32_t n) {
    return Records(n, [](int32_t node) {
      return UserOn("User " + std::to_string(node), "", node <= 255 ? node : 0, node);
    });
  }
};

// ---- Finding users ---------------------------------------------------------------

TEST_F(UserOnTest, GetUserOnByNameOrAliasWithTheVisibilityRules) {
  // A record's position is its node number, so the 995 free records are needed to bring Web Wendy
  // to node 1000. Three names appear on both a board line and a web node, to tell the two searches
  // apart.
  std::string file = BoardLine("Board Only", 1);
  file += UserOn("  Joe Bloggs  ", "Joe", 2, 2);
  file += BoardLine("Hidden Hank", 3, 0x01);
  file += BoardLine("Secret Sam", 4, 0x08);
  file += Records(995, [](int32_t) { return FreeRecord(); });  // nodes 5 to 999
  file += UserOn("Web Wendy", "WW", 0, 1000, 0x40);            // node 1000
  file += UserOn("Hidden Hank", "", 0, 1001, 0x01);            // node 1001
  file += UserOn("Secret Sam", "", 0, 1002, 0x08);             // node 1002
  file += UserOn("Board Only", "", 0, 1003, 0x40);             // node 1003
  Write("useron.bbs", file);

  // Without web the search starts at the first record, skips hidden users and runs on into the web
  // nodes, so Board Only is found at 1 and web wendy at 1000. With web it starts at 1000 and does
  // accept a hidden user. A result of -1 means not found.
  struct Case {
    const char* name;
    bool web;
    int32_t node;
  } cases[] = {
      {"JOE BLOGGS", false, 2},    // trimmed and upper-cased
      {"joe", false, 2},           // through the alias
      {"Joe Bloggs ", false, -1},  // the argument itself is not trimmed
      {"Hidden Hank", false, -1},  // hidden on the board line, and the web node is hidden too
      {"Hidden Hank", true, 1001}, {"Secret Sam", false, -1},  // bit 3: never found
      {"Secret Sam", true, -1},    {"Board Only", false, 1},
      {"Board Only", true, 1003},  // the web search starts at node 1000
      {"web wendy", false, 1000},  {"ww", true, 1000},
      {"Nobody", false, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv::GetUserOn(c.name, c.web, false), c.node) << c.name << " web " << c.web;

  // With the last argument true, the record found is loaded into the shared buffer. The stale name
  // shows that the buffer is really replaced, and the failed search at the end must empty it
  // again.
  kiv::UserOnBuffer().SetStr(kiv::UserOnRecord::kName, "stale");
  EXPECT_EQ(kiv::GetUserOn("WW", true, true), 1000);
  EXPECT_EQ(kiv::UserOnBuffer().Name(), "Web Wendy");
  EXPECT_EQ(kiv::UserOnBuffer().LineNumber(), 1000);
  EXPECT_EQ(kiv::GetUserOn("Nobody", true, true), -1);
  EXPECT_EQ(kiv::UserOnBuffer().Name(), "");  // cleared first
}

// Free records have an empty name and many users have an empty alias, so a plain comparison would
// find an empty argument almost anywhere.
TEST_F(UserOnTest, AnEmptyNameOrAliasMatchesNothing) {
  // A free record and records of users without an alias.
  std::string file = FreeRecord() + BoardLine("No Alias", 2);
  // Two records and these 997 make 999, which puts the next one at node 1000.
  file += Records(997, [](int32_t) { return FreeRecord(); });
  file += UserOn("Other Web User", "", 0, 1000);
  Write("useron.bbs", file);
  for (bool web : {false, true}) {
    EXPECT_EQ(kiv::GetUserOn("", web, false), -1);
    EXPECT_FALSE(kiv::DoubleUserOn(""));
    // DoubleUserOn trims its argument, so a name of spaces becomes empty and must be turned away
    // as well.
    EXPECT_FALSE(kiv::DoubleUserOn("   "));
  }
}

TEST_F(UserOnTest, MissingFileGivesTheFallbacks) {
  kiv::UserOnRecord record;
  // The old name shows that CheckOkToSend clears the caller's record even when there is no file to
  // read.
  record.SetStr(kiv::UserOnRecord::kName, "x");
  EXPECT_EQ(kiv::GetUserOn("Anyone", false, false), -1);
  EXPECT_FALSE(kiv::DoubleUserOn("Anyone"));
  EXPECT_FALSE(kiv::CheckOkToSend(1, record));
  EXPECT_EQ(record.Name(), "");
  // A missing file gives web node 1000, whereas an empty file gives 1001, as the EmptyNodeNr table
  // shows.
  EXPECT_EQ(kiv::EmptyNodeNr(true), 1000);
  EXPECT_EQ(kiv::EmptyNodeNr(false), 1);
  SetSessionUser("Joe", "");
  // Clearing must not create the file as a side effect.
  kiv::ClearUserOn();
  EXPECT_FALSE(kivtest::PathExists(UserOnFile()));
}

// The listed nodes one after another and with a skip: free and hidden
// nodes passed over across the growing pieces (4, 16, 64, 256, then 1024
// records), a cut last record none, nothing after the last, and a missing
// file answering 0 with a zero record.
TEST_F(UserOnTest, NextListedUserOnSkipsFreeAndHiddenNodesAcrossPieces) {
  kiv::UserOnRecord record;
  record.SetStr(kiv::UserOnRecord::kName, "stale");
  EXPECT_EQ(kiv::NextListedUserOn(0, 0, record), 0);
  EXPECT_EQ(record.Name(), "");
  std::string file = Records(2000, [](int32_t node) {
    if (node == 33 || node == 160 || node == 673 || node == 1700)
      return UserOn("User " + std::to_string(node), "", 0, node);
    if (node == 34) return UserOn("Hidden", "", 0, node, 0x01);
    return FreeRecord();
  });
  file += UserOn("Cut", "", 0, 2001).substr(0, 100);
  Write("useron.bbs", file);
  const struct {
    int32_t after, skip, node;
  } cases[] = {{0, 0, 33}, {33, 0, 160}, {160, 0, 673}, {673, 0, 1700}, {1700, 0, 0},
               {0, 2, 673}, {0, 3, 1700}, {0, 4, 0}, {32, 1, 160}, {-5, -1, 33}};
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::NextListedUserOn(c.after, c.skip, record), c.node) << c.after << " skip " << c.skip;
    EXPECT_EQ(record.Name(), c.node ? "User " + std::to_string(c.node) : "");
  }
}

TEST_F(UserOnTest, DoubleUserOnLooksAtOtherBoardLinesOnly) {
  std::string file = BoardLine("Joe Bloggs", 1) + UserOn("Amy", "Joe Bloggs", 2, 2);
  file += BoardLine(" amy ", 3);
  file += Records(996, [](int32_t) { return FreeRecord(); });
  file += UserOn("Wendy", "", 0, 1000);
  Write("useron.bbs", file);

  Session().NodeNumber = 1;
  EXPECT_FALSE(kiv::DoubleUserOn("Joe Bloggs"));  // on this process's own node; alias not compared
  EXPECT_TRUE(kiv::DoubleUserOn("AMY "));
  EXPECT_FALSE(kiv::DoubleUserOn("Wendy"));  // on a web node
  Session().NodeNumber = 1000;
  EXPECT_TRUE(kiv::DoubleUserOn("joe bloggs"));
}

TEST_F(UserOnTest, CheckOkToSend) {
  std::string file = BoardLine("Joe", 1) + BoardLine("Hidden", 2, 0x01) + FreeRecord();
  file += UserOn("Moved", "", 9, 9);  // node 4 holding another line's record
  file += Records(995, [](int32_t) { return FreeRecord(); });
  file += UserOn("Wendy", "", 0, 1000);
  Write("useron.bbs", file);

  kiv::UserOnRecord record;
  // The record is filled even when sending is refused, as for the hidden user and for node 4,
  // whose stored number 9 does not match its position. Free nodes and those outside the file leave
  // it empty. Node 1001 is the first one past the end, and 0 and -3 would lie before the start of
  // the file.
  struct Case {
    int32_t node;
    bool ok;
    const char* name;
  } cases[] = {{1, true, "Joe"},    {2, false, "Hidden"},  {3, false, ""},
               {4, false, "Moved"}, {1000, true, "Wendy"}, {1001, false, ""},
               {5000, false, ""},   {0, false, ""},        {-3, false, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::CheckOkToSend(c.node, record), c.ok) << c.node;
    EXPECT_EQ(record.Name(), c.name) << c.node;
  }
}

// ---- Free nodes --------------------------------------------------------------------

TEST_F(UserOnTest, EmptyNodeNr) {
  // The board result is the first free record, or the one after the last whole record, so ten
  // taken records and a 100-byte tail give 11. The web result looks from node 1000 on, and is 1001
  // when the file ends before that. A record is free when its name is blank or when both line and
  // number are 0; a number alone keeps it taken.
  struct Case {
    const char* what;
    std::string file;
    int32_t board, web;
  } cases[] = {
      {"empty file", "", 1, 1001},
      {"10 taken", Taken(10), 11, 1001},
      {"10 with a short tail", Taken(10) + std::string(100, 'x'), 11, 1001},
      {"record 3 free", Taken(2) + FreeRecord() + Taken(1), 3, 1001},
      {"name of spaces", Taken(1) + UserOn("   ", "x", 2, 2), 2, 1001},
      {"line and number 0", UserOn("Somebody", "", 0, 0), 1, 1001},
      {"line 0, number set", UserOn("Somebody", "", 0, 1), 2, 1001},
      {"1000 records, 1000 free", Taken(999) + FreeRecord(), 1000, 1000},
      {"1000 taken", Taken(1000), 1001, 1001},
      {"1003 with 1002 free", Taken(1001) + FreeRecord() + Taken(1), 1002, 1002},
      {"1005 taken", Taken(1005), 1006, 1006},
  };
  for (const Case& c : cases) {
    Write("useron.bbs", c.file);
    EXPECT_EQ(kiv::EmptyNodeNr(false), c.board) << c.what;
    EXPECT_EQ(kiv::EmptyNodeNr(true), c.web) << c.what;
  }
}

// ---- This process's node record -------------------------------------------------------

TEST_F(UserOnTest, WriteUserOnBuildsTheRecordAtItsNode) {
  SetSessionUser("Joe Bloggs", "Joe", "Utrecht", 70000, 0x80, 0x00);
  Session().exitInfo.SetU16(kiv::ExitInfoRecord::kBaud, 2400);
  Session().exitInfo.SetU8(kiv::ExitInfoRecord::kOnlineFlag, 1);
  // Node 5 in a missing file makes the write fill nodes 1 to 4 with zero bytes, which read as free
  // records.
  Session().NodeNumber = 5;
  // The time stored in the record is taken during the call, so it must lie between the two
  // readings.
  const int64_t before = kiv::NowAsUnixDate();
  kiv::WriteUserOn("Read_mail_in_area_7", 3);
  const int64_t after = kiv::NowAsUnixDate();

  const std::string file = Read("useron.bbs");
  ASSERT_EQ(file.size(), 5u * 214);
  EXPECT_EQ(file.substr(0, 4 * 214), std::string(4 * 214, '\0'));
  const std::string r = Record(file, 5);
  EXPECT_EQ(StrAt(r, 0), "Joe Bloggs");
  EXPECT_EQ(StrAt(r, 36), "Joe");
  EXPECT_EQ(ByteAt(r, 72), 5);
  EXPECT_EQ(WordAt(r, 73), 2400);
  EXPECT_EQ(StrAt(r, 75), "Utrecht");
  // The status 3 passed in gives way to 255 because there is a text to show.
  EXPECT_EQ(ByteAt(r, 101), 255);                 // activity text given
  EXPECT_EQ(ByteAt(r, 102), 0x40 | 0x02 | 0x08);  // listed, online flag, user bit 7
  // Underscores become spaces and the text is cut to ten characters.
  EXPECT_EQ(StrAt(r, 103), "Read mail ");
  EXPECT_EQ(r.substr(114, 90), std::string(90, '\0'));
  // 70000 calls do not fit into 16 bits and are held at the maximum; plain truncation would store
  // 4464.
  EXPECT_EQ(WordAt(r, 204), 65535);
  EXPECT_EQ(DwordAt(r, 206), 5u);
  EXPECT_GE(static_cast<int64_t>(DwordAt(r, 210)), before);
  EXPECT_LE(static_cast<int64_t>(DwordAt(r, 210)), after);
  EXPECT_EQ(kiv::UserOnBuffer().Name(), "Joe Bloggs");  // the buffer keeps the record
}

TEST_F(UserOnTest, WriteUserOnForAWebNodeAndAHiddenUser) {
  Write("useron.bbs", BoardLine("Board User", 1) + BoardLine("Other", 2));
  SetSessionUser("Hidden Hank", "", "", 12, 0x00, 0x08);
  // The file has two records, so writing node 1001 has to fill the gap up to node 1000 with free
  // records.
  Session().NodeNumber = 1001;
  kiv::WriteUserOn("", 7);

  const std::string file = Read("useron.bbs");
  ASSERT_EQ(file.size(), 1001u * 214);
  EXPECT_EQ(StrAt(Record(file, 1), 0), "Board User");  // other nodes untouched
  EXPECT_EQ(StrAt(Record(file, 2), 0), "Other");
  EXPECT_EQ(Record(file, 1000), FreeRecord());
  const std::string r = Record(file, 1001);
  EXPECT_EQ(StrAt(r, 0), "Hidden Hank");
  // A web node number does not fit the line byte, so that byte is 0 and the number field carries
  // 1001.
  EXPECT_EQ(ByteAt(r, 72), 0);
  EXPECT_EQ(DwordAt(r, 206), 1001u);
  EXPECT_EQ(ByteAt(r, 101), 7);     // no activity text: the status as given
  EXPECT_EQ(ByteAt(r, 102), 0x01);  // hidden, not listed
  EXPECT_EQ(WordAt(r, 204), 12);

  // Rewriting the same node keeps the file's size.
  kiv::WriteUserOn("KivWEB", 255);
  EXPECT_EQ(Read("useron.bbs").size(), 1001u * 214);
  EXPECT_EQ(StrAt(Record(Read("useron.bbs"), 1001), 103), "KivWEB");
}

TEST_F(UserOnTest, WriteUserOnWithoutANameWritesNothing) {
  // An alias alone does not identify a user: without a name no record is written and no file is
  // created.
  SetSessionUser("", "Alias");
  Session().NodeNumber = 3;
  kiv::WriteUserOn("KivWEB", 255);
  EXPECT_FALSE(kivtest::PathExists(UserOnFile()));
}

TEST_F(UserOnTest, ClearUserOnFreesOnlyItsOwnUsersRecord) {
  Write("useron.bbs", BoardLine("Joe Bloggs", 1) + BoardLine("Amy", 2));
  // The name is compared before a record is freed, without regard to case, so the capitals still
  // match Joe Bloggs on node 1.
  SetSessionUser("JOE BLOGGS", "");
  Session().NodeNumber = 2;
  kiv::ClearUserOn();  // node 2 belongs to someone else now
  EXPECT_EQ(StrAt(Record(Read("useron.bbs"), 2), 0), "Amy");
  Session().NodeNumber = 1;
  kiv::ClearUserOn();
  const std::string file = Read("useron.bbs");
  EXPECT_EQ(Record(file, 1), FreeRecord());
  EXPECT_EQ(StrAt(Record(file, 2), 0), "Amy");
  Session().NodeNumber = 7;  // beyond the file
  // Clearing a node past the end must not extend the file with free records.
  kiv::ClearUserOn();
  EXPECT_EQ(Read("useron.bbs").size(), 2u * 214);
}

// ---- Web logins ------------------------------------------------------------------------

TEST_F(UserOnTest, AllocateWebNodeKeepsTheBoardLineAndOtherAliaslessUsers) {
  std::string file = BoardLine("Joe Bloggs", 1);
  file += Records(998, [](int32_t) { return FreeRecord(); });
  // Amy and the user logging in both have an empty alias. If empty aliases were taken as equal,
  // her record would pass for the user's own and be overwritten.
  file += UserOn("Amy", "", 0, 1000, 0x40, 12345);  // another user without an alias
  Write("useron.bbs", file);
  const std::string boardLine = Record(file, 1);
  const std::string amy = Record(file, 1000);

  SetSessionUser("Joe Bloggs", "");
  bool prepared = false;
  const int32_t node = kiv::AllocateWebNode("KivWEB", 255, [&] {
    prepared = true;
    EXPECT_EQ(Session().NodeNumber, 1001);  // chosen before the set-up runs
  });
  // Without this check, a callback that was never run would let the expectation inside it go
  // unnoticed.
  EXPECT_TRUE(prepared);
  EXPECT_EQ(node, 1001);
  EXPECT_EQ(Session().NodeNumber, 1001);
  std::string now = Read("useron.bbs");
  // The same user's board line stays, so one person can be on a board line and on a web node at
  // once.
  EXPECT_EQ(Record(now, 1), boardLine);
  EXPECT_EQ(Record(now, 1000), amy);
  EXPECT_EQ(StrAt(Record(now, 1001), 0), "Joe Bloggs");

  // Logging in again finds the user's own web node.
  EXPECT_EQ(kiv::AllocateWebNode("KivWEB", 255), 1001);
  now = Read("useron.bbs");
  // The second login reused node 1001, so the file has not grown.
  EXPECT_EQ(now.size(), 1001u * 214);
  EXPECT_EQ(Record(now, 1000), amy);
}

// Another process asking for the node lock without waiting.
bool OtherProcessCanLock() {
  const std::string path = kiv::ResolvePath(kiv::NodeLockFileName());
  auto r = kivtest::RunInChild([&] {
    // There is no O_CREAT, so a missing lock file counts as a failure to lock instead of being
    // created by the probe.
    int fd = ::open(path.c_str(), O_RDWR);
    // Zeroing the structure matters, since open file description locks require l_pid to be 0.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // One byte at offset 0 is enough, as it is the same byte the node lock covers. The child's
    // exit closes the file and gives the lock up again.
    fl.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 1);
  });
  return r.exitStatus == 0;
}

TEST_F(UserOnTest, TheAllocationLockIsSharedWithOtherProcesses) {
  {
    kiv::NodeAllocationLock lock;
    ASSERT_TRUE(lock.Held());
    // The lock lives in a file of its own; useron.bbs is not created for it.
    EXPECT_TRUE(kivtest::PathExists(kiv::ResolvePath(kiv::NodeLockFileName())));
    EXPECT_FALSE(kivtest::PathExists(UserOnFile()));
    // The child opens the file itself and so does not share the parent's lock, which makes this a
    // true test of two competing processes.
    EXPECT_FALSE(OtherProcessCanLock());
    kiv::NodeAllocationLock nested;  // the process's own lock does not wait for itself
    EXPECT_TRUE(nested.Held());
  }
  // Both locks have gone out of scope here, so the byte must be free again.
  EXPECT_TRUE(OtherProcessCanLock());
}

TEST_F(UserOnTest, TheLockIsKeptAcrossARewrite) {
  Write("useron.bbs", BoardLine("Joe", 1) + UserOn("Gone", "", 0, -2));
  {
    kiv::NodeAllocationLock lock;
    ASSERT_TRUE(kiv::RewriteUserOn([](int32_t, kiv::UserOnRecord& r) {
      if (r.LineNumber() < 0) r.Clear();
    }));
    EXPECT_EQ(Record(Read("useron.bbs"), 2), FreeRecord());  // replaced
    // The rewrite replaces useron.bbs, and a lock on that file would stay with the replaced one.
    // The separate lock file is not swapped, so others are still kept out.
    EXPECT_FALSE(OtherProcessCanLock());
  }
  EXPECT_TRUE(OtherProcessCanLock());
}

// Every lock request on the node lock's byte.
int gAllocationLocks = 0;
// Counts only write locks that start at byte 0, so releases and requests for other ranges do not
// disturb the number. The request is then passed on, so locking still works while it is counted.
int CountingLock(int fd, int cmd, struct flock* fl) {
  if (fl->l_type == F_WRLCK && fl->l_start == 0) ++gAllocationLocks;
  return kiv::DefaultHostCalls().fcntl_lock(fd, cmd, fl);
}

TEST_F(UserOnTest, EveryChangeOfTheFileTakesTheLock) {
  SetSessionUser("Joe", "");
  Session().NodeNumber = 3;
  kiv::Host().fcntl_lock = CountingLock;
  // Nested locks inside one operation do not lock again.
  struct Step {
    // The steps depend on their order: the first creates the file and the record that ClearUserOn
    // frees, and RewriteUserOn needs an existing file.
    const char* what;
    std::function<void()> run;
    int locks;
  } steps[] = {
      {"WriteUserOn", [] { kiv::WriteUserOn("KivWEB", 255); }, 1},
      {"ClearUserOn", [] { kiv::ClearUserOn(); }, 1},
      {"AllocateWebNode", [] { kiv::AllocateWebNode("KivWEB", 255); }, 1},
      {"RewriteUserOn", [] { kiv::RewriteUserOn([](int32_t, kiv::UserOnRecord& r) { r.Clear(); }); }, 1},
  };
  for (const Step& step : steps) {
    gAllocationLocks = 0;
    step.run();
    EXPECT_EQ(gAllocationLocks, step.locks) << step.what;
  }
  // The host calls are shared by the whole process, so the defaults must be back before another
  // test runs.
  kiv::Host() = kiv::DefaultHostCalls();
}

// A lock request that always finds the lock taken by another process.
int RefusingLock(int, int, struct flock*) {
  // A return of -1 with EAGAIN is how fcntl reports a lock held by someone else.
  errno = EAGAIN;
  return -1;
}

TEST_F(UserOnTest, WithoutTheLockNothingIsWritten) {
  // Joe really sits on node 1, so each of the calls below would have something to change if it
  // went ahead without the lock.
  const std::string before = BoardLine("Joe", 1) + UserOn("Gone", "", 0, -2);
  Write("useron.bbs", before);
  SetSessionUser("Joe", "");
  Session().NodeNumber = 1;
  ::setenv("KIVWEB_LOCK_SECONDS", "1", 1);
  kiv::Host().fcntl_lock = RefusingLock;
  EXPECT_FALSE(kiv::WriteUserOn("KivWEB", 255));
  EXPECT_FALSE(kiv::ClearUserOn());
  // AllocateWebNode reports failure as -1, which cannot be mistaken for a node number.
  EXPECT_EQ(kiv::AllocateWebNode("KivWEB", 255), -1);
  EXPECT_FALSE(kiv::RewriteUserOn([](int32_t, kiv::UserOnRecord& r) { r.Clear(); }));
  kiv::Host() = kiv::DefaultHostCalls();
  ::unsetenv("KIVWEB_LOCK_SECONDS");
  EXPECT_EQ(Read("useron.bbs"), before);
  EXPECT_EQ(kiv::OnlineFileProblem(33), "the online-user file is busy");
}

// Starts logins web users at the same moment (each in its own process) and
// checks that every one of them holds a web node of its own.
void LoginsAtOnce(UserOnTest& t, int logins) {
  // The pipe works as a starting gate. Nothing is ever written to it, so each child blocks in read
  // until the last write end is closed. That is why a child first closes its own copy; otherwise
  // its read would never end.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < logins; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }  // all start when the gate closes
      // The names must differ, because a second login under the same name would reuse the first
      // one's web node.
      SetSessionUser("Web User " + std::to_string(i), "");
      // The range allows for both starts: twenty logins take 1000 to 1019 when there is no file
      // yet, and 1001 to 1020 when a short file exists.
      const int32_t node = kiv::AllocateWebNode("KivWEB", 255);
      ::_exit(node >= 1000 && node <= 1000 + logins ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that was killed by a signal has no exit status, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string file = kivtest::ReadFile(t.UserOnPath());
  std::set<std::string> users;
  // node * 214 is the end of that node's record, so the loop stops before a partial one.
  for (std::size_t node = 1000; node * 214 <= file.size(); ++node) {
    const std::string r = file.substr((node - 1) * 214, 214);
    const std::string name = StrAt(r, 0);
    // Node 1000 may be a free record that only fills the gap before the first login.
    if (name.empty()) continue;
    EXPECT_EQ(DwordAt(r, 206), node);
    // insert reports false for a name already seen, which would mean one user holding two nodes.
    EXPECT_TRUE(users.insert(name).second) << name << " twice";
  }
  // A lower count means that two logins chose the same node and one record overwrote the other.
  EXPECT_EQ(users.size(), static_cast<std::size_t>(logins));
}

TEST_F(UserOnTest, TwentyLoginsAtOnceGetTwentyDistinctNodes) {
  // Dropping the first 214 bytes of Taken(20) leaves nodes 2 to 20, so Board User takes node 1 and
  // the rest keep their numbers.
  Write("useron.bbs", BoardLine("Board User", 1) + Taken(20).substr(214));
  LoginsAtOnce(*this, 20);
  EXPECT_EQ(StrAt(Record(Read("useron.bbs"), 1), 0), "Board User");
}

TEST_F(UserOnTest, TheFirstLoginsOfAFreshBoardShareNoNode) {
  // useron.bbs does not exist yet; the logins create it between them.
  LoginsAtOnce(*this, 20);
}

TEST_F(UserOnTest, RewriteUserOnSwapsInTheEditedFile) {
  Write("useron.bbs", BoardLine("Joe", 1) + UserOn("Stale", "", 0, 2) + BoardLine("Amy", 3));
  std::vector<int32_t> seen;
  {
    // The caller already holds the lock here, so the rewrite has to work inside it without waiting
    // for itself.
    kiv::NodeAllocationLock lock;
    EXPECT_TRUE(kiv::RewriteUserOn([&](int32_t node, kiv::UserOnRecord& r) {
      seen.push_back(node);
      if (r.Name() == "Stale") r.Clear();
    }));
  }
  // The callback sees each record once, in file order, with node numbers starting at 1.
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  const std::string file = Read("useron.bbs");
  EXPECT_EQ(StrAt(Record(file, 1), 0), "Joe");
  EXPECT_EQ(Record(file, 2), FreeRecord());
  EXPECT_EQ(StrAt(Record(file, 3), 0), "Amy");
  // No work file is left beside it, only the lock file.
  auto r = kivtest::RunProgram({"/bin/ls", "-A", sys.path()});
  // The -A option also lists hidden names, so a leftover work file would show up whatever it is
  // called. The lock file stays in place after the lock is released.
  EXPECT_EQ(r.out, "useron.bbs\nuseron.lck\n");
}

TEST_F(UserOnTest, RewriteUserOnWithoutTheFileChangesNothing) {
  // With no file to edit the rewrite reports false and does not start an empty one.
  EXPECT_FALSE(kiv::RewriteUserOn([](int32_t, kiv::UserOnRecord&) {}));
  EXPECT_FALSE(kivtest::PathExists(UserOnFile()));
}

}  // namespace
