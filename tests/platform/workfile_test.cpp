/*
 * Exercises replacing a file through a work file, which is written piece by piece and takes the
 * target's place at Commit, together with the sweep for strays and the lock files. The
 * parameterised cases run each scenario twice, once with the host's own open and once with an
 * entry in the host call table that refuses unnamed files, and both ways must end in the same
 * directory listing. Forked children play the processes that die or compete for a lock.
 */
#include "platform/workfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/hostfs.h"
#include "testutil.h"

namespace {

std::string Listing(const std::string& dir) {
  return kivtest::RunProgram({"/bin/ls", "-A", dir}).out;
}

// Unnamed files refused, as on a file system without them.
int OpenWithoutTmpfile(const char* path, int flags, mode_t mode) {
  // O_TMPFILE is several bits on Linux and shares one with O_DIRECTORY, so all of them are
  // compared; a plain nonzero test would refuse directory opens too.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Goes to the default table, because kiv::Host().open is this very function while the test runs
  // and would call itself without end.
  return kiv::DefaultHostCalls().open(path, flags, mode);
}

class WorkFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) kiv::Host().open = OpenWithoutTmpfile;
  }
  // The table outlives the test, so it is put back here, which also happens after a failed
  // assertion; otherwise later tests would inherit the refusal.
  void TearDown() override { kiv::Host() = kiv::DefaultHostCalls(); }
  kivtest::TempDir dir;
};

TEST_P(WorkFileTest, CommitReplacesTheFileAndKeepsItsPermissions) {
  const std::string target = dir / "users.bbs";
  kivtest::WriteFile(target, "old");
  ::chmod(target.c_str(), 0640);
  {
    kiv::WorkFile work(target);
    ASSERT_TRUE(work.Ready());
    EXPECT_TRUE(work.Write("new ", 4));
    EXPECT_TRUE(work.Write("content", 7));
    EXPECT_EQ(kivtest::ReadFile(target), "old");  // untouched until the commit
    EXPECT_TRUE(work.Commit());
  }
  EXPECT_EQ(kivtest::ReadFile(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // ls -A lists names that begin with a dot as well, so a work file left behind would add a line.
  EXPECT_EQ(Listing(dir.path()), "users.bbs\n");
}

TEST_P(WorkFileTest, WorkNotCommittedLeavesNothing) {
  const std::string target = dir / "lastread.bbs";
  kivtest::WriteFile(target, "old");
  {
    kiv::WorkFile work(target);
    ASSERT_TRUE(work.Ready());
    work.Write("half", 4);
  }
  EXPECT_EQ(kivtest::ReadFile(target), "old");
  EXPECT_EQ(Listing(dir.path()), "lastread.bbs\n");
  // A directory that does not exist gives no work file at all.
  kiv::WorkFile nowhere(dir / "missing/file.bbs");
  EXPECT_FALSE(nowhere.Ready());
  EXPECT_EQ(nowhere.Error(), 2);
  EXPECT_FALSE(nowhere.Commit());
}

TEST_P(WorkFileTest, AProcessKilledMidWriteLeavesNothingForLong) {
  const std::string target = dir / "useron.bbs";
  kivtest::WriteFile(target, "old");
  const pid_t child = ::fork();
  if (child == 0) {
    kiv::WorkFile work(target);
    // SIGKILL cannot be caught and runs no destructors, so the child's WorkFile gets no chance to
    // clean up after this write.
    work.Write("partial", 7);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  // The child must be reaped before the next work file is made: until then its process id still
  // exists as a zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Without unnamed files the copy has a name until the next work file in
  // the directory sweeps it.
  kiv::WorkFile next(target);
  EXPECT_TRUE(next.Write("new", 3));
  EXPECT_TRUE(next.Commit());
  EXPECT_EQ(Listing(dir.path()), "useron.bbs\n");
  EXPECT_EQ(kivtest::ReadFile(target), "new");
}

INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, WorkFileTest, ::testing::Values(false, true));

TEST(WorkFiles, TheSweepRemovesOnlyWorkFilesOfProcessesThatAreGone) {
  kivtest::TempDir dir;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = ".kivweb-" + std::to_string(gone) + "-abc.tmp";
  const std::string mine = ".kivweb-" + std::to_string(::getpid()) + "-abc.tmp";
  const std::string live = ".kivweb-1-abc.tmp";  // init never goes
  for (const std::string& name : {dead, mine, live, std::string(".kivweb-x.tmp"),
                                  std::string("users.bbs")})
    kivtest::WriteFile(dir / name, "x");
  // One of the five files goes, the one that carries the reaped child's id. This process and
  // process 1 are running, .kivweb-x.tmp carries no process number, and users.bbs is no work file.
  EXPECT_EQ(kiv::SweepStrayWorkFiles(dir.path()), 1);
  EXPECT_FALSE(kivtest::PathExists(dir / dead));
  for (const std::string& name : {mine, live, std::string(".kivweb-x.tmp")})
    EXPECT_TRUE(kivtest::PathExists(dir / name)) << name;
}

TEST(WorkFiles, WorkFileNames) {
  struct Case {
    const char* name;
    bool work;
    long owner;
  } cases[] = {
      {".kivweb-123-abcdefgh.tmp", true, 123}, {".kivweb-7-x.tmp", true, 7},
      {".kivweb--x.tmp", false, 0},            {".kivweb-12.tmp", false, 0},
      {"kivweb-12-x.tmp", false, 0},           {".kivweb-12-x.bbs", false, 0},
      {"USERSIDX.NEW", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a match that leaves the owner unset is noticed. Rows
    // that are no work files do not have their owner compared.
    long owner = -1;
    EXPECT_EQ(kiv::IsWorkFileName(c.name, owner), c.work) << c.name;
    if (c.work) {
      EXPECT_EQ(owner, c.owner) << c.name;
    }
  }
}

TEST(LockFiles, HeldByOneProcessAtATimeWithABoundedWait) {
  kivtest::TempDir dir;
  const std::string name = dir / "useron.lck";
  {
    kiv::LockFile lock(name, 1000);
    ASSERT_TRUE(lock.Held());
    // The rival claim is made in another process while the outer lock is in scope; the child can
    // only answer through its exit status.
    auto other = kivtest::RunInChild([&] {
      kiv::LockFile mine(name, 200);
      ::_exit(!mine.Held() && mine.Error() == 33 ? 0 : 1);
    });
    EXPECT_EQ(other.exitStatus, 0);
  }
  auto after = kivtest::RunInChild([&] {
    kiv::LockFile mine(name, 200);
    ::_exit(mine.Held() ? 0 : 1);
  });
  EXPECT_EQ(after.exitStatus, 0);
  // The lock file stays; a directory that does not exist gives an error.
  EXPECT_TRUE(kivtest::PathExists(name));
  kiv::LockFile nowhere(dir / "missing/x.lck", 100);
  EXPECT_FALSE(nowhere.Held());
  EXPECT_EQ(nowhere.Error(), 2);
}

TEST(LockFiles, CreateIfMissingNeverTruncates) {
  kivtest::TempDir dir;
  EXPECT_TRUE(kiv::CreateIfMissing(dir / "lastcall.bbs"));
  EXPECT_EQ(kivtest::ReadFile(dir / "lastcall.bbs"), "");
  kivtest::WriteFile(dir / "lastcall.bbs", "record");
  EXPECT_TRUE(kiv::CreateIfMissing(dir / "LASTCALL.BBS"));
  EXPECT_EQ(kivtest::ReadFile(dir / "lastcall.bbs"), "record");
  EXPECT_FALSE(kiv::CreateIfMissing(dir / "missing/x"));
}

}  // namespace
