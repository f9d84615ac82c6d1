// Hudson and Squish areas of a real board through scripts run by kivweb:
// eight writers posting at once, writers killed in the middle of a post, and
// one script reading a JAM, a Hudson and a Squish area with the same results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/hudson.h"
#include "msgbase/squish.h"
#include "base_bytes.h"
#include "msgboard.h"

namespace kivtest {
namespace {

// Posts count messages into area; the subject is "writer/number" and each
// of the four lines names both, padded past one Hudson block in all.
const char kPostMany[] = R"(program postmany;
var n, k, i, j, count, area: integer; w, pad: string;
begin
  w := web_getformdata('w');
  count := fval(web_getformdata('count'));
  area := fval(web_getformdata('area'));
  pad := '';
  for j := 1 to 9 do pad := pad + '0123456789';
  for i := 1 to count do begin
    mb_strbuf_init;
    for k := 1 to 4 do
      mb_strbuf_add(w + ' message ' + inttostr(i) + ' line ' + inttostr(k) + ' ' + pad);
    n := 0;
    mb_postmessage(area, 'All', 'Writer ' + w, w + '/' + inttostr(i), '', '', '',
                   false, false, false, false, false, false, n);
    if n = 0 then writeln('lost ', i);
  end;
  writeln('posted ', n);
end.
)";

// Lists an area: counts, then every message's header and its text lines
// (kludge lines left out: their message ids are random).
const char kList[] = R"(program listarea;
{$I board}
var area: tMsgArea; ok: boolean; line: string;
begin
  ok := getmessagerecord(area, fval(web_getformdata('area')), true);
  if not mb_openmsgbase(area) then begin writeln('no base'); exit; end;
  writeln('high ', mb_gethighmsgnum, ' active ', mb_getactivemsgnum);
  mb_read(1);
  while mb_messagefound do begin
    writeln('#', mb_getmsgnumber, ' from ', mb_getfromwho, ' to ', mb_gettowho, ' subj ',
            mb_getsubject, ' replyto ', mb_getreplyto, ' first ', mb_getreplyfirst,
            ' private ', mb_getprivate, ' received ', mb_getmarkasreceived);
    mb_doreadmessagetext;
    while not mb_endofmessage do begin
      line := mb_getmessageline(79);
      if copy(line, 1, 1) <> chr(1) then writeln('| ', line);
    end;
    mb_getnext;
  end;
  mb_read(2);
  mb_getprevious;
  writeln('before 2: ', mb_getmsgnumber);
  mb_closemessagebase;
end.
)";

// Replies, a private message, deletions of a message and of numbers that do
// not exist (2 the second time: that must not delete 3), and a header
// rewrite.
const char kChange[] = R"(program change;
{$I board}
var area: tMsgArea; ok: boolean; a, n: integer;
begin
  a := fval(web_getformdata('area'));
  mb_strbuf_init;
  mb_strbuf_add('First post');
  mb_strbuf_add('');
  mb_strbuf_add('A long line that the reader wraps at seventy-nine characters, so it comes back in two pieces.');
  mb_postmessage(a, 'All', 'Sysop', 'Hello', '', '', '', false, false, false, false, false, false, n);
  mb_strbuf_init;
  mb_strbuf_add('Goes away');
  mb_postmessage(a, 'Nobody', 'Sysop', 'Doomed', '', '', '', false, false, false, false, false, false, n);
  mb_strbuf_init;
  mb_strbuf_add('Thanks');
  mb_postmessage(a, 'Sysop', 'John Doe', 'Re: Hello', '', '', '', false, true, false, false, false, false, n);
  mb_setreplynr(a, 1, 3);
  mb_silentdeletemsg(a, 2, false);
  mb_silentdeletemsg(a, 2, false);
  mb_silentdeletemsg(a, 9, false);
  ok := getmessagerecord(area, a, true);
  if mb_openmsgbase(area) then begin
    mb_read(3);
    mb_setreceived(true);
    mb_write(3);
    mb_closemessagebase;
  end;
end.
)";

// Blocks until the child has ended and returns the raw wait status, not the exit code. Zero means
// a normal exit with code 0; a child ended by SIGKILL gives a nonzero value.
int WaitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// This number is also the Hudson board number: it appears as 002 in HudsonId and picks the board's
// counter in msginfo.bbs.
constexpr int kHudsonArea = 2;
constexpr int kSquishArea = 3;

// Sets up one area of each format, numbered 1 to 3, and compiles the three scripts, so a test only
// has to run them with an area number. The ids from HudsonId and SquishId let a test open the same
// files in its own process and check what the scripts left there.
class FormatsBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.AddJamArea(1, 0, "jamarea");
    board_.AddArea({kHudsonArea, 0, 0, "Hudson", "", ""});
    AreaSpec squish{kSquishArea, 0, 0, "Squish", SquishPath(), ""};
    // Set on this area alone; together with the base path it makes area 3 the Squish one.
    squish.kivAttribute = 0x04;
    board_.AddArea(squish);
    board_.Compile("postmany", kPostMany);
    board_.Compile("listarea", kList);
    board_.Compile("change", kChange);
  }
  // The path has no extension; the tests add .SQI to reach the index file.
  std::string SquishPath() const { return board_.Dir() + "squish/area"; }
  // The id is the letter H, the board number in three digits and the directory with its closing
  // slash. A Squish id is the letter S and the base path.
  std::string HudsonId() const { return std::string("H002").append(board_.Dir()).append("msgbase/"); }
  std::string SquishId() const { return std::string("S").append(SquishPath()); }
  // A Squish base without a message limit, so nothing is trimmed.
  void CreateUnlimitedSquish() {
    ::mkdir((board_.Dir() + "squish").c_str(), 0755);
    kiv::SquishMsgBase base;
    // The base must be created before the first writer starts, since writers use whatever base
    // they find.
    base.SetBasePath(SquishPath());
    ASSERT_EQ(base.CreateBase(0, 0), 0);
  }
  MsgBoard board_;
};

// Every message from 1 up, in order, with the text its subject promises.
void ExpectWholeBase(const std::string& id, int32_t expected) {
  kiv::MsgBasePtr base;
  ASSERT_TRUE(kiv::OpenOrCreateBase(id, base));
  // Highest number and count must both equal expected, which leaves no room for a gap in a base
  // numbered from 1.
  EXPECT_EQ(base->GetHighMsgNum(), expected);
  EXPECT_EQ(base->CountMessages(), expected);
  int32_t n = 0;
  std::set<std::string> subjects;
  for (base->GoTo(1); base->IsFound(); base->GoNext()) {
    ++n;
    // Because n rises by one per message, a skipped, repeated or misplaced number stops the check
    // at once.
    ASSERT_EQ(base->GetMsgNum(), n);
    base->ReadHeader();
    const std::string subject = base->GetSubject();
    // The set folds equal subjects together, so a message stored twice makes it smaller than
    // expected.
    subjects.insert(subject);
    // A subject such as "w3/17" gives writer "w3" and message 17, from which the text can be
    // rebuilt.
    const std::size_t slash = subject.find('/');
    ASSERT_NE(slash, std::string::npos) << n;
    const std::string w = subject.substr(0, slash), k = subject.substr(slash + 1);
    std::string expectedText, text;
    for (int l = 1; l <= 4; ++l)
      expectedText += w + " message " + k + " line " + std::to_string(l) + " " +
                      "0123456789012345678901234567890123456789012345678901234567890123456789"
                      "01234567890123456789\n";
    base->StartReading();
    while (!base->EndOfText()) {
      // At a width of 255 these lines of little more than 110 characters come back unwrapped, so
      // one read is one line.
      const std::string line = base->ReadTextLine(255);
      // Lines that start with character 1 are control lines not written by the script, so they are
      // left out of the comparison.
      if (!line.empty() && line[0] != '\x01') text += line + "\n";
    }
    ASSERT_EQ(text, expectedText) << "message " << n;
  }
  EXPECT_EQ(n, expected);
  EXPECT_EQ(subjects.size(), static_cast<size_t>(expected));
  kiv::CloseAndFreeBase(base);
}

TEST_F(FormatsBoard, EightWritersAtOnceLoseNothing) {
  // Without this the base would be created by the first writer, and a message limit could trim
  // some of the 400 messages.
  CreateUnlimitedSquish();
  for (int area : {kHudsonArea, kSquishArea}) {
    SCOPED_TRACE(area);
    std::vector<pid_t> writers;
    // All eight processes are started before the first is waited for, so that their posts can
    // overlap. Eight writers with 50 messages each give 400.
    for (int w = 1; w <= 8; ++w)
      writers.push_back(StartKivweb(board_, "postmany",
                                    Query({{"w", std::string("w").append(std::to_string(w))},
                                           {"count", "50"},
                                           {"area", std::to_string(area)}})));
    for (pid_t pid : writers) EXPECT_EQ(WaitFor(pid), 0);
    ExpectWholeBase(area == kHudsonArea ? HudsonId() : SquishId(), 400);
  }
  // The Hudson files agree record for record, the counters with them.
  const std::string dir = board_.Dir() + "msgbase/";
  // Each message takes one fixed-size record in each of these files: 187 bytes of header, 3 of
  // index and 36 of receiver name. A different size means a lost or torn record.
  EXPECT_EQ(ReadFile(dir + "msghdr.bbs").size(), 400u * 187);
  EXPECT_EQ(ReadFile(dir + "msgidx.bbs").size(), 400u * 3);
  EXPECT_EQ(ReadFile(dir + "msgtoidx.bbs").size(), 400u * 36);
  const std::string info = ReadFile(dir + "msginfo.bbs");
  // The counters are 16-bit with the low byte first: 0x90 is 144, and 0x01 stands for 256,
  // together 400.
  EXPECT_EQ(info.substr(2, 4), std::string("\x90\x01\x90\x01", 4));  // highest, active 400
  // The counters per board start at offset 6, two bytes each, so board 2 is found two bytes
  // further on.
  EXPECT_EQ(info.substr(6 + 2, 2), std::string("\x90\x01", 2));     // board 2
  EXPECT_EQ(ReadFile(SquishPath() + ".SQI").size(), 400u * 12);
}

// A hundred writers at once on bases that already hold thousands of
// messages.
TEST_F(FormatsBoard, HundredWritersOnLargeBases) {
  // Hudson numbers are 16-bit; 3000 old messages and 500 new ones stay well inside that range.
  constexpr int kExisting = 3000;
  std::vector<HudsonMessage> hudson;
  std::vector<SquishMessage> squish;
  // The same old messages are built for both formats and written straight to files, which avoids
  // 3000 posts per area.
  for (int i = 1; i <= kExisting; ++i) {
    HudsonMessage h;
    h.number = static_cast<uint16_t>(i);
    h.board = kHudsonArea;
    h.from = h.to = "Old";
    h.subject = "old/" + std::to_string(i);
    h.text = "old text\r";
    hudson.push_back(h);
    SquishMessage q;
    q.uid = static_cast<uint32_t>(i);
    q.from = q.to = "Old";
    q.subject = h.subject;
    q.text = h.text;
    squish.push_back(q);
  }
  // The files must be complete before the first writer opens them.
  BuildHudson(hudson).WriteTo(board_.Dir() + "msgbase");
  ::mkdir((board_.Dir() + "squish").c_str(), 0755);
  BuildSquish(squish, false).WriteTo(SquishPath());
  for (int area : {kHudsonArea, kSquishArea}) {
    SCOPED_TRACE(area);
    std::vector<pid_t> writers;
    for (int w = 1; w <= 100; ++w)
      writers.push_back(StartKivweb(board_, "postmany",
                                    Query({{"w", std::string("w").append(std::to_string(w))},
                                           {"count", "5"},
                                           {"area", std::to_string(area)}})));
    // Each writer posts five messages, so once all have ended the base must have grown by 500.
    for (pid_t pid : writers) EXPECT_EQ(WaitFor(pid), 0);
    kiv::MsgBasePtr base;
    ASSERT_TRUE(kiv::OpenOrCreateBase(area == kHudsonArea ? HudsonId() : SquishId(), base));
    EXPECT_EQ(base->GetHighMsgNum(), kExisting + 500);
    EXPECT_EQ(base->CountMessages(), kExisting + 500);
    std::set<std::string> subjects;
    int32_t n = 0;
    // The walk starts at 3001, just after the old messages, and expects the new ones to be
    // numbered without a gap.
    for (base->GoTo(kExisting + 1); base->IsFound(); base->GoNext()) {
      ++n;
      EXPECT_EQ(base->GetMsgNum(), kExisting + n);
      base->ReadHeader();
      subjects.insert(base->GetSubject());
    }
    // A hundred writers with five messages each must leave 500 different subjects; a smaller set
    // means one was overwritten.
    EXPECT_EQ(subjects.size(), 500u);
  }
  // With 3500 messages the Hudson index has 10,500 bytes at 3 per entry and the Squish index
  // 42,000 at 12.
  EXPECT_EQ(ReadFile(board_.Dir() + "msgbase/msgidx.bbs").size(), (kExisting + 500) * 3u);
  EXPECT_EQ(ReadFile(SquishPath() + ".SQI").size(), (kExisting + 500) * 12u);
}

// kivweb killed at random moments while posting; each time the base opens
// and the next post goes through.
TEST_F(FormatsBoard, WriterKilledMidPostLeavesUsableBase) {
  CreateUnlimitedSquish();
  // The base is not reset between rounds, so each later kill and post works on what the earlier
  // ones left behind.
  const int delaysMs[] = {3, 11, 20, 37, 55};
  for (int area : {kHudsonArea, kSquishArea}) {
    SCOPED_TRACE(area);
    for (int delay : delaysMs) {
      // The count of 1000 is far more than the other tests ask for, to keep the writer busy
      // through the longest delay of 55 ms.
      const pid_t pid = StartKivweb(
          board_, "postmany", Query({{"w", "k"}, {"count", "1000"}, {"area", std::to_string(area)}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(pid, SIGKILL);
      // The status is ignored because the kill makes it nonzero. The wait itself matters: the
      // writer must be gone before the next post starts.
      WaitFor(pid);
      const std::string out =
          board_.Run("postmany", Query({{"w", "after"}, {"count", "1"}, {"area", std::to_string(area)}}));
      // The script prints "lost" when a post returns no number, so its absence shows that the
      // follow-up message was stored.
      EXPECT_EQ(out.find("lost"), std::string::npos) << out;
      EXPECT_EQ(out.rfind("posted ", 0), 0u) << out;
    }
    kiv::MsgBasePtr base;
    ASSERT_TRUE(kiv::OpenOrCreateBase(area == kHudsonArea ? HudsonId() : SquishId(), base));
    int32_t n = 0, last = 0;
    for (base->GoTo(1); base->IsFound(); base->GoNext(), ++n) {
      // Numbers only have to rise here. How many messages a killed writer finished is unknown, so
      // no exact number or total can be expected.
      EXPECT_GT(base->GetMsgNum(), last);
      last = base->GetMsgNum();
      base->ReadHeader();
      base->StartReading();
      // Each message the walk reaches must have text, so a header without its body fails.
      EXPECT_FALSE(base->ReadTextLine(255).empty()) << last;
    }
    // The counter kept by the base has to agree with the number of messages actually reached.
    EXPECT_EQ(base->CountMessages(), n);
  }
}

TEST_F(FormatsBoard, OneScriptReadsAllThreeFormatsAlike) {
  std::string listings[3];
  for (int area = 1; area <= 3; ++area) {
    // The change script runs once per area, before the listing. It posts messages 1 to 3, links 3
    // to 1 as a reply, deletes 2 and marks 3 as received.
    board_.Run("change", "area=" + std::to_string(area));
    listings[area - 1] = board_.Run("listarea", "area=" + std::to_string(area));
  }
  // The highest number stays 3 while two messages are active, since deleting 2 renumbers nothing.
  // "first 3" and "replyto 1" are the two ends of the reply link. The last line shows that
  // stepping back from the deleted number 2 reaches message 1.
  const std::string expected =
      "high 3 active 2\n"
      "#1 from Sysop to All subj Hello replyto 0 first 3 private FALSE received FALSE\n"
      "| First post\n"
      "| \n"
      "| A long line that the reader wraps at seventy-nine characters, so it comes back \n"
      "| in two pieces.\n"
      "#3 from John Doe to Sysop subj Re: Hello replyto 1 first 0 private TRUE received TRUE\n"
      "| Thanks\n"
      "before 2: 1\n";
  // All three are compared with the same text, and the label tells which format differs.
  EXPECT_EQ(listings[0], expected) << "JAM";
  EXPECT_EQ(listings[1], expected) << "Hudson";
  EXPECT_EQ(listings[2], expected) << "Squish";
}

}  // namespace
}  // namespace kivtest
