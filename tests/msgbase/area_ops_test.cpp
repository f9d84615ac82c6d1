// The posting and area operations in this process: return receipts, reply
// chains (looping ones too), deletion with its access check, the mark
// list, long lines, netmail addressing and the statistics read straight
// from the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bbsdata/areas.h"
#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "msgbase/jam.h"
#include "msgbase/posting.h"
#include "support/crc.h"
#include "testutil.h"

namespace kiv {
namespace {

using kivtest::ReadFile;
using kivtest::TempDir;
using kivtest::WriteFile;

std::string Bytes(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Every test gets its own directory with three areas: 1 local, 2 echo and 3 netmail, the kinds 0,
// 2 and 1. Configuration and session are process-wide, so SetUp builds them anew and TearDown
// resets them. The helpers post through PostMessage and read back through a base opened
// separately, so the tests see what reached the files.
class AreaOps : public ::testing::Test {
 protected:
  void SetUp() override {
    AllocateConfiguration();
    std::filesystem::create_directory(dir_ / "msgbase");
    Config().dataFileNames[static_cast<std::size_t>(DataFile::kMessagesRa)] = dir_ / "messages.ra";
    Config().dataFileNames[static_cast<std::size_t>(DataFile::kMessagesKiv)] = dir_ / "messages.kiv";
    Config().ra->SetStr(ConfigRecord::kMsgBasePath, dir_ / "msgbase/");
    Config().ra->SetStr(ConfigRecord::kOriginLine, "The Test Board");
    // Address 0 is the board's own: it shows up in the echo origin line and as the default
    // destination of netmail.
    Config().ra->SetAddress(0, {2, 280, 1, 0});
    // The user's security of 100 set below lies above this 50, so receipts are not held back by
    // it.
    PutU16(Config().ra->bytes, ConfigRecord::kReceiptSecurity, 50);
    ResetSession();
    auto user = Session().exitInfo.User();
    PutPString(user, UserRecord::kName, "Joe User");
    PutPString(user, UserRecord::kHandle, "Joey");
    PutU16(user, UserRecord::kSecurity, 100);
    // Record number 3 is half of the key under which the last-read mark is looked up later; the
    // other half is the CRC of the name.
    PutI16(Session().exitInfo.bytes, ExitInfoRecord::kUserRecordNumber, 3);
    AddArea(1, 0, 0x80, "local", "");
    // The 80 character origin is longer than fits on an origin line, so the cut can be tested.
    AddArea(2, 2, 0x81, "echo", std::string(80, 'o'));
    AddArea(3, 1, 0x80, "net", "");
  }
  void TearDown() override {
    Config() = ConfigHolder{};
    ResetSession();
  }
  // Both files are rewritten whole from the collected records, and each area adds one record to
  // each, so the two stay in step.
  void AddArea(uint16_t number, uint8_t kind, uint8_t attribute, const std::string& tag,
               const std::string& origin) {
    MsgAreaRecord r;
    PutU16(r.bytes, MsgAreaRecord::kAreaNum, number);
    PutPString(r.bytes, MsgAreaRecord::kName, tag);
    PutU8(r.bytes, MsgAreaRecord::kKind, kind);
    PutU8(r.bytes, MsgAreaRecord::kAttribute, attribute);
    PutPString(r.bytes, MsgAreaRecord::kOrigin, origin);
    PutPString(r.bytes, MsgAreaRecord::kBasePath, Path(tag));
    areas_ += Bytes(r.bytes);
    kivs_ += std::string(MsgAreaExtRecord::kSize, '\0');
    WriteFile(dir_ / "messages.ra", areas_);
    WriteFile(dir_ / "messages.kiv", kivs_);
  }
  std::string Path(const std::string& tag) { return dir_ / ("jam/" + tag); }
  // Gives the new message's number, or the initial -1 when PostMessage leaves it alone.
  int32_t Post(int32_t area, const std::string& to, const std::string& from,
               const std::vector<std::string>& lines, PostFlags flags = {},
               const std::string& dest = "") {
    PostInput in;
    in.area = area;
    in.to = to;
    in.from = from;
    in.subject = "Subject";
    in.flags = flags;
    in.lines = lines;
    in.destAddr = dest;
    in.dateText = "12-24-26";
    in.timeText = "10:00";
    int32_t n = -1;
    PostMessage(in, n);
    return n;
  }
  // The leading J goes before the base path in the name passed to the open call. Each call gives a
  // new object, which sees changes made since an earlier one was opened.
  MsgBasePtr Open(const std::string& tag) {
    MsgBasePtr base;
    EXPECT_TRUE(OpenOrCreateBase("J" + Path(tag), base));
    return base;
  }
  // Moves the base to message n and leaves it there. Lines longer than 250 characters come back in
  // several pieces.
  std::vector<std::string> TextLines(MsgBaseObj& b, int32_t n) {
    b.GoTo(n);
    b.ReadHeader();
    std::vector<std::string> lines;
    b.StartReading();
    while (!b.EndOfText()) lines.push_back(b.ReadTextLine(250));
    return lines;
  }
  MsgAreaRecord Area(int32_t n) {
    MsgAreaRecord r;
    GetMessageRecord(r, n, true);
    return r;
  }

  TempDir dir_;
  std::string areas_, kivs_;
};

TEST_F(AreaOps, ReadingMailAddressedToTheUserSendsOneReceipt) {
  PostFlags flags;
  flags.receiptRequest = true;
  // The receiver is in capitals while the user is "Joe User", so the match must ignore case.
  ASSERT_EQ(Post(1, "JOE USER", "Ann Sender", {"Please confirm"}, flags), 1);
  MsgBasePtr b = Open("local");
  // The second pass finds the message already marked as received and must not send another
  // receipt.
  for (int read = 0; read < 2; ++read) {
    b->GoTo(1);
    b->ReadHeader();
    HandleMessageRead(*b, Area(1), false);
  }
  b->GoTo(1);
  b->ReadHeader();
  EXPECT_TRUE(b->IsReceived());
  EXPECT_EQ(b->GetHighMsgNum(), 2);  // one receipt only
  b->GoTo(2);
  b->ReadHeader();
  EXPECT_EQ(b->GetToName(), "Ann Sender");
  EXPECT_EQ(b->GetFromName(), "KivBBS/OS2");
  EXPECT_EQ(b->GetSubject(), "Return receipt confirmation");
  EXPECT_TRUE(b->IsPrivate());
  const std::vector<std::string> lines = TextLines(*b, 2);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Confirmation receipt");
  // The receipt repeats the receiver as the message had it, capitals included, not the user's own
  // spelling.
  EXPECT_EQ(lines[1], "To   : JOE USER");
  EXPECT_EQ(lines[4], "Subj : Subject");
  // Only message 1 was read and the receipt is message 2, so the last-read mark of 1 is below the
  // highest number and the area has new mail.
  EXPECT_EQ(b->GetLastRead(3, JamStrCrc("Joe User")), 1);
  EXPECT_EQ(AreaLastRead(Area(1)), 1);
  EXPECT_EQ(AreaHighest(Area(1)), 2);
  EXPECT_TRUE(AreaHasNewMail(Area(1)));
}

TEST_F(AreaOps, ReplyChainsAreLinkedAndALoopingChainEnds) {
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Post(1, "All", "A", {"x"}), i + 1);
  // The arguments are area, parent and reply. The first call fills the parent's first reply; the
  // later ones append to the chain, giving 2, then 3, then 4.
  SetReplyNr(1, 1, 2);
  SetReplyNr(1, 1, 3);
  SetReplyNr(1, 1, 4);
  MsgBasePtr b = Open("local");
  // Returns parent, first reply and next reply, with 0 for no link; message 2 gives 1, 0, 3.
  auto links = [&](int32_t n) {
    b->GoTo(n);
    b->ReadHeader();
    return std::vector<int32_t>{b->GetReplyTo(), b->GetFirstReply(), b->GetNextReply()};
  };
  EXPECT_EQ(links(1), (std::vector<int32_t>{0, 2, 0}));
  EXPECT_EQ(links(2), (std::vector<int32_t>{1, 0, 3}));
  EXPECT_EQ(links(3), (std::vector<int32_t>{1, 0, 4}));
  // 4 -> 2 makes the chain loop; linking another reply still finishes.
  b->GoTo(4);
  b->ReadHeader();
  b->SetNextReply(2);
  ASSERT_EQ(b->RewriteHeader(), 0);
  SetReplyNr(1, 1, 5);
  EXPECT_EQ(links(5)[0], 1);
  // The new reply replaced the link back to 2 in message 4, so the loop is gone as well.
  EXPECT_EQ(links(4)[2], 5);

  // Deleting a reply unhooks it from its parent.
  DeleteAreaMessage(1, 2, false);
  b = Open("local");  // an open object keeps the index and counts it has read
  EXPECT_EQ(links(1)[1], 0);
  // Number 2 no longer exists, so going to it lands on the next message, 3.
  b->GoTo(2);
  EXPECT_EQ(b->GetMsgNum(), 3);
  // With the access check a message of someone else stays.
  DeleteAreaMessage(1, 6, true);
  b->GoTo(6);
  EXPECT_EQ(b->GetMsgNum(), 6);
  EXPECT_EQ(b->CountMessages(), 5);
}

TEST_F(AreaOps, LinesOriginsAndNetmailAddresses) {
  const std::string longLine(600, 'x');
  ASSERT_EQ(Post(2, "All", "Me", {longLine, "short"}), 1);
  MsgBasePtr echo = Open("echo");
  const std::vector<std::string> lines = TextLines(*echo, 1);
  // The 600 characters come back as 250, 250 and 100, followed by "short", the tear line and the
  // origin: six lines.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], std::string(100, 'x'));  // one stored line, read in pieces of 250
  // In the text file the 600 characters stand unbroken, with a single CR before the s of "short".
  EXPECT_EQ(ReadFile(Path("echo") + ".jdt").substr(0, 602), longLine + "\rs");
  EXPECT_EQ(lines[4], "---");
  // The text may take 67 characters less the 7 of "2:280/1", so 60 of the 80 remain. With 11
  // characters in front and 10 for the address behind, the line has 81.
  EXPECT_EQ(lines[5], " * Origin: " + std::string(67 - 7, 'o') + " (2:280/1)");
  EXPECT_LE(lines[5].size(), 81u);
  EXPECT_EQ(GetU8(Session().exitInfo.bytes, ExitInfoRecord::kEchomailEntered), 1);

  ASSERT_EQ(Post(3, "Sysop", "Me", {"hi"}), 1);
  // The first message has no destination and gets the board's own address; this one must keep the
  // one given, point included.
  ASSERT_EQ(Post(3, "Sysop", "Me", {"hi"}, {}, "1:2/3.4"), 2);
  MsgBasePtr net = Open("net");
  net->GoTo(1);
  net->ReadHeader();
  EXPECT_TRUE(net->IsNetmail());
  EXPECT_EQ(net->GetDestAddr(), (NetAddress{2, 280, 1, 0}));
  net->GoTo(2);
  net->ReadHeader();
  EXPECT_EQ(net->GetDestAddr(), (NetAddress{1, 2, 3, 4}));
  // Each netmail posted adds a line with the base path and message number; the echo message above
  // adds none.
  EXPECT_EQ(ReadFile(dir_ / "msgbase/netmail.jam"), Path("net") + " 1\r\n" + Path("net") + " 2\r\n");
  EXPECT_EQ(NetmailBoard(), 3);
  EXPECT_EQ(AreaAddressText(3), "2:280/1.0");

  int32_t count = 0, lowest = 0, highest = 0;
  MsgAreaExtRecord ext;
  GetMsgAreaStats(Area(3), ext, count, lowest, highest);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(lowest, 1);
  EXPECT_EQ(highest, 2);
}

TEST_F(AreaOps, MarkListHoldsAHundredDistinctPairs) {
  // The same pair twice counts once.
  AddToMarkList(1, 5);
  AddToMarkList(1, 5);
  EXPECT_EQ(Session().markCount, 1);
  // One place is taken by the pair 1, 5, so 99 of these fit: numbers 0 to 98. Number 99 and those
  // after it are dropped without an error.
  for (int i = 0; i < 120; ++i) AddToMarkList(2, i);
  EXPECT_EQ(Session().markCount, 100);
  EXPECT_TRUE(InMarkList(2, 98));
  EXPECT_FALSE(InMarkList(2, 99));
  // The marked pair is area 1, message 5; the swapped pair must not match.
  EXPECT_FALSE(InMarkList(5, 1));
}

TEST_F(AreaOps, AnAreaThatIsNotThereLeavesTheNumber) {
  // Areas 0 and 9 were not added, so nothing is posted and the caller's number keeps its -1.
  EXPECT_EQ(Post(0, "All", "Me", {"x"}), -1);
  EXPECT_EQ(Post(9, "All", "Me", {"x"}), -1);
}

}  // namespace
}  // namespace kiv
