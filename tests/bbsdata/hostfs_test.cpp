#include "bbsdata/hostfs.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil.h"

namespace {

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
  EXPECT_EQ(kiv::ResolvePath(dir.path() + "/none/x"), dir / "none/x");
}

TEST(ErrnoToCode, FollowsTheBoardsNumbers) {
  const std::pair<int, int> cases[] = {{ENOENT, 2},  {ENOTDIR, 3}, {EMFILE, 4},  {ENFILE, 4},
                                       {EACCES, 5},  {EPERM, 5},   {EBADF, 6},   {EINVAL, 87},
                                       {EEXIST, 80}, {ENOSPC, 112}, {EROFS, 19}, {EAGAIN, 33},
                                       {EIO, 5}};
  for (auto [err, code] : cases) EXPECT_EQ(kiv::ErrnoToCode(err), code) << err;
}

}  // namespace
