#include "bbsdata/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/fileobj.h"
#include "platform/fileutil.h"
#include "platform/log.h"
#include "record_image.h"
#include "support/strings.h"
#include "testutil.h"

namespace {

using kiv::Config;
using kiv::DataFile;
using kiv::DataFileName;
using kivtest::Image;
using kivtest::ReadFile;
using kivtest::RunInChild;
using kivtest::TempDir;
using kivtest::WriteFile;

// Full record sizes in bytes of config.ra and config.kiv. Tests that copy an image straight into a
// record rely on kRaSize not exceeding the record's byte array.
constexpr std::size_t kRaSize = 6331;
constexpr std::size_t kKivSize = 8947;

// Runs body in a child with none of the board's environment variables set;
// the test fails with the child's output when an expectation in it failed.
void InChild(const std::function<void()>& body) {
  // The child has its own copy of the test state, so a failed expectation there is unknown to the
  // parent. The exit status carries it back, and the captured output explains it.
  auto r = RunInChild([&] {
    // A variable set in the developer's shell would steer the directory search to a real board.
    // The upper and lower case names are separate variables and both are consulted.
    for (const char* v : {"KIVWEB", "KIVBBS", "RA", "KIV", "kivbbs", "kiv", "KIVWEB_DRIVE_C"})
      ::unsetenv(v);
    body();
    // _exit skips the flushing of stdio buffers, so without this the failure text could be lost
    // before the parent prints it.
    std::fflush(stdout);
    if (::testing::Test::HasFailure()) ::_exit(1);
  });
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

// A failed ASSERT returns from this helper only. The caller carries on in its old directory,
// though the test is still marked as failed.
void Chdir(const std::string& dir) { ASSERT_EQ(::chdir(dir.c_str()), 0); }

std::string Slash(const TempDir& d) { return d.path() + "/"; }

// ---- Record fields ---------------------------------------------------------

TEST(RecordFields, LittleEndianNumbersAndBounds) {
  // The number fields take bytes 0-1, 2-5 and 7; byte 6 stays 0. As a little-endian 32-bit value,
  // -2 is FE FF FF FF, so the 16-bit read at offset 4 sees FF FF and must give -1.
  std::array<std::byte, 8> b{};
  kiv::PutU16(b, 0, 0x1234);
  kiv::PutI32(b, 2, -2);
  kiv::PutU8(b, 7, 0xAB);
  EXPECT_EQ(std::to_integer<int>(b[0]), 0x34);
  EXPECT_EQ(std::to_integer<int>(b[1]), 0x12);
  EXPECT_EQ(std::to_integer<int>(b[2]), 0xFE);
  EXPECT_EQ(std::to_integer<int>(b[5]), 0xFF);
  EXPECT_EQ(kiv::GetU16(b, 0), 0x1234);
  EXPECT_EQ(kiv::GetI32(b, 2), -2);
  EXPECT_EQ(kiv::GetU32(b, 2), 0xFFFFFFFEu);
  EXPECT_EQ(kiv::GetI16(b, 4), -1);
  EXPECT_EQ(kiv::GetU8(b, 7), 0xAB);

  // Fields reaching past the buffer read as 0 and are not written.
  EXPECT_EQ(kiv::GetU16(b, 7), 0);
  EXPECT_EQ(kiv::GetU32(b, 5), 0u);
  // The end of this field wraps round: SIZE_MAX - 1 + 4 is 2, which is inside the 8-byte buffer. A
  // bounds check that simply adds offset and size would accept it.
  EXPECT_EQ(kiv::GetU32(b, SIZE_MAX - 1), 0u);
  const auto before = b;
  // Bytes 6 and 7 would still fit, but the field needs 6 to 9. The write is dropped as a whole
  // instead of storing the part that fits.
  kiv::PutU32(b, 6, 0xFFFFFFFF);
  kiv::PutU16(b, SIZE_MAX, 1);
  EXPECT_EQ(b, before);
}

TEST(RecordFields, LengthPrefixedStringsStayInTheirField) {
  std::array<std::byte, 12> b{};
  // The field covers bytes 2 to 7: the length byte at 2 and the text from 3 on. Byte 8 belongs to
  // whatever follows.
  const kiv::Field f{2, 6};  // five characters

  kiv::PutPString(b, f, "abcdefgh");
  EXPECT_EQ(std::to_integer<int>(b[2]), 5);
  EXPECT_EQ(kiv::GetPString(b, f), "abcde");
  EXPECT_EQ(std::to_integer<int>(b[8]), 0);  // next field untouched

  kiv::PutPString(b, f, "xy");
  EXPECT_EQ(kiv::GetPString(b, f), "xy");
  EXPECT_EQ(std::to_integer<char>(b[5]), 'c');  // bytes past the length keep their values

  // A length of 200 is limited to the five characters the field can hold. The result is bytes 3 to
  // 7: the "xy" just written and the "cde" left from the first write.
  b[2] = std::byte{200};  // a damaged length byte
  EXPECT_EQ(kiv::GetPString(b, f), "xycde");
  EXPECT_EQ(kiv::GetPString(b, kiv::Field{8, 10}), "");  // field outside the buffer
  kiv::PutPString(b, kiv::Field{8, 10}, "zz");
  EXPECT_EQ(std::to_integer<int>(b[8]), 0);

  // The field has room for 299 characters, but one length byte counts no further than 255, so that
  // is the limit for larger fields.
  std::array<std::byte, 300> big{};
  kiv::PutPString(big, kiv::Field{0, 300}, std::string(280, 'q'));
  EXPECT_EQ(kiv::GetPString(big, kiv::Field{0, 300}).size(), 255u);
}

// ---- Configuration records -------------------------------------------------

TEST(ConfigRecords, FieldsAtTheirOffsets) {
  Image ra(kRaSize);
  ra.Str(995, "/msg/").Str(1056, "/sys/").Str(1258, "Kiv Board").Str(1297, "Kiv origin");
  ra.Str(1374, "Sysop Name").Str(1410, "node*N.log").Str(2503, "Amsterdam");
  ra.Str(3027, "/sem/").Str(3089, "/fdb/");
  ra.Word(1289, 20).Word(1291, 300).Dword(1293, 0x80000001u);
  ra.Byte(1538, 1).Byte(1547, 2).Byte(2164, 1).Byte(2330, '[').Byte(2331, ']');
  ra.Byte(2884, 3).Byte(2929, 4).Byte(2947, 30).Word(5337, 100).Byte(5339, 1);
  // The address table starts at 1178 with 8 bytes an entry, four 16-bit words. Entry 1 therefore
  // begins at 1186, and the words 2, 280, 1, 5 come back in that order.
  ra.Word(1178 + 8, 2).Word(1178 + 10, 280).Word(1178 + 12, 1).Word(1178 + 14, 5);
  // These are the first and last bytes of a 400-byte block: 5340 + 399 = 5739. Checking both ends
  // catches a wrong start as well as a wrong length.
  ra.Byte(5340, 0xFF).Byte(5739, 0x80);
  kiv::ConfigRecord r;
  std::memcpy(r.bytes.data(), ra.bytes.data(), kRaSize);

  EXPECT_EQ(r.MsgBasePath(), "/msg/");
  EXPECT_EQ(r.SysPath(), "/sys/");
  EXPECT_EQ(r.SystemName(), "Kiv Board");
  EXPECT_EQ(r.OriginLine(), "Kiv origin");
  EXPECT_EQ(r.SysopName(), "Sysop Name");
  EXPECT_EQ(r.LogFileName(), "node*N.log");
  EXPECT_EQ(r.Location(), "Amsterdam");
  EXPECT_EQ(r.SemaphorePath(), "/sem/");
  EXPECT_EQ(r.FileBasePath(), "/fdb/");
  EXPECT_EQ(r.NewSecurity(), 20);
  EXPECT_EQ(r.NewCredit(), 300);
  EXPECT_EQ(r.NewFlags(), 0x80000001u);
  EXPECT_TRUE(r.MultiLine());
  EXPECT_EQ(r.LogStyle(), 2);
  EXPECT_TRUE(r.ShowMissingFiles());
  EXPECT_EQ(r.LeftBracket(), '[');
  EXPECT_EQ(r.RightBracket(), ']');
  EXPECT_EQ(r.DefaultLanguage(), 3);
  EXPECT_EQ(r.NewDateFormat(), 4);
  EXPECT_EQ(r.NewSubscriptionDays(), 30);
  EXPECT_EQ(r.ReceiptSecurity(), 100);
  EXPECT_EQ(r.NetmailReceipt(), 1);
  EXPECT_EQ(r.Address(1), (kiv::NetAddress{2, 280, 1, 5}));
  EXPECT_EQ(r.Address(0), kiv::NetAddress{});
  // The table has entries 0 to 9. Entry 10 would start at 1178 + 80 = 1258, where the system name
  // lies, so an unchecked index would return text bytes as an address.
  EXPECT_EQ(r.Address(10), kiv::NetAddress{});
  ASSERT_EQ(r.NewCombinedAreas().size(), 400u);
  EXPECT_EQ(std::to_integer<int>(r.NewCombinedAreas()[0]), 0xFF);
  EXPECT_EQ(std::to_integer<int>(r.NewCombinedAreas()[399]), 0x80);

  // A system name longer than its 31-byte field is cut to 30 characters.
  ra.Byte(1258, 60);
  // The record holds its own copy of the image, so the changed length byte has to be copied in
  // again. Taken literally, 60 characters would run past byte 1288 into the security and credit
  // fields.
  std::memcpy(r.bytes.data(), ra.bytes.data(), kRaSize);
  EXPECT_EQ(r.SystemName().size(), 30u);
}

// ---- Finding and loading the configuration ---------------------------------

// A board directory whose config.ra names it by its system name.
void WriteBoard(const std::string& dir, const std::string& systemName) {
  // The name goes into both files, in config.ra as the system name and in config.kiv as part of
  // the script path, so a test can tell which directory each file was read from.
  WriteFile(dir + "/config.ra", Image(kRaSize).Str(1258, systemName).bytes);
  WriteFile(dir + "/config.kiv", Image(kKivSize).Str(521, "/scripts/" + systemName + "/").bytes);
}

TEST(LoadConfiguration, DirectoryFromEachEnvironmentVariable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;  // value: a board name or ""
    std::string expected;                                  // board read, "cwd" for none
  };
  // The search order is KIVWEB, KIVBBS, RA, KIV, kivbbs, kiv, then the current directory. Each of
  // the first five cases sets the expected winner beside the next name in that order, so swapping
  // two neighbours fails a case. An empty value counts as not set: with KIVWEB empty, KIVBBS wins.
  const Case cases[] = {
      {{{"KIVWEB", "web"}, {"KIVBBS", "bbs"}}, "web"},
      {{{"KIVWEB", ""}, {"KIVBBS", "bbs"}, {"RA", "ra"}}, "bbs"},
      {{{"KIVBBS", ""}, {"RA", "ra"}, {"KIV", "kiv"}}, "ra"},
      {{{"KIV", "kiv"}, {"kivbbs", "lbbs"}}, "kiv"},
      {{{"kivbbs", "lbbs"}, {"kiv", "lkiv"}}, "lbbs"},
      {{{"kiv", "lkiv"}}, "lkiv"},
      {{}, "cwd"},
  };
  TempDir root;
  for (const char* b : {"web", "bbs", "ra", "kiv", "lbbs", "lkiv", "cwd"}) {
    ::mkdir((root / b).c_str(), 0755);
    WriteBoard(root / b, b);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new child for each case keeps the variables of one case from reaching the next.
    InChild([&] {
      // The value is a directory without a trailing separator.
      for (const auto& [name, board] : c.env)
        ::setenv(name, *board ? (root / board).c_str() : "", 1);
      // This directory holds a complete board of its own, so a search that wrongly falls through
      // reports "cwd" instead of failing to open a file.
      Chdir(root / "cwd");
      auto result = kiv::LoadConfiguration(true);
      EXPECT_TRUE(result.loaded);
      EXPECT_EQ(kiv::GetSystemName(), c.expected);
      EXPECT_EQ(Config().scrPath, "/scripts/" + c.expected + "/");
      EXPECT_EQ(result.scriptDirectory, "/scripts/" + c.expected + "/");
      // For the boards found through the other five variables, SystemPath gives the directory
      // exactly as it was set, with no separator added.
      if (c.expected != "cwd" && c.expected != "web") {
        EXPECT_EQ(kiv::SystemPath(), root / c.expected);
      }
    });
  }
}

TEST(LoadConfiguration, WebModeFailureNamesTheFileAndTheError) {
  TempDir board;
  InChild([&] {
    ::setenv("KIVBBS", board.path().c_str(), 1);
    // Only config.kiv present: config.ra fails and config.kiv is never read.
    WriteFile(board / "config.kiv", Image(kKivSize).Str(521, "/s/").Str(270, "/h/").bytes);
    auto r = kiv::LoadConfiguration(true);
    EXPECT_FALSE(r.loaded);
    // The visitor's text names the file only; the path is for the log.
    EXPECT_EQ(r.errorText, "\"config.ra\" (2 / OS sais: \"" + kiv::IoErrorText(2) + "\")");
    EXPECT_EQ(r.errorPath, Slash(board) + "config.ra");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(Config().scrPath, "");
    EXPECT_TRUE(kiv::ConfigLoaded());  // the records exist, zero-filled

    // Now config.ra is there but config.kiv is not.
    WriteFile(board / "config.ra", Image(kRaSize).Str(1258, "Board").bytes);
    ::unlink((board / "config.kiv").c_str());
    r = kiv::LoadConfiguration(true);
    EXPECT_FALSE(r.loaded);
    // The visitor's text names the file only; the path is for the log.
    EXPECT_EQ(r.errorText, "\"config.kiv\" (2 / OS sais: \"" + kiv::IoErrorText(2) + "\")");
    EXPECT_EQ(r.errorPath, Slash(board) + "config.kiv");
    EXPECT_EQ(kiv::GetSystemName(), "Board");
  });
}

TEST(LoadConfiguration, ConsoleModeWarnsAndGoesOn) {
  TempDir cwd;
  InChild([&] {
    Chdir(cwd.path());
    // With false, a file that does not open becomes a warning, the next file is still tried and
    // the result counts as loaded. With true, the first such file ends the load with errorText
    // set.
    auto r = kiv::LoadConfiguration(false);
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"WARNING: Unable to open config.ra",
                                                    "WARNING: Unable to open config.kiv"}));
    EXPECT_EQ(r.scriptDirectory, "");
    EXPECT_EQ(kiv::GetSysPath(), "");

    // An empty script path leaves "/nul/" in web mode; paths are copied out.
    WriteFile(cwd / "config.ra", Image(kRaSize).bytes);
    WriteFile(cwd / "config.kiv", Image(kKivSize).Str(270, "/html/").bytes);
    r = kiv::LoadConfiguration(true);
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.scriptDirectory, "/nul/");
    EXPECT_EQ(Config().htmlPath, "/html/");

    // A script path over 60 characters is cut for the language record only.
    const std::string longPath = "/" + std::string(70, 's') + "/";
    WriteFile(cwd / "config.kiv", Image(kKivSize).Str(521, longPath).bytes);
    r = kiv::LoadConfiguration(true);
    EXPECT_EQ(Config().scrPath, longPath);
    // The path is 72 characters long, so the cut value is the leading slash and 59 letters. The
    // closing slash is lost, while Config().scrPath keeps the whole text.
    EXPECT_EQ(r.scriptDirectory, longPath.substr(0, 60));
  });
}

TEST(LoadConfiguration, TruncatedFilesFillOnlyTheirFront) {
  TempDir board;
  InChild([&] {
    ::setenv("KIVWEB", board.path().c_str(), 1);
    Image ra(kRaSize);
    ra.Str(1056, "/sys/").Str(1258, "Short Board").Str(1374, "Sysop");
    WriteFile(board / "config.ra", ra.bytes.substr(0, 1300));  // ends before SysopName
    // config.kiv ends inside ScrPath's text; a script path from before must not survive.
    WriteFile(board / "config.kiv", Image(kKivSize).Str(521, "/scripts/").bytes.substr(0, 300));
    kiv::AllocateConfiguration();
    // This value is planted after allocation and before the load. If loading merely laid the short
    // file over the old record, the stale path would survive, so the record has to be cleared
    // first.
    Config().ext->SetStr(kiv::ConfigExtRecord::kScrPath, "/stale/");
    auto r = kiv::LoadConfiguration(true);
    // A file that opens but is shorter than its record is not an error, even in web mode. Fields
    // beyond its end read as empty.
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(kiv::GetSysPath(), "/sys/");
    EXPECT_EQ(kiv::GetSystemName(), "Short Board");
    EXPECT_EQ(kiv::GetSysopName(), "");
    EXPECT_EQ(Config().scrPath, "");
    EXPECT_EQ(r.scriptDirectory, "/nul/");
  });
}

// ---- Path normalisation and data-file names --------------------------------

TEST(InitSystemNames, PathFieldsGetOneSeparator) {
  struct Case {
    std::string in, out;
  };
  const std::string a59(59, 'a'), a60(60, 'a');
  // A "/" is added unless the path is empty, already ends in "/", "\" or ":", or fills its field.
  // The field is 61 bytes, one for the length and 60 for text: 59 characters become 60 with the
  // separator, and 60 stay as they are.
  const Case cases[] = {
      {"C:\\BBS", "C:\\BBS/"},
      {"C:\\BBS\\", "C:\\BBS\\"},
      {"/bbs/", "/bbs/"},
      {"/bbs", "/bbs/"},
      {"C:", "C:"},
      {"", ""},
      {a59, a59 + "/"},
      {a60, a60},  // no room for the separator
  };
  const std::size_t pathOffsets[] = {751, 812, 873, 934, 995, 1056, 3027, 3089, 3152, 5754};
  TempDir cwd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    InChild([&] {
      Chdir(cwd.path());
      Image ra(kRaSize);
      for (std::size_t off : pathOffsets) ra.Str(off, c.in);
      kiv::AllocateConfiguration();
      // Copying into the live record tests the normalisation alone, without the search and file
      // reading that LoadConfiguration does.
      std::memcpy(Config().ra->bytes.data(), ra.bytes.data(), kRaSize);
      kiv::InitSystemNames(1);
      for (std::size_t off : pathOffsets) {
        EXPECT_EQ(kiv::GetPString(Config().ra->bytes, kiv::Field{off, 61}), c.out) << off;
      }
      // A second run changes nothing.
      kiv::InitSystemNames(1);
      EXPECT_EQ(kiv::GetSysPath(), c.out);
    });
  }
}

TEST(InitSystemNames, ResolvesEveryNameAndFillsTheLog) {
  TempDir cwd, sys;
  InChild([&] {
    Chdir(cwd.path());
    kiv::AllocateConfiguration();
    auto& ra = *Config().ra;
    // InitSystemNames has to add the separator before it joins this path to file names. Otherwise
    // the names below would run the directory and the file name together.
    ra.SetStr(kiv::ConfigRecord::kSysPath, sys.path());  // no separator yet
    ra.SetStr(kiv::ConfigRecord::kSystemName, "Kiv Board");
    ra.SetStr(kiv::ConfigRecord::kSysopName, "The Sysop");
    ra.SetStr(kiv::ConfigRecord::kLocation, "Utrecht");
    ra.SetStr(kiv::ConfigRecord::kLogFileName, "node*N.log");
    ra.SetU8(kiv::ConfigRecord::kLogStyle, 1);
    ra.SetU8(kiv::ConfigRecord::kMultiLine, 1);
    WriteFile(sys / "taglist.ra", "");
    WriteFile(sys / "timelog.bbs", "");
    WriteFile(cwd / "Messages.RA", "");
    EXPECT_EQ(DataFileName(DataFile::kTaglistRa), "taglist.ra");  // bare before resolving
    EXPECT_EQ(DataFileName(DataFile::kLogFile), "kivbbs.log");

    kiv::InitSystemNames(7);
    // Names are treated in different ways. taglist.ra stays bare although it exists in the system
    // directory, and lastcall.bbs and sysinfo.bbs are placed there without having to exist.
    // messages.ra, timelog.bbs and files.kiv are searched for, and keep the bare name when nothing
    // is found.
    EXPECT_EQ(DataFileName(DataFile::kTaglistRa), "taglist.ra");                   // stays relative
    EXPECT_EQ(DataFileName(DataFile::kLastcallBbs), Slash(sys) + "lastcall.bbs");  // even absent
    EXPECT_EQ(DataFileName(DataFile::kSysinfoBbs), Slash(sys) + "sysinfo.bbs");
    EXPECT_EQ(DataFileName(DataFile::kTimelogBbs), Slash(sys) + "timelog.bbs");
    // The file on disk is "Messages.RA". The search ignores case, and the stored name is the lower
    // case one joined to the directory where the match was found.
    EXPECT_EQ(DataFileName(DataFile::kMessagesRa), Slash(cwd) + "messages.ra");
    EXPECT_EQ(DataFileName(DataFile::kFilesKiv), "files.kiv");  // found nowhere
    EXPECT_EQ(DataFileName(DataFile::kLogFile), Slash(cwd) + "node7.log");

    const kiv::LogSettings& log = kiv::Log();
    EXPECT_TRUE(log.configured);
    // The log gets the resolved name for node 7, not the "node*N.log" pattern in the record. Its
    // system path likewise has the separator already added.
    EXPECT_EQ(log.fileName, Slash(cwd) + "node7.log");
    EXPECT_EQ(log.logStyle, 1);
    EXPECT_EQ(log.nodeNumber, 7);
    EXPECT_EQ(log.systemName, "Kiv Board");
    EXPECT_EQ(log.sysopName, "The Sysop");
    EXPECT_EQ(log.location, "Utrecht");
    EXPECT_EQ(log.sysPath, Slash(sys));
    EXPECT_TRUE(log.multiLine);

    // The log really writes to the resolved file.
    kiv::LogEntry('>', "configured");
    EXPECT_NE(ReadFile(cwd / "node7.log").find("configured"), std::string::npos);
  });
}

TEST(InitSystemNames, NoLogFileNameLeavesTheLogUnconfigured) {
  TempDir cwd;
  InChild([&] {
    Chdir(cwd.path());
    kiv::AllocateConfiguration();
    // The freshly allocated record has an empty log file name, and that alone keeps the log from
    // being configured.
    kiv::InitSystemNames(1);
    EXPECT_FALSE(kiv::Log().configured);
  });
}

TEST(GetLogFileName, NodeNumberAndDirectory) {
  struct Case {
    std::string logName;
    int32_t node;
    std::string expected;  // "@" stands for the current directory
  };
  // "*N" is replaced by the node number in decimal, so "NODE*N.LOG" with node 3 gives "NODE3.LOG".
  // A name with a directory or a drive prefix such as "D:" keeps it; a bare name gets the current
  // directory in front. The case of the letters is kept.
  const Case cases[] = {
      {"NODE*N.LOG", 3, "@NODE3.LOG"},
      {"D:\\LOG\\BOARD.LOG", 3, "D:\\LOG\\BOARD.LOG"},
      {"/var/log/kiv*N.log", 12, "/var/log/kiv12.log"},
      {"D:kiv*N.log", 0, "D:kiv0.log"},
      {"kivbbs.log", 250, "@kivbbs.log"},
  };
  TempDir cwd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logName);
    InChild([&] {
      Chdir(cwd.path());
      kiv::AllocateConfiguration();
      Config().ra->SetStr(kiv::ConfigRecord::kLogFileName, c.logName);
      std::string expected = c.expected;
      if (expected[0] == '@') expected = Slash(cwd) + expected.substr(1);
      EXPECT_EQ(kiv::GetLogFileName(c.node), expected);
    });
  }
}

// ---- OpeningRaFile ---------------------------------------------------------

TEST(OpeningRaFile, CurrentDirectoryThenSysPathThenEnvironment) {
  struct Case {
    std::vector<std::string> in;  // where the file is: "cwd", "sys", "env"
    std::string found;            // "" when nowhere
  };
  const Case cases[] = {
      {{"cwd", "sys", "env"}, "cwd"},
      {{"sys", "env"}, "sys"},
      {{"env"}, "env"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Each case has its own tree, so files written for one cannot satisfy the search in the next.
    TempDir root;
    for (const char* d : {"cwd", "sys", "env"}) ::mkdir((root / d).c_str(), 0755);
    for (const std::string& d : c.in) WriteFile(root / d + "/files.ra", "x");
    InChild([&] {
      Chdir(root / "cwd");
      ::setenv("RA", (root / "env").c_str(), 1);
      kiv::AllocateConfiguration();
      // InitSystemNames is not called here, so the path must carry its separator already.
      Config().ra->SetStr(kiv::ConfigRecord::kSysPath, root / "sys/");
      // A match in any of the three places, the current directory included, gives a full path.
      // With no match the caller gets the requested name back in lower case, without a directory.
      std::string expected = c.found.empty() ? "files.ra" : root / c.found + "/files.ra";
      EXPECT_EQ(kiv::OpeningRaFile("Files.RA"), expected) << c.found;
    });
  }
}

TEST(OpeningRaFile, DifferentlyCasedFilesAndDirectories) {
  TempDir root;
  ::mkdir((root / "sys").c_str(), 0755);
  ::mkdir((root / "cwd").c_str(), 0755);
  ::mkdir((root / "cwd/language.ra").c_str(), 0755);  // a directory does not count
  WriteFile(root / "sys/LANGUAGE.RA", "lang");
  InChild([&] {
    Chdir(root / "cwd");
    kiv::AllocateConfiguration();
    Config().ra->SetStr(kiv::ConfigRecord::kSysPath, root / "sys/");
    std::string name = kiv::OpeningRaFile("Language.Ra");
    // The result is the lower case request joined to the directory, not the spelling on disk,
    // which is LANGUAGE.RA. Opening it works because OpenReport also matches names without regard
    // to case.
    EXPECT_EQ(name, root / "sys/language.ra");
    kiv::FileObjPtr f;
    ASSERT_EQ(kiv::OpenReport(f, name, 1, kiv::kAccessRead | kiv::kDenyNone, false, false), 0);
    EXPECT_EQ(f->ReadWhole(), "lang");
    kiv::CloseReport(f);
  });
}

// Each search reads the directories afresh: a file created after one
// search, in any case, is found by the next, and a file removed is no longer.
TEST(OpeningRaFile, LaterSearchesSeeNewFiles) {
  TempDir root;
  for (const char* d : {"cwd", "sys", "env"}) ::mkdir((root / d).c_str(), 0755);
  InChild([&] {
    Chdir(root / "cwd");
    ::setenv("RA", (root / "env").c_str(), 1);
    kiv::AllocateConfiguration();
    // The directory on disk is "sys". Case is ignored in the directory part too, and the result
    // keeps the spelling "SYS" given here.
    Config().ra->SetStr(kiv::ConfigRecord::kSysPath, root / "SYS/");
    EXPECT_EQ(kiv::OpeningRaFile("events.ra"), "events.ra");
    kiv::InitSystemNames(1);
    EXPECT_EQ(DataFileName(DataFile::kEventsRa), "events.ra");
    EXPECT_EQ(DataFileName(DataFile::kModemRa), "modem.ra");

    WriteFile(root / "sys/Events.RA", "");
    WriteFile(root / "env/MODEM.RA", "");
    EXPECT_EQ(kiv::OpeningRaFile("EVENTS.RA"), root / "SYS/events.ra");
    // Names are resolved when InitSystemNames runs, so it has to run again before DataFileName can
    // reflect the new files.
    kiv::InitSystemNames(1);
    EXPECT_EQ(DataFileName(DataFile::kEventsRa), Slash(root) + "SYS/events.ra");
    EXPECT_EQ(DataFileName(DataFile::kModemRa), Slash(root) + "env/modem.ra");
    kiv::FileObjPtr f;
    EXPECT_EQ(kiv::OpenReport(f, DataFileName(DataFile::kEventsRa), 1,
                              kiv::kAccessRead | kiv::kDenyNone, false, false),
              0);
    kiv::CloseReport(f);

    WriteFile(root / "cwd/events.ra", "");
    ASSERT_EQ(::unlink((root / "env/MODEM.RA").c_str()), 0);
    kiv::InitSystemNames(1);
    EXPECT_EQ(DataFileName(DataFile::kEventsRa), Slash(root) + "cwd/events.ra");
    // With its file gone, modem.ra goes back to the bare name instead of keeping the path from the
    // previous run.
    EXPECT_EQ(DataFileName(DataFile::kModemRa), "modem.ra");
  });
}

// Names that are not plain (a subdirectory, a pattern, blanks, a hidden
// name) are found exactly as FileExist finds them.
TEST(OpeningRaFile, OtherNamesAsFileExistFindsThem) {
  TempDir root;
  ::mkdir((root / "cwd").c_str(), 0755);
  ::mkdir((root / "sys").c_str(), 0755);
  ::mkdir((root / "sys/Lang").c_str(), 0755);
  WriteFile(root / "sys/Lang/text.ra", "");
  WriteFile(root / "sys/.hidden", "");
  WriteFile(root / "sys/blank ", "");
  InChild([&] {
    Chdir(root / "cwd");
    kiv::AllocateConfiguration();
    Config().ra->SetStr(kiv::ConfigRecord::kSysPath, root / "sys/");
    // A backslash separates directories just as "/" does, wildcards are not expanded, and a
    // trailing blank is part of the name. "lang" fails because it is a directory.
    const std::pair<const char*, bool> cases[] = {
        {"Lang\\Text.RA", true}, {"LANG/TEXT.RA", true}, {"*.ra", false},
        {"t?xt.ra", false},       {".hidden", true},     {"blank ", true},
        {" ", false},             {"lang", false},        {"sys.ra", false}};
    for (auto [name, found] : cases) {
      std::string lower = name;
      for (char& ch : lower) ch = kiv::LoCaseChar(ch);
      const std::string full = root / "sys/" + lower;
      // The current directory is empty and RA is unset, so the system directory alone can match.
      // Checking both functions against the same table entry keeps them in step.
      EXPECT_EQ(kiv::FileExist(full), found) << name;
      EXPECT_EQ(kiv::OpeningRaFile(name), found ? full : lower) << name;
    }
  });
}

// ---- Addresses -------------------------------------------------------------

kiv::NetAddress Get(int32_t n) {
  kiv::AddressRecord r;
  // The filler makes a zero result meaningful: GetAddress must clear the record when it has no
  // address, not just leave it untouched.
  r.fill(std::byte{0x55});
  kiv::GetAddress(n, r);
  return kiv::RecordToAddress(r);
}

bool Set(int32_t n, const kiv::NetAddress& a) {
  return kiv::SetAddress(n, kiv::AddressToRecord(a));
}

TEST(ConfigAddresses, ConfigTableStaysInMemory) {
  TempDir board;
  Image ra(kRaSize);
  // Entry 3 starts at 1178 + 24 = 1202. Its fourth word is left 0, which gives the expected {2,
  // 280, 7, 0}.
  ra.Word(1178 + 3 * 8, 2).Word(1178 + 3 * 8 + 2, 280).Word(1178 + 3 * 8 + 4, 7);
  WriteFile(board / "config.ra", ra.bytes);
  WriteFile(board / "config.kiv", Image(kKivSize).bytes);
  InChild([&] {
    ::setenv("KIVBBS", board.path().c_str(), 1);
    Chdir(board.path());
    EXPECT_EQ(Get(3), (kiv::NetAddress{}));  // not loaded yet
    // Before the records are allocated there is nowhere to store an address, so setting one fails
    // and reading one gives zeros.
    EXPECT_FALSE(Set(3, {1, 2, 3, 4}));
    kiv::LoadConfiguration(false);
    kiv::InitSystemNames(1);
    EXPECT_EQ(Get(3), (kiv::NetAddress{2, 280, 7, 0}));
    EXPECT_EQ(Get(0), (kiv::NetAddress{}));
    EXPECT_TRUE(Set(3, {1, 2, 3, 4}));
    EXPECT_EQ(Get(3), (kiv::NetAddress{1, 2, 3, 4}));
    // Number 9 is the last one kept in the configuration record. Numbers from 10 up go to
    // akas.bbs, whose absence is checked below.
    EXPECT_TRUE(Set(9, {9, 9, 9, 9}));
    EXPECT_EQ(Get(9), (kiv::NetAddress{9, 9, 9, 9}));
    EXPECT_EQ(ReadFile(board / "config.ra"), ra.bytes);  // never written back
    EXPECT_FALSE(kivtest::PathExists(board / "akas.bbs"));
  });
}

TEST(ConfigAddresses, AkasFileAndRangeChecks) {
  TempDir board;
  // Five records of 8 bytes hold the numbers 10 to 14. The record index is the number minus 10, so
  // number 12 is record 2, at byte 16.
  Image akas(5 * 8);
  akas.Word(16, 2).Word(18, 280).Word(20, 9).Word(22, 1);  // record 2: number 12
  InChild([&] {
    Chdir(board.path());
    kiv::AllocateConfiguration();
    Config().ra->SetStr(kiv::ConfigRecord::kSysPath, board.path());
    kiv::InitSystemNames(1);
    // No akas.bbs: all zeros, nothing created.
    EXPECT_EQ(Get(12), (kiv::NetAddress{}));
    EXPECT_FALSE(kivtest::PathExists(board / "akas.bbs"));

    WriteFile(board / "akas.bbs", akas.bytes);
    kiv::InitSystemNames(1);
    EXPECT_EQ(DataFileName(DataFile::kAkasBbs), Slash(board) + "akas.bbs");
    EXPECT_EQ(Get(12), (kiv::NetAddress{2, 280, 9, 1}));
    EXPECT_EQ(Get(10), (kiv::NetAddress{}));
    EXPECT_EQ(Get(20), (kiv::NetAddress{}));  // past the end

    EXPECT_TRUE(Set(11, {3, 4, 5, 6}));
    EXPECT_EQ(Get(11), (kiv::NetAddress{3, 4, 5, 6}));
    // Number 11 is record 1, bytes 8 to 15. Everything from byte 16 on must be unchanged, since
    // the update writes in place.
    EXPECT_EQ(ReadFile(board / "akas.bbs").substr(16), akas.bytes.substr(16));
    EXPECT_TRUE(Set(255, {1, 1, 1, 1}));
    // Number 255 is record 245, far beyond the five present, so the file grows from 40 to 1968
    // bytes.
    EXPECT_EQ(ReadFile(board / "akas.bbs").size(), 246u * 8);
    EXPECT_EQ(Get(255), (kiv::NetAddress{1, 1, 1, 1}));

    // Numbers outside 0 to 255 are refused and read as zeros.
    const std::string before = ReadFile(board / "akas.bbs");
    // Cut to eight bits, -1 would become 255, 256 would become 0 and 266 would become 10, all
    // valid numbers. The range must be checked on the full value.
    for (int32_t n : {-1, 256, 266, INT32_MIN, INT32_MAX}) {
      EXPECT_FALSE(Set(n, {7, 7, 7, 7})) << n;
      EXPECT_EQ(Get(n), (kiv::NetAddress{})) << n;
    }
    EXPECT_EQ(ReadFile(board / "akas.bbs"), before);

    // A record cut off at the end reads as zeros.
    WriteFile(board / "akas.bbs", akas.bytes + "\x01\x02\x03");
    // Number 15 is record 5, which starts at byte 40, where just three bytes follow. They are not
    // returned as part of an address.
    EXPECT_EQ(Get(15), (kiv::NetAddress{}));
  });
}

TEST(ConfigAddresses, SetAddressCreatesTheAkasFile) {
  TempDir board;
  InChild([&] {
    Chdir(board.path());
    kiv::AllocateConfiguration();
    kiv::InitSystemNames(1);
    // The system path is empty, so the name stays "akas.bbs" relative to the current directory.
    // Writing record 2 first still puts it at byte 16, making a 24-byte file.
    EXPECT_TRUE(Set(12, {2, 280, 9, 0}));
    const std::string akas = ReadFile(board / "akas.bbs");
    // This must stop the body on a short file, because substr(16) throws when the string has fewer
    // than 16 bytes.
    ASSERT_EQ(akas.size(), 24u);
    EXPECT_EQ(akas.substr(16), Image(8).Word(0, 2).Word(2, 280).Word(4, 9).bytes);
  });
}

// ---- CheckDataFiles --------------------------------------------------------

TEST(CheckDataFiles, NamesTheFirstFileThatDoesNotOpen) {
  const char* userFiles[] = {"users.bbs", "usersidx.bbs", "userskiv.bbs", "usersxi.bbs",
                             "lastread.bbs"};
  const char* dataFiles[] = {"language.ra",  "limits.ra",    "events.ra",   "fgroups.ra",
                             "mgroups.ra",   "files.ra",     "messages.ra", "akas.bbs",
                             "telnet.kiv",   "lastcall.bbs", "sysinfo.bbs", "timelog.bbs",
                             "messages.kiv", "files.kiv"};
  TempDir board, msg;
  // Empty files are enough: the check is about opening them, not about their contents.
  for (const char* f : userFiles) WriteFile(msg / f, "");
  for (const char* f : dataFiles) WriteFile(board / f, "");
  InChild([&] {
    Chdir(board.path());
    kiv::AllocateConfiguration();
    Config().ra->SetStr(kiv::ConfigRecord::kSysPath, board.path());
    Config().ra->SetStr(kiv::ConfigRecord::kMsgBasePath, msg.path());
    kiv::InitSystemNames(1);
    // A successful check must clear the name, so it starts with a value that would show if left
    // alone.
    std::string failed = "x";
    EXPECT_TRUE(kiv::CheckDataFiles(failed));
    EXPECT_EQ(failed, "");

    ::unlink((board / "timelog.bbs").c_str());
    ::unlink((board / "files.kiv").c_str());
    kiv::InitSystemNames(1);
    EXPECT_FALSE(kiv::CheckDataFiles(failed));
    // files.kiv is missing as well, but timelog.bbs is checked earlier. The files removed from
    // here on are not put back, so each later result also shows that the newly removed file comes
    // before those already gone.
    EXPECT_EQ(failed, "timelog.bbs");  // found nowhere: the bare name

    ::unlink((board / "mgroups.ra").c_str());
    EXPECT_FALSE(kiv::CheckDataFiles(failed));
    EXPECT_EQ(failed, Slash(board) + "mgroups.ra");  // resolved before it went

    ::unlink((msg / "usersxi.bbs").c_str());
    EXPECT_FALSE(kiv::CheckDataFiles(failed));
    // The user files under the message base path are checked ahead of the data files, so this one
    // is reported although mgroups.ra is still missing.
    EXPECT_EQ(failed, Slash(msg) + "usersxi.bbs");
  });
}

}  // namespace
