// The file base over real files in a temporary FileBasePath: records,
// the read cache, long names, descriptions, the listing filter, damaged
// files, the write lock with processes adding at once, and the tag list.
#include "bbsdata/filebase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/taglist.h"
#include "record_image.h"
#include "support/crc.h"
#include "support/dates.h"
#include "testutil.h"

namespace {

using kivtest::Image;
using kivtest::ReadFile;
using kivtest::WriteFile;

constexpr int kArea = 12;

// "F" + 7 + ".ZIP" and the like, built by appending (GCC 12 warns wrongly
// about operator+ on a literal and a temporary).
std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// The time of day is fixed at 10:30:00, so tests that compare by day also show that the hour in a
// packed date plays no part.
uint32_t Packed(int year, int month, int day) {
  return kiv::PackDateTime({year, month, day, 10, 30, 0});
}

// A header record: name, size, upload date, attribute, description and
// long-name pointers, keywords.
Image Hdr(const std::string& name, uint32_t size = 1000, uint8_t attr = 0, int32_t desc = -1,
          int32_t lfn = 0) {
  // Builds the raw 194 bytes by offset rather than through the record class, so a wrong offset in
  // that class shows up as a failing test.
  Image i(194);
  i.Str(0, name).Dword(13, size).Dword(57, Packed(2026, 6, 15)).Dword(61, 0x61616161);
  i.Byte(71, attr).Str(72, " Uploader ").Word(168, 0x1680);
  // Both pointers are signed offsets stored in unsigned fields: a desc of -1 becomes 0xFFFFFFFF.
  // An lfn of 0 stands for no long name, which is why no real name may start at offset 0 of the
  // text file.
  i.Dword(170, static_cast<uint32_t>(desc)).Dword(174, static_cast<uint32_t>(lfn));
  return i;
}

// Copies as many bytes as the record holds, whatever the image's length, so the image must be at
// least that long. Hdr's 194 bytes are made for it.
kiv::FilesHdrRecord Record(const Image& i) {
  kiv::FilesHdrRecord r;
  std::memcpy(r.bytes.data(), i.bytes.data(), r.bytes.size());
  return r;
}

// Lays out a 41-byte index record. The keyword checksums, the first of them at offset 17, are not
// filled in here; a test that needs one patches the file afterwards, as ListingFilter does.
std::string IdxImage(const std::string& name, int32_t desc = -1) {
  return Image(41).Str(0, name).Dword(13, Packed(2026, 6, 15)).Dword(37, static_cast<uint32_t>(desc)).bytes;
}

class FileBase : public ::testing::Test {
 protected:
  // The configuration has to be allocated before its fields are set, and the three subdirectories
  // must exist before Files writes into them.
  void SetUp() override {
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kFileBasePath, dir.path() + "/");
    kiv::Config().dataFileNames[static_cast<std::size_t>(kiv::DataFile::kTaglistRa)] =
        dir / "taglist.ra";
    kiv::ResetSession();
    for (const char* d : {"hdr", "idx", "txt"}) std::filesystem::create_directory(dir / d);
  }
  // The tag list and the configuration are shared by the whole process, so they are closed and
  // emptied here; otherwise the next test would go on using this test's directory. The retry count
  // goes back to 20 because the lock test lowers it.
  void TearDown() override {
    kiv::CloseTagList();
    kiv::Config() = kiv::ConfigHolder{};
    kiv::ResetSession();
    kiv::gRetryAttempts = 20;
  }
  // For area 12, "hdr" gives hdr/fdb12.hdr below the temporary directory: the extension also names
  // the subdirectory.
  std::string Path(const char* ext) {
    return dir / Cat({ext, "/fdb", std::to_string(kArea), ".", ext});
  }
  // Header, index and text files of the area.
  void Files(const std::vector<Image>& headers, const std::string& text = "") {
    std::string hdr, idx;
    for (const Image& h : headers) {
      hdr += h.bytes;
      // The index entry is derived from the header's own name and description pointer, so both
      // files start out in the same order and with the same count.
      idx += IdxImage(Record(h).Name(), Record(h).DescPtr());
    }
    WriteFile(Path("hdr"), hdr);
    WriteFile(Path("idx"), idx);
    WriteFile(Path("txt"), text);
  }
  kivtest::TempDir dir;
};

// A name is short when it fits eight characters, a dot and three more, without spaces, commas or a
// second dot. FILENAME.ZIP fills that form exactly, while A.TEXT fails on its four-letter
// extension and ABCDEFGHIJKLM on its length. An empty name is not long.
TEST(FileBaseRules, LongNamesNeeded) {
  struct Case {
    const char* name;
    bool lfn;
  } cases[] = {
      {"FILE.ZIP", false}, {"LongFileName.zip", true}, {"A.TEXT", true}, {"MY FILE.ZIP", true},
      {"A.B.C", true},     {"A,B.ZIP", true},          {"FILENAME.ZIP", false},
      {"README", false},   {"ABCDEFGHIJKLM", true},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv::IsLongFileName(c.name), c.lfn) << c.name;
}

TEST(FileBaseRules, NewFilesAndListing) {
  const uint32_t file = Packed(2026, 6, 15);
  EXPECT_TRUE(kiv::IsNewFile("06-15-26", file));  // the same day counts
  EXPECT_TRUE(kiv::IsNewFile("06-14-26", file));
  EXPECT_FALSE(kiv::IsNewFile("06-16-26", file));
  EXPECT_FALSE(kiv::IsNewFile("12-31-79", file));  // 2079 is later
  EXPECT_FALSE(kiv::IsNewFile("01-01-79", file));  // 79 is 2079
  EXPECT_TRUE(kiv::IsNewFile("01-01-80", file));   // 80 is 1980
  EXPECT_FALSE(kiv::IsNewFile("99-99-26", file));  // December 31st at most

  // This test has no fixture, so it allocates the configuration itself and empties it again at the
  // end.
  kiv::AllocateConfiguration();
  struct Case {
    uint8_t attr;
    bool showMissing, listed;
  } cases[] = {{0, false, true},    {0x01, false, false}, {0x02, false, false},
               {0x20, false, false}, {0x20, true, true},   {0x04, false, true}};
  for (const Case& c : cases) {
    kiv::Config().ra->SetU8(kiv::ConfigRecord::kShowMissingFiles, c.showMissing);
    // Despite its name, UnlistedFile returns true for a file that does appear in the listing.
    // Attribute 0x20 alone depends on the setting: hidden while kShowMissingFiles is 0, listed
    // once it is 1.
    EXPECT_EQ(kiv::UnlistedFile(Record(Hdr("A.ZIP", 1, c.attr))), c.listed) << int(c.attr);
  }
  // The same attribute 0x01 hides a record with a name, but a record with an empty name is a
  // comment line and stays listed.
  EXPECT_TRUE(kiv::UnlistedFile(Record(Hdr("", 1, 0x01))));  // a comment
  kiv::Config() = kiv::ConfigHolder{};
}

TEST_F(FileBase, MissingFilesAreCreated) {
  // Removes the directory as well as the files, so the constructor has to create both when its
  // second argument is true.
  std::filesystem::remove_all(dir / "hdr");
  kiv::FdbFileObj base(kArea, true);
  EXPECT_EQ(base.GetError(), 0);
  EXPECT_EQ(base.TotalRecords(), 0);
  EXPECT_TRUE(kivtest::PathExists(Path("hdr")));
  // The next area has no files and creation is off, so opening fails with code 2, file not found.
  // Reading from such an object must still be harmless and leave an empty name.
  kiv::FdbFileObj other(kArea + 1, false, kiv::FdbFileObj::kReadOnly);
  EXPECT_EQ(other.GetError(), 2);
  other.Read(0);
  EXPECT_EQ(other.GetFileName(), "");
}

TEST_F(FileBase, ReadCacheNeverShowsStaleRecords) {
  std::vector<Image> headers;
  for (int n = 0; n < 25; ++n) headers.push_back(Hdr(Cat({"F", std::to_string(n), ".ZIP"})));
  Files(headers);
  kiv::FdbFileObj base(kArea, false);
  EXPECT_EQ(base.TotalRecords(), 25);
  // Fills the cache with early records first, so that a later, shorter fill has old contents to
  // leave behind if it does not clear them.
  base.Read(0);
  base.Read(19);
  EXPECT_EQ(base.GetShortName(), "F19.ZIP");
  EXPECT_EQ(base.Index().Name(), "F19.ZIP");
  // A short fill: records 22 to 24, then nothing.
  base.Read(22);
  EXPECT_EQ(base.GetShortName(), "F22.ZIP");
  // A fill that gets fewer records than it asked for is no error as long as something was read.
  EXPECT_EQ(base.GetError(), 0);
  base.Read(26);  // inside the block, past the end of the file
  // A leftover from the first fill would show here as one of the F names; the empty name proves
  // the unused part was cleared, in the header and the index alike.
  EXPECT_EQ(base.GetShortName(), "");
  EXPECT_EQ(base.Index().Name(), "");
  base.Read(50);
  EXPECT_EQ(base.GetShortName(), "");
  EXPECT_EQ(base.GetError(), 100);  // nothing read
  // A read that succeeds also clears the error 100 left by the one before it.
  base.Read(24);
  EXPECT_EQ(base.GetError(), 0);
  EXPECT_EQ(base.GetShortName(), "F24.ZIP");
}

TEST_F(FileBase, WritesAndAppendsKeepHeaderAndIndexInStep) {
  Files({Hdr("ONE.ZIP"), Hdr("TWO.ZIP")});
  kiv::FdbFileObj base(kArea, false);
  base.Read(1);  // fills the cache
  Image changed = Hdr("TWO.ARJ");
  // Offsets 88 and 104 are the first two keyword fields. Write builds the index entry from this
  // header, so the first checksum must appear in the index and the empty second field must give 0.
  changed.Str(88, "games").Str(104, "");
  base.Write(1, Record(changed));
  EXPECT_EQ(base.GetError(), 0);
  base.Read(1);  // the write emptied the cache
  EXPECT_EQ(base.GetShortName(), "TWO.ARJ");
  EXPECT_EQ(base.Index().Name(), "TWO.ARJ");
  EXPECT_EQ(base.Index().KeywordCrc(0), kiv::RaCrc("games", true));
  EXPECT_EQ(base.Index().KeywordCrc(1), 0u);  // no keyword

  // A cut last record is overwritten by the next append.
  WriteFile(Path("hdr"), ReadFile(Path("hdr")) + std::string(50, 'x'));
  // Two records and 50 stray bytes make 438 bytes, which hold 438 / 194 = 2 whole records. The
  // append therefore starts at 388, not at the end of the file, and leaves exactly 582 bytes.
  EXPECT_TRUE(base.AddRecord(Record(Hdr("THREE.ZIP"))));
  EXPECT_EQ(ReadFile(Path("hdr")).size(), 3u * 194);
  EXPECT_EQ(ReadFile(Path("idx")).size(), 3u * 41);
  base.Read(2);
  EXPECT_EQ(base.GetShortName(), "THREE.ZIP");
  EXPECT_EQ(base.Index().Name(), "THREE.ZIP");
}

TEST_F(FileBase, AWriteWithoutTheLockWritesNothing) {
  Files({Hdr("ONE.ZIP")});
  const std::string before = ReadFile(Path("hdr"));
  // The holder lives in the same process as the writer, so this relies on LockRange conflicting
  // between two separate opens of a file and not only between processes.
  kiv::FileObj holder;
  holder.Assign(Path("hdr"));
  ASSERT_TRUE(holder.Open(1));
  ASSERT_EQ(kiv::LockRange(holder, 0, 194), 0);
  // One attempt instead of the usual 20 keeps the expected failure quick.
  kiv::gRetryAttempts = 1;
  kiv::FdbFileObj base(kArea, false);
  base.WriteHdr(0, Record(Hdr("NEW.ZIP")));
  // Code 33 is the lock violation, the number ErrnoToCode gives for EAGAIN.
  EXPECT_EQ(base.GetError(), 33);
  // The new record would land at byte 194, just past the held range of 0 to 193, and is refused
  // all the same: an append must take a lock that overlaps the first record. Otherwise two
  // appenders could both settle on the same end of file.
  EXPECT_FALSE(base.AddRecord(Record(Hdr("NEW.ZIP"))));
  EXPECT_EQ(ReadFile(Path("hdr")), before);
  // The index keeps its single entry too. Had it grown without the header file, every later entry
  // would sit beside the wrong header.
  EXPECT_EQ(ReadFile(Path("idx")).size(), 41u);
  kiv::UnlockRange(holder, 0, 194);
  // The same object succeeds once the lock is gone, so an earlier failure does not stick to it.
  EXPECT_TRUE(base.AddRecord(Record(Hdr("NEW.ZIP"))));
  EXPECT_EQ(base.TotalRecords(), 2);
}

TEST_F(FileBase, ProcessesAddingAtOnceLoseNoRecord) {
  Files({});
  constexpr int kProcesses = 100;
  constexpr int kEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child opens the file base after the fork, since an inherited open file would share its
    // position with the other processes. It leaves through _exit so that it neither returns into
    // the test runner nor runs the fixture's teardown, and failures travel to the parent only in
    // the exit status.
    if (pid == 0) {
      kiv::FdbFileObj base(kArea, false);
      bool ok = base.GetError() == 0;
      for (int k = 0; k < kEach; ++k) {
        std::string lfn;
        const std::string name = Cat({"P", std::to_string(p), "_", std::to_string(k)});
        // Long names go to the text file under the same lock.
        const int32_t ptr = base.AddLfnPtr(Cat({name, " long name.zip"}), lfn);
        ok = ok && base.AddRecord(Record(Hdr(name, 1, 0, -1, ptr)));
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED comes first so that a child ended by a signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  kiv::FdbFileObj base(kArea, false);
  ASSERT_EQ(base.TotalRecords(), kProcesses * kEach);
  EXPECT_EQ(ReadFile(Path("idx")).size(), 41u * kProcesses * kEach);
  std::set<std::string> names;
  for (int n = 0; n < kProcesses * kEach; ++n) {
    base.Read(n);
    // Equal names at each position show that no other process got in between the header write and
    // the index write of one record.
    ASSERT_EQ(base.Index().Name(), base.GetShortName()) << n;
    // The long name was stored through its own call before the record was added, so this checks
    // that the pointer returned then still leads to this record's text.
    ASSERT_EQ(base.GetFileName(), Cat({base.GetShortName(), " long name.zip"})) << n;
    names.insert(base.GetShortName());
  }
  // A count of 2000 records alone would not reveal one written twice over another; 2000 different
  // names do.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(FileBase, LongNamesNeverAtOffsetZero) {
  Files({Hdr("SHORT.ZIP")});
  kiv::FdbFileObj base(kArea, false);
  std::string shortName = "x";
  // A name that already fits the short form needs no text: the result is -1 and the name itself
  // comes back as the short name.
  EXPECT_EQ(base.AddLfnPtr("FILE.ZIP", shortName), -1);
  EXPECT_EQ(shortName, "FILE.ZIP");
  const std::string name = "A Long File Name.zip";
  // The text file is empty, so the first copy lands at offset 0, which a header reads as no long
  // name. The name is therefore stored twice and the pointer leads to the second copy: 20
  // characters and a zero byte give 21.
  EXPECT_EQ(base.AddLfnPtr(name, shortName), static_cast<int32_t>(name.size() + 1));
  EXPECT_EQ(ReadFile(Path("txt")), name + '\0' + name + '\0');
  // With the file no longer empty, one copy is enough, and it starts at the old end, 2 x 21 = 42.
  EXPECT_EQ(base.AddLfnPtr("Another long one.zip", shortName), 2 * static_cast<int32_t>(name.size() + 1));

  // Read back through the header; a pointer outside the file leaves the short name.
  Files({Hdr("LONGFI~1.ZIP", 1, 0, -1, static_cast<int32_t>(name.size() + 1)),
         Hdr("OUTSIDE.ZIP", 1, 0, -1, 1 << 30), Hdr("", 0, 0, -1, 1)},
        ReadFile(Path("txt")));
  // A new object is opened because Files has just rewritten the files, and base may still hold
  // what it read from the old ones.
  kiv::FdbFileObj again(kArea, false);
  again.Read(0);
  EXPECT_EQ(again.GetFileName(), name);
  again.Read(1);
  EXPECT_EQ(again.GetFileName(), "OUTSIDE.ZIP");
  again.Read(2);
  EXPECT_EQ(again.GetFileName(), "");  // a comment has no name
}

TEST_F(FileBase, DescriptionLines) {
  const std::string text = std::string("Hello world, this is a test") + '\0' +
                           "Line one\r\nLine\x01 two\n\nafter blank" + '\0' + "Comment text" + '\0' +
                           "Cut here.\nNext, one\nmore" + '\0';
  Files({Hdr("A.ZIP", 1, 0, 0), Hdr("B.ZIP", 1, 0, 28), Hdr("", 0, 0, 61), Hdr("C.ZIP", 1, 0, 1 << 20),
         Hdr("D.ZIP", 1, 0, -5), Hdr("E.ZIP", 1, 0, 74)},
        text);
  kiv::FdbFileObj base(kArea, false);
  auto lines = [&](int record, int32_t max) {
    base.Read(record);
    base.DoReadDescription();
    std::vector<std::string> out;
    for (int guard = 0; guard < 20 && !base.EndOfDesc(); ++guard) out.push_back(base.GetDescLine(max));
    return out;
  };
  EXPECT_EQ(lines(0, 20), (std::vector<std::string>{"Hello world,", "this is a test"}));
  EXPECT_EQ(lines(0, 0), (std::vector<std::string>{"Hello world, this is a test"}));
  // No punctuation to wrap at: the line runs on.
  EXPECT_EQ(lines(0, 5), (std::vector<std::string>{"Hello world,", "this is a test"}));
  EXPECT_EQ(lines(1, 40), (std::vector<std::string>{"Line one", "Line two", "after blank"}));
  // A cut right before a line end takes the line end with it.
  EXPECT_EQ(lines(5, 8), (std::vector<std::string>{"Cut here.", "Next,", "one", "more"}));
  EXPECT_EQ(lines(2, 5), (std::vector<std::string>{"Comment text"}));
  // Pointers outside the text file: an empty description.
  EXPECT_EQ(lines(3, 20), (std::vector<std::string>{""}));
  EXPECT_EQ(lines(4, 20), (std::vector<std::string>{""}));
  base.Read(0);
  base.DoReadDescription();
  EXPECT_FALSE(base.EndOfDesc());
  base.GetDescLine(0);
  EXPECT_TRUE(base.EndOfDesc());
  base.ResetDescriptionPtr();
  EXPECT_EQ(base.GetDescLine(0), "Hello world, this is a test");
}

TEST_F(FileBase, ListingFilter) {
  const std::string text = std::string("A zip tool") + '\0' + "An OLD zip tool" + '\0';
  Image withKeyword = Hdr("ARCHIVE.EXE", 1, 0, 11);
  withKeyword.Str(88, "PACKER");
  Files({Hdr("TOOL.EXE", 1, 0, 0), withKeyword}, text);
  // The index of record 1 carries the keyword's checksum.
  std::string idx = ReadFile(Path("idx"));
  // Record 1 starts at byte 41 and its first keyword checksum lies 17 bytes in. Files leaves that
  // field unset, so without this patch the "packer" case would find nothing.
  idx.replace(41 + 17, 4, Image(4).Dword(0, kiv::RaCrc("PACKER", true)).bytes);
  WriteFile(Path("idx"), idx);
  kiv::FdbFileObj base(kArea, false);
  // Mode 0 shows everything, 1 searches words, 2 compares the upload date, 3 matches a name
  // pattern, and 7 shows nothing. In mode 1 plain words must all be found, a minus excludes, and
  // exclusions alone match nothing: "-OLD" does not show record 0 although its text lacks the
  // word.
  struct Case {
    int record, mode;
    const char* search;
    bool shown;
  } cases[] = {
      {0, 1, "+ZIP -OLD", true},  {1, 1, "+ZIP -OLD", false}, {0, 1, "zip old", false},
      {1, 1, "ZIP OLD", true},    {0, 1, "-OLD", false},      {0, 1, "zip", true},
      {1, 1, "packer", true},     // keyword checksum of the words as typed
      {1, 1, "chive", true},      // part of the file name
      {0, 1, "+chive", false},    {0, 0, "anything", true},   {0, 2, "06-15-26", true},
      {0, 2, "06-16-26", false},  {0, 3, "T*.EXE", true},     {0, 3, "A*.EXE", false},
      {1, 3, "a*.exe", true},     {0, 7, "", false},
  };
  for (const Case& c : cases) {
    base.Read(c.record);
    EXPECT_EQ(base.ShowFile(c.mode, c.search), c.shown)
        << c.record << " mode " << c.mode << " " << c.search;
  }
  // Without an index name nothing but mode 0 shows.
  WriteFile(Path("idx"), std::string(82, '\0'));
  kiv::FdbFileObj bare(kArea, false);
  bare.Read(0);
  EXPECT_FALSE(bare.ShowFile(3, "*.*"));
  EXPECT_TRUE(bare.ShowFile(0, ""));
}

TEST_F(FileBase, DamagedFilesReadSafely) {
  // A cut last header, an index shorter than the headers.
  Files({Hdr("ONE.ZIP", 1, 0, 0), Hdr("TWO.ZIP", 1, 0, 3)}, "abc");
  WriteFile(Path("hdr"), ReadFile(Path("hdr")).substr(0, 194 + 100));
  WriteFile(Path("idx"), ReadFile(Path("idx")).substr(0, 41 + 20));
  kiv::FdbFileObj base(kArea, false);
  // 294 bytes hold one whole header of 194; the 100 left over do not count as a record.
  EXPECT_EQ(base.TotalRecords(), 1);
  base.Read(1);
  EXPECT_EQ(base.GetShortName(), "");
  EXPECT_EQ(base.Index().Name(), "");
  base.Read(0);
  base.DoReadDescription();
  // The text has no closing zero byte, so the description has to stop at the end of the file.
  EXPECT_EQ(base.Description(), "abc");
}

// ---- Tag list ---------------------------------------------------------------------

std::string Tag(const std::string& name, uint16_t area, uint16_t record, uint32_t size = 1536,
                uint8_t attr = 0) {
  // One 50-byte tag record: the name at 0, the attribute at 29, then area, record number and size.
  // Areas and record numbers are 16 bits wide.
  return Image(50).Str(0, name).Byte(29, attr).Word(30, area).Word(32, record).Dword(34, size).bytes;
}

TEST_F(FileBase, TagListAddsUpToOneHundred) {
  std::string list;
  // Starts one below the limit, so the next addition is the last that fits.
  for (int n = 0; n < 99; ++n) list += Tag(Cat({"F", std::to_string(n), ".ZIP"}), 1, 0);
  WriteFile(dir / "taglist.ra", list);
  kiv::tTagFileObj& tags = kiv::TagList();
  EXPECT_EQ(tags.Count(), 99);
  EXPECT_TRUE(tags.AddToTagfile(Record(Hdr("NEW.ZIP", 4000)), kArea, 7, 0x08, "New.zip"));
  EXPECT_EQ(tags.Count(), 100);
  const kiv::TagRecord added = tags.GetTagHeader(99);
  EXPECT_EQ(added.Name(), "NEW.ZIP");
  // The header holds the uploader with a space on either side; the tag stores it trimmed.
  EXPECT_EQ(added.Str(kiv::TagRecord::kUploader), "Uploader");
  EXPECT_EQ(added.Area(), kArea);
  EXPECT_EQ(added.RecordNumber(), 7);
  EXPECT_EQ(added.U32(34), 4000u);
  EXPECT_EQ(added.U32(38), 0x61616161u);
  // A 16-bit field in the header is widened to 32 bits in the tag, so its upper half must be zero.
  EXPECT_EQ(added.U32(42), 0x1680u);
  EXPECT_EQ(added.U8(46), 1);
  // The 101st is refused.
  EXPECT_FALSE(tags.AddToTagfile(Record(Hdr("MORE.ZIP")), kArea, 8, 0, "MORE.ZIP"));
  EXPECT_EQ(tags.Count(), 100);
  EXPECT_EQ(tags.GetTagHeader(100).Name(), "");
  EXPECT_EQ(tags.GetTagHeader(-1).Name(), "");
}

TEST_F(FileBase, TagListNamesKilobytesAndDeletes) {
  // Record 1 of the area has a long name.
  const std::string lfn = "My Long Name.zip";
  // The leading zero byte moves the long name to offset 1, since a pointer of 0 would mean that
  // there is none.
  Files({Hdr("A.ZIP"), Hdr("MYLONG~1.ZIP", 1, 0, -1, 1)}, std::string(1, '\0') + lfn + '\0');
  WriteFile(dir / "taglist.ra", Tag("A.ZIP", kArea, 0) + Tag("MYLONG~1.ZIP", kArea, 2) +
                                    Tag("", 0, 0, 0) + Tag("B.ZIP", kArea, 0, 1536, 0x04) +
                                    Tag("C.ZIP", 3, 0) + std::string(20, 'x'));
  // The tag for MYLONG~1.ZIP carries record number 2 while its header sits at index 1: numbers in
  // the tag list count from one. The tags with number 0 point to no header and go by their short
  // names.
  kiv::tTagFileObj& tags = kiv::TagList();
  // The empty record counts, the 20 stray bytes do not: 270 / 50 gives 5.
  EXPECT_EQ(tags.Count(), 5);
  EXPECT_EQ(tags.GetTagHeader(5).Name(), "");  // the cut record
  EXPECT_TRUE(tags.IsTagged(" my long name.ZIP ", kArea));
  // Once the header supplies a long name, the short one no longer matches.
  EXPECT_FALSE(tags.IsTagged("MYLONG~1.ZIP", kArea));
  EXPECT_TRUE(tags.IsTagged("a.zip", kArea));
  // C.ZIP is tagged, but in area 3, so asking for area 12 must not find it.
  EXPECT_FALSE(tags.IsTagged("c.zip", kArea));
  // The bytes are added before dividing: 4608 / 1024 is 4.5, cut to 4. Rounding each file down
  // first would give 3.
  EXPECT_EQ(tags.TotalKbsTagged(), 4);  // 3 x 1536 not free; B.ZIP is free
  // Already tagged, not available, a comment: nothing added, no refusal.
  EXPECT_TRUE(tags.AddToTagfile(Record(Hdr("A.ZIP")), kArea, 0, 0, "A.ZIP"));
  EXPECT_TRUE(tags.AddToTagfile(Record(Hdr("X.ZIP", 1, 0x08)), kArea, 0, 0, "X.ZIP"));
  EXPECT_TRUE(tags.AddToTagfile(Record(Hdr("")), kArea, 0, 0, ""));
  EXPECT_EQ(tags.Count(), 5);

  // *.ZIP takes only the first match; the hole and the cut tail go too.
  tags.DeleteFromTagged("*.ZIP");
  // Five records less the first match and the empty one leave three.
  ASSERT_EQ(tags.Count(), 3);
  EXPECT_EQ(tags.GetTagHeader(0).Name(), "MYLONG~1.ZIP");
  EXPECT_EQ(tags.GetTagHeader(1).Name(), "B.ZIP");
  tags.DeleteFromTagged("my long name.zip");
  EXPECT_EQ(tags.GetTagHeader(0).Name(), "B.ZIP");
  // Tag numbers count from 0 here, so this removes C.ZIP and keeps B.ZIP.
  tags.DeleteTagNumber(1);
  EXPECT_EQ(tags.Count(), 1);
  EXPECT_EQ(ReadFile(dir / "taglist.ra"), Tag("B.ZIP", kArea, 0, 1536, 0x04));
  std::string fixed = kiv::TagFixFileName("  some file.zip ");
  EXPECT_EQ(fixed, "SOME FILE.ZIP");
}

TEST_F(FileBase, TagListSwapsLeaveNoWorkFileWhenKilled) {
  std::string list;
  for (int n = 0; n < 100; ++n) list += Tag(Cat({"F", std::to_string(n), ".ZIP"}), 1, 0);
  WriteFile(dir / "taglist.ra", list);
  std::vector<pid_t> children;
  for (int p = 0; p < 100; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each removes and re-adds records until it is killed.
      for (int k = 0;; ++k) {
        kiv::tTagFileObj& tags = kiv::TagList();
        tags.DeleteTagNumber(k % 50);
        const std::string name = Cat({"N", std::to_string(p), "_", std::to_string(k)});
        tags.AddToTagfile(Record(Hdr(name)), 1, 0, 0, name);
      }
    }
    children.push_back(pid);
  }
  ::usleep(300 * 1000);
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  // The next swap clears what a process killed half way left.
  kiv::TagList().DeleteTagNumber(1000);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Beside the list only its lock file, which is never removed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"taglist.lck", "taglist.ra"}));
  EXPECT_EQ(ReadFile(dir / "taglist.ra").size() % 50, 0u);
}

}  // namespace
