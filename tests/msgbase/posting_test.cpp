// Posting, reading, replying, marking and deleting through scripts run by
// the kivweb program: the mb_* built-ins on JAM areas of a real board.
#include <gtest/gtest.h>

#include <string>

#include "bbsdata/record.h"
#include "msgbase/jam.h"
#include "msgboard.h"
#include "support/crc.h"

namespace kivtest {
namespace {

// Posts one message: fields area, to, from, subj, lines (a count), reply.
const char kPost[] = R"(program post;
var n, k, count: integer;
begin
  n := 0;
  mb_strbuf_init;
  count := fval(web_getformdata('lines'));
  for k := 1 to count do mb_strbuf_add('Line ' + leadingzero(k, 1) + ' of the text');
  mb_postmessage(fval(web_getformdata('area')), web_getformdata('to'), web_getformdata('from'),
                 web_getformdata('subj'), '', '', web_getformdata('reply'),
                 false, false, false, false, false, false, n);
  writeln('posted ', n);
end.
)";

// Lists every message of area param 1 with its header and text lines.
const char kRead[] = R"(program readarea;
{$I board}
var area: tMsgArea; ok: boolean;
begin
  ok := getmessagerecord(area, fval(web_getformdata('area')), true);
  if not mb_openmsgbase(area) then begin writeln('no base'); exit; end;
  writeln('high ', mb_gethighmsgnum, ' active ', mb_getactivemsgnum);
  mb_read(1);
  while mb_messagefound do begin
    writeln('#', mb_getmsgnumber, ' from ', mb_getfromwho, ' to ', mb_gettowho, ' subj ',
            mb_getsubject, ' orig ', mb_getorigaddress, ' replyto ', mb_getreplyto,
            ' first ', mb_getreplyfirst, ' next ', mb_getreplynext);
    mb_doreadmessagetext;
    while not mb_endofmessage do writeln('| ', mb_getmessageline(79));
    mb_getnext;
  end;
  mb_closemessagebase;
end.
)";

// GoogleTest builds a new fixture object for each test, so each one starts with its own board,
// empty bases and message numbers from 1.
class Posting : public ::testing::Test {
 protected:
  void SetUp() override {
    // One area of each kind: local, echomail and netmail. Only the echo area has 0x01, the tear
    // and origin lines, so the first two areas can be compared on that point.
    board_.AddJamArea(1, 0, "local");
    board_.AddJamArea(2, 2, "echo", 0x01);
    board_.AddJamArea(3, 1, "net");
    board_.Compile("post", kPost);
    board_.Compile("readarea", kRead);
  }
  MsgBoard board_;
};

// Goes from posting to reading through separate program runs, so whatever readarea prints must
// have come from the files on disk.
TEST_F(Posting, PostedMessagesReadBackWithKludgesTearAndOrigin) {
  EXPECT_EQ(board_.Run("post", Query({{"area", "1"}, {"to", "All"}, {"from", "Sysop"},
                                      {"subj", "Hello"}, {"lines", "2"}})),
            "posted 1\n");
  // The number is 1 again although area 1 already has a message: each base counts for itself. The
  // reply that follows becomes 2.
  EXPECT_EQ(board_.Run("post", Query({{"area", "2"}, {"to", "Bob"}, {"from", "Alice"},
                                      {"subj", "Echo"}, {"lines", "1"}})),
            "posted 1\n");
  EXPECT_EQ(board_.Run("post", Query({{"area", "2"}, {"to", "Alice"}, {"from", "Bob"},
                                      {"subj", "Re: Echo"}, {"lines", "1"},
                                      {"reply", "2:280/1 00000001"}})),
            "posted 2\n");
  // The first match covers the counts and the header line together. Sender, recipient and subject
  // come from the form fields, while the origin address is the board's first configured one.
  const std::string local = board_.Run("readarea", "area=1");
  EXPECT_NE(local.find("high 1 active 1\n#1 from Sysop to All subj Hello orig 2:280/1 replyto 0"),
            std::string::npos)
      << local;
  // The match stops after the address in the MSGID, leaving the serial number that follows it
  // open.
  EXPECT_NE(local.find("| \x01PID: KivBBS/OS2 v0.10.rc1\n| \x01MSGID: 2:280/1 "), std::string::npos);
  EXPECT_NE(local.find("| Line 1 of the text\n| Line 2 of the text\n"), std::string::npos);
  // Area 1 lacks the 0x01 attribute, so no origin line may appear.
  EXPECT_EQ(local.find("Origin"), std::string::npos);
  const std::string echo = board_.Run("readarea", "area=2");
  // The area's own origin text is empty, so the line from the board's configuration is used, with
  // the main address in brackets. The tear line has to come directly after the text.
  EXPECT_NE(echo.find("| Line 1 of the text\n| ---\n|  * Origin: The Test Board (2:280/1)\n"),
            std::string::npos)
      << echo;
  // The reply identifier is a fixed string, not one read from message 1. This shows that the
  // field's text reaches the kludge line unchanged.
  EXPECT_NE(echo.find("| \x01REPLY: 2:280/1 00000001\n"), std::string::npos);
  // Echomail is listed for the tosser.
  EXPECT_EQ(ReadFile(board_.Path("msgbase/echomail.jam")),
            board_.JamBase("echo") + " 1\r\n" + board_.JamBase("echo") + " 2\r\n");
}

// Neither area 0 nor area 9 exists on this board. The number is passed as a variable that a
// successful post would overwrite; starting at 77, it shows that both calls left it alone.
TEST_F(Posting, AreaZeroPostsNothingAndLeavesTheNumber) {
  board_.Compile("zero", R"(program zero;
var n: integer;
begin
  n := 77;
  mb_strbuf_init; mb_strbuf_add('x');
  mb_postmessage(0, 'a', 'b', 'c', '', '', '', false, false, false, false, false, false, n);
  mb_postmessage(9, 'a', 'b', 'c', '', '', '', false, false, false, false, false, false, n);
  writeln(n);
end.
)");
  EXPECT_EQ(board_.Run("zero"), "77\n");
}

}  // namespace
}  // namespace kivtest
