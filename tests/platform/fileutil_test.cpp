/*
 * Checks the board's file helpers against real files: wildcard matching, searches, erasing,
 * copying, renaming, packed times, disk space, control files and semaphores. Paths mostly go in
 * with other case and backslashes, and the outcome is read back under the exact host spelling, so
 * most checks cover name resolution too. FileTree and OtherFileSystem build fresh directories for
 * each test, which may therefore change them freely. Cases that alter the environment or the
 * current directory, or that capture standard output, run through RunInChild, which hands back the
 * output and exit status. The short-write test swaps an entry in the shared Host() table and must
 * put the defaults back after each copy.
 */
#include "platform/fileutil.h"
#include "support/dates.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/dirsearch.h"
#include "platform/hostfs.h"
#include "platform/file_times.h"
#include "testutil.h"

namespace {

using kivtest::LocalTime;
using kivtest::MakeDirectory;
using kivtest::Mtime;
using kivtest::ReadFile;
using kivtest::SetMtime;
using kivtest::TempDir;
using kivtest::WriteFile;

// The rows pin a rule that differs from shell globbing: "A*" takes "ABC.DAT" but not "ABC", "A?"
// takes "AB CD" but not "ABC", and "*.*" takes a name with no dot at all. Case and surrounding
// blanks do not count on either side, and an empty pattern does not match "a".
TEST(IsWildCard, FollowsTheBoardsRule) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } const cases[] = {
      {"*.tx", "a.txt", false},     {"*.TXT", "a.txt", true},    {"*.TXT", "readme.txt", true},
      {"A*", "ABC", false},         {"A*", "ABC.DAT", true},     {"*", "", true},
      {"*.*", "noext", true},       {"A?", "AB", true},          {"A?", "AB CD", true},
      {"A?", "ABC", false},         {"A?", "A", false},          {"*C", "ABC", true},
      {"A?C", "abc", true},         {"*.B?K", "FOO.BAK", true},  {"*.B?K", "FOO.BK", false},
      {"A.*", "A.", false},          {"*.", "FOO", false},        {"*.", "FOO.TXT", false},
      {"readme.txt", "README.TXT", true}, {"readme.txt", "readme.doc", false},
      {"  *.txt ", " a.TXT  ", true},     {"", "a", false},      {"?", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv::IsWildCard(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

// A small tree: two files, a read-only one, a hidden one, a directory.
class FileTree : public ::testing::Test {
 protected:
  // The details are used later: "hello" gives the size 5 in the entry test, and four files beside
  // one directory give the counts in the FileCount test.
  void SetUp() override {
    MakeDirectory(dir_ / "Area");
    WriteFile(dir_ / "Area/Readme.txt", "hello");
    WriteFile(dir_ / "Area/notes.doc", "notes");
    // Written before the chmod below, because mode 0444 would stop an ordinary user from opening
    // the file for writing.
    WriteFile(dir_ / "Area/locked.txt", "keep");
    ::chmod((dir_ / "Area/locked.txt").c_str(), 0444);
    WriteFile(dir_ / "Area/.hidden", "h");
    MakeDirectory(dir_ / "Area/Sub.dir");
  }
  // The board spelling of the area: other case, "\" separators.
  std::string Board(const std::string& rest = "") const { return dir_.path() + "\\AREA\\" + rest; }
  TempDir dir_;
};

// Without a trailing separator only a file counts, so "SUB.DIR" is false. With one, the path
// itself has to exist: "SUB.DIR\\" is true, and so is "README.TXT\\" although it names a file. A
// wildcard is true when at least one file matches, hidden files are found too, and the empty name
// is false.
TEST_F(FileTree, FileExistFindsFilesWhateverTheSpelling) {
  const std::pair<std::string, bool> cases[] = {
      {Board("README.TXT"), true},   {dir_ / "Area/readme.txt", true}, {Board("*.DOC"), true},
      {Board("*.XYZ"), false},       {Board("missing.txt"), false},    {Board(".HIDDEN"), true},
      {Board("SUB.DIR"), false},     {Board("SUB.DIR\\"), true},       {Board(), true},
      {Board("README.TXT\\"), true}, {Board("NONE\\"), false},         {"", false},
      {"\\", true},
  };
  for (const auto& [name, exists] : cases) EXPECT_EQ(kiv::FileExist(name), exists) << name;
}

TEST_F(FileTree, DriveLettersReachTheMappedDirectory) {
  auto child = kivtest::RunInChild([&] {
    ::setenv("KIVWEB_DRIVE_C", dir_.path().c_str(), 1);
    ::unsetenv("KIVWEB_DRIVE_D");
    // Each name prints one digit, so the order of this list is the order of the digits compared
    // below.
    for (const char* name : {"C:\\", "c:/", "C:\\AREA\\README.TXT", "c:area/notes.doc",
                             "C:\\AREA", "C:\\AREA\\", "D:\\AREA\\README.TXT"})
      std::printf("%d", kiv::FileExist(name));
    std::printf(" %d", kiv::FileCount("C:\\Area"));
  });
  // The four leading 1s are the drive root in two spellings and two files, one of them given
  // without a separator after the colon. "C:\\AREA" gives 0 for want of a trailing separator,
  // "C:\\AREA\\" gives 1, and the unmapped D: gives 0. The 4 is the file count.
  EXPECT_EQ(child.out, "1111010 4");
}

// The four are Readme.txt, notes.doc, locked.txt and .hidden; Sub.dir is left out. An empty
// directory and a missing one both give 0, so a caller cannot tell them apart by the count.
TEST_F(FileTree, FileCountCountsFilesOfAnyAttributeButNoDirectories) {
  EXPECT_EQ(kiv::FileCount(Board()), 4);
  EXPECT_EQ(kiv::FileCount(dir_.path() + "/area"), 4);  // separator added
  EXPECT_EQ(kiv::FileCount(Board("SUB.DIR")), 0);
  EXPECT_EQ(kiv::FileCount(Board("NONE")), 0);
}

TEST_F(FileTree, SearchesHonourTheAttributeMask) {
  struct Case {
    std::string pattern;
    int32_t mask;
    std::set<std::string> names;
  } const cases[] = {
      {"*.*", 0x00, {"Readme.txt", "notes.doc", "locked.txt"}},
      {"*.*", 0x01 | 0x20, {"Readme.txt", "notes.doc", "locked.txt"}},
      {"*.*", 0x02, {"Readme.txt", "notes.doc", "locked.txt", ".hidden"}},
      {"*.*", 0x08, {"Readme.txt", "notes.doc", "locked.txt"}},
      {"*.*", 0x10, {"Readme.txt", "notes.doc", "locked.txt", "Sub.dir", ".", ".."}},
      {"*.*", 0x2F, {"Readme.txt", "notes.doc", "locked.txt", ".hidden"}},
      {"*.*", 0x37, {"Readme.txt", "notes.doc", "locked.txt", ".hidden", "Sub.dir", ".", ".."}},
      {"*.TXT", 0x37, {"Readme.txt", "locked.txt"}},
      {"SUB.*", 0x37, {"Sub.dir"}},
      {"readme.TXT", 0x00, {"Readme.txt"}},
      {"SUB.DIR", 0x00, {}},
      {"*.XYZ", 0x37, {}},
  };
  // Shared by all cases, so each FindFirst also has to start cleanly on a slot that an earlier
  // case ran to its end.
  kiv::DirSearchSlots slots;
  for (const Case& c : cases) {
    // A set, because the host returns directory entries in no fixed order.
    std::set<std::string> found;
    // Code 0 means that an entry is current, so the name has to be fetched before FindNext moves
    // on.
    for (int32_t code = slots.FindFirst(2, Board(c.pattern), c.mask); code == 0;
         code = slots.FindNext(2))
      found.insert(slots.FindGetName(2));
    EXPECT_EQ(found, c.names) << c.pattern << " mask " << c.mask;
    // Asking again after the end repeats the same code. This holds as well for the cases in which
    // FindFirst found nothing.
    EXPECT_EQ(slots.FindNext(2), kiv::kErrNoMoreFiles);
  }
}

TEST_F(FileTree, SearchEntriesCarryAttributesSizeAndTime) {
  std::time_t when = LocalTime(2024, 5, 17, 13, 45, 30);
  SetMtime(dir_ / "Area/Readme.txt", when);
  kiv::DirSearch search;
  std::map<std::string, kiv::DirEntry> entries;
  // Collected by name first, since the order of the entries is not known.
  for (int32_t code = search.FindFirst(Board("*.*"), kiv::kSearchAll); code == 0;
       code = search.FindNext())
    entries[search.Current().name] = search.Current();
  EXPECT_EQ(entries["Readme.txt"].attributes, kiv::kAttrArchive);
  EXPECT_EQ(entries["Readme.txt"].size, 5);
  EXPECT_EQ(entries["Readme.txt"].time, kiv::PackFileTime(when));
  // The attributes are derived from the host: mode 0444 gives the read-only bit, a leading dot the
  // hidden bit. Files carry the archive bit, a directory does not.
  EXPECT_EQ(entries["locked.txt"].attributes, kiv::kAttrArchive | kiv::kAttrReadOnly);
  EXPECT_EQ(entries[".hidden"].attributes, kiv::kAttrArchive | kiv::kAttrHidden);
  EXPECT_EQ(entries["Sub.dir"].attributes, kiv::kAttrDirectory);
}

// Slots 1 to 5 are valid. Two searches run side by side here, and moving one on must not disturb
// the other.
TEST_F(FileTree, SearchSlotsAreIndependentAndRefuseOtherNumbers) {
  kiv::DirSearchSlots slots;
  EXPECT_EQ(slots.FindFirst(1, Board("*.TXT"), 0), 0);
  EXPECT_EQ(slots.FindFirst(5, Board("*.DOC"), 0), 0);
  EXPECT_EQ(slots.FindGetName(5), "notes.doc");
  // Either Readme.txt or locked.txt may come first, so the test asks just for two different names
  // and then the end.
  std::string first = slots.FindGetName(1);
  EXPECT_EQ(slots.FindNext(1), 0);
  EXPECT_NE(slots.FindGetName(1), first);
  EXPECT_EQ(slots.FindNext(1), kiv::kErrNoMoreFiles);
  EXPECT_EQ(slots.FindGetName(1), "");
  EXPECT_EQ(slots.FindNext(5), kiv::kErrNoMoreFiles);
  // A new search on an open slot starts over.
  EXPECT_EQ(slots.FindFirst(1, Board("*.TXT"), 0), 0);
  EXPECT_EQ(slots.FindNext(1), 0);
  slots.FindClose(1);
  // A closed slot answers with an invalid handle, whereas one that ran to its end, as above,
  // reports no more files.
  EXPECT_EQ(slots.FindNext(1), kiv::kErrInvalidHandle);
  // A missing directory gives code 3, not the 2 that ErrnoToCode has for ENOENT.
  EXPECT_EQ(slots.FindFirst(1, dir_ / "none/*.*", 0x37), 3);
  // 0 and 6 lie just outside the range, -1 and INT32_MAX far outside. Each call must reject them
  // before using them as an index, and FindClose must simply return.
  for (int32_t slot : {0, 6, -1, INT32_MAX}) {
    EXPECT_EQ(slots.FindFirst(slot, Board("*.*"), 0x37), kiv::kErrInvalidHandle);
    EXPECT_EQ(slots.FindNext(slot), kiv::kErrInvalidHandle);
    EXPECT_EQ(slots.FindGetName(slot), "");
    slots.FindClose(slot);
  }
}

TEST_F(FileTree, EraseFileAndEraseDirKeepReadOnlyFiles) {
  EXPECT_TRUE(kiv::EraseFile(Board("README.TXT")));
  EXPECT_FALSE(kivtest::PathExists(dir_ / "Area/Readme.txt"));
  EXPECT_FALSE(kiv::EraseFile(Board("README.TXT")));
  // On the host, removing a file depends on the permissions of its directory and not on its own
  // mode, so this refusal has to come from EraseFile itself.
  EXPECT_FALSE(kiv::EraseFile(Board("LOCKED.TXT")));
  EXPECT_FALSE(kiv::EraseFile(Board("SUB.DIR")));

  // With true the directory itself goes too, provided that the erasing left it empty. Here
  // locked.txt and Sub.dir remain, so Area stays; further down Sub.dir loses its one file and is
  // removed.
  kiv::EraseDir(Board("*.*"), true);
  EXPECT_FALSE(kivtest::PathExists(dir_ / "Area/notes.doc"));
  EXPECT_FALSE(kivtest::PathExists(dir_ / "Area/.hidden"));
  EXPECT_TRUE(kivtest::PathExists(dir_ / "Area/locked.txt"));
  EXPECT_TRUE(kivtest::PathExists(dir_ / "Area/Sub.dir"));
  EXPECT_TRUE(kivtest::PathExists(dir_ / "Area"));  // not empty, so it stays

  WriteFile(dir_ / "Area/Sub.dir/a.tmp", "");
  kiv::EraseDir(Board("SUB.DIR\\*.TMP"), true);
  EXPECT_FALSE(kivtest::PathExists(dir_ / "Area/Sub.dir"));
}

// Unlike EraseFile, this deletion also takes read-only files, such as Top/a/locked.
TEST(KillCompleteDir, DeletesANestedTreeButNeverFollowsLinks) {
  TempDir dir;
  MakeDirectory(dir / "Top");
  MakeDirectory(dir / "Top/a");
  MakeDirectory(dir / "Top/a/b");
  MakeDirectory(dir / "Top/ro");
  MakeDirectory(dir / "outside");
  WriteFile(dir / "outside/precious", "x");
  WriteFile(dir / "Top/f1", "1");
  WriteFile(dir / "Top/.dot", "1");
  WriteFile(dir / "Top/a/b/deep.txt", "1");
  WriteFile(dir / "Top/a/locked", "1");
  ::chmod((dir / "Top/a/locked").c_str(), 0444);
  // Top/ro becomes 0555 right after this, and removing inner then needs a write permission that an
  // ordinary user lacks. The deletion has to restore it before it can empty the directory.
  WriteFile(dir / "Top/ro/inner", "1");
  ::chmod((dir / "Top/ro").c_str(), 0555);
  // The link itself must be removed without entering it; a walk that followed it would delete
  // outside/precious.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "Top/a/link").c_str()), 0);

  // With false the contents go but Top stays. Blanks around the path are trimmed and the case is
  // resolved; the second call passes true and removes Top as well.
  kiv::KillCompleteDir("  " + dir.path() + "\\TOP  ", false);
  EXPECT_TRUE(kivtest::PathExists(dir / "Top"));
  EXPECT_FALSE(kivtest::PathExists(dir / "Top/a"));
  EXPECT_FALSE(kivtest::PathExists(dir / "Top/ro"));
  EXPECT_FALSE(kivtest::PathExists(dir / "Top/.dot"));
  EXPECT_TRUE(kivtest::PathExists(dir / "outside/precious"));

  kiv::KillCompleteDir(dir.path() + "/top/", true);
  EXPECT_FALSE(kivtest::PathExists(dir / "Top"));
}

// The current directory and drive C: are both the temporary directory, so a blank name or a drive
// root that slipped through would delete "keep". The names "\\" and "/" mean the real root of the
// host, so run this with care after changing the refusal.
TEST(KillCompleteDir, RefusesRootsAndDrives) {
  TempDir dir;
  WriteFile(dir / "keep", "x");
  auto child = kivtest::RunInChild([&] {
    ::setenv("KIVWEB_DRIVE_C", dir.path().c_str(), 1);
    if (::chdir(dir.path().c_str()) != 0) std::exit(3);
    for (const char* name : {"", " ", "\\", "/", "C:\\", "c:/", "C:", "\\\\", "//", "C:\\."})
      kiv::KillCompleteDir(name, true);
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_TRUE(kivtest::PathExists(dir / "keep"));
}

TEST(FileCopy, CopiesContentAndKeepsTheTimeWhenAsked) {
  TempDir dir;
  std::string content;
  // The i / 251 term shifts the pattern as it goes. With i * 7 alone the bytes would repeat every
  // 256, and a block copied twice or out of order could go unnoticed. With it, byte 0 is 0 while
  // byte 256 is 1792 + 1, which is 1 modulo 256.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 7 + i / 251);
  WriteFile(dir / "Source.dat", content);
  std::time_t when = LocalTime(2020, 2, 29, 23, 58, 10);
  SetMtime(dir / "Source.dat", when);
  using Copy = bool (*)(std::string_view, std::string_view, bool);
  // Both functions have to meet the same contract. The targets are unlinked first because those of
  // the first pass hold the expected content and would hide a second copy that did nothing.
  for (Copy copy : {Copy(kiv::FileCopy), Copy(kiv::CopyFileContents)}) {
    ::unlink((dir / "kept").c_str());
    ::unlink((dir / "fresh").c_str());
    EXPECT_TRUE(copy(dir.path() + "\\SOURCE.DAT", dir / "kept", true));
    EXPECT_EQ(ReadFile(dir / "kept"), content);
    EXPECT_EQ(Mtime(dir / "kept"), when);
    // Longer than the 70000-byte source, so a copy that did not truncate would leave 30000 z's at
    // the end.
    WriteFile(dir / "fresh", std::string(100000, 'z'));  // replaced, not appended to
    EXPECT_TRUE(copy(dir / "source.dat", dir / "fresh", false));
    EXPECT_EQ(ReadFile(dir / "fresh"), content);
    EXPECT_NE(Mtime(dir / "fresh"), when);

    // A missing source must fail before the target is created, or an empty "x" would stay behind.
    EXPECT_FALSE(copy(dir / "missing", dir / "x", true));
    EXPECT_FALSE(kivtest::PathExists(dir / "x"));
    EXPECT_FALSE(copy(dir / "Source.dat", dir / "nodir/x", true));
    // A file copied onto itself is left whole.
    EXPECT_FALSE(copy(dir / "Source.dat", dir.path() + "/SOURCE.DAT", false));
    // Both spellings name one file, so truncating the target before noticing that would have
    // emptied the source.
    EXPECT_EQ(ReadFile(dir / "Source.dat"), content);
  }
}

// How many more write calls the hook below lets through. The hook captures nothing, so its quota
// lives here.
int gWritesAllowed = 0;

TEST(FileCopy, AShortWriteFailsTheCopy) {
  TempDir dir;
  WriteFile(dir / "src", std::string(100000, 'a'));
  for (auto copy : {kiv::FileCopy, kiv::CopyFileContents}) {
    // Set again for each function, since the pass before used it up. One block reaches the disk
    // and the next write fails, so the source has to be too big for a single write.
    gWritesAllowed = 1;
    kiv::Host().write = [](int fd, const void* buf, size_t count) -> ssize_t {
      // A full disk: writes stop moving bytes after the first block.
      if (gWritesAllowed-- <= 0) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, buf, count);
    };
    EXPECT_FALSE(copy(dir / "src", dir / "dst", false));
    // The table is shared by the whole process; left in place, the hook would fail the writes of
    // later tests.
    kiv::Host() = kiv::DefaultHostCalls();
  }
}

// Within one file system an existing target is replaced, and finalName reports the spelling found
// on disk, useron.bbs, not the one passed in. On failure finalName is the source, which is where
// the data still is.
TEST(RenameObjWithDrive, RenamesWithinAFileSystem) {
  TempDir dir;
  MakeDirectory(dir / "Msg");
  WriteFile(dir / "Msg/useron.$$$", "new");
  WriteFile(dir / "Msg/useron.bbs", "old");
  std::string finalName;
  EXPECT_TRUE(kiv::RenameObjWithDrive(dir.path() + "\\MSG\\USERON.$$$",
                                      dir.path() + "\\msg\\USERON.BBS", &finalName));
  EXPECT_EQ(finalName, dir / "Msg/useron.bbs");
  EXPECT_EQ(ReadFile(dir / "Msg/useron.bbs"), "new");
  EXPECT_FALSE(kivtest::PathExists(dir / "Msg/useron.$$$"));

  EXPECT_FALSE(kiv::RenameObjWithDrive(dir / "Msg/missing", dir / "Msg/other", &finalName));
  EXPECT_EQ(finalName, dir / "Msg/missing");

  // A relative name is taken against the current directory.
  auto child = kivtest::RunInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) std::exit(3);
    std::string name;
    bool done = kiv::RenameObjWithDrive("msg\\useron.bbs", "moved.bbs", &name);
    std::printf("%d %s", done, name.c_str());
  });
  // The temporary directory may be reached through a symbolic link, while a current directory is
  // reported by its real path. realpath allocates the result, hence the free below.
  char* real = ::realpath(dir.path().c_str(), nullptr);
  EXPECT_EQ(child.out, "1 " + std::string(real) + "/moved.bbs");
  std::free(real);
}

// A directory on another file system than the temporary one, when there is one.
class OtherFileSystem : public ::testing::Test {
 protected:
  // mkdtemp comes last in the condition, so nothing is created when the test is skipped, and it
  // replaces the X's inside pattern itself. Equal st_dev values mean that /dev/shm is no second
  // file system.
  void SetUp() override {
    struct stat a, b;
    std::string pattern = "/dev/shm/kivtest.XXXXXX";
    if (::stat("/dev/shm", &a) != 0 || ::stat(local_.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev || !::mkdtemp(pattern.data()))
      GTEST_SKIP() << "no second file system";
    other_ = pattern;
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, and other_ is then still empty.
    if (!other_.empty()) kiv::KillCompleteDir(other_, true);
  }
  TempDir local_;
  std::string other_;
};

// The host cannot rename across file systems, so the call has to copy the file, carry over its
// time and mode, and then delete the source.
TEST_F(OtherFileSystem, RenameCopiesAcrossAndKeepsTheTime) {
  std::string content(50000, 'q');
  WriteFile(local_ / "rebuilt.tmp", content);
  ::chmod((local_ / "rebuilt.tmp").c_str(), 0640);
  std::time_t when = LocalTime(2019, 7, 1, 8, 0, 0);
  SetMtime(local_ / "rebuilt.tmp", when);
  std::string finalName;
  EXPECT_TRUE(kiv::RenameObjWithDrive(local_ / "REBUILT.TMP", other_ + "\\lastread.bbs",
                                      &finalName));
  EXPECT_EQ(finalName, other_ + "/lastread.bbs");
  EXPECT_EQ(ReadFile(other_ + "/lastread.bbs"), content);
  EXPECT_EQ(Mtime(other_ + "/lastread.bbs"), when);
  struct stat st;
  ASSERT_EQ(::stat((other_ + "/lastread.bbs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(kivtest::PathExists(local_ / "rebuilt.tmp"));
  // FileCount includes hidden files, so a temporary with a leading dot would show up as well.
  EXPECT_EQ(kiv::FileCount(other_), 1);  // no temporary left behind

  // An existing target on the other file system: nothing moves.
  WriteFile(local_ / "second", "2");
  // This differs from a rename within one file system, where an existing target is replaced.
  EXPECT_FALSE(kiv::RenameObjWithDrive(local_ / "second", other_ + "/LASTREAD.BBS", &finalName));
  EXPECT_EQ(finalName, local_ / "second");
  EXPECT_EQ(ReadFile(local_ / "second"), "2");
  EXPECT_EQ(ReadFile(other_ + "/lastread.bbs"), content);
}

TEST(FileTimes, PackedTimesFollowTheLocalClock) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // An even second, because the packed form stores seconds halved and an odd one would not come
  // back exactly.
  std::time_t when = LocalTime(2023, 11, 5, 19, 7, 42);
  // From the top: years since 1980 (2023 gives 43), month 11, day 5, hour 19, minute 7, and 42 / 2
  // = 21 for the seconds.
  uint32_t packed = (43u << 25) | (11u << 21) | (5u << 16) | (19u << 11) | (7u << 5) | 21u;
  EXPECT_EQ(kiv::PackFileTime(when), packed);
  EXPECT_EQ(kiv::UnpackFileTime(packed), when);
  // Times before 1980 are raised to 1 January 1980: year 0, month 1 << 21 and day 1 << 16 make
  // 0x00210000.
  EXPECT_EQ(kiv::PackFileTime(LocalTime(1975, 6, 1, 0, 0, 0)), 0x00210000u);

  EXPECT_TRUE(kiv::SetPackedFileTime(dir.path() + "\\F", packed));
  EXPECT_EQ(Mtime(dir / "f"), when);
  EXPECT_EQ(kiv::GetPackedFileTime(dir / "F"), packed);
  EXPECT_EQ(kiv::Getfiledate(dir / "F"), "11-05-23");

  EXPECT_EQ(kiv::GetPackedFileTime(dir / "missing"), kiv::kNoFileTime);
  // A directory has no packed time here either, just like a missing file.
  EXPECT_EQ(kiv::GetPackedFileTime(dir.path()), kiv::kNoFileTime);
  EXPECT_EQ(kiv::Getfiledate(dir / "missing"), "01-01-80");
  EXPECT_FALSE(kiv::SetPackedFileTime(dir / "missing", packed));

  std::time_t before = std::time(nullptr);
  kiv::SetFileTime(dir / "f");
  EXPECT_LE(std::abs(static_cast<long>(Mtime(dir / "f") - before)), 3);
}

TEST(GetFileSize, CountsWholeRecords) {
  TempDir dir;
  WriteFile(dir / "users.bbs", std::string(1016 * 3 + 5, '\0'));
  // The file has 1016 * 3 + 5 = 3053 bytes. Size 1 gives 3053 and size 1016 gives 3, dropping the
  // 5 bytes of a partial record. Zero and negative sizes give 0 instead of a division.
  const std::pair<int32_t, int32_t> cases[] = {{1, 3053}, {1016, 3}, {4000, 0}, {0, 0}, {-4, 0}};
  for (auto [recordSize, records] : cases)
    EXPECT_EQ(kiv::GetFileSize(dir.path() + "\\USERS.BBS", recordSize), records) << recordSize;
  EXPECT_EQ(kiv::GetFileSize(dir / "missing", 1), 0);
  // Only regular files open: a pipe neither blocks nor counts.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Opening a pipe for reading normally waits for a writer; here that would hang the test.
  EXPECT_EQ(kiv::GetFileSize(dir / "pipe", 1), 0);
  EXPECT_EQ(kiv::GetPackedFileTime(dir / "pipe"), kiv::kNoFileTime);
  EXPECT_FALSE(kiv::FileCopy(dir / "pipe", dir / "copy", false));
}

TEST(UpToDateFile, ComparesPackedTimesWithTwoSecondsGrace) {
  TempDir dir;
  std::time_t a = LocalTime(2022, 3, 4, 10, 20, 30);
  WriteFile(dir / "a", "a");
  SetMtime(dir / "a", a);
  WriteFile(dir / "b", "b");
  // The second file may be older by one packed step. The first has 30 / 2 = 15 in its seconds
  // field; offsets -1 and -2 give 29 / 2 and 28 / 2, both 14, and pass, while -3 gives 27 / 2 = 13
  // and fails.
  const std::pair<int, bool> cases[] = {{-1, true}, {-2, true}, {-3, false}, {-60, false},
                                        {0, true},  {1, true},  {3600, true}};
  for (auto [offset, upToDate] : cases) {
    SetMtime(dir / "b", a + offset);
    EXPECT_EQ(kiv::UpToDateFile(dir / "A", dir / "B"), upToDate) << offset;
  }
  // A missing second file is out of date, but a missing first file leaves nothing to be newer
  // than, so the answer is true.
  EXPECT_FALSE(kiv::UpToDateFile(dir / "a", dir / "missing"));
  EXPECT_TRUE(kiv::UpToDateFile(dir / "missing", dir / "b"));
}

// Works out the expected value independently: the blocks open to ordinary users times the fragment
// size, widened to 64 bits before multiplying. A million free blocks of 4096 bytes make
// 4096000000, above INT32_MAX, so the result is capped. A directory that cannot be queried gives
// 1.
int32_t Expected(const std::string& dir) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return 1;
  uint64_t bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

// '?' and the unmapped 'q' both report the current directory, 'd' and 'D' share one mapping, and
// E: points to a directory that does not exist.
TEST(GetDiskFree, ReportsTheMappedDirectoryCapped) {
  TempDir dir;
  auto child = kivtest::RunInChild([&] {
    ::setenv("KIVWEB_DRIVE_D", "/dev/shm", 1);
    ::setenv("KIVWEB_DRIVE_E", (dir / "gone").c_str(), 1);
    ::unsetenv("KIVWEB_DRIVE_Q");
    if (::chdir(dir.path().c_str()) != 0) std::exit(3);
    std::printf("%d %d %d %d %d", kiv::GetDiskFree('?'), kiv::GetDiskFree('q'),
                kiv::GetDiskFree('d'), kiv::GetDiskFree('D'), kiv::GetDiskFree('E'));
  });
  int32_t here = Expected(dir.path());
  int32_t shm = Expected("/dev/shm");
  // Free space moves while tests run; compare within a margin, and the cap exactly.
  long q1, q2, d1, d2, e;
  // Has to be an ASSERT: with fewer than five numbers parsed, the variables below would be read
  // without a value.
  ASSERT_EQ(std::sscanf(child.out.c_str(), "%ld %ld %ld %ld %ld", &q1, &q2, &d1, &d2, &e), 5);
  for (long v : {q1, q2}) EXPECT_NEAR(static_cast<double>(v), here, 64.0 * 1024 * 1024);
  for (long v : {d1, d2}) EXPECT_NEAR(static_cast<double>(v), shm, 64.0 * 1024 * 1024);
  for (long v : {q1, q2, d1, d2}) EXPECT_LE(v, INT32_MAX);
  if (here == INT32_MAX) {
    EXPECT_EQ(q1, INT32_MAX);
  }
  EXPECT_EQ(e, 1);
}

// Without the wildcard flag the text is searched for inside each line, ignoring case, so "SYS" is
// found and "sysops" is not. With the flag the lines act as patterns: "*.EXE" takes "PROG.EXE". An
// empty text is not found either way.
TEST(SearchCtlFile, MatchesTextsAndPatterns) {
  TempDir dir;
  WriteFile(dir / "badnames.ctl", "Sysop\r\n*.EXE\r\n  Spaced Words  \rlast line");
  struct Case {
    const char* text;
    bool wildcard;
    bool found;
  } const cases[] = {
      {"sysop", false, true},      {"SYS", false, true},           {"sysops", false, false},
      {"PROG.EXE", true, true},    {"PROG.EXE", false, false},     {"spaced", false, true},
      {" words ", false, true},    {"LINE", false, true},          {"", false, false},
      {"", true, false},           {"ed Wo", false, true},         {"*.EXE", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv::SearchCtlFile(dir.path() + "\\BADNAMES.CTL", c.text, c.wildcard), c.found)
        << c.text << " " << c.wildcard;
  EXPECT_FALSE(kiv::SearchCtlFile(dir / "missing.ctl", "sysop", false));

  // A line longer than 255 characters is read in pieces of 255.
  WriteFile(dir / "long.ctl", std::string(250, 'x') + "needle" + "\n");
  // The first piece holds the 250 x's and "needl", the second just "e". So "needle" spans the cut
  // and is missed, while "xneedl" lies wholly in the first piece.
  EXPECT_FALSE(kiv::SearchCtlFile(dir / "long.ctl", "needle", false));
  EXPECT_TRUE(kiv::SearchCtlFile(dir / "long.ctl", "xneedl", false));
}

TEST(CreateTempDir, NamesTheDirectoryByTheClock) {
  TempDir dir;
  std::string made = kiv::CreateTempDir(dir.path(), 7);
  // Must stop here on failure, since substr on an empty string with that offset would throw.
  ASSERT_FALSE(made.empty());
  std::string name = made.substr(dir.path().size() + 1);
  // Eight digits, a dot and the number passed in, 7, make ten characters.
  ASSERT_EQ(name.size(), 10u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789"), 8u);
  EXPECT_EQ(name.substr(8), ".7");
  EXPECT_TRUE(kiv::FileExist(made + "\\"));
  EXPECT_EQ(kiv::CreateTempDir(dir / "none", 7), "");
}

TEST(Semaphores, NodeBusyFileAndSemaphoreDirectory) {
  TempDir dir;
  MakeDirectory(dir / "Sema");
  std::string sema = dir.path() + "\\SEMA\\";
  // A separator is added when the directory has none, and the rest of the path keeps its spelling.
  EXPECT_EQ(kiv::RaBusyName(dir.path() + "\\SEMA", 12), dir.path() + "\\SEMA/rabusy.12");
  // The last argument is false to create the busy file and true to remove it.
  kiv::DoRaBusy(sema, 12, false);
  EXPECT_TRUE(kivtest::PathExists(dir / "Sema/rabusy.12"));
  EXPECT_TRUE(kiv::SemaExist(sema, "RABUSY.12"));
  kiv::DoRaBusy(sema, 12, true);
  EXPECT_FALSE(kivtest::PathExists(dir / "Sema/rabusy.12"));

  EXPECT_TRUE(kiv::CreateSema(sema, "mailin.now"));
  EXPECT_TRUE(kiv::SemaExist(sema, "MAILIN.NOW"));
  kiv::RemoveSema(sema, "MAILIN.NOW");
  EXPECT_FALSE(kiv::SemaExist(sema, "mailin.now"));

  // The first directory is returned exactly as written when it exists, with or without a trailing
  // separator; a missing or empty one gives the fallback.
  EXPECT_EQ(kiv::SemaphoreDirectory(sema, "C:\\SYS\\"), sema);
  EXPECT_EQ(kiv::SemaphoreDirectory(dir.path() + "\\SEMA", "C:\\SYS\\"), dir.path() + "\\SEMA");
  EXPECT_EQ(kiv::SemaphoreDirectory(dir / "none\\", "C:\\SYS\\"), "C:\\SYS\\");
  EXPECT_EQ(kiv::SemaphoreDirectory("", "C:\\SYS\\"), "C:\\SYS\\");
}

// The bytes run through all 256 values, including NUL, CR and LF, so any text conversion would
// show. The missing file must add nothing to the output.
TEST(DumpBinaryFile, CopiesBytesUnchanged) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 256);
  WriteFile(dir / "Image.gif", bytes);
  auto child = kivtest::RunInChild([&] {
    kiv::DumpBinaryFile(dir.path() + "\\IMAGE.GIF");
    kiv::DumpBinaryFile(dir / "missing");
  });
  EXPECT_EQ(child.out, bytes);
}

}  // namespace
