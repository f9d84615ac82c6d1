// Whole-file replacement: the new contents in place in one step, the old
// file's permissions kept, and work files of dead processes cleared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fileutil.h"
#include "testutil.h"

namespace {

TEST(ReplaceFileContents, SwapsInNewContentsAndKeepsPermissions) {
  kivtest::TempDir dir;
  const std::string name = dir / "list.ra";
  kivtest::WriteFile(name, "old contents");
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(name.c_str(), &before), 0);
  ASSERT_TRUE(kiv::ReplaceFileContents(name, std::string("new\0bytes", 9)));
  EXPECT_EQ(kivtest::ReadFile(name), std::string("new\0bytes", 9));
  struct stat after {};
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not rewritten in place
  // A file that did not exist yet is made; one in a missing directory is not.
  EXPECT_TRUE(kiv::ReplaceFileContents(dir / "fresh.ra", "x"));
  EXPECT_EQ(kivtest::ReadFile(dir / "fresh.ra"), "x");
  EXPECT_FALSE(kiv::ReplaceFileContents(dir / "none/list.ra", "x"));
}

TEST(ReplaceFileContents, ClearsWorkFilesOfDeadProcesses) {
  kivtest::TempDir dir;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = dir / (".kivswap." + std::to_string(dead) + ".0");
  const std::string alive = dir / (".kivswap.1.0");  // init never dies
  kivtest::WriteFile(stale, "left by a killed process");
  kivtest::WriteFile(alive, "still being written");
  ASSERT_TRUE(kiv::ReplaceFileContents(dir / "list.ra", "x"));
  EXPECT_FALSE(kivtest::PathExists(stale));
  EXPECT_TRUE(kivtest::PathExists(alive));
}

}  // namespace
