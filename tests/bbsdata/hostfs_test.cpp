/*
 * Checks how DOS-style paths are turned into names on a case-sensitive host and how system errors
 * become the board's codes. HostPath only rewrites text, swapping separators and drive letters,
 * while ResolvePath also looks at the disk to find the spelling that exists. DirectoryLookup must
 * give the same answers for many names in one directory, so its tests use ResolvePath as the
 * reference. Drive mappings come from environment variables, which belong to the whole process and
 * have to be removed or kept in a child.
 */
#include "bbsdata/hostfs.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace {

TEST(HostPath, MapsSeparatorsAndDrives) {
  ::unsetenv("KIVWEB_DRIVE_C");
  // Without a variable for the drive its letter is simply dropped, leaving a path from the root.
  EXPECT_EQ(kiv::HostPath("C:\\BBS\\MSG\\"), "/BBS/MSG/");
  EXPECT_EQ(kiv::HostPath("msg\\users.bbs"), "msg/users.bbs");
  ::setenv("KIVWEB_DRIVE_C", "/srv/board", 1);
  EXPECT_EQ(kiv::HostPath("C:\\BBS\\USERS.BBS"), "/srv/board/BBS/USERS.BBS");
  // A lower-case letter finds the same mapping, and the separator missing after the colon is put
  // in.
  EXPECT_EQ(kiv::HostPath("c:BBS"), "/srv/board/BBS");
  ::unsetenv("KIVWEB_DRIVE_C");
}

// The directory and the file are created with mixed case and asked for in other spellings, so each
// part of the path has to be matched on its own.
TEST(ResolvePath, FindsExistingNamesWhateverTheirCase) {
  kivtest::TempDir dir;
  ::mkdir((dir / "Msg").c_str(), 0755);
  kivtest::WriteFile(dir / "Msg/users.bbs", "x");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "\\MSG\\USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/msg/Users.Bbs"), dir / "Msg/users.bbs");
  // A new file keeps its spelling in the directory that exists.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/MSG/NEW.BBS"), dir / "Msg/NEW.BBS");
  // With no matching directory there is nothing to correct, so the path comes back as written.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/none/x"), dir / "none/x");
}

TEST(ResolvePath, MissingNamesAndRepeatedSeparators) {
  kivtest::TempDir dir;
  ::mkdir((dir / "Msg").c_str(), 0755);
  kivtest::WriteFile(dir / "Msg/users.bbs", "x");
  // A directory that exists as written: only the last name is looked up.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg/USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg/new.bbs"), dir / "Msg/new.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg//USERS.BBS"), dir / "Msg/users.bbs");
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "//MSG//USERS.BBS"), dir / "Msg/users.bbs");
  // The trailing separator survives, so a caller can still append a file name.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/MSG/"), dir / "Msg/");
  // Below a file nothing exists.
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/Msg/users.bbs/X"), dir / "Msg/users.bbs/X");
}

// A lookup that reads its directory once answers as ResolvePath does, for
// each spelling of the directory and the name.
TEST(DirectoryLookup, AnswersAsResolvePath) {
  kivtest::TempDir root;
  ::mkdir((root / "Board").c_str(), 0755);
  ::mkdir((root / "Board/Sub").c_str(), 0755);
  kivtest::WriteFile(root / "Board/Users.BBS", "x");
  kivtest::WriteFile(root / "Board/exact.ra", "x");
  // Differs from the file before it only in case, so "exact.ra" and "EXACT.RA" must each find
  // their own file, while "Exact.Ra" has two candidates and both functions have to pick the same
  // one.
  kivtest::WriteFile(root / "Board/EXACT.RA", "x");
  ::symlink("Users.BBS", (root / "Board/link.bbs").c_str());
  // The list includes a directory that does not exist, a file used as a directory and a directory
  // without a closing separator, where d + n runs the two names together.
  const std::string dirs[] = {root / "Board/", root / "BOARD/", root.path() + "\\board\\",
                              root / "Board//", root / "none/", root / "Board/Users.BBS/",
                              root / "Board"};
  const std::string names[] = {"users.bbs", "Users.BBS", "USERS.BBS", "exact.ra", "Exact.Ra",
                               "EXACT.RA",  "LINK.BBS",  "sub",       "missing",  "..",
                               "sub/x",     "a\\b"};
  for (const std::string& d : dirs) {
    kiv::DirectoryLookup lookup(d);
    for (const std::string& n : names) {
      bool absent = false;
      EXPECT_EQ(lookup.Resolve(n, &absent), kiv::ResolvePath(d + n)) << d << " " << n;
      struct stat st;
      // Only a true flag is checked: it promises that nothing is there. lstat is used so that a
      // symbolic link counts as present whatever it points to.
      if (absent) {
        EXPECT_NE(::lstat(kiv::ResolvePath(d + n).c_str(), &st), 0) << d << " " << n;
      }
    }
  }
}

TEST(DirectoryLookup, CurrentDirectoryAndDrives) {
  kivtest::TempDir root;
  kivtest::WriteFile(root / "Files.RA", "x");
  // The current directory and the drive variable are changed in a child, so the other tests keep
  // theirs. It exits with 2 if the directory change fails and with 1 if any answer differs.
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

// Several errors share a code: EACCES, EPERM and EIO all give 5. EAGAIN gives 33, the value the
// file base reports when a lock is held by someone else.
TEST(ErrnoToCode, FollowsTheBoardsNumbers) {
  const std::pair<int, int> cases[] = {{ENOENT, 2},  {ENOTDIR, 3}, {EMFILE, 4},  {ENFILE, 4},
                                       {EACCES, 5},  {EPERM, 5},   {EBADF, 6},   {EINVAL, 87},
                                       {EEXIST, 80}, {ENOSPC, 112}, {EROFS, 19}, {EAGAIN, 33},
                                       {EIO, 5}};
  for (auto [err, code] : cases) EXPECT_EQ(kiv::ErrnoToCode(err), code) << err;
}

}  // namespace
