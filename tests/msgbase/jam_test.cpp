// JAM bases through the message-base object: the bytes written, reading
// back with kludges, navigation, deletion, the spill file, last-read
// records, the fixture written by an independent implementation, and
// damaged bases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bbsdata/record.h"
#include "msgbase/jam.h"
#include "support/crc.h"
#include "testutil.h"

namespace kiv {
namespace {

using kivtest::ReadFile;
using kivtest::TempDir;
using kivtest::WriteFile;

// Checks the message-base object against the raw bytes of its four files and against what it reads
// back itself. The helpers post a message or collect its lines, and the fixture opens a fresh base
// for each test and closes it afterwards. Reading follows a fixed order: go to a message, read its
// header, then take fields or text. The last test runs the same calls over a ready-made base. The
// byte view made here does not own its data, so the string must outlive it.
std::span<const std::byte> B(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Starts again from the first line, so kludges come first, then the text. The guard ends the loop
// after 100000 lines if the end of the text is never reported, so a fault fails the comparison and
// does not hang the test.
std::vector<std::string> AllLines(MsgBaseObj& base, int32_t maxLen = 79) {
  std::vector<std::string> lines;
  base.StartReading();
  for (int guard = 0; guard < 100000 && !base.EndOfText(); ++guard)
    lines.push_back(base.ReadLine(maxLen));
  return lines;
}

// NewMessage comes first and WriteMessage last, with the fields and lines set in between. The
// result is 0 on success. The date is month-day-year, as the 24 in the middle shows.
int32_t Post(MsgBaseObj& base, const std::string& from, const std::string& to,
             const std::string& subject, const std::vector<std::string>& lines,
             const std::vector<std::string>& kludges = {}) {
  base.NewMessage();
  base.SetFromName(from);
  base.SetToName(to);
  base.SetSubject(subject);
  base.SetDateText("12-24-26");
  base.SetTimeText("18:30");
  base.SetLocalFlag(true);
  for (const std::string& k : kludges) base.PutKludgeLine(k);
  for (const std::string& l : lines) base.PutLine(l);
  return base.WriteMessage();
}

// TearDown closes the base while dir_ still exists. File reads from disk while base_ is open, so
// the tests see what has been written out, not what the object holds in memory.
class JamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "msg/area";
    ASSERT_TRUE(OpenOrCreateBase(std::string("j").append(path_), base_));  // the letter is upper-cased
  }
  void TearDown() override { CloseAndFreeBase(base_); }
  std::string File(const char* ext) { return ReadFile(path_ + ext); }

  TempDir dir_;
  std::string path_;
  MsgBasePtr base_;
};

TEST_F(JamTest, NewBaseAndFirstMessageAreLaidOutAsTheFormatSays) {
  const std::string ctl = File(".jhr");
  ASSERT_EQ(ctl.size(), 1024u);
  EXPECT_EQ(ctl.substr(0, 4), std::string("JAM\0", 4));
  // The password checksum: FFFFFFFF means that the base has no password. The next field is the
  // number of the first message, 1.
  EXPECT_EQ(GetU32(B(ctl), 16), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(B(ctl), 20), 1u);
  EXPECT_EQ(File(".jdx"), "");
  EXPECT_TRUE(kivtest::PathExists(path_ + ".jlr"));
  // An empty base has no last message, and GoLast says so with 0.
  EXPECT_EQ(base_->GoLast(), 0);

  ASSERT_EQ(Post(*base_, "Sysop", "All", "Hello", {"Line one", "Line two"},
                 {"\x01MSGID: 2:280/1 12345678", "\x01INTL 2:280/2 2:280/1", "\x01PID: KivBBS"}),
            0);
  EXPECT_EQ(base_->GetMsgNum(), 1);
  const std::string jhr = File(".jhr"), jdx = File(".jdx"), jdt = File(".jdt");
  ASSERT_EQ(jdx.size(), 8u);
  EXPECT_EQ(GetU32(B(jdx), 0), JamStrCrc("All"));
  // The index entry is 8 bytes, the receiver's checksum and the offset of the message header. The
  // first header follows the 1024-byte control header directly.
  EXPECT_EQ(GetU32(B(jdx), 4), 1024u);
  const auto h = B(jhr).subspan(1024);
  EXPECT_EQ(jhr.substr(1024, 4), std::string("JAM\0", 4));
  EXPECT_EQ(GetU16(h, 4), 1);
  // The checksum covers the MSGID's value alone, without the "\x01MSGID: " in front. The REPLY
  // checksum after it is FFFFFFFF because the message has no such kludge.
  EXPECT_EQ(GetU32(h, 16), JamStrCrc("2:280/1 12345678"));
  EXPECT_EQ(GetU32(h, 20), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(h, 48), 1u);
  EXPECT_EQ(GetU32(h, 52), jam::kLocal | jam::kTypeLocal);
  EXPECT_EQ(GetU32(h, 60), 0u);
  EXPECT_EQ(GetU32(h, 64), jdt.size());
  // The text file holds the two lines only, 18 bytes from offset 0; the kludges go into the
  // header's subfields.
  EXPECT_EQ(jdt, "Line one\rLine two\r");
  // The 1024-byte control header, the 76-byte fixed part and the subfields must fill the file
  // exactly, so a wrong subfield length or stray bytes at the end are noticed.
  EXPECT_EQ(GetU32(h, 8) + 76 + 1024, jhr.size());
  EXPECT_EQ(GetU32(B(jhr), 12), 1u);  // active
  EXPECT_EQ(GetU32(B(jhr), 8), 1u);   // modification counter
}

TEST_F(JamTest, ReadsBackHeaderKludgesAndText) {
  base_->NewMessage();
  base_->SetFromName("Alice");
  base_->SetToName("Bob");
  base_->SetSubject("Re: lunch");
  base_->SetDateText("03-04-05");
  base_->SetTimeText("06:07");
  base_->SetDestAddr({2, 280, 5, 0});
  base_->SetPrivateFlag(true);
  base_->SetReplyTo(0);
  base_->PutKludgeLine("\x01MSGID: 2:280/1.0 12345678");
  base_->PutKludgeLine("\x01REPLY: 2:280/2 abcdef01");
  // This kludge is not among the lines read back below, and the destination keeps the point 0 set
  // by SetDestAddr.
  base_->PutKludgeLine("\x01TOPT 3");
  // The literal is split because C is a hexadecimal digit: "\x01CHRS" would take the C into the
  // escape.
  base_->PutKludgeLine("\x01" "CHRS: IBMPC 2");
  base_->PutKludgeLine("\x01REPLYADDR alice@example.org");
  base_->PutLine("Hi Bob,");
  // PutText adds no line end. The text comes back as "no line end\r\n", which reads as that line
  // and an empty one after it; a text ending in a plain \r gives no extra line.
  base_->PutText("no line end");
  ASSERT_EQ(base_->WriteMessage(), 0);

  base_->GoTo(1);
  ASSERT_TRUE(base_->IsFound());
  base_->ReadHeader();
  EXPECT_EQ(base_->GetFromName(), "Alice");
  EXPECT_EQ(base_->GetToName(), "Bob");
  EXPECT_EQ(base_->GetSubject(), "Re: lunch");
  EXPECT_EQ(base_->GetDateText(), "03-04-05");
  EXPECT_EQ(base_->GetTimeText(), "06:07");
  EXPECT_TRUE(base_->IsPrivate());
  EXPECT_FALSE(base_->IsCrash());
  EXPECT_TRUE(base_->IsEchoed());
  EXPECT_EQ(base_->GetDestAddr(), (NetAddress{2, 280, 5, 0}));
  // The MSGID names the origin though no origin address was written.
  EXPECT_EQ(base_->GetOrigAddr(), (NetAddress{2, 280, 1, 0}));
  EXPECT_EQ(AllLines(*base_), (std::vector<std::string>{
                                  "\x01MSGID: 2:280/1.0 12345678", "\x01REPLY: 2:280/2 abcdef01",
                                  "\x01" "CHRS: IBMPC 2", "\x01REPLYADDR alice@example.org",
                                  "Hi Bob,", "no line end", ""}));
  // Rewinds to the kludges, which ReadTextLine then skips. GetWholeText also leaves them out and
  // returns the text from its start, although a line has already been read.
  base_->StartReading();
  EXPECT_EQ(base_->ReadTextLine(79), "Hi Bob,");
  EXPECT_EQ(base_->GetWholeText(), "Hi Bob,\rno line end\r\n");
}

TEST_F(JamTest, LongTextGoesThroughTheSpillFileAndReadsBackWhole) {
  std::vector<std::string> lines;
  std::string expected;
  // Makes 400 lines of 46 to 48 characters, 19490 bytes with the line ends. They stay below the 79
  // at which AllLines would wrap them, so the lists can be compared directly.
  for (int i = 0; i < 400; ++i) {
    lines.push_back("Line " + std::to_string(i) + std::string(40, 'a' + i % 26));
    expected += lines.back() + "\r";
  }
  ASSERT_EQ(Post(*base_, "A", "B", "long", lines), 0);
  EXPECT_EQ(File(".jdt"), expected);
  base_->GoTo(1);
  base_->ReadHeader();
  EXPECT_EQ(AllLines(*base_), lines);
  // No work file is left anywhere.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "msg")) (void)e, ++files;
  // The four are .jhr, .jdt, .jdx and .jlr; a leftover work file would make five.
  EXPECT_EQ(files, 4);
}

TEST_F(JamTest, NavigationSkipsDeletedMessagesAndFindsMailForTheUser) {
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(Post(*base_, "Sender", i % 2 ? "Bob Berg" : "", std::string(1, char('a' + i)), {"x"}), 0);
  // An empty receiver has the checksum FFFFFFFF and is still found.
  base_->GoTo(2);
  EXPECT_EQ(base_->GetMsgNum(), 2);
  base_->GoTo(3);
  base_->ReadHeader();
  ASSERT_EQ(base_->DeleteMessage(), 0);
  const std::string jdx = File(".jdx");
  // Message 3 has its index entry at (3 - 1) * 8 = 16. A deleted entry has FFFFFFFF in both
  // halves; the checksum alone would not do, because an empty receiver has the same one.
  EXPECT_EQ(GetU32(B(jdx), 16), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(B(jdx), 20), 0xFFFFFFFFu);
  EXPECT_EQ(base_->CountMessages(), 4);
  // Deleting leaves the entry in place, so the count falls to 4 while the high number stays 5 and
  // later messages keep their numbers.
  EXPECT_EQ(base_->GetHighMsgNum(), 5);

  std::vector<int32_t> seen;
  // Starting at 0, before the first message, lands on 1; the backward walk likewise starts one
  // past the end.
  for (base_->GoTo(0); base_->IsFound(); base_->GoNext()) seen.push_back(base_->GetMsgNum());
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 4, 5}));
  seen.clear();
  base_->GoTo(base_->GetHighMsgNum() + 1);
  for (base_->GoPrevious(); base_->IsFound(); base_->GoPrevious())
    seen.push_back(base_->GetMsgNum());
  EXPECT_EQ(seen, (std::vector<int32_t>{5, 4, 2, 1}));

  base_->GoTo(5);
  base_->ReadHeader();
  base_->SetReceivedFlag(true);
  ASSERT_EQ(base_->RewriteHeader(), 0);
  seen.clear();
  // The name is found in spite of its different case.
  for (base_->FirstForUser("BOB BERG", "bobby"); base_->FoundForUser(); base_->NextForUser())
    seen.push_back(base_->GetMsgNum());
  EXPECT_EQ(seen, (std::vector<int32_t>{1}));  // 3 deleted, 5 received
}

TEST_F(JamTest, TextRewriteAndReplyLinks) {
  ASSERT_EQ(Post(*base_, "A", "B", "s", {"old text"}), 0);
  base_->GoTo(1);
  base_->ReadHeader();
  // The new text is collected with PutLine, as for a new message, and RewriteText reports its
  // result through code, 0 on success.
  base_->StartTextRewrite();
  base_->PutLine("new text");
  int32_t code = 0;
  base_->RewriteText(code);
  ASSERT_EQ(code, 0);
  // The base holds only message 1, so the links to 7 and 9 show that the numbers are stored as
  // given.
  base_->SetFirstReply(7);
  base_->SetNextReply(9);
  ASSERT_EQ(base_->RewriteHeader(), 0);
  // Going to the message and reading its header again makes the checks below see stored values,
  // not those just set.
  base_->GoTo(1);
  base_->ReadHeader();
  EXPECT_EQ(AllLines(*base_), std::vector<std::string>{"new text"});
  EXPECT_EQ(base_->GetFirstReply(), 7);
  EXPECT_EQ(base_->GetNextReply(), 9);
  EXPECT_EQ(base_->GetSubject(), "s");
}

TEST_F(JamTest, LastReadRecordsAreFoundByNameChecksum) {
  // 0 is the answer for a user without a record.
  EXPECT_EQ(base_->GetLastRead(3, 0x1234), 0);
  base_->SetLastRead(3, 10, 0x1234);
  base_->SetLastRead(4, 20, 0x5678);
  base_->SetLastRead(3, 12, 0x1234);
  // User number 0 matches neither record, so only the checksum can have found them.
  EXPECT_EQ(base_->GetLastRead(0, 0x1234), 12);
  EXPECT_EQ(base_->GetLastRead(0, 0x5678), 20);
  const std::string jlr = File(".jlr");
  // Two records of 16 bytes: the second call for 0x1234 replaced the 10 with 12 and did not add a
  // third.
  ASSERT_EQ(jlr.size(), 32u);
  EXPECT_EQ(GetU32(B(jlr), 4), 3u);
  EXPECT_EQ(GetU32(B(jlr), 8), 12u);
  EXPECT_EQ(GetU32(B(jlr), 12), 12u);
}

TEST(JamFixture, ReadsTheBaseWrittenByAnIndependentImplementation) {
  TempDir dir;
  // The files are copied first, so that the test works on a copy and the fixture in the source
  // tree stays as it is.
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
    WriteFile(dir / (std::string("small") + ext),
              ReadFile(std::string(KIVWEB_SOURCE_DIR) + "/tests/msgbase/fixtures/jam-small/small" + ext));
  MsgBasePtr base;
  ASSERT_TRUE(OpenOrCreateBase(std::string("J").append(dir / "small"), base));
  // One row for each message, in message order; lines counts the text lines without the kludges.
  struct Expect {
    const char* from;
    const char* to;
    const char* subject;
    const char* firstLine;
    int32_t replyTo, firstReply, nextReply;
    std::size_t lines;
  };
  // The reply numbers form a chain: message 1 has first reply 7, 7 has next reply 8, and both 7
  // and 8 point back to 1. Names and texts are compared byte for byte, so characters such as \x94
  // must come through unconverted.
  const Expect expect[] = {
      {"Sysop Kiv", "All", "Welcome to the test area", "Welcome, everybody, to the small test area.", 0, 7, 0, 7},
      {"Alice Andersson", "Bob Berg", "Meeting on Friday", "Hi Bob,", 0, 3, 0, 8},
      {"Bob Berg", "Alice Andersson", "Meeting on Friday", "Hi Alice,", 2, 0, 0, 9},
      {"Carol Carlsson", "All", "A very long line", "The next line is long.", 0, 0, 0, 6},
      {"Dave Dahl", "All", "Long article: the history of FidoNet", "A long message of more than five thousand characters follows.", 0, 0, 0, 79},
      {"Eva Ek", "All", "Sm\x94rg\x86sbord p\x86 fredag", "Sm\x94rg\x86sbord p\x86 fredag: r\x84ksm\x94rg\x86s, k\x94ttbullar och \x86l.", 0, 0, 0, 6},
      {"Alice Andersson", "Sysop Kiv", "Welcome to the test area", "Thanks for setting this up!", 1, 0, 8, 5},
      {"Carol Carlsson", "Sysop Kiv", "Welcome to the test area", "Hello from Carol as well.", 1, 0, 0, 6},
      {"Frank Fors", "All", "Tags <b>bold</b> & \"quotes\"", "<script>alert(\"x\")</script>", 0, 0, 0, 6},
      {"Greta Gren", "Sysop Kiv", "Question for the sysop", "Two lines below start with dots.", 0, 0, 0, 7},
      {"Hans Holm", "All", "Subject of exactly seventy-one characters, the FidoNet maximum length!!", "The subject line of this message is 71 characters long.", 0, 0, 0, 5},
      {"Sysop Kiv", "Alice Andersson", "Last message", "Bye for now.", 0, 0, 0, 4},
  };
  EXPECT_EQ(base->CountMessages(), 12);
  EXPECT_EQ(base->GetHighMsgNum(), 12);
  int32_t n = 0;
  for (base->GoTo(1); base->IsFound(); base->GoNext()) {
    // The index is raised after use, so from here on n equals the number of the current message.
    const Expect& e = expect[n++];
    SCOPED_TRACE(n);
    EXPECT_EQ(base->GetMsgNum(), n);
    base->ReadHeader();
    EXPECT_EQ(base->GetFromName(), e.from);
    EXPECT_EQ(base->GetToName(), e.to);
    EXPECT_EQ(base->GetSubject(), e.subject);
    EXPECT_EQ(base->GetOrigAddr(), (NetAddress{2, 9999, 1, 0}));
    EXPECT_EQ(base->GetReplyTo(), e.replyTo);
    EXPECT_EQ(base->GetFirstReply(), e.firstReply);
    EXPECT_EQ(base->GetNextReply(), e.nextReply);
    EXPECT_TRUE(base->IsLocal());
    // A limit of 400 keeps long lines in one piece; wrapping at 79 would change the line counts.
    std::vector<std::string> lines = AllLines(*base, 400);
    // Kludges first: MSGID, (REPLY), REPLYADDR, PID, CHRS, TZUTC.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(0, 17), "\x01MSGID: 2:9999/1 ");
    // Counted from the end, since the number of kludges varies with REPLY: in message 12, with 4
    // text lines, the fifth line from the end is the last kludge.
    EXPECT_EQ(lines[lines.size() - e.lines - 1], "\x01TZUTC: 0000");
    EXPECT_EQ(lines[lines.size() - e.lines], e.firstLine);
    EXPECT_EQ(lines.back(), " * Origin: Kiv Test BBS (2:9999/1)");
    if (e.replyTo != 0) {
      EXPECT_EQ(lines[1].substr(0, 17), "\x01REPLY: 2:9999/1 ");
    }
  }
  EXPECT_EQ(n, 12);
  EXPECT_EQ(base->GoLast(), 12);
  EXPECT_EQ(base->GetSubject(), "Last message");
  CloseAndFreeBase(base);
}

}  // namespace
}  // namespace kiv
