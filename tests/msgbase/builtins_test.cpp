// Every group of mb_* built-ins through one script run by kivweb: the text
// line buffer, writing a message field by field, reading it back, header
// and text rewrites, area helpers, the mark list, form fields and HTML.
#include <gtest/gtest.h>

#include <string>

#include "msgboard.h"

namespace kivtest {
namespace {

// One Pascal script calls the built-ins in an order where later steps lean on earlier ones, and
// prints a labelled line for most groups. The line buffer comes first and is emptied again. Then
// message 1 is written to area 1 through the open base, read back, changed and rewritten, and the
// base is closed. Only then do the area helpers run, and they count and finally delete that same
// message. The test compares the whole output at once, so moving a call can change the lines after
// it.
const char kOps[] = R"(program ops;
{$I board}
type tNews = record w: array[1..100] of longint; end;
var area: tMsgArea; news: tNews; ok: boolean; n, c, l, h: integer; s: string;
begin
  mb_strbuf_init;
  mb_strbuf_add('a'); mb_strbuf_add('b'); mb_strbuf_add('c');
  mb_strbuf_put(5, 'e');
  writeln('buf ', mb_strbuf_count, ' [', mb_strbuf_get(4), '] ', mb_strbuf_get(5), ' ', mb_getmsglines);
  mb_strbuf_delete(2);
  writeln('del ', mb_strbuf_count, ' ', mb_strbuf_get(2));
  mb_strbuf_put(6001, 'x');
  mb_strbuf_clear;
  writeln('clear ', mb_strbuf_count);

  writeln('none ', mb_getmsgnumber, ' [', mb_getfromwho, ']');
  ok := getmessagerecord(area, 1, true);
  writeln('open ', mb_openmsgbase(area));
  mb_settowho('Bob'); mb_setfromwho('Alice'); mb_setsubject('Fields');
  mb_setreturnreceipt(true); mb_setprivate(true); mb_setcrashmail(true);
  mb_setdatestr('01-02-03'); mb_settimestr('04:05:06');
  mb_setdestaddress('2:280/9'); mb_setorigaddress('2:280/1.3');
  mb_addmessageline('hello');
  mb_addmessage(area);
  writeln('added ', mb_getmsgnumber, ' ', mb_gethighmsgnum);
  mb_read(1);
  writeln(mb_getfromwho, ' ', mb_gettowho, ' ', mb_getsubject, ' ', mb_getdatestr, ' ',
          mb_gettimestr, ' ', mb_getorigaddress, ' ', mb_getdestaddress);
  writeln(mb_getreturnreceipt, ' ', mb_getprivate, ' ', mb_getcrashmail, ' ', mb_getkillsent,
          ' ', mb_getattachment, ' ', mb_getmarkassent, ' ', mb_getreplyreceipt, ' ',
          mb_getmarkasreceived);
  writeln('whole [', mb_getmessageline(-1), ']');
  mb_setreceived(true); mb_setreplyfirst(5); mb_setreplynext(6); mb_setreplyto(7);
  mb_write(1);
  mb_resetmessageptr;
  mb_strbuf_init; mb_strbuf_add('new text');
  writeln('rewrite ', mb_updatemsgtext);
  mb_write(1);
  mb_read(1);
  mb_doreadmessagetext;
  writeln(mb_getmarkasreceived, ' ', mb_getreplyfirst, ' ', mb_getreplynext, ' ',
          mb_getreplyto, ' [', mb_getmessageline(79), '] ', mb_endofmessage);
  mb_read(2);
  writeln('past ', mb_messagefound);
  mb_setsubject('Not written');
  mb_write(0);
  mb_read(1);
  writeln('kept ', mb_getsubject);
  mb_closemessagebase;

  writeln('new ', mb_hasnewmail(area), ' ', mb_getlastread(area), ' ', mb_getareaaddress(1),
          ' ', mb_getnetmailboard);
  mb_getmsgareastats(area, c, l, h);
  writeln('stats ', c, ' ', l, ' ', h);
  mb_silentdeletemsg(1, 1, true);
  mb_getmsgareastats(area, c, l, h);
  writeln('kept ', c);
  mb_silentdeletemsg(1, 1, false);
  mb_getmsgareastats(area, c, l, h);
  writeln('deleted ', c, ' ', mb_hasnewmail(area));

  mb_addtomarklist(1, 2); mb_addtomarklist(1, 2);
  writeln('mark ', mb_inmarkedlist(1, 2), ' ', mb_inmarkedlist(2, 1));
  news.w[1] := 7; news.w[100] := 9;
  getnewsarticleheader(news);
  writeln('news ', news.w[1], ' ', news.w[100]);
  writeln('edit ', mb_allowedit(area, 'Alice'));
  mb_form_to_strbuf('body', false);
  writeln('form ', mb_strbuf_count, ' ', mb_strbuf_get(1), ' ', mb_strbuf_get(2));
  mb_form_to_strbuf('body', true);
  writeln('raw ', mb_strbuf_get(2));
  writeln('html ', mb_htmlstring('<b> x'));
end.
)";

// The script must be compiled before it is run under the same name, and both areas must exist by
// the time it runs, since it opens area 1 and asks for the netmail board.
TEST(MsgBaseBuiltins, EveryGroupThroughAScript) {
  MsgBoard board;
  board.AddJamArea(1, 0, "local");
  // The second argument differs from area 1's, and mb_getnetmailboard prints 2, this area's
  // number.
  board.AddJamArea(2, 1, "net");
  board.Compile("ops", kOps);
  // The form field holds two lines parted by a carriage return and line feed, so mb_form_to_strbuf
  // fills two slots. The second starts with a tag to tell the escaping call from the raw one.
  const std::string out = board.Run("ops", Query({{"body", "line one\r\n<i>two"}}));
  EXPECT_EQ(out,
            "buf 5 [] e 5\n"
            "del 4 c\n"
            "clear 0\n"
            "none 0 []\n"
            "open TRUE\n"
            "added 1 1\n"
            "Alice Bob Fields 01-02-03 04:05 2:280/1.3 2:280/9\n"
            "TRUE TRUE TRUE FALSE FALSE FALSE FALSE FALSE\n"
            "whole [hello\r]\n"
            "rewrite 0\n"
            "TRUE 5 6 7 [new text] TRUE\n"
            "past FALSE\n"
            "kept Fields\n"
            "new TRUE 0 2:280/1.0 2\n"
            "stats 1 1 1\n"
            "kept 1\n"
            "deleted 0 FALSE\n"
            "mark TRUE FALSE\n"
            "news 0 0\n"
            "edit FALSE\n"
            "form 2 line one &lt;i>two\n"
            "raw <i>two\n"
            "html &lt;b&gt;&nbsp;x\n");
}

}  // namespace
}  // namespace kivtest
