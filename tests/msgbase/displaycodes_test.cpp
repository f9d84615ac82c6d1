// Display codes as kivweb runs them with the message bases installed: the
// counts of the user's current message area, and the lines of a file
// posted with mb_postfile.
#include <gtest/gtest.h>

#include <string>

#include "msgboard.h"

namespace kivtest {
namespace {

// Posts field count messages to area 1, then moves the session user to
// field area and expands the codes of field text.
const char kCodes[] = R"(program codes;
{$I board}
var u: tUserRecord; ext: tUserExt; n, k: integer;
begin
  for k := 1 to fval(web_getformdata('count')) do begin
    mb_strbuf_init;
    mb_strbuf_add('Text');
    mb_postmessage(fval(web_getformdata('post')), 'All', 'Sysop', 'Hello', '', '', '', false, false, false, false, false, false, n);
  end;
  getuserrecord(u, ext);
  u.name := 'Joe Sysop';
  u.msgarea := fval(web_getformdata('area'));
  setuserrecord(u, ext);
  writeln(kivcodestr(web_getformdata('text')));
end.
)";

// Posts file posted.txt to area 2, then lists that area's text.
const char kPostFile[] = R"(program postfile;
{$I board}
var u: tUserRecord; ext: tUserExt; area: tMsgArea; ok: boolean;
begin
  getuserrecord(u, ext);
  u.name := 'Joe Sysop';
  setuserrecord(u, ext);
  mb_postfile(2, 'Sysop', 'Joe', 'Your file', 'posted.txt');
  ok := getmessagerecord(area, 2, true);
  if mb_openmsgbase(area) then begin
    mb_read(1);
    mb_doreadmessagetext;
    while not mb_endofmessage do writeln('| ', mb_getmessageline(79));
    mb_closemessagebase;
  end;
end.
)";

TEST(DisplayCodesWithMessageBases, CountsOfTheCurrentJamArea) {
  MsgBoard board;
  board.AddJamArea(1, 0, "general");
  board.AddJamArea(2, 0, "empty");
  board.Compile("codes", kCodes);
  EXPECT_EQ(board.Run("codes", Query({{"post", "1"}, {"count", "3"}, {"area", "1"},
                                      {"text", "|KY: |K0 from |KD to |KE, [|K,,,,0]"}})),
            "general: 3 from 1 to 3, [   3]\n");
  // Another area of the same user: its own counts; no area: zeros.
  EXPECT_EQ(board.Run("codes", Query({{"post", "1"}, {"count", "1"}, {"area", "2"}, {"text", "|KY |K0 |KD |KE"}})),
            "empty 0 0 0\n");
  EXPECT_EQ(board.Run("codes", Query({{"post", "1"}, {"count", "0"}, {"area", "1"}, {"text", "|K0 |KE"}})),
            "4 4\n");
  EXPECT_EQ(board.Run("codes", Query({{"post", "1"}, {"count", "0"}, {"area", "0"}, {"text", "[|KY] |K0"}})),
            "[] 0\n");
}

TEST(DisplayCodesWithMessageBases, CountsOfTheCurrentHudsonArea) {
  MsgBoard board;
  board.AddJamArea(1, 0, "general");
  board.AddArea({.number = 3, .name = "Hudson board", .basePath = "", .origin = ""});
  board.AddArea({.number = 4, .name = "Other board", .basePath = "", .origin = ""});
  board.Compile("codes", kCodes);
  EXPECT_EQ(board.Run("codes", Query({{"post", "4"}, {"count", "2"}, {"area", "4"},
                                      {"text", "|KY |K0 |KD |KE"}})),
            "Other board 2 1 2\n");
  // Board 3 shares the files: its messages are numbered after board 4's.
  EXPECT_EQ(board.Run("codes", Query({{"post", "3"}, {"count", "3"}, {"area", "3"},
                                      {"text", "|KY |K0 |KD |KE"}})),
            "Hudson board 3 3 5\n");
}

TEST(DisplayCodesWithMessageBases, PostedFilesCarryLiveValues) {
  MsgBoard board;
  board.AddJamArea(1, 0, "general");
  board.AddJamArea(2, 0, "private");
  WriteFile(board.Path("posted.txt"), "Dear |FA\r\nYour name is |FA.\r\nNode |KW, [|F,,,,O].\r\n");
  board.Compile("postfile", kPostFile);
  const std::string out = board.Run("postfile");
  EXPECT_NE(out.find("| Dear Joe Sysop\n| Your name is Joe Sysop.\n| Node 1, [   0].\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kivtest
