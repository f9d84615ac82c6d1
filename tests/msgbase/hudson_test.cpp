// The Hudson base through the message-base object: a fixture board built
// byte by byte, the setters' padding, blocks, navigation, deletion,
// last-read records, the limits, and the mending of a half-written message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base_bytes.h"
#include "msgbase/hudson.h"
#include "platform/hostfs.h"
#include "testutil.h"

namespace {

using kiv::HudsonMsgBase;
using kiv::MsgBasePtr;
using kivtest::ReadFile;
using kivtest::TempDir;

// The tests either build Hudson files with known contents or let the base object create them, then
// drive it and check both its answers and the raw bytes on disk. Reading goes from GoTo, GoNext or
// GoLast to ReadHeader and then StartReading, because the getters and the text belong to the
// header last read. Posting goes from NewMessage through the setters and the text to WriteMessage.
// Several objects may share one directory, since the boards share the same files. Line gives a
// paragraph of one repeated character with its closing carriage return.
std::string Line(char c, size_t n) { return std::string(n, c) + "\r"; }

// Fills only the common fields. Attributes and reply links keep their defaults until the caller
// sets them, as FixtureMessages does.
kivtest::HudsonMessage Msg(uint16_t number, uint8_t board, const char* from, const char* to,
                           const char* subject, const char* date, const char* time,
                           const std::string& text) {
  kivtest::HudsonMessage m;
  m.number = number;
  m.board = board;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.date = date;
  m.time = time;
  m.text = text;
  return m;
}

// Three messages on board 7 (one on board 8 between them), each text over
// two blocks.
std::vector<kivtest::HudsonMessage> FixtureMessages() {
  std::vector<kivtest::HudsonMessage> m(4);
  // The control line takes 27 characters and the two paragraphs 201 and 101, in all 329, more than
  // the 255 one block holds.
  m[0] = Msg(1, 7, "Sysop", "All", "Welcome", "01-02-03", "09:30",
          "\x01MSGID: 2:280/1.5 1a2b3c4d\r" + Line('a', 200) + Line('b', 100));
  // Numbers run through all boards, so this message leaves board 7 with 1, 3 and 4.
  m[1] = Msg(2, 8, "Other", "Board", "Elsewhere", "01-02-03", "09:31", Line('z', 10));
  // The 254 characters and their carriage return fill the first block exactly, so the second
  // paragraph starts on a block boundary.
  m[2] = Msg(3, 7, "John Doe", "Sysop", "Re: Welcome", "02-03-04", "10:00",
             Line('c', 254) + Line('d', 20));
  // With these bits message 3 is the one that reads back as private and kill-sent.
  m[2].msgAttr = 0x40 | 0x08;
  m[2].netAttr = 0x01;
  m[2].replyTo = 1;
  m[3] = Msg(4, 7, "Mary", "John Doe", "Hello", "12-31-99", "23:59", Line('e', 300));
  // The other end of the link set on message 3, whose replyTo is 1.
  m[0].firstReply = 3;
  return m;
}

std::unique_ptr<HudsonMsgBase> Open(const std::string& dir, int board) {
  auto base = std::make_unique<HudsonMsgBase>();
  // The base path starts with the board number in three digits, followed by the directory, so
  // board 7 gives "007" and the path.
  base->SetBasePath(kiv::MakeLen(std::to_string(board), 3, 0, 1, false) + dir + "/");
  EXPECT_EQ(base->OpenBase(), 0);
  return base;
}

// Reads in pieces of 79 characters and joins the wrapped ones, adding a newline only where a
// paragraph really ends. It needs the message's header to have been read.
std::string WholeText(kiv::MsgBaseObj& base) {
  base.StartReading();
  std::string text;
  while (!base.EndOfText()) {
    std::string line = base.ReadLine(79);
    // An empty piece at the very end is no line of its own; without this stop the result would
    // gain an extra newline.
    if (base.EndOfText() && line.empty()) break;
    text += line + (base.LastLineWrapped() ? "" : "\n");
  }
  return text;
}

// Returns the result of WriteMessage: 0 when stored, 99 when the text file or the numbers are used
// up. NewMessage comes first so that the setters fill a new message.
int Post(kiv::MsgBaseObj& base, const std::string& to, const std::string& body) {
  base.NewMessage();
  base.SetFromName("Poster");
  base.SetToName(to);
  base.SetSubject("Subject");
  base.SetDateText("01-02-03");
  base.SetTimeText("10:11");
  base.PutText(body);
  return base.WriteMessage();
}

TEST(Hudson, FixtureBoardReadsBackAsTable) {
  const kivtest::HudsonFiles files = kivtest::BuildHudson(FixtureMessages());
  kivtest::ExpectFixture("hudson/msginfo.bbs", files.info);
  kivtest::ExpectFixture("hudson/msghdr.bbs", files.header);
  kivtest::ExpectFixture("hudson/msgidx.bbs", files.index);
  kivtest::ExpectFixture("hudson/msgtoidx.bbs", files.toIndex);
  kivtest::ExpectFixture("hudson/msgtxt.bbs", files.text);
  TempDir dir;
  files.WriteTo(dir.path());

  auto base = Open(dir.path(), 7);
  EXPECT_EQ(base->GetHighMsgNum(), 4);
  // Board 7 has three of the four messages; number 2 belongs to board 8.
  EXPECT_EQ(base->CountMessages(), 3);
  struct Expected {
    int num;
    const char* from;
    const char* to;
    const char* subject;
    const char* date;
    const char* time;
    bool privateFlag, killSent;
    int replyTo, firstReply;
    std::string text;
  };
  const Expected table[] = {
      {1, "Sysop", "All", "Welcome", "01-02-03", "09:30", false, false, 0, 3,
       "\x01MSGID: 2:280/1.5 1a2b3c4d\n" + std::string(79, 'a') + std::string(79, 'a') +
           std::string(42, 'a') + "\n" + std::string(79, 'b') + std::string(21, 'b') + "\n"},
      {3, "John Doe", "Sysop", "Re: Welcome", "02-03-04", "10:00", true, true, 1, 0,
       std::string(79, 'c') + std::string(79, 'c') + std::string(79, 'c') + std::string(17, 'c') +
           "\n" + std::string(20, 'd') + "\n"},
      {4, "Mary", "John Doe", "Hello", "12-31-99", "23:59", false, false, 0, 0,
       std::string(79, 'e') + std::string(79, 'e') + std::string(79, 'e') + std::string(63, 'e') +
           "\n"},
  };
  // The loop relies on the table being in number order, since each pass ends with GoNext. After
  // the third row nothing more may be found.
  base->GoTo(1);
  for (const Expected& e : table) {
    SCOPED_TRACE(e.num);
    ASSERT_TRUE(base->IsFound());
    base->ReadHeader();
    EXPECT_EQ(base->GetMsgNum(), e.num);
    EXPECT_EQ(base->GetBoardNum(), 7);
    EXPECT_EQ(base->GetFromName(), e.from);
    EXPECT_EQ(base->GetToName(), e.to);
    EXPECT_EQ(base->GetSubject(), e.subject);
    EXPECT_EQ(base->GetDateText(), e.date);
    EXPECT_EQ(base->GetTimeText(), e.time);
    EXPECT_EQ(base->IsPrivate(), e.privateFlag);
    EXPECT_EQ(base->IsKillSent(), e.killSent);
    EXPECT_TRUE(base->IsLocal());
    EXPECT_EQ(base->GetReplyTo(), e.replyTo);
    EXPECT_EQ(base->GetFirstReply(), e.firstReply);
    // The 200 characters of 'a' come in pieces of 79, 79 and 42, and only the last is followed by
    // a newline.
    EXPECT_EQ(WholeText(*base), e.text);
    base->GoNext();
  }
  EXPECT_FALSE(base->IsFound());
  // The MSGID line gave the origin, point included.
  base->GoTo(1);
  base->ReadHeader();
  base->StartReading();
  base->ReadLine(79);
  EXPECT_EQ(kiv::AddrText(base->GetOrigAddr()), "2:280/1.5");
  EXPECT_EQ(base->GoLast(), 4);
  // This format answers with a fixed sentence, which is why the tests collect text through
  // WholeText.
  EXPECT_EQ(base->GetWholeText(), "Not implemented for this messagebase!");
}

TEST(Hudson, NavigationSkipsOtherBoardsAndDeletedMessages) {
  TempDir dir;
  kivtest::BuildHudson(FixtureMessages()).WriteTo(dir.path());
  auto base = Open(dir.path(), 7);
  struct Step {
    const char* op;
    int arg;
    int found;  // 0: nothing selected
  };
  // Each step starts where the one before it ended, so the rows cannot be reordered. Going to 2
  // lands on 3, because 2 is on another board. Going back from 1 finds nothing, while going back
  // after running past the end finds 4 again.
  const Step steps[] = {
      {"goto", 2, 3},  {"prev", 0, 1}, {"prev", 0, 0}, {"goto", 0, 1}, {"next", 0, 3},
      {"next", 0, 4},  {"next", 0, 0}, {"prev", 0, 4}, {"goto", 5, 0}, {"prev", 0, 4},
      {"goto", 4, 4},  {"prev", 0, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.arg));
    if (std::string(s.op) == "goto") base->GoTo(s.arg);
    if (std::string(s.op) == "next") base->GoNext();
    if (std::string(s.op) == "prev") base->GoPrevious();
    ASSERT_EQ(base->IsFound(), s.found != 0);
    if (s.found) {
      base->ReadHeader();
      EXPECT_EQ(base->GetMsgNum(), s.found);
    }
  }
  auto board8 = Open(dir.path(), 8);
  EXPECT_EQ(board8->GoLast(), 2);
  EXPECT_EQ(board8->CountMessages(), 1);

  // Deleting: navigation skips it, the receiver entry says so, and a second
  // deletion changes no count.
  base->GoTo(3);
  base->ReadHeader();
  EXPECT_EQ(base->DeleteMessage(), 0);
  EXPECT_EQ(base->CountMessages(), 2);
  // The entries are 36 bytes each, so message 3 starts at byte 72. The first byte, 11, is the
  // length of "* Deleted *".
  EXPECT_EQ(ReadFile(dir / "msgtoidx.bbs").substr(2 * 36, 12), "\x0b* Deleted *");
  base->GoTo(1);
  base->GoNext();
  base->ReadHeader();
  EXPECT_EQ(base->GetMsgNum(), 4);
  base->GoTo(3);
  base->ReadHeader();
  // Going to the deleted number 3 lands on the next message that is left.
  EXPECT_EQ(base->GetMsgNum(), 4);
  // Positions count records from zero, so 2 is the record of message 3, which is already deleted.
  base->SetPosition(2);
  EXPECT_EQ(base->DeleteMessage(), 0);
  EXPECT_EQ(base->CountMessages(), 2);
  // This counter covers all boards: four messages less one is 3, two on board 7 and one on board
  // 8.
  EXPECT_EQ(ReadFile(dir / "msginfo.bbs").substr(4, 2), std::string("\x03\x00", 2));
  // A deletion that fails gives the lock back.
  base->SetPosition(99);
  EXPECT_NE(base->DeleteMessage(), 0);
  EXPECT_TRUE(board8->LockBase());
  EXPECT_TRUE(board8->UnlockBase());
  EXPECT_EQ(ReadFile(dir / "msginfo.bbs").substr(4, 2), std::string("\x03\x00", 2));
}

TEST(Hudson, MissingBaseIsCreatedAndPartialOneRefused) {
  TempDir dir;
  // The directory "msg" does not exist yet; opening the base creates it along with the files.
  auto base = Open(dir.path() + "/msg", 1);
  std::string info = ReadFile(dir.path() + "/msg/msginfo.bbs");
  // Six bytes of general counters and 200 board counters of two bytes each make 406.
  ASSERT_EQ(info.size(), 406u);
  EXPECT_EQ(info.substr(0, 6), std::string("\x01\x00\x00\x00\x00\x00", 6));
  EXPECT_EQ(info.find_first_not_of('\0', 6), std::string::npos);
  for (const char* name : {"msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs", "msgtxt.bbs"})
    EXPECT_EQ(ReadFile(dir.path() + "/msg/" + name), "") << name;
  // An empty base has no last message, and GoLast answers 0.
  EXPECT_EQ(base->GoLast(), 0);

  // A creation killed before its counters were written is finished.
  TempDir interrupted;
  for (const char* name : {"msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs"})
    kivtest::WriteFile(interrupted / name, "");
  auto finished = Open(interrupted.path(), 1);
  EXPECT_EQ(Post(*finished, "All", "first\r"), 0);
  EXPECT_EQ(finished->GetMsgNum(), 1);

  TempDir partial;
  kivtest::WriteFile(partial / "msginfo.bbs", info);
  HudsonMsgBase refused;
  refused.SetBasePath("001" + partial.path());
  EXPECT_TRUE(refused.BaseExists());
  // Here the counters exist but the other files do not. That counts as an existing base, yet it is
  // refused with 5000, unlike the creation that stopped before writing its counters.
  EXPECT_EQ(refused.OpenBase(), 5000);
}

TEST(Hudson, SettersPadAndCut) {
  HudsonMsgBase base;
  struct Case {
    bool date;
    const char* in;
    const char* out;
  };
  // Dates are filled with zeros on the left to eight characters and times to five, and anything
  // longer is cut on the right: "01-02-2003" becomes "01-02-20". Slashes in a date turn into
  // dashes.
  const Case cases[] = {
      {true, "1-02-03", "01-02-03"},  {true, "12/31/99", "12-31-99"},
      {true, "01-02-2003", "01-02-20"}, {true, "", "00-00-00"},
      {false, "9:30", "09:30"},       {false, "12:345", "12:34"},
      {false, "", "00:00"},
  };
  for (const Case& c : cases) {
    if (c.date) {
      base.SetDateText(c.in);
      EXPECT_EQ(base.GetDateText(), c.out) << c.in;
    } else {
      base.SetTimeText(c.in);
      EXPECT_EQ(base.GetTimeText(), c.out) << c.in;
    }
  }
  base.SetToName(std::string(40, 'x'));
  base.SetSubject(std::string(80, 's'));
  // Receiver names are cut to 35 characters and subjects to 72.
  EXPECT_EQ(base.GetToName().size(), 35u);
  EXPECT_EQ(base.GetSubject().size(), 72u);
}

TEST(Hudson, TextBlocksPointLinesAndExportLists) {
  TempDir dir;
  auto base = Open(dir.path(), 3);
  base->SetMailType(kiv::kMailEcho);
  // 254 characters and the final carriage return fill one block exactly.
  ASSERT_EQ(Post(*base, "All", std::string(254, 'x') + "\r"), 0);
  // One character more makes 256 with the carriage return, so a second block is needed for that
  // one character.
  ASSERT_EQ(Post(*base, "All", std::string(255, 'x') + "\r"), 0);
  std::string text = ReadFile(dir / "msgtxt.bbs");
  // A block takes 256 bytes on disk, a length byte and up to 255 characters. The first message
  // uses one block and the second two, with lengths 255, 255 and 1.
  ASSERT_EQ(text.size(), 3u * 256);
  EXPECT_EQ(static_cast<uint8_t>(text[0]), 255);
  EXPECT_EQ(static_cast<uint8_t>(text[256]), 255);
  EXPECT_EQ(static_cast<uint8_t>(text[512]), 1);
  std::string headers = ReadFile(dir / "msghdr.bbs");
  // Bytes 8 to 11 of a header hold the first block and the number of blocks: 0 and 1 for the first
  // message, 1 and 2 for the second.
  EXPECT_EQ(headers.substr(8, 4), std::string("\x00\x00\x01\x00", 4));
  EXPECT_EQ(headers.substr(187 + 8, 4), std::string("\x01\x00\x02\x00", 4));
  // Echo flag clear: nothing to export.
  EXPECT_FALSE(kivtest::PathExists(dir / "echomail.bbs"));

  base->SetMailType(kiv::kMailNet);
  base->NewMessage();
  base->SetDestAddr({2, 280, 1, 5});
  base->SetEchoFlag(true);
  base->SetToName("Sysop");
  base->PutLine("Body");
  ASSERT_EQ(base->WriteMessage(), 0);
  EXPECT_EQ(base->GetMsgNum(), 3);
  base->StartReading();
  // The caller put in only "Body"; this line comes from point 5 of the destination address and
  // stands before the text.
  EXPECT_EQ(base->ReadLine(79), "\x01TOPT 5");
  EXPECT_EQ(base->ReadLine(79), "Body");
  // The list holds the message's place counted from zero, so the third message is entered as 2
  // although its number is 3.
  EXPECT_EQ(ReadFile(dir / "netmail.bbs"), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "msghdr.bbs")[2 * 187 + 24]), 0x04 | 0x02);

  // A text longer than 64 blocks keeps its first 16,320 characters.
  base->SetMailType(kiv::kMailLocal);
  // Sixty-four blocks of 255 characters make 16,320. The post still succeeds, and the rest of the
  // text is dropped.
  ASSERT_EQ(Post(*base, "All", std::string(20000, 'y')), 0);
  base->ReadHeader();
  base->StartReading();
  std::string all;
  while (!base->EndOfText()) all += base->ReadChar();
  EXPECT_EQ(all, std::string(16320, 'y'));
}

TEST(Hudson, LastReadRecords) {
  TempDir dir;
  auto base = Open(dir.path(), 5);
  EXPECT_EQ(base->GetLastRead(3, 0), 0);
  base->SetLastRead(3, 77, 0);
  const std::string lastread = ReadFile(dir / "lastread.bbs");
  // A user's record is 400 bytes, two for each of 200 boards. Setting the pointer of user 3 makes
  // the file four records long, since users count from 0.
  ASSERT_EQ(lastread.size(), 4u * 400);
  // Board 5 is the fifth entry, so its two bytes start at (5 - 1) * 2 = 8 within the record.
  EXPECT_EQ(lastread.find_first_not_of('\0'), 3u * 400 + 8);
  EXPECT_EQ(base->GetLastRead(3, 0), 77);
  EXPECT_EQ(base->GetLastRead(2, 0), 0);
  // User 9 lies beyond the end of the file and reads as 0.
  EXPECT_EQ(base->GetLastRead(9, 0), 0);
  auto other = Open(dir.path(), 6);
  other->SetLastRead(3, 9, 0);
  // Boards 5 and 6 are neighbours in the same record, so writing one must leave the other alone.
  EXPECT_EQ(base->GetLastRead(3, 0), 77);
  EXPECT_EQ(other->GetLastRead(3, 0), 9);
}

TEST(Hudson, RewrittenTextGoesToNewBlocks) {
  TempDir dir;
  auto base = Open(dir.path(), 1);
  ASSERT_EQ(Post(*base, "All", "first\r"), 0);
  ASSERT_EQ(Post(*base, "All", "second\r"), 0);
  base->GoTo(1);
  base->ReadHeader();
  base->StartTextRewrite();
  base->PutLine(std::string(300, 'n'));
  int32_t code = 0;
  base->RewriteText(code);
  ASSERT_EQ(code, 0);
  // The header holds the first block and the block count, which the new text has changed, so it is
  // written after the text.
  ASSERT_EQ(base->RewriteHeader(), 0);
  base->GoTo(2);
  base->ReadHeader();
  EXPECT_EQ(WholeText(*base), "second\n");
  base->GoTo(1);
  base->ReadHeader();
  EXPECT_EQ(WholeText(*base), std::string(79, 'n') + std::string(79, 'n') + std::string(79, 'n') +
                                  std::string(63, 'n') + "\n");
  // The two posts took one block each, and the new text of 301 characters takes two more at the
  // end. The old block of message 1 stays in the file.
  EXPECT_EQ(ReadFile(dir / "msgtxt.bbs").size(), 4u * 256);
}

TEST(Hudson, FullTextFileAndNumbersAreRefused) {
  TempDir dir;
  auto base = Open(dir.path(), 1);
  // Extends the empty text file to 65,279 blocks without writing them, so one more block fits and
  // the next post is refused.
  ASSERT_EQ(::truncate((dir / "msgtxt.bbs").c_str(), 65279 * 256), 0);
  EXPECT_EQ(Post(*base, "All", "fits\r"), 0);
  const std::string before = ReadFile(dir / "msghdr.bbs");
  EXPECT_EQ(Post(*base, "All", "no room\r"), 99);
  // A refused post must not leave a header behind that has no text.
  EXPECT_EQ(ReadFile(dir / "msghdr.bbs"), before);
  EXPECT_EQ(kivtest::ReadFile(dir / "msgtxt.bbs").size(), 65280u * 256);
  // The lock was given back: another object takes it at once.
  auto second = Open(dir.path(), 1);
  EXPECT_TRUE(second->LockBase());
  second->UnlockBase();

  TempDir numbers;
  std::vector<kivtest::HudsonMessage> one(1);
  // 0xFFFE is the highest number this base accepts; the next post is refused and the header file
  // keeps its single record.
  one[0] = Msg(0xFFFE, 1, "A", "B", "C", "01-02-03", "09:30", "x\r");
  kivtest::BuildHudson(one).WriteTo(numbers.path());
  auto full = Open(numbers.path(), 1);
  EXPECT_EQ(full->GetHighMsgNum(), 0xFFFE);
  EXPECT_EQ(Post(*full, "All", "wraps\r"), 99);
  EXPECT_EQ(ReadFile(numbers / "msghdr.bbs").size(), 187u);
}

// What a writer killed between its appends leaves, and whether the base is
// mended (the trailing message dropped) or refused.
TEST(Hudson, HalfWrittenTrailingMessageIsDropped) {
  struct Case {
    const char* what;
    int headerExtra, toExtra, indexExtra;  // bytes beyond two whole messages
    bool mended;
  };
  // A surplus of up to one header record is dropped as an unfinished message. Two headers without
  // index entries are more than one interrupted post leaves, so the base is refused.
  const Case cases[] = {
      {"header written", 187, 0, 0, true},
      {"header and receiver written", 187, 36, 0, true},
      {"torn header", 90, 0, 0, true},
      {"torn index entry", 187, 36, 2, true},
      {"two headers ahead", 2 * 187, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto files = kivtest::BuildHudson(FixtureMessages());
    files.WriteTo(dir.path());
    // Appends filler bytes to a file; a count of 0 leaves it as it was.
    auto grow = [&](const char* name, int bytes) {
      std::string s = ReadFile(dir / name);
      kivtest::WriteFile(dir / name, s + std::string(static_cast<size_t>(bytes), 'G'));
    };
    grow("msghdr.bbs", c.headerExtra);
    grow("msgtoidx.bbs", c.toExtra);
    grow("msgidx.bbs", c.indexExtra);
    HudsonMsgBase base;
    base.SetBasePath("007" + dir.path());
    if (!c.mended) {
      EXPECT_EQ(base.OpenBase(), 5000);
      continue;
    }
    ASSERT_EQ(base.OpenBase(), 0);
    EXPECT_EQ(Post(base, "All", "next\r"), 0);
    // The new message gets number 5, not 6, because the unfinished one was dropped. The count of 4
    // is the three messages of board 7 and this one.
    EXPECT_EQ(base.GetMsgNum(), 5);
    EXPECT_EQ(base.CountMessages(), 4);
    // The four messages stay as they were and the new one follows them.
    const std::string headers = ReadFile(dir / "msghdr.bbs");
    EXPECT_EQ(headers.size(), 5u * 187);
    EXPECT_EQ(headers.substr(0, files.header.size()), files.header);
    EXPECT_EQ(ReadFile(dir / "msgidx.bbs").substr(0, files.index.size()), files.index);
    EXPECT_EQ(ReadFile(dir / "msgtoidx.bbs").size(), 5u * 36);
  }
}

TEST(Hudson, WholeMessageLeftUncountedIsCounted) {
  TempDir dir;
  auto files = kivtest::BuildHudson(FixtureMessages());
  files.WriteTo(dir.path());
  // The counters as they were before message 4.
  std::string info = ReadFile(dir / "msginfo.bbs");
  info[2] = 3;
  info[4] = 2;
  // Board 7's counter is the seventh two-byte entry after the six general bytes; it goes from 3
  // down to 2.
  info[6 + 2 * 6] = 2;
  kivtest::WriteFile(dir / "msginfo.bbs", info);
  auto base = Open(dir.path(), 7);
  EXPECT_EQ(Post(*base, "All", "next\r"), 0);
  // Message 4 is complete in the files, so it is counted again and the new one becomes 5. Taking 4
  // once more would give two messages the same number.
  EXPECT_EQ(base->GetMsgNum(), 5);
  EXPECT_EQ(base->CountMessages(), 4);
}

// A post killed at every one of its writes leaves a base that opens and takes
// the next post, with counters and files that agree.
TEST(Hudson, KilledMidPostLeavesUsableBase) {
  // Static, so that the write hook can use it without a capture.
  static int writesLeft;
  for (int killAt = 1; killAt <= 8; ++killAt) {
    SCOPED_TRACE(killAt);
    TempDir dir;
    kivtest::BuildHudson(FixtureMessages()).WriteTo(dir.path());
    // The post runs in a child process, so the kill and the replaced write function do not touch
    // the test itself.
    kivtest::ChildResult child = kivtest::RunInChild([&] {
      auto base = Open(dir.path(), 7);
      // Set only after opening, so that 1 means the first write of the post and not one made while
      // opening.
      writesLeft = killAt;
      kiv::Host().write = [](int fd, const void* buf, size_t n) -> ssize_t {
        // Writes before the chosen one go through whole. At the chosen one only half of the bytes
        // are written, which leaves a torn record.
        if (--writesLeft == 0) {
          // Half of the record reaches the disk, then the process dies.
          if (::write(fd, buf, n / 2) < 0) _exit(3);
          ::kill(::getpid(), SIGKILL);
        }
        return ::write(fd, buf, n);
      };
      Post(*base, "All", std::string(300, 'k') + "\r");
    });
    auto base = Open(dir.path(), 7);
    ASSERT_EQ(Post(*base, "All", "after\r"), 0);
    const int number = base->GetMsgNum();
    // The new message is 5 if the interrupted one was dropped, and 6 if it was far enough along to
    // be kept.
    EXPECT_TRUE(number == 5 || number == 6) << number;
    const int32_t headers = static_cast<int32_t>(ReadFile(dir / "msghdr.bbs").size());
    EXPECT_EQ(headers % 187, 0);
    EXPECT_EQ(headers / 187, static_cast<int32_t>(ReadFile(dir / "msgidx.bbs").size()) / 3);
    // Board 7 starts with three messages, so number 5 means a count of 4 and number 6 a count of
    // 5.
    EXPECT_EQ(base->CountMessages(), 3 + (number - 4));
    base->GoTo(number);
    base->ReadHeader();
    EXPECT_EQ(WholeText(*base), "after\n");
  }
}

}  // namespace
