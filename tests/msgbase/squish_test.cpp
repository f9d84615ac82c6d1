// The Squish base through the message-base object: fixtures in the public
// and the widened layout built byte by byte, numbering, trimming, frame
// reuse, navigation, the receiver hash, limits and a post killed half-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base_bytes.h"
#include "msgbase/squish.h"
#include "platform/hostfs.h"
#include "testutil.h"

namespace {

using kiv::SquishMsgBase;
using kivtest::ReadFile;
using kivtest::TempDir;

// Builds one message with the values the tests share. Control text, reply links and the freed mark
// are left for the caller to set.
kivtest::SquishMessage Msg(uint32_t uid, std::string from, std::string to, std::string subject,
                           std::string text) {
  kivtest::SquishMessage m;
  m.uid = uid;
  m.from = std::move(from);
  m.to = std::move(to);
  m.subject = std::move(subject);
  m.text = std::move(text);
  m.orig = {2, 280, 1, 0};
  // The date fills the upper 16 bits and the time the lower. The year counts from 1980, so 23 is
  // 2003, and it starts at bit 25, with the month at 21 and the day at 16. Hours start at bit 11
  // and minutes at bit 5.
  m.written = (23u << 25 | 2u << 21 | 1u << 16) | (9u << 11 | 30u << 5);  // 02-01-03 09:30
  return m;
}

// Three messages, the second deleted (its frame in the free chain), the
// first with control information before its text.
std::vector<kivtest::SquishMessage> FixtureMessages() {
  std::vector<kivtest::SquishMessage> m;
  m.push_back(Msg(1, "Sysop", "All", "Welcome", "Hello all\rSecond line\r"));
  // The two kludges follow each other without a carriage return; the \x01 alone marks where each
  // one starts.
  m[0].control = "\x01MSGID: 2:280/1 12345678\x01PID: Other";
  m.push_back(Msg(2, "Gone", "Nobody", "Deleted", std::string(200, 'g')));
  m[1].freed = true;
  m.push_back(Msg(3, "John Doe", "Sysop", "Re: Welcome", "Thanks\r"));
  // Local, private and received, in that order. CheckFixture expects the last two only for this
  // message, and MailForUserAndLastRead relies on it being received already.
  m[2].attr = 0x0100 | 0x0001 | 0x0004;
  m[2].replyTo = 1;
  m[0].firstReply = 3;
  return m;
}

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. A failed
// open is recorded, and the caller still gets the object.
std::unique_ptr<SquishMsgBase> Open(const std::string& path) {
  auto base = std::make_unique<SquishMsgBase>();
  base->SetBasePath(path);
  EXPECT_EQ(base->OpenBase(), 0);
  return base;
}

// Joins the lines of the selected message with "\n"; its header must have been read before. Lines
// are read at length 79, so a wrap adds a "\n" as well: 100 characters without a space come back
// as 102.
std::string WholeText(kiv::MsgBaseObj& base) {
  base.StartReading();
  std::string text;
  while (!base.EndOfText()) {
    std::string line = base.ReadLine(79);
    // An empty line that merely marks the end of the text is not counted as a line.
    if (base.EndOfText() && line.empty()) break;
    text += line + "\n";
  }
  return text;
}

std::string Le32(uint32_t v) {
  std::string s;
  kivtest::Le32(s, v);
  return s;
}

// Leaves the new message as the current one, so GetMsgNum afterwards gives its number. The result
// is WriteMessage's code, 0 for success. The date is month, day, year: 01-02-03 is 2 January 2003.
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

// Serves both layouts, so they have to read back as the same messages. The deleted message 2 shows
// up only as a gap: two messages are counted, yet the highest number is 3.
void CheckFixture(const std::string& path) {
  auto base = Open(path);
  EXPECT_EQ(base->CountMessages(), 2);
  EXPECT_EQ(base->GetHighMsgNum(), 3);
  struct Expected {
    int num;
    const char* from;
    const char* to;
    const char* subject;
    bool privateFlag, received;
    int replyTo, firstReply;
    const char* text;
  };
  const Expected table[] = {
      {1, "Sysop", "All", "Welcome", false, false, 0, 3, "Hello all\nSecond line\n"},
      {3, "John Doe", "Sysop", "Re: Welcome", true, true, 1, 0, "Thanks\n"},
  };
  // The loop moves by GoNext alone, so stepping from message 1 must land on 3. One step more has
  // to leave the base at no message.
  base->GoTo(1);
  for (const Expected& e : table) {
    SCOPED_TRACE(e.num);
    ASSERT_TRUE(base->IsFound());
    base->ReadHeader();
    EXPECT_EQ(base->GetMsgNum(), e.num);
    EXPECT_EQ(base->GetFromName(), e.from);
    EXPECT_EQ(base->GetToName(), e.to);
    EXPECT_EQ(base->GetSubject(), e.subject);
    EXPECT_EQ(base->GetDateText(), "02-01-03");
    EXPECT_EQ(base->GetTimeText(), "09:30");
    EXPECT_EQ(kiv::AddrText(base->GetOrigAddr()), "2:280/1");
    EXPECT_EQ(base->IsPrivate(), e.privateFlag);
    EXPECT_EQ(base->IsReceived(), e.received);
    EXPECT_TRUE(base->IsLocal());
    EXPECT_EQ(base->GetReplyTo(), e.replyTo);
    EXPECT_EQ(base->GetFirstReply(), e.firstReply);
    EXPECT_EQ(WholeText(*base), e.text);
    base->GoNext();
  }
  EXPECT_FALSE(base->IsFound());
  EXPECT_EQ(base->GoLast(), 3);
}

TEST(Squish, PublicFixtureReadsBackAsTable) {
  const auto files = kivtest::BuildSquish(FixtureMessages(), false, 0, 2);
  kivtest::ExpectFixture("squish/public.SQD", files.data);
  kivtest::ExpectFixture("squish/public.SQI", files.index);
  // The public layout's landmarks.
  EXPECT_EQ(files.data.substr(4, 4), std::string("\x02\0\0\0", 4));
  // The frame size, 28, stands here in two bytes. The widened layout has 32 in four bytes at
  // offset 136, which is how the two can be told apart.
  EXPECT_EQ(files.data.substr(130, 2), std::string("\x1c\0", 2));
  TempDir dir;
  files.WriteTo(dir / "area");
  CheckFixture(dir / "area");
}

TEST(Squish, WidenedFixtureReadsBackAsTable) {
  const auto files = kivtest::BuildSquish(FixtureMessages(), true);
  kivtest::ExpectFixture("squish/widened.SQD", files.data);
  kivtest::ExpectFixture("squish/widened.SQI", files.index);
  // The message count sits four bytes further on than in the public layout, where it is at offset
  // 4.
  EXPECT_EQ(files.data.substr(8, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(files.data.substr(136, 4), std::string("\x20\0\0\0", 4));
  TempDir dir;
  files.WriteTo(dir / "area");
  CheckFixture(dir / "area");
}

// Each layout stays itself through posts, deletions, header rewrites and the
// reuse of the fixture's free frame.
TEST(Squish, BasesKeepTheirLayout) {
  for (bool widened : {false, true}) {
    SCOPED_TRACE(widened ? "widened" : "public");
    TempDir dir;
    kivtest::BuildSquish(FixtureMessages(), widened).WriteTo(dir / "area");
    const size_t frame = widened ? 32 : 28, header = widened ? 240 : 238;
    // Where the second message's frame starts: the 256-byte base header, then the first message's
    // frame, header, 35 bytes of control text, and 22 bytes of text plus one. That makes 580 for
    // the public layout and 586 for the widened one.
    const uint32_t freed = static_cast<uint32_t>(256 + frame + header + FixtureMessages()[0].control.size() + 23);
    {
      // The inner block ends this object before the files are examined and the base is opened a
      // second time, so the later checks rest on what was stored.
      auto base = Open(dir / "area");
      EXPECT_EQ(base->LayoutInUse().widened, widened);
      // Smaller than the freed frame: it goes there.
      ASSERT_EQ(Post(*base, "Sysop", "short\r"), 0);
      EXPECT_EQ(base->GetMsgNum(), 4);
      base->GoTo(3);
      base->ReadHeader();
      base->SetReceivedFlag(false);
      base->SetSubject("Changed");
      ASSERT_EQ(base->RewriteHeader(), 0);
    }
    const std::string data = ReadFile(dir / "area.SQD");
    const std::string index = ReadFile(dir / "area.SQI");
    // Messages 1, 3 and 4 at 12 bytes each; the deleted one has no entry.
    ASSERT_EQ(index.size(), 3u * 12);
    // The new message's header in the reused frame, with its date text.
    EXPECT_EQ(data.substr(freed + frame + (widened ? 220 : 218), 20),
              std::string("02 Jan 03  10:11:00\0", 20));
    // The third entry starts at byte 24, and its first four bytes are the frame's offset in the
    // data file. It equals the freed frame's, which proves the reuse.
    EXPECT_EQ(index.substr(24, 4), Le32(freed));
    // The free chain is empty now; the count sits where the layout has it.
    EXPECT_EQ(data.substr(widened ? 8 : 4, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(data.substr(widened ? 116 : 112, 4), std::string(4, '\0'));
    auto base = Open(dir / "area");
    base->GoTo(3);
    base->ReadHeader();
    EXPECT_EQ(base->GetSubject(), "Changed");
    EXPECT_FALSE(base->IsReceived());
    base->GoTo(4);
    base->ReadHeader();
    EXPECT_EQ(WholeText(*base), "short\n");
    EXPECT_EQ(base->GetDateText(), "01-02-03");
    EXPECT_EQ(base->GetTimeText(), "10:11");
    base->GoTo(1);
    base->ReadHeader();
    EXPECT_EQ(base->DeleteMessage(), 0);
    EXPECT_EQ(base->CountMessages(), 2);
    // Message 1 is gone by now, so asking for it selects the next higher one, 3.
    base->GoTo(1);
    base->ReadHeader();
    EXPECT_EQ(base->GetMsgNum(), 3);
    const std::string after = ReadFile(dir / "area.SQD");
    EXPECT_EQ(kiv::squish::LayoutOf(std::as_bytes(std::span(after)))->widened, widened);
  }
}

TEST(Squish, NewBaseNumberingAndTrimming) {
  TempDir dir;
  kiv::MsgBasePtr base;
  // The "S" selects Squish and the rest is the path. Its mail directory does not exist yet in the
  // fresh temporary directory, so creating the base has to make it, and the .sqd extension is
  // replaced by the upper-case ones.
  ASSERT_TRUE(kiv::OpenOrCreateBase("S" + dir.path() + "/mail/area.sqd", base));
  const std::string data = ReadFile(dir / "mail/area.SQD");
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(data.substr(0, 2), std::string("\0\x01", 2));
  EXPECT_EQ(data.substr(20, 4), std::string("\x01\0\0\0", 4));
  // 0xC8 is 200, the number of messages a new base keeps. The posts below run into exactly this
  // limit.
  EXPECT_EQ(data.substr(124, 4), std::string("\xc8\0\0\0", 4));
  EXPECT_EQ(data.substr(130, 2), std::string("\x1c\0", 2));
  EXPECT_EQ(ReadFile(dir / "mail/area.SQI"), "");
  EXPECT_EQ(ReadFile(dir / "mail/area.SQL"), "");
  EXPECT_EQ(base->GoLast(), 0);
  ASSERT_EQ(Post(*base, "All", "one\r"), 0);
  EXPECT_EQ(base->GetMsgNum(), 1);
  EXPECT_EQ(base->GetHighMsgNum(), 1);
  // With the one before, this makes 201 posts. The last pushes out message 1, so the count stays
  // at 200 and the lowest number becomes 2. The next post gets 202: numbers go on rising and those
  // of trimmed messages are not given out again.
  for (int i = 2; i <= 201; ++i) ASSERT_EQ(Post(*base, "All", "n" + std::to_string(i) + "\r"), 0);
  EXPECT_EQ(base->CountMessages(), 200);
  base->GoTo(0);
  base->ReadHeader();
  EXPECT_EQ(base->GetMsgNum(), 2);
  ASSERT_EQ(Post(*base, "All", "next\r"), 0);
  EXPECT_EQ(base->GetMsgNum(), 202);
  EXPECT_EQ(base->CountMessages(), 200);
  EXPECT_EQ(ReadFile(dir / "mail/area.SQI").size(), 200u * 12);
}

// A frame of exactly the needed size is not taken. With 100 characters freed, 99 go into the old
// frame, while 100 and 101 are appended.
TEST(Squish, FreedFrameReusedOnlyWhenStrictlyLarger) {
  struct Case {
    int bodyDelta;  // text length against the freed message's
    bool reused;
  };
  for (const Case& c : {Case{-1, true}, Case{0, false}, Case{1, false}}) {
    SCOPED_TRACE(c.bodyDelta);
    TempDir dir;
    SquishMsgBase fresh;
    fresh.SetBasePath(dir / "b");
    ASSERT_EQ(fresh.CreateBase(0, 0), 0);
    ASSERT_EQ(fresh.OpenBase(), 0);
    ASSERT_EQ(Post(fresh, "All", std::string(100, 'a')), 0);
    // The second message keeps the freed frame away from the end of the file, with live data
    // behind it.
    ASSERT_EQ(Post(fresh, "All", "keep"), 0);
    const std::string before = ReadFile(dir / "b.SQD");
    fresh.GoTo(1);
    fresh.ReadHeader();
    fresh.DeleteMessage();
    ASSERT_EQ(Post(fresh, "All", std::string(static_cast<size_t>(100 + c.bodyDelta), 'z')), 0);
    const std::string after = ReadFile(dir / "b.SQD");
    // An unchanged file size means that the old frame was used; an appended message makes the file
    // grow.
    EXPECT_EQ(after.size() == before.size(), c.reused) << after.size() << " " << before.size();
    fresh.GoTo(3);
    fresh.ReadHeader();
    // Each body is longer than 79 characters and wraps once, so WholeText adds two line ends: 99,
    // 100 and 101 become 101, 102 and 103.
    EXPECT_EQ(WholeText(fresh).size(), static_cast<size_t>(100 + c.bodyDelta + 2));  // two lines
  }
}

TEST(Squish, NavigationPathsAndNames) {
  TempDir dir;
  std::vector<kivtest::SquishMessage> m = {Msg(3, "A", "B", "C", "three\r"),
                                           Msg(7, "A", "B", "C", "seven\r")};
  kivtest::BuildSquish(m, false).WriteTo(dir / "area");
  auto base = Open(dir / "area");
  // The numbers are 3 and 7. A number in the gap selects the next higher message, and one below
  // the first selects the first.
  base->GoTo(5);
  ASSERT_TRUE(base->IsFound());
  EXPECT_EQ(base->GetMsgNum(), 7);
  base->GoTo(1);
  EXPECT_EQ(base->GetMsgNum(), 3);
  // Going back from the first message gives the number -1. From past the end, by contrast, going
  // back returns to the last message, as checked below.
  base->GoPrevious();
  EXPECT_FALSE(base->IsFound());
  EXPECT_EQ(base->GetMsgNum(), -1);
  base->GoTo(8);
  EXPECT_FALSE(base->IsFound());
  base->GoPrevious();
  EXPECT_EQ(base->GetMsgNum(), 7);

  // The extension goes, from the first "." of the name; a drive is mapped.
  ::setenv("KIVWEB_DRIVE_C", dir.path().c_str(), 1);
  SquishMsgBase named;
  named.SetBasePath("C:\\MAIL\\AREA.SQD");
  EXPECT_EQ(named.BaseFile(), dir.path() + "/MAIL/AREA");
  // Only dots in the last part of the path count: "dotted.dir" stays whole, while "area.v2.sqd" is
  // cut at its first dot and not its last.
  named.SetBasePath(dir.path() + "/dotted.dir/area.v2.sqd");
  EXPECT_EQ(named.BaseFile(), dir.path() + "/dotted.dir/area");
  ::unsetenv("KIVWEB_DRIVE_C");

  // Names are cut to 34 characters, subjects to 71; the hash is the public one.
  ASSERT_EQ(Post(*base, std::string(40, 'R'), "x"), 0);
  base->ReadHeader();
  EXPECT_EQ(base->GetToName(), std::string(34, 'R'));
  EXPECT_EQ(kiv::squish::ReceiverHash("Sysop"), kiv::squish::ReceiverHash("SYSOP"));
  // Each step shifts the sum by four bits and adds the lower-case letter: 97, then 1552 + 108 =
  // 1660, then 26560 + 108 = 26668.
  EXPECT_EQ(kiv::squish::ReceiverHash("All"), ((('a' << 4) + 'l') << 4) + 'l');
  EXPECT_EQ(kiv::squish::ReceiverHash("\x8e"), 0x8eu);  // no national case map
  const std::string index = ReadFile(dir / "area.SQI");
  // The new message has the third entry, at byte 24, and the hash stands 8 bytes into it. It is
  // taken from the name after the cut to 34 characters; hashing all 40 would no longer match the
  // stored name.
  EXPECT_EQ(index.substr(32, 4), Le32(kiv::squish::ReceiverHash(std::string(34, 'R'))));
}

TEST(Squish, MailForUserAndLastRead) {
  TempDir dir;
  kivtest::BuildSquish(FixtureMessages(), false).WriteTo(dir / "area");
  auto base = Open(dir / "area");
  ASSERT_EQ(Post(*base, "Sysop", "for you\r"), 0);
  // The name differs in case from the one searched for below and must be found all the same.
  ASSERT_EQ(Post(*base, "sysop", "for you too\r"), 0);
  base->FirstForUser("Sysop", "");
  ASSERT_TRUE(base->FoundForUser());
  EXPECT_EQ(base->GetMsgNum(), 4);  // message 3 is received already
  base->NextForUser();
  EXPECT_EQ(base->GetMsgNum(), 5);
  base->NextForUser();
  EXPECT_FALSE(base->FoundForUser());

  EXPECT_EQ(base->GetLastRead(2, 0), 0);
  base->SetLastRead(2, 5, 0);
  // Each user has four bytes at user number times four, so user 2 lies at byte 8 and the space
  // before is filled with zeros. The file ends after 12 bytes, and user 3, beyond that end, reads
  // as 0.
  EXPECT_EQ(ReadFile(dir / "area.SQL"), std::string(8, '\0') + std::string("\x05\0\0\0", 4));
  EXPECT_EQ(base->GetLastRead(2, 0), 5);
  EXPECT_EQ(base->GetLastRead(3, 0), 0);
}

TEST(Squish, UnsupportedOperations) {
  TempDir dir;
  std::string page;
  kiv::SetMsgBasePageWriter([&page](std::string_view s) { page += s; });
  SquishMsgBase fresh;
  fresh.SetBasePath(dir / "area");
  EXPECT_EQ(fresh.CreateBase(0, 0), 0);
  ASSERT_EQ(fresh.OpenBase(), 0);
  // Creating a base while this object has it open is refused with 176; the same call succeeded
  // before OpenBase.
  EXPECT_EQ(fresh.CreateBase(0, 0), 176);
  fresh.StartTextRewrite();
  int32_t code = 7;
  fresh.RewriteText(code);
  EXPECT_EQ(code, 7);
  const std::string line = "!! Not implemented for this message base !!";
  // The notice has to appear twice without anything in between, once for StartTextRewrite and once
  // for RewriteText. The code passed in stays 7.
  EXPECT_EQ(page.find(line), 0u);
  EXPECT_EQ(page.find(line, line.size()), line.size());
  EXPECT_EQ(fresh.GetWholeText(), "Not implemented for this messagebase!");
  EXPECT_FALSE(fresh.IsNetmail());
  EXPECT_FALSE(fresh.IsDeleted());
  EXPECT_EQ(fresh.GetCost(), 0);
  kiv::SetMsgBasePageWriter(nullptr);
}

TEST(Squish, DamagedHeadersAreRefused) {
  TempDir dir;
  auto files = kivtest::BuildSquish(FixtureMessages(), false);
  // An empty bytes string means that the file is cut off at that offset; otherwise the bytes
  // replace those found there.
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    int32_t code;
  };
  // The values lie just outside what is accepted: 0x016D is 365, one above the longest header, and
  // 0x1D is 29, one above the public frame size. The cut at 200 leaves less than the 256-byte base
  // header.
  const Case cases[] = {
      {"header length above 364", 0, std::string("\x6d\x01", 2), 1001},
      {"frame size of neither layout", 130, std::string("\x1d\0", 2), 1001},
      {"cut short", 200, "", 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = files.data;
    if (c.bytes.empty())
      data.resize(c.at);
    else
      data.replace(c.at, c.bytes.size(), c.bytes);
    kivtest::SquishFiles damaged = files;
    damaged.data = data;
    damaged.WriteTo(dir / "area");
    SquishMsgBase base;
    base.SetBasePath(dir / "area");
    EXPECT_EQ(base.OpenBase(), c.code);
  }
  // With no files at all the code is 100, so a caller can tell an absent base from a damaged one.
  SquishMsgBase noIndex;
  noIndex.SetBasePath(dir / "none");
  EXPECT_EQ(noIndex.OpenBase(), 100);
}

// The index has no size limit of its own: a base of 5,300 messages takes the
// next post and finds every message. A base whose unique ids are used up
// refuses the post and stays as it was.
TEST(Squish, LargeBaseTakesPostsUntilItsIdsAreUsedUp) {
  TempDir dir;
  std::vector<kivtest::SquishMessage> m;
  for (uint32_t i = 1; i <= 5300; ++i) m.push_back(Msg(i, "A", "B", "C", ""));
  kivtest::BuildSquish(m, false).WriteTo(dir / "area");
  auto base = Open(dir / "area");
  EXPECT_EQ(Post(*base, "All", "one more\r"), 0);
  EXPECT_EQ(base->CountMessages(), 5301);
  for (int32_t n : {1, 2600, 5300, 5301}) {
    base->GoTo(n);
    ASSERT_TRUE(base->IsFound()) << n;
    EXPECT_EQ(base->GetMsgNum(), n);
  }
  base->GoTo(5299);
  base->GoPrevious();
  EXPECT_EQ(base->GetMsgNum(), 5298);
  EXPECT_EQ(base->GoLast(), 5301);

  TempDir full;
  kivtest::BuildSquish({Msg(1, "A", "B", "C", ""), Msg(0xFFFFFFFE, "A", "B", "C", "")}, false)
      .WriteTo(full / "area");
  auto last = Open(full / "area");
  const std::string before = ReadFile(full / "area.SQD");
  EXPECT_EQ(Post(*last, "All", "no number left\r"), 99);
  EXPECT_EQ(ReadFile(full / "area.SQD"), before);
  EXPECT_EQ(last->CountMessages(), 2);
}

// A post killed at each of its writes leaves a base that opens and takes the
// next post.
TEST(Squish, KilledMidPostLeavesUsableBase) {
  // Static, so that the write hook below can use it without capturing anything.
  static int writesLeft;
  // The fixture has two live messages, so a limit of 2 is already reached and the post has to trim
  // as well, which adds steps at which it can be interrupted.
  for (int limit : {0, 2}) {
    for (int killAt = 1; killAt <= 10; ++killAt) {
      SCOPED_TRACE(std::to_string(limit) + "/" + std::to_string(killAt));
      TempDir dir;
      kivtest::BuildSquish(FixtureMessages(), false, static_cast<uint32_t>(limit)).WriteTo(dir / "area");
      kivtest::RunInChild([&] {
        auto base = Open(dir / "area");
        // Set after the base is open, so only the post's own writes are counted. If the post needs
        // fewer than killAt writes, it simply completes.
        writesLeft = killAt;
        kiv::Host().write = [](int fd, const void* buf, size_t n) -> ssize_t {
          if (--writesLeft == 0) {
            // The chosen write stores half its bytes before the process dies, which leaves a torn
            // record. SIGKILL runs no destructors, so nothing is tidied up or unlocked by the
            // program itself.
            if (::write(fd, buf, n / 2) < 0) _exit(3);
            ::kill(::getpid(), SIGKILL);
          }
          return ::write(fd, buf, n);
        };
        Post(*base, "All", std::string(150, 'k') + "\r");
      });
      // The hook was set in the child, so the parent writes normally here.
      auto base = Open(dir / "area");
      ASSERT_EQ(Post(*base, "All", "after\r"), 0);
      const int number = base->GetMsgNum();
      // 4 when the interrupted post had not yet claimed its number, 5 when it had.
      EXPECT_TRUE(number == 4 || number == 5) << number;
      base->GoTo(number);
      base->ReadHeader();
      EXPECT_EQ(WholeText(*base), "after\n");
      // Every message the index lists reads whole.
      for (base->GoTo(0); base->IsFound(); base->GoNext()) {
        base->ReadHeader();
        EXPECT_FALSE(WholeText(*base).empty()) << base->GetMsgNum();
      }
      // A second post shows that the first one left the base in order, not just readable.
      ASSERT_EQ(Post(*base, "All", "and again\r"), 0);
    }
  }
}

}  // namespace
