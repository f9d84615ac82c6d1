#include "platform/fileobj.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hostfs.h"
#include "platform/log.h"
#include "testutil.h"

namespace {

using kiv::FileObj;
using kiv::FileObjPtr;
using kivtest::TempDir;

// Puts the real system calls back whatever a test swapped in.
struct HostGuard {
  ~HostGuard() { kiv::Host() = kiv::DefaultHostCalls(); }
};

// Restores the program-wide attempt count.
struct RetryGuard {
  explicit RetryGuard(int attempts) { kiv::gRetryAttempts = attempts; }
  ~RetryGuard() { kiv::gRetryAttempts = 20; }
};

bool OpenFile(FileObj& f, const std::string& name, int32_t mode = 0x42, int32_t recordSize = 1) {
  f.SetOpenMode(mode);
  f.Assign(name);
  return f.Open(recordSize);
}

// Every line a reader gives until the end of the file (with a bound, so a
// reader that stops advancing fails instead of hanging).
template <typename Reader>
std::vector<std::string> AllLines(const std::string& path, Reader read) {
  FileObj f;
  EXPECT_TRUE(OpenFile(f, path, 0x40));
  std::vector<std::string> lines;
  while (!f.Eof() && lines.size() < 100) lines.push_back(read(f));
  return lines;
}

struct LineCase {
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(FileObjLines, ShortLinesOverLineEndMixtures) {
  const std::string x300(300, 'x');
  const LineCase cases[] = {
      {"abc\r\ndef", {"abc", "def"}},
      {"a\rb\n", {"a\rb"}},  // the LF wins over an earlier CR
      {"a\rb", {"a", "b"}},
      {"a\n\nb\r\n", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      // Longer than 255: pieces of 255, the rest up to the line end.
      {x300 + "\nz", {std::string(255, 'x'), std::string(45, 'x'), "z"}},
      // A CR before a LF that lies beyond the 255 bytes read ends the line.
      {"a\r" + x300 + "\n", {"a", std::string(255, 'x'), std::string(45, 'x')}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    kivtest::WriteFile(dir / "t.txt", c.bytes);
    EXPECT_EQ(AllLines(dir / "t.txt", [](FileObj& f) { return f.ReadShortLine(); }), c.lines)
        << c.bytes.substr(0, 20);
  }
}

TEST(FileObjLines, LongLinesOverLineEndMixtures) {
  const std::string big(70000, 'y');
  const LineCase cases[] = {
      {"abc\r\ndef", {"abc", "def"}},
      {"a\rb\n", {"a", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\nlast without end", {"a", "", "last without end"}},
      {std::string(300, 'x') + "\n", {std::string(300, 'x')}},
      {big + "\r\nq", {std::string(66559, 'y'), std::string(70000 - 66559, 'y'), "q"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    kivtest::WriteFile(dir / "t.txt", c.bytes);
    EXPECT_EQ(AllLines(dir / "t.txt", [](FileObj& f) { return f.ReadLongLine(); }), c.lines)
        << c.bytes.substr(0, 20);
  }
}

TEST(FileObjLines, AppendLineAndReadWhole) {
  TempDir dir;
  FileObj f;
  f.Assign(dir / "log.txt");
  ASSERT_TRUE(f.Create(1));
  f.AppendLine("one");
  f.Seek(0);
  f.AppendLine("two");  // always at the end
  f.Seek(0);
  EXPECT_EQ(f.ReadWhole(), "one\r\ntwo\r\n");
  EXPECT_EQ(f.IoResult(), 0);
}

TEST(FileObj, RecordsPositionsAndSizes) {
  TempDir dir;
  FileObj f;
  f.Assign(dir / "rec.dat");
  ASSERT_TRUE(f.Create(4));
  EXPECT_EQ(f.BlkWrite("aaaabbbbcccc", 3), 3);
  EXPECT_EQ(f.FileSize(), 3);
  EXPECT_TRUE(f.Eof());
  f.Seek(1);
  EXPECT_EQ(f.FilePos(), 1);
  char rec[8] = {};
  EXPECT_EQ(f.BlkRead(rec, 2), 2);
  EXPECT_EQ(std::string(rec, 8), "bbbbcccc");
  f.Seek(-5);
  EXPECT_EQ(f.FilePos(), 0);
  // Asking for the size leaves the position where it was, mid-record too.
  ASSERT_TRUE(f.Open(1));
  f.Seek(5);
  EXPECT_EQ(f.FileSize(), 12);
  EXPECT_EQ(f.FilePos(), 5);
  EXPECT_EQ(f.IoResult(), 0);
}

// Reads of a regular file do not move the handle's own position, so every
// mix of reads, writes, seeks and size queries must still share one position,
// and a device (no positioned reads) must behave as before.
TEST(FileObj, ReadsWritesAndSeeksShareOnePosition) {
  TempDir dir;
  kivtest::WriteFile(dir / "pos.dat", "0123456789");
  FileObj f;
  ASSERT_TRUE(OpenFile(f, dir / "pos.dat"));
  char buf[4] = {};
  EXPECT_EQ(f.BlkRead(buf, 3), 3);
  EXPECT_EQ(f.FilePos(), 3);
  EXPECT_EQ(f.BlkWrite("ab", 2), 2);  // lands after what was read
  EXPECT_EQ(f.FilePos(), 5);
  EXPECT_EQ(f.FileSize(), 10);
  EXPECT_EQ(f.FilePos(), 5);
  EXPECT_EQ(f.BlkRead(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "56");
  f.Seek(1);
  EXPECT_EQ(f.BlkWrite("X", 1), 1);
  EXPECT_EQ(f.BlkRead(buf, 1), 1);
  EXPECT_EQ(buf[0], '2');
  f.AppendLine("end");
  EXPECT_EQ(f.FilePos(), 15);
  f.Seek(12);
  EXPECT_EQ(f.BlkWrite("Z", 1), 1);
  f.Seek(0);
  EXPECT_EQ(f.ReadShortLine(), std::string("0X2ab56789enZ"));
  EXPECT_EQ(f.FilePos(), 15);
  // A second object on the file sees the first one's writes at once.
  FileObj g;
  ASSERT_TRUE(OpenFile(g, dir / "pos.dat", 0x40));
  g.Seek(12);
  EXPECT_EQ(g.BlkRead(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), std::string("Z\r\n"));
  EXPECT_EQ(f.IoResult(), 0);
  f.Close();
  EXPECT_EQ(kivtest::ReadFile(dir / "pos.dat"), std::string("0X2ab56789enZ\r\n"));

  FileObj zero;
  ASSERT_TRUE(OpenFile(zero, "/dev/zero", 0x40));
  EXPECT_EQ(zero.BlkRead(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
}

TEST(FileObj, OpenCreateAndModes) {
  TempDir dir;
  FileObj f;
  EXPECT_FALSE(f.Open(1));  // no name
  f.Assign(dir / "none.dat");
  EXPECT_FALSE(f.Open(1));
  EXPECT_EQ(f.IoResult(), 2);
  EXPECT_TRUE(f.OpenOrCreate(1));
  EXPECT_EQ(f.LockHandle(), f.FileHandle());
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(f.FileHandle(), -1);
  EXPECT_EQ(f.LockHandle(), -1);

  // Read access refuses writes.
  ASSERT_TRUE(OpenFile(f, dir / "none.dat", 0x40));
  EXPECT_EQ(f.BlkWrite("x", 1), 0);
  EXPECT_EQ(f.IoResult(), kiv::kErrShortWrite);

  // A directory is not a file.
  ::mkdir((dir / "sub").c_str(), 0755);
  EXPECT_FALSE(OpenFile(f, dir / "sub"));
  EXPECT_EQ(f.IoResult(), 5);

  // Create replaces an existing file.
  kivtest::WriteFile(dir / "old.dat", "content");
  f.Assign(dir / "old.dat");
  ASSERT_TRUE(f.Create(1));
  EXPECT_EQ(f.FileSize(), 0);
}

TEST(FileObj, LastErrorIsStickyUntilRead) {
  HostGuard guard;
  TempDir dir;
  kivtest::WriteFile(dir / "a.dat", "ab");
  FileObj f;
  ASSERT_TRUE(OpenFile(f, dir / "a.dat"));
  char buf[4];
  EXPECT_EQ(f.BlkRead(buf, 4), 2);  // a part is no failure
  EXPECT_EQ(f.LastError(), 0);
  EXPECT_EQ(f.BlkRead(buf, 1), 0);  // at the end
  EXPECT_EQ(f.LastError(), kiv::kErrReadNothing);

  // A short write does not replace the pending code.
  kiv::Host().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(f.BlkWrite("xy", 2), 0);
  EXPECT_EQ(f.IoResult(), kiv::kErrReadNothing);
  EXPECT_EQ(f.IoResult(), 0);

  // A disk that fills part-way: the write is short and gives 101, which a
  // later failed read keeps.
  static int calls;
  calls = 0;
  kiv::Host().write = [](int fd, const void* b, size_t n) -> ssize_t {
    if (calls++ == 0) return ::write(fd, b, n < 3 ? n : 3);
    errno = ENOSPC;
    return -1;
  };
  f.Seek(0);
  EXPECT_EQ(f.BlkWrite("123456", 6), 3);
  EXPECT_EQ(f.LastError(), kiv::kErrShortWrite);
  f.Seek(100);
  EXPECT_EQ(f.BlkRead(buf, 1), 0);
  EXPECT_EQ(f.IoResult(), kiv::kErrShortWrite);
  kiv::Host() = kiv::DefaultHostCalls();
  EXPECT_EQ(kivtest::ReadFile(dir / "a.dat"), "123");

  // A read cut short by the system delivers what it got.
  kiv::Host().pread = [](int fd, void* b, size_t n, off_t at) -> ssize_t {
    static bool once;
    if (once) return 0;
    once = true;
    return ::pread(fd, b, n < 1 ? n : 1, at);
  };
  f.Seek(0);
  EXPECT_EQ(f.BlkRead(buf, 3), 1);
  EXPECT_EQ(f.IoResult(), 0);
}

TEST(FileObj, CaseAndSeparatorsOfBoardPaths) {
  TempDir dir;
  ::mkdir((dir / "Msg").c_str(), 0755);
  kivtest::WriteFile(dir / "Msg/Users.Bbs", "user data");
  FileObj f;
  ASSERT_TRUE(OpenFile(f, dir.path() + "\\MSG\\USERS.BBS", 0x40));
  EXPECT_EQ(f.ReadWhole(), "user data");
  ASSERT_TRUE(OpenFile(f, dir.path() + "/msg/users.bbs", 0x40));
  EXPECT_EQ(f.ReadWhole(), "user data");

  // A new file keeps the spelling it was given, in the directory that exists.
  f.SetOpenMode(0x42);
  f.Assign(dir.path() + "\\msg\\NEW.BBS");
  ASSERT_TRUE(f.Create(1));
  f.WriteText("n");
  f.Close();
  EXPECT_EQ(kivtest::ReadFile(dir / "Msg/NEW.BBS"), "n");
  EXPECT_EQ(kiv::SizeOfFile(dir.path() + "\\MSG\\new.bbs"), 1);
}

TEST(FileObj, EraseRenameAndExists) {
  TempDir dir;
  kivtest::WriteFile(dir / "a.dat", "A");
  kivtest::WriteFile(dir / "b.dat", "B");
  FileObj f;
  ASSERT_TRUE(OpenFile(f, dir / "a.dat"));
  f.SetError(7);
  EXPECT_TRUE(f.Exists());
  // A move onto an existing file leaves both alone unless told to replace.
  EXPECT_FALSE(f.Rename(dir / "B.DAT"));
  EXPECT_EQ(f.FileName(), dir / "B.DAT");
  f.Assign(dir / "a.dat");
  EXPECT_TRUE(f.Rename(dir / "c.dat"));
  EXPECT_TRUE(f.Rename(dir / "b.dat", true));
  EXPECT_EQ(kivtest::ReadFile(dir / "b.dat"), "A");
  EXPECT_FALSE(kivtest::PathExists(dir / "a.dat"));
  EXPECT_FALSE(kivtest::PathExists(dir / "c.dat"));

  EXPECT_TRUE(f.Erase());
  EXPECT_FALSE(f.Erase());
  EXPECT_EQ(f.LastError(), 7);
  f.IoResult();
  EXPECT_FALSE(f.Exists());
}

TEST(FileObj, FileTimesAndReadOnlyAttribute) {
  TempDir dir;
  FileObj f;
  f.Assign(dir / "t.dat");
  ASSERT_TRUE(f.Create(1));
  // 17 May 2023, 13:45:30.
  const uint32_t packed = (43u << 9 | 5u << 5 | 17u) << 16 | (13u << 11 | 45u << 5 | 15u);
  f.SetFTime(packed);
  EXPECT_EQ(f.GetFTime(), packed);
  struct stat st;
  ASSERT_EQ(::stat((dir / "t.dat").c_str(), &st), 0);
  struct tm tm = {};
  ::localtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(tm.tm_year, 123);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_sec, 30);
  f.Close();

  f.SetAttr(0x01 | 0x20);
  ASSERT_EQ(::stat((dir / "t.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  f.SetAttr(0x20);
  ASSERT_EQ(::stat((dir / "t.dat").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST(OpenReport, BlankNamesMissingFilesAndCreation) {
  TempDir dir;
  // With the error display on, a blank name still returns quietly.
  auto r = kivtest::RunInChild([] {
    FileObjPtr obj = std::make_unique<FileObj>();
    int32_t code = kiv::OpenReport(obj, " \t\r\n ", 1, 0x40, true, true);
    std::printf("code %d %s\n", code, obj ? "object" : "none");
  });
  EXPECT_EQ(r.out, "code 2 none\n");

  FileObjPtr obj;
  EXPECT_EQ(kiv::OpenReport(obj, dir / "none.dat", 1, 0x40, false, false), 2);
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->IsOpen());
  kiv::CloseReport(obj);
  EXPECT_FALSE(obj);

  EXPECT_EQ(kiv::OpenReport(obj, dir / "new.dat", 1, 0x42, true, true), 0);
  ASSERT_TRUE(obj && obj->IsOpen());
  EXPECT_EQ(kiv::WriteReport(*obj, "hello", 5), 0);
  EXPECT_EQ(kiv::SeekReport(*obj, 1), 0);
  char buf[4] = {};
  EXPECT_EQ(kiv::ReadReport(*obj, buf, 4), 0);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_EQ(kiv::ReadReport(*obj, buf, 1), kiv::kErrReadNothing);
  kiv::CloseReport(obj);

  // An existing file is opened, never replaced.
  EXPECT_EQ(kiv::OpenReport(obj, dir / "NEW.DAT", 1, 0x40, true, false), 0);
  EXPECT_EQ(obj->ReadWhole(), "hello");
}

const std::string kBullet = "\xFE";

TEST(ShowError, ReportsOnTheConsoleAndEnds) {
  TempDir dir;
  auto r = kivtest::RunInChild([] {
    std::printf("pending ");  // buffered output goes out first
    kiv::ShowError("Unable to open/create file", "C:\\RA\\TAGLIST.RA", 5);
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "pending \r\n" + kBullet +
                       " Error #5 occured while accessing C:\\RA\\TAGLIST.RA\r\n" + kBullet +
                       " Unable to open/create file\r\n");

  const std::string name = dir / "users.bbs";
  const std::string logName = dir / "kivbbs.log";
  r = kivtest::RunInChild([&] {
    kiv::Log().configured = true;
    kiv::Log().fileName = logName;
    kiv::Log().logStyle = 1;
    FileObjPtr obj;
    kiv::OpenReport(obj, name, 1016, 0x40, false, true);
    std::printf("not reached\n");
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(kivtest::SplitLines(r.out),
            (std::vector<std::string>{"", kBullet + " Error #2 occured while accessing " + name,
                                      kBullet + " Unable to open file."}));
  // The log's last three entries, each after its "! hh:mm:ss  " prefix.
  std::vector<std::string> log = kivtest::SplitLines(kivtest::ReadFile(logName));
  ASSERT_GE(log.size(), 3u);
  const std::string expected[] = {"Unable to open file. \"" + name + "\"",
                                  "Last error: " + kiv::IoErrorText(2), "Terminated KivBBS/OS2"};
  for (int i = 0; i < 3; ++i) {
    const std::string& line = log[log.size() - 3 + i];
    EXPECT_EQ(line.substr(0, 2), "! ") << line;
    EXPECT_TRUE(line.ends_with("  " + expected[i])) << line;
  }
}

// ---------------------------------------------------------------------------
// Range locks

// In a child process: opens the file and tries to lock one byte; prints the code.
std::string LockInChild(const std::string& path, int64_t offset) {
  auto r = kivtest::RunInChild([&] {
    RetryGuard retry(1);
    FileObj f;
    if (!OpenFile(f, path)) std::_Exit(3);
    std::printf("%d", kiv::LockRange(f, offset, 1));
  });
  return r.out;
}

TEST(RangeLocks, HeldByteRefusesOtherProcessesUntilReleased) {
  TempDir dir;
  kivtest::WriteFile(dir / "msginfo.bbs", std::string(500, '\0'));
  FileObj f;
  ASSERT_TRUE(OpenFile(f, dir / "msginfo.bbs"));
  ASSERT_EQ(kiv::LockRange(f, 406, 1), 0);
  EXPECT_EQ(LockInChild(dir / "msginfo.bbs", 406), "33");
  EXPECT_EQ(LockInChild(dir / "msginfo.bbs", 407), "0");  // exactly the one byte

  // Another descriptor of the file closed in this process keeps the lock.
  {
    FileObj other;
    ASSERT_TRUE(OpenFile(other, dir / "msginfo.bbs"));
  }
  EXPECT_EQ(LockInChild(dir / "msginfo.bbs", 406), "33");

  // A classic lock in another process also sees it.
  auto r = kivtest::RunInChild([&] {
    int fd = ::open((dir / "msginfo.bbs").c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 406;
    fl.l_len = 1;
    std::printf("%d", ::fcntl(fd, F_SETLK, &fl));
  });
  EXPECT_EQ(r.out, "-1");

  EXPECT_EQ(kiv::UnlockRange(f, 406, 1), 0);
  EXPECT_EQ(LockInChild(dir / "msginfo.bbs", 406), "0");
}

TEST(RangeLocks, ClassicLockOfAnotherProcessBlocks) {
  TempDir dir;
  kivtest::WriteFile(dir / "base.jhr", "JAM\0header");
  int fd = ::open((dir / "base.jhr").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  EXPECT_EQ(LockInChild(dir / "base.jhr", 0), "33");
  fl.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  EXPECT_EQ(LockInChild(dir / "base.jhr", 0), "0");
  ::close(fd);
}

int gLockCalls;
int gLockErrno;

TEST(RangeLocks, SystemAnswersThroughTheCallTable) {
  HostGuard guard;
  RetryGuard retry(2);
  TempDir dir;
  kivtest::WriteFile(dir / "x.sqd", "x");
  FileObj f;
  ASSERT_TRUE(OpenFile(f, dir / "x.sqd"));
  kiv::Host().fcntl_lock = [](int, int, struct flock*) {
    ++gLockCalls;
    errno = gLockErrno;
    return -1;
  };
  struct Case {
    int err;
    int32_t code;
    bool waits;  // retried within each attempt and over the attempts
  };
  const Case cases[] = {{EAGAIN, 33, true}, {EACCES, 33, true}, {ENOLCK, 0, false},
                        {EBADF, 6, false}, {EINVAL, 87, false}};
  for (const auto& c : cases) {
    gLockCalls = 0;
    gLockErrno = c.err;
    EXPECT_EQ(kiv::LockRange(f, 0, 1), c.code) << c.err;
    if (c.waits)
      EXPECT_GT(gLockCalls, 2) << c.err;
    else
      EXPECT_EQ(gLockCalls, 1) << c.err;
  }
  // An empty range asks nothing of the system.
  gLockCalls = 0;
  EXPECT_EQ(kiv::LockRange(f, 0, 0), 0);
  EXPECT_EQ(gLockCalls, 0);
  kiv::Host() = kiv::DefaultHostCalls();
  // Without an open file there is nothing to lock.
  FileObj closed;
  EXPECT_EQ(kiv::LockRange(closed, 0, 1), 6);
}

// ---------------------------------------------------------------------------
// Retrying and whole-file helpers

TEST(RetryHelpers, OpenReadWrite) {
  TempDir dir;
  FileObj f;
  f.Assign(dir / "none.dat");
  EXPECT_FALSE(kiv::OpenRetry(f, 1));
  EXPECT_EQ(f.IoResult(), 2);
  kivtest::WriteFile(dir / "none.dat", "abcdef");
  ASSERT_TRUE(kiv::OpenRetry(f, 2));
  char buf[6] = {};
  int32_t got = -1;
  EXPECT_TRUE(kiv::ReadRetry(f, buf, 2, got));
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(kiv::WriteRetry(f, "XY", 1));
  // A pending refusal is retried on the same records, then reported.
  f.SetError(5);
  f.Seek(0);
  EXPECT_FALSE(kiv::ReadRetry(f, buf, 1, got));
  EXPECT_EQ(f.FilePos(), 1);
  EXPECT_EQ(f.IoResult(), 5);
  kiv::CloseChecked(f);
  EXPECT_EQ(kivtest::ReadFile(dir / "none.dat"), "abcdXY");
}

TEST(WholeFile, ReadAndWriteAtOffsets) {
  TempDir dir;
  char buf[5] = {};
  EXPECT_EQ(kiv::ReadFileAt(dir / "sysinfo.bbs", buf, 5, 0), kiv::kErrNoSuchFile);
  EXPECT_EQ(kiv::SizeOfFile(dir / "sysinfo.bbs"), -1);
  EXPECT_FALSE(kiv::EntryExists(dir / "sysinfo.bbs"));

  EXPECT_EQ(kiv::WriteFileAt(dir / "sysinfo.bbs", "hello", 5, 3), 0);
  EXPECT_EQ(kivtest::ReadFile(dir / "sysinfo.bbs"), std::string("\0\0\0hello", 8));
  EXPECT_EQ(kiv::WriteFileAt(dir / "SYSINFO.BBS", "J", 1, 3), 0);
  EXPECT_EQ(kiv::WriteFileAt(dir / "sysinfo.bbs", nullptr, 0, 0), 0);
  EXPECT_EQ(kiv::ReadFileAt(dir / "sysinfo.bbs", buf, 5, 3), 0);
  EXPECT_EQ(std::string(buf, 5), "Jello");
  EXPECT_EQ(kiv::ReadFileAt(dir / "sysinfo.bbs", buf, 5, 8), kiv::kErrReadNothing);
  EXPECT_EQ(kiv::SizeOfFile(dir / "sysinfo.bbs"), 8);

  EXPECT_TRUE(kiv::EntryExists(dir.path()));
  EXPECT_EQ(kiv::SizeOfFile(dir.path()), 0);
  EXPECT_NE(kiv::WriteFileAt(dir / "no/such/dir.bbs", "x", 1, 0), 0);
}

TEST(WholeFile, ExtendFileSizes) {
  TempDir dir;
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0}, {1, 1}, {7999, 7999}, {8000, 8000}, {8001, 8001}, {16001, 16001}, {20000, 20000}};
  for (auto [size, expected] : cases) {
    const std::string name = dir / std::to_string(size);
    EXPECT_EQ(kiv::ExtendFile(name, size), 0) << size;
    EXPECT_EQ(kiv::SizeOfFile(name), expected) << size;
  }
  // Existing content stays; growth is zeros; a longer file is untouched.
  kivtest::WriteFile(dir / "g", "content");
  EXPECT_EQ(kiv::ExtendFile(dir / "g", 9000), 0);
  const std::string grown = kivtest::ReadFile(dir / "g");
  std::string expected = "content";
  expected.resize(9000, '\0');
  EXPECT_EQ(grown, expected);
  EXPECT_EQ(kiv::ExtendFile(dir / "g", 10), 0);
  EXPECT_EQ(kivtest::ReadFile(dir / "g"), grown);
}

TEST(WholeFile, FullDiskEndsExtendFile) {
  HostGuard guard;
  TempDir dir;
  kiv::Host().write = [](int fd, const void* b, size_t n) -> ssize_t {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size >= 10000) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, b, n);
  };
  EXPECT_EQ(kiv::ExtendFile(dir / "big", 1000000), kiv::kErrShortWrite);
  kiv::Host() = kiv::DefaultHostCalls();
  EXPECT_EQ(kiv::SizeOfFile(dir / "big"), 16000);
}

TEST(WholeFile, TempFileNamesAreUniqueAndReserved) {
  TempDir dir;
  const std::regex shape(std::regex_replace(dir.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                            R"(\$&)") +
                         "/[0-9A-Za-z]{8}\\.[0-9A-Za-z]{3}");
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name = kiv::TempFileName(i % 2 ? dir.path() : dir.path() + "/");
    ASSERT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_EQ(kiv::SizeOfFile(name), 0);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 300u);
  // A directory given with the board's separator keeps it.
  std::string name = kiv::TempFileName(dir.path() + "\\");
  EXPECT_EQ(name.substr(0, dir.path().size() + 1), dir.path() + "\\");
  EXPECT_TRUE(kiv::EntryExists(name));
  EXPECT_EQ(kiv::TempFileName(dir / "missing"), "");
}

TEST(WholeFile, MakePath) {
  TempDir dir;
  EXPECT_TRUE(kiv::MakePath(dir.path() + "\\a\\B\\c"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/B/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(kiv::MakePath(dir / "A/b/C/"));  // exists, whatever the case
  EXPECT_TRUE(kiv::MakePath(dir / "A/b/d/"));
  EXPECT_TRUE(kivtest::PathExists(dir / "a/B/d"));
  kivtest::WriteFile(dir / "file", "x");
  EXPECT_FALSE(kiv::MakePath(dir / "file/sub"));
}

}  // namespace
