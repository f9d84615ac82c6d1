#include "platform/hostfs.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace {

// With no mapping the drive letter is simply dropped, so C:\BBS becomes /BBS. With one, "c:BBS"
// gets the missing separator. The variable is set in the test process itself, so it is cleared
// again at the end.
TEST(HostPath, MapsSeparatorsAndDrives) {
  ::unsetenv("KIVWEB_DRIVE_C");
  EXPECT_EQ(kiv::HostPath("C:\\BBS\\MSG\\"), "/BBS/MSG/");
  EXPECT_EQ(kiv::HostPath("msg\\users.bbs"), "msg/users.bbs");
  ::setenv("KIVWEB_DRIVE_C", "/srv/board", 1);
  EXPECT_EQ(kiv::HostPath("C:\\BBS\\USERS.BBS"), "/srv/board/BBS/USERS.BBS");
  EXPECT_EQ(kiv::HostPath("c:BBS"), "/srv/board/BBS");
  ::unsetenv("KIVWEB_DRIVE_C");
}

TEST(ResolvePath, FindsExistingNamesWhateverTheirCase) {
  kivtest::TempDir dir;
  ::mkdir((dir / "Msg").c_str(), 0755);
  kivtest::WriteFile(dir / "Msg/users.bbs", "x");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "\\MSG\\USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/msg/Users.Bbs"), dir / "Msg/users.bbs");
  // A new file keeps its spelling in the directory that exists.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/MSG/NEW.BBS"), dir / "Msg/NEW.BBS");
  // From the first missing directory on, the rest is returned as written.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/none/x"), dir / "none/x");
}

TEST(ResolvePath, MissingNamesAndRepeatedSeparators) {
  kivtest::TempDir dir;
  ::mkdir((dir / "Msg").c_str(), 0755);
  kivtest::WriteFile(dir / "Msg/users.bbs", "x");
  // A directory that exists as written: only the last name is looked up.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg/USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg/new.bbs"), dir / "Msg/new.bbs");
  // Repeated separators shrink to one, while a trailing one, as in the "/MSG/" case, is kept.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg//USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "//MSG//USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/MSG/"), dir / "Msg/");
  // Below a file nothing exists.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg/users.bbs/X"), dir / "Msg/users.bbs/X");
}

// A caller that has just failed to open a name as written gets the answer
// ResolvePath gives, from a relative name too.
TEST(ResolvePath, AfterAMissAnswersTheSame) {
  kivtest::TempDir dir;
  ::mkdir((dir / "Msg").c_str(), 0755);
  kivtest::WriteFile(dir / "Msg/users.bbs", "x");
  for (const std::string tail :
       {"/Msg/USERS.BBS", "/Msg/new.bbs", "/Msg//USERS.BBS", "//MSG//USERS.BBS", "/MSG/",
        "/MSG/Users.bbs", "/none/x", "/Msg/users.bbs/X", "/Msg/.", "/Msg/..", "\\MSG\\USERS.BBS"})
    EXPECT_EQ(kiv::ResolveMissingPath(dir.path() + tail), kiv::ResolvePath(dir.path() + tail))
        << tail;
  auto r = kivtest::RunInChild([&] {
    if (::chdir((dir / "Msg").c_str()) != 0) ::_exit(2);
    for (const std::string n : {"USERS.BBS", "none.bbs", "../MSG/USERS.BBS"})
      if (kiv::ResolveMissingPath(n) != kiv::ResolvePath(n)) ::_exit(1);
    ::_exit(kiv::ResolveMissingPath("USERS.BBS") == "users.bbs" ? 0 : 3);
  });
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

// Directories found under another spelling are remembered, but what they
// hold is looked up afresh, and a directory renamed since is found again.
TEST(ResolvePath, RemembersDirectoriesNotTheirFiles) {
  kivtest::TempDir root;
  ::mkdir((root / "Board").c_str(), 0755);
  ::mkdir((root / "Board/Msg").c_str(), 0755);
  // The same spelling is used in every step, so later calls can meet what earlier ones remembered.
  const std::string spelled = root.path() + "\\BOARD\\MSG\\";
  // Asked before the file exists: the answer keeps the given name, and that miss must not be
  // remembered for the next call.
  EXPECT_EQ(kiv::ResolvePath(spelled + "USERS.BBS"), root / "Board/Msg/USERS.BBS");
  kivtest::WriteFile(root / "Board/Msg/users.bbs", "x");
  EXPECT_EQ(kiv::ResolvePath(spelled + "USERS.BBS"), root / "Board/Msg/users.bbs");
  kivtest::WriteFile(root / "Board/Msg/Later.Bbs", "x");
  EXPECT_EQ(kiv::DirectoryLookup(spelled).Resolve("later.bbs"), root / "Board/Msg/Later.Bbs");
  // The remembered path is now stale and has to be noticed. The next rename changes the parent, so
  // both levels must then be found again.
  ASSERT_EQ(::rename((root / "Board/Msg").c_str(), (root / "Board/mSG").c_str()), 0);
  EXPECT_EQ(kiv::ResolvePath(spelled + "USERS.BBS"), root / "Board/mSG/users.bbs");
  ASSERT_EQ(::rename((root / "Board").c_str(), (root / "bOARD").c_str()), 0);
  EXPECT_EQ(kiv::ResolvePath(spelled + "users.bbs"), root / "bOARD/mSG/users.bbs");
  // Removed: nothing matches, the name keeps its spelling from there on.
  ASSERT_EQ(::rename((root / "bOARD").c_str(), (root / "other").c_str()), 0);
  EXPECT_EQ(kiv::ResolvePath(spelled + "users.bbs"), root / "BOARD/MSG/users.bbs");
  // Created again in a third spelling.
  ::mkdir((root / "board").c_str(), 0755);
  ::mkdir((root / "board/msg").c_str(), 0755);
  kivtest::WriteFile(root / "board/msg/USERS.bbs", "x");
  EXPECT_EQ(kiv::ResolvePath(spelled + "users.bbs"), root / "board/msg/USERS.bbs");
}

// A lookup that reads its directory once answers as ResolvePath does, for
// each spelling of the directory and the name.
TEST(DirectoryLookup, AnswersAsResolvePath) {
  kivtest::TempDir root;
  ::mkdir((root / "Board").c_str(), 0755);
  ::mkdir((root / "Board/Sub").c_str(), 0755);
  kivtest::WriteFile(root / "Board/Users.BBS", "x");
  kivtest::WriteFile(root / "Board/exact.ra", "x");
  // "Exact.Ra" fits two files. Either answer would do, but both functions have to choose the same
  // one.
  kivtest::WriteFile(root / "Board/EXACT.RA", "x");
  ::symlink("Users.BBS", (root / "Board/link.bbs").c_str());
  // The last entry has no trailing separator, so joining it with "users.bbs" asks for
  // "Boardusers.bbs" in the root. The others cover a doubled separator, a missing directory and a
  // file used as a directory.
  const std::string dirs[] = {root / "Board/", root / "BOARD/", root.path() + "\\board\\",
                              root / "Board//", root / "none/", root / "Board/Users.BBS/",
                              root / "Board"};
  // The last three are not plain names: "..", and two that contain separators of their own.
  const std::string names[] = {"users.bbs", "Users.BBS", "USERS.BBS", "exact.ra", "Exact.Ra",
                               "EXACT.RA",  "LINK.BBS",  "sub",       "missing",  "..",
                               "sub/x",     "a\\b"};
  for (const std::string& d : dirs) {
    kiv::DirectoryLookup lookup(d);
    for (const std::string& n : names) {
      bool absent = false;
      EXPECT_EQ(lookup.Resolve(n, &absent), kiv::ResolvePath(d + n)) << d << " " << n;
      struct stat st;
      // absent is checked in one direction: when it is set, nothing may exist under that name.
      // When it stays false, nothing is promised. lstat is used so that a link counts as existing
      // in its own right.
      if (absent) {
        EXPECT_NE(::lstat(kiv::ResolvePath(d + n).c_str(), &st), 0) << d << " " << n;
      }
    }
  }
}

// An empty directory means the current one. The child exits with 2 when chdir fails, 1 at the
// first difference and 0 when all pairs agree.
TEST(DirectoryLookup, CurrentDirectoryAndDrives) {
  kivtest::TempDir root;
  kivtest::WriteFile(root / "Files.RA", "x");
  auto r = kivtest::RunInChild([&] {
    if (::chdir(root.path().c_str()) != 0) ::_exit(2);
    ::setenv("KIVWEB_DRIVE_D", root.path().c_str(), 1);
    for (const std::string d : {"", "D:\\", "d:/", "./"}) {
      kiv::DirectoryLookup lookup(d);
      for (const std::string n : {"files.ra", "FILES.RA", "other.ra", "d:files.ra"})
        if (lookup.Resolve(n) != kiv::ResolvePath(d + n)) ::_exit(1);
    }
    ::_exit(0);
  });
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

// Several errors share a code: EACCES, EPERM and EIO all give 5, and EMFILE and ENFILE give 4, so
// a code cannot be turned back into its errno.
TEST(ErrnoToCode, FollowsTheBoardsNumbers) {
  const std::pair<int, int> cases[] = {{ENOENT, 2},  {ENOTDIR, 3}, {EMFILE, 4},  {ENFILE, 4},
                                       {EACCES, 5},  {EPERM, 5},   {EBADF, 6},   {EINVAL, 87},
                                       {EEXIST, 80}, {ENOSPC, 112}, {EROFS, 19}, {EAGAIN, 33},
                                       {EIO, 5}};
  for (auto [err, code] : cases) EXPECT_EQ(kiv::ErrnoToCode(err), code) << err;
}

}  // namespace
