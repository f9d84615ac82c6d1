// JAM bases shared with an independent implementation: Debian's jamnntpd
// serves what the kivweb program posts and the other way round, many
// kivweb processes post into one area while jamnntpd reads it, and a post
// killed half-way leaves a base both can read.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jamnntpd.h"
#include "msgbase/jam.h"
#include "msgboard.h"

namespace kivtest {
namespace {

// Puts one JAM area on a message board, lets a newsreader server and the board's own script
// programs work on it side by side, and compares what they see. Of the two Pascal scripts, one
// posts messages whose text can be worked out from their subject and the other prints a single
// message. The tests look at the same base through the scripts, through NNTP sessions and through
// the message-base object. The fixture must have created the base before it starts the server, and
// the test bodies depend on both.
constexpr char kTag[] = "KIV.TEST";

// Posts count messages of lines lines each, or one reply when parent is
// given (its MSGID taken from the parent's kludge lines, the chain linked).
const char kPoster[] = R"(program poster;
{$I board}
var area: tMsgArea; a, n, k, l, count, lines, parent: integer; s, id, proc: string; ok: boolean;
begin
  a := fval(web_getformdata('area'));
  proc := web_getformdata('proc');
  count := fval(web_getformdata('count'));
  lines := fval(web_getformdata('lines'));
  parent := fval(web_getformdata('parent'));
  id := '';
  if parent > 0 then begin
    ok := getmessagerecord(area, a, true);
    if mb_openmsgbase(area) then begin
      mb_read(parent);
      mb_doreadmessagetext;
      while not mb_endofmessage do begin
        s := mb_getmessageline(200);
        if pos(#1 + 'MSGID: ', s) = 1 then id := copy(s, 9, 200);
      end;
      mb_closemessagebase;
    end;
  end;
  for k := 1 to count do begin
    mb_strbuf_init;
    for l := 1 to lines do
      mb_strbuf_add(proc + ' message ' + leadingzero(k, 1) + ' line ' + leadingzero(l, 1));
    n := 0;
    s := web_getformdata('subj');
    if s = '' then s := proc + '/' + leadingzero(k, 1);
    mb_postmessage(a, web_getformdata('to'), web_getformdata('from'), s,
                   '', '', id, false, false, false, false, false, false, n);
    if parent > 0 then mb_setreplynr(a, parent, n);
    writeln('posted ', n);
  end;
end.
)";

// Prints one header line, such as "#1 from Alice Andersson to Bob Berg subj Peer test orig ...",
// then the text lines behind "| ". Kludge lines come out among the text lines with their leading
// \x01, and the tests search for them there. If the base cannot be opened, "no base" is the whole
// output.
const char kReader[] = R"(program reader;
{$I board}
var area: tMsgArea; ok: boolean;
begin
  ok := getmessagerecord(area, fval(web_getformdata('area')), true);
  if not mb_openmsgbase(area) then begin writeln('no base'); exit; end;
  mb_read(fval(web_getformdata('msg')));
  writeln('#', mb_getmsgnumber, ' from ', mb_getfromwho, ' to ', mb_gettowho, ' subj ',
          mb_getsubject, ' orig ', mb_getorigaddress, ' date ', mb_getdatestr);
  mb_doreadmessagetext;
  while not mb_endofmessage do writeln('| ', mb_getmessageline(79));
  mb_closemessagebase;
end.
)";

// The base read back through the message-base object: every message from 1
// to high in place, with the text its subject promises.
// Messages of other writers (subjects without "/") are collected in others.
void ExpectWholeBase(const std::string& path, int32_t expectedHigh, int32_t lines,
                     std::vector<std::string>* others = nullptr) {
  kiv::MsgBasePtr base;
  // ASSERT needs a function returning void and leaves only this helper, so after a failure here
  // the calling test still goes on.
  ASSERT_TRUE(kiv::OpenOrCreateBase(std::string("J").append(path), base));
  const int32_t high = base->GetHighMsgNum();
  // A negative expectedHigh means that the caller cannot know the number of messages beforehand;
  // the walk below still checks the base against its own high number.
  if (expectedHigh >= 0) {
    EXPECT_EQ(high, expectedHigh);
    EXPECT_EQ(base->CountMessages(), expectedHigh);
  }
  int32_t n = 0;
  for (base->GoTo(1); base->IsFound(); base->GoNext()) {
    ++n;
    // Nothing is deleted in these tests, so the walk must meet 1, 2, 3 and so on; a gap or a
    // repeated number shows up at once.
    ASSERT_EQ(base->GetMsgNum(), n);
    base->ReadHeader();
    const std::string subject = base->GetSubject();  // "proc/number"
    const std::size_t slash = subject.find('/');
    // A subject without "/" is accepted only when the caller passed others; otherwise it falls
    // through to the assertion below and fails.
    if (slash == std::string::npos && others != nullptr) {
      others->push_back(subject);
      continue;
    }
    ASSERT_NE(slash, std::string::npos) << n;
    const std::string proc = subject.substr(0, slash), k = subject.substr(slash + 1);
    std::string expected;
    for (int32_t l = 1; l <= lines; ++l)
      expected += proc + " message " + k + " line " + std::to_string(l) + "\r";
    ASSERT_EQ(base->GetWholeText(), expected) << "message " << n;
  }
  // Catches a walk that stops early, before it reaches the high message number.
  EXPECT_EQ(n, high);
  kiv::CloseAndFreeBase(base);
}

// The fixture holds the board and the server running on it. Members are destroyed in reverse
// order, so peer_ goes before the board_ whose directory and base it was given; keep them declared
// in this order.
class JamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps GoogleTest from running the test body, so the tests
    // can use peer_ and the compiled scripts without checking them.
    if (!JamNntpdInstalled()) GTEST_SKIP() << "jamnntpd:i386 is not installed (./run-tests installs it)";
    std::string why;
    if (!IsolateNetwork(why)) GTEST_SKIP() << why;
    // The posting and reading queries name this area as area=1, and JamBase("kiv") gives the path
    // of the same base.
    board_.AddJamArea(1, 0, "kiv");
    board_.Compile("poster", kPoster);
    board_.Compile("reader", kReader);
    // jamnntpd does not create bases.
    kiv::MsgBasePtr base;
    ASSERT_TRUE(kiv::OpenOrCreateBase(std::string("J").append(board_.JamBase("kiv")), base));
    kiv::CloseAndFreeBase(base);
    peer_ = std::make_unique<JamNntpd>(board_.Dir(), kTag, board_.JamBase("kiv"));
    ASSERT_TRUE(peer_->Running());
  }

  // Returns an empty vector when the server does not answer 220. The block is read only after a
  // 220, because an error reply has no lines after it and waiting for them would upset the
  // session.
  std::vector<std::string> Article(NntpSession& s, int n) {
    if (s.Command("ARTICLE " + std::to_string(n)).rfind("220", 0) != 0) return {};
    return s.Block();
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string HeaderOf(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& l : lines) {
      // The first empty line ends the article's header, so a body line that looks like a header is
      // never returned. A missing header gives an empty string.
      if (l.empty()) break;
      if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    }
    return {};
  }

  void PostConcurrently(int processes, int posts);

  MsgBoard board_;
  std::unique_ptr<JamNntpd> peer_;
};

// Posts a message and a reply to it through the script, then checks the MSGID, the reply link and
// the names as the server shows them and as the base stores them.
TEST_F(JamPeer, ServesWhatKivwebPostedAndLinksTheReply) {
  EXPECT_EQ(board_.Run("poster", Query({{"area", "1"}, {"proc", "A"}, {"count", "1"}, {"lines", "3"},
                                        {"to", "Bob Berg"}, {"from", "Alice Andersson"},
                                        {"subj", "Peer test"}})),
            "posted 1\n");
  // With parent=1 the script first reads the MSGID out of message 1, posts the reply with it, and
  // then links message 1 to the new number.
  EXPECT_EQ(board_.Run("poster", Query({{"area", "1"}, {"proc", "B"}, {"count", "1"}, {"lines", "1"},
                                        {"to", "Alice Andersson"}, {"from", "Bob Berg"},
                                        {"subj", "Re: Peer test"}, {"parent", "1"}})),
            "posted 2\n");
  const std::string first = board_.Run("reader", "area=1&msg=1");
  const std::size_t at = first.find("\x01MSGID: ");
  ASSERT_NE(at, std::string::npos) << first;
  // "\x01MSGID: " is 8 characters long, so the value starts at at + 8 and runs up to the line end.
  // The server must show this same value for the message and as the REPLYID of its reply.
  const std::string msgid = first.substr(at + 8, first.find('\n', at) - at - 8);

  NntpSession s;
  ASSERT_TRUE(s.Connected());
  // The first 12 characters cover the count, the lowest and highest numbers, and the start of the
  // group name.
  EXPECT_EQ(s.Command(std::string("GROUP ") + kTag).substr(0, 12), "211 2 1 2 KI");
  const std::vector<std::string> a1 = Article(s, 1);
  EXPECT_EQ(HeaderOf(a1, "X-JAM-From"), "Alice Andersson <2:280/1>");
  EXPECT_EQ(HeaderOf(a1, "X-JAM-To"), "Bob Berg");
  EXPECT_EQ(HeaderOf(a1, "Subject"), "Peer test");
  EXPECT_EQ(HeaderOf(a1, "X-JAM-MSGID"), msgid);
  EXPECT_EQ(HeaderOf(a1, "X-JAM-PID"), "KivBBS/OS2 v0.10.rc1");
  EXPECT_TRUE(Has(a1, "A message 1 line 1"));
  EXPECT_TRUE(Has(a1, "A message 1 line 3"));
  const std::vector<std::string> a2 = Article(s, 2);
  // The server names the parent by message number and group tag, so a reply to message 1 refers to
  // "<1$KIV.TEST@JamNNTPd>".
  EXPECT_EQ(HeaderOf(a2, "References"), std::string("<1$") + kTag + "@JamNNTPd>");
  EXPECT_EQ(HeaderOf(a2, "X-JAM-REPLYID"), msgid);
  EXPECT_EQ(HeaderOf(a2, "X-JAM-To"), "Alice Andersson");
  // The parent points at its reply.
  EXPECT_NE(board_.Run("reader", "area=1&msg=1").find("#1 from Alice Andersson"), std::string::npos);
  kiv::MsgBasePtr base;
  ASSERT_TRUE(kiv::OpenOrCreateBase(std::string("J").append(board_.JamBase("kiv")), base));
  base->GoTo(1);
  base->ReadHeader();
  // Both ends of the link are checked: message 1 holds 2 as its first reply and message 2 holds 1
  // as its parent.
  EXPECT_EQ(base->GetFirstReply(), 2);
  base->GoTo(2);
  base->ReadHeader();
  EXPECT_EQ(base->GetReplyTo(), 1);
  s.Command("QUIT");
}

TEST_F(JamPeer, ReadsWhatJamnntpdStored) {
  {
    NntpSession s;
    ASSERT_TRUE(s.Connected());
    // The newsreader has no header for the receiver, so the name goes into a "To:" line at the top
    // of the body. The checks below expect it back as the receiver.
    EXPECT_EQ(s.Post({"From: Carol Carlsson <carol@example.org>", std::string("Newsgroups: ") + kTag,
                      "Subject: From the newsreader", "", "To: Dave Dahl", "", "Hello Dave,",
                      "a second line."})
                  .substr(0, 3),
              "240");
    s.Command("QUIT");
  }
  const std::string out = board_.Run("reader", "area=1&msg=1");
  EXPECT_NE(out.find("#1 from Carol Carlsson to Dave Dahl subj From the newsreader orig 2:280/1 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("| \x01MSGID: 2:280/1 "), std::string::npos);
  EXPECT_NE(out.find("| \x01REPLYADDR carol@example.org\n"), std::string::npos);
  EXPECT_NE(out.find("| \x01PID: JamNNTPd/Linux 1\n"), std::string::npos);
  EXPECT_NE(out.find("| Hello Dave,\n| a second line.\n"), std::string::npos);
  // Kludges must be read before the text, even though another program stored them.
  EXPECT_LT(out.find("\x01PID"), out.find("Hello Dave"));
}

// Runs the given number of posting processes while a thread keeps reading through the server, then
// checks the whole base from both sides.
void JamPeer::PostConcurrently(int processes, int posts) {
  constexpr int kLines = 40;
  std::atomic<bool> posting{true};
  std::atomic<int> reads{0}, failures{0};
  // The thread counts its failures in atomics, and the main thread judges them after join. A
  // refused XOVER or ARTICLE is not counted, since the area may still be empty.
  std::thread reader([&] {
    while (posting) {
      // A new session for each pass makes the server take up the area afresh while it is growing.
      NntpSession s;
      if (!s.Connected()) {
        ++failures;
        continue;
      }
      if (s.Command(std::string("GROUP ") + kTag).rfind("211", 0) != 0) ++failures;
      if (s.Command("XOVER 1-").rfind("224", 0) == 0) s.Block();
      if (s.Command("ARTICLE 1").rfind("220", 0) == 0) s.Block();
      ++reads;
      s.Command("QUIT");
    }
  });
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    const std::string proc = std::string("P").append(std::to_string(p));
    // The processes are started in one loop and waited for in another; waiting here would run them
    // one after the other.
    pids.push_back(StartKivweb(board_, "poster",
                               Query({{"area", "1"}, {"proc", proc}, {"count", std::to_string(posts)},
                                      {"lines", std::to_string(kLines)}, {"to", "All"},
                                      {"from", proc}})));
  }
  int exits = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Counts only processes that ended by themselves with status 0; one ended by a signal does not
    // count.
    exits += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Cleared only after the last poster has ended, so the reads overlap the posting; the thread
  // leaves its loop after the pass it is in.
  posting = false;
  reader.join();
  EXPECT_EQ(exits, processes);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);

  const int total = processes * posts;
  ExpectWholeBase(board_.JamBase("kiv"), total, kLines);
  NntpSession s;
  ASSERT_TRUE(s.Connected());
  const std::string n = std::to_string(total);
  EXPECT_EQ(s.Command(std::string("GROUP ") + kTag), "211 " + n + " 1 " + n + " " + kTag + " Group selected");
  ASSERT_EQ(s.Command("XOVER 1-").substr(0, 3), "224");
  EXPECT_EQ(s.Block().size(), static_cast<std::size_t>(total));
  const std::vector<std::string> last = Article(s, total);
  EXPECT_TRUE(Has(last, HeaderOf(last, "Subject").substr(0, HeaderOf(last, "Subject").find('/')) +
                            " message " + HeaderOf(last, "Subject").substr(HeaderOf(last, "Subject").find('/') + 1) +
                            " line 40"));
}

// Few processes with long runs, 8 * 50 = 400 messages.
TEST_F(JamPeer, EightPostersOfFiftyWhileJamnntpdReads) { PostConcurrently(8, 50); }

// Also 400 messages, but from 100 processes, so that many more of them compete for the base at
// once.
TEST_F(JamPeer, HundredPostersAtOnce) { PostConcurrently(100, 4); }

TEST_F(JamPeer, KivwebAndJamnntpdWriteAtTheSameTime) {
  // jamnntpd locks byte 0 of the .jhr with a classic fcntl lock, KivWEB with
  // an open-file-description lock on the same byte: the two exclude each other.
  constexpr int kProcesses = 4, kPosts = 25, kLines = 10, kArticles = 30;
  // Only the poster thread touches this vector until join, and the main thread reads it
  // afterwards, so it needs no lock.
  std::vector<std::string> accepted;
  std::thread poster([&] {
    for (int i = 0; i < kArticles; ++i) {
      NntpSession s;
      if (!s.Connected()) continue;
      // Subjects "N0" to "N29" have no "/", which is how ExpectWholeBase tells them from script
      // posts such as "P0/1".
      const std::string subject = std::string("N").append(std::to_string(i));
      if (s.Post({"From: Nora News <nora@example.org>", std::string("Newsgroups: ") + kTag,
                  "Subject: " + subject, "", "nntp " + subject})
              .rfind("240", 0) == 0)
        accepted.push_back(subject);
      s.Command("QUIT");
    }
  });
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string proc = std::string("P").append(std::to_string(p));
    pids.push_back(StartKivweb(board_, "poster",
                               Query({{"area", "1"}, {"proc", proc}, {"count", std::to_string(kPosts)},
                                      {"lines", std::to_string(kLines)}, {"to", "All"},
                                      {"from", proc}})));
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  poster.join();
  EXPECT_GT(accepted.size(), 0u);
  std::vector<std::string> others;
  ExpectWholeBase(board_.JamBase("kiv"), -1, kLines, &others);
  std::sort(accepted.begin(), accepted.end());
  std::sort(others.begin(), others.end());
  // Sorted lists are compared because the order of arrival is open. Equality means that every
  // accepted article is there exactly once.
  EXPECT_EQ(others, accepted);
  kiv::MsgBasePtr base;
  ASSERT_TRUE(kiv::OpenOrCreateBase(std::string("J").append(board_.JamBase("kiv")), base));
  // The exit status of the posters is not looked at above; a lost post shows here, since 4 * 25 =
  // 100 script messages plus the accepted articles must be present.
  EXPECT_EQ(base->GetHighMsgNum(), static_cast<int32_t>(kProcesses * kPosts + accepted.size()));
  EXPECT_EQ(base->CountMessages(), base->GetHighMsgNum());
  kiv::CloseAndFreeBase(base);
}

TEST_F(JamPeer, PostKilledHalfWayLeavesAReadableBase) {
  // Long texts, so that a kill lands inside text, header or index writes.
  constexpr int kLines = 3000;
  int32_t high = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = StartKivweb(board_, "poster",
                                  Query({{"area", "1"}, {"proc", std::string("K").append(std::to_string(round))},
                                         {"count", "50"}, {"lines", std::to_string(kLines)},
                                         {"to", "All"}, {"from", "Killed"}}));
    // The delay grows from 30 to 145 milliseconds over the six rounds, so the kill falls at
    // different points of the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 23 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // How many posts got through is unknown, but those that count as messages must have their
    // complete text.
    ExpectWholeBase(board_.JamBase("kiv"), -1, kLines);
    kiv::MsgBasePtr base;
    ASSERT_TRUE(kiv::OpenOrCreateBase(std::string("J").append(board_.JamBase("kiv")), base));
    const int32_t now = base->GetHighMsgNum();
    kiv::CloseAndFreeBase(base);
    // A killed post must not take back messages that an earlier round had finished.
    EXPECT_GE(now, high);
    NntpSession s;
    ASSERT_TRUE(s.Connected());
    ASSERT_EQ(s.Command(std::string("GROUP ") + kTag).substr(0, 3), "211");
    // Tries the last three articles, nearest to the kill. If nothing was posted yet, now is 0 and
    // the loop does not run.
    for (int32_t n = std::max(1, now - 2); n <= now; ++n) EXPECT_FALSE(Article(s, n).empty()) << n;
    s.Command("QUIT");

    // The next post takes the next number; no work file is left behind.
    EXPECT_EQ(board_.Run("poster", Query({{"area", "1"}, {"proc", std::string("N").append(std::to_string(round))},
                                          {"count", "1"}, {"lines", std::to_string(kLines)},
                                          {"to", "All"}, {"from", "Next"}})),
              "posted " + std::to_string(now + 1) + "\n");
    high = now + 1;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(board_.Dir()))
      if (e.is_regular_file()) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    // The list is exact, so one extra file in the board's directory fails the test. The iterator
    // does not go into subdirectories.
    EXPECT_EQ(files, (std::vector<std::string>{"allow", "config.kiv", "config.ra", "groups",
                                               "jamnntpd.log", "messages.kiv", "messages.ra",
                                               "poster.kvm", "reader.kvm", "users"}));
  }
  // Checks the post made at the end of the last round, which no later round looks at.
  ExpectWholeBase(board_.JamBase("kiv"), -1, kLines);
}

}  // namespace
}  // namespace kivtest
