// What the built-in reference promises a script author, checked on pages
// run by kivweb under CGI on a board made by kvboard: file listings and
// descriptions, message headers and texts in the three formats, string and
// date helpers, cookies, the error page's parameters, form bodies of both
// encodings, the system log's lines and the CGI/console decision.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "author_board.h"
#include "testutil.h"

namespace {

using kivtest::AuthorBoard;
using kivtest::ChildResult;
using kivtest::RunProgram;

const char kHelpers[] = R"(program helpers;
{$I board}
var
  hdr: tFilesHdr;
  area: tMsgArea;
  n, i, code: integer;
  s: string;
begin
  web_openoutput('text/plain');
  // File area 1: which records a listing shows, and a description's lines.
  if fb_openfilebase(1) then begin
    fb_read(2);
    fb_gethdrrecord(hdr);
    n := hdr.attribute;
    setbit(n, 0);  // deleted
    hdr.attribute := n;
    fb_sethdrrecord(hdr);
    fb_write(2);
    hdr.name := '';
    fb_addrecord(hdr);                     // a comment record
    for n := 0 to fb_totalrecords - 1 do
      if fb_read(n) then writeln('list [', fb_getshortname, '] ', fb_unlistedfile);
    fb_read(1);
    fb_doreaddescription;
    while not fb_endofdesc do writeln('desc [', fb_getdescline(34), ']');
    fb_closefilebase
  end;
  // The header fields mb_write keeps and changes, JAM (1) and Hudson (4).
  for i := 1 to 2 do begin
    if i = 1 then n := 1 else n := 4;
    if getmessagerecord(area, n, true) and mb_openmsgbase(area) then begin
      mb_read(1);
      mb_setsubject('Changed');
      mb_setprivate(true);
      mb_write(1);
      mb_read(1);
      writeln('write ', n, ' [', mb_getsubject, '] ', mb_getprivate);
      mb_closemessagebase
    end
  end;
  // Rewriting a text: JAM stores it, Squish (5) cannot.
  for i := 1 to 2 do begin
    if i = 1 then n := 1 else n := 5;
    if getmessagerecord(area, n, true) and mb_openmsgbase(area) then begin
      mb_read(1);
      mb_resetmessageptr;
      mb_strbuf_init;
      mb_strbuf_add('Edited text');
      code := mb_updatemsgtext;
      mb_write(1);
      mb_read(1);
      mb_doreadmessagetext;
      s := mb_getmessageline(79);
      while (copy(s, 1, 1) = chr(1)) and not mb_endofmessage do s := mb_getmessageline(79);
      writeln('edit ', n, ' ', code, ' [', s, ']');
      mb_closemessagebase
    end
  end;
  writeln('slash [', asciistr(slashstr('a]b}c\')), '] [', forceback('/bbs/files'), ']');
  writeln('date [', formatdatestring('13-45-99', 8, 1), '] [', formatdatestring('00-10-99', 5, 1),
    '] [', formatdatestring('xx-10-99', 5, 1), '] [', formatdatestring('03-07-99', 8, 1), ']');
  writeln('html ', mb_htmlstring('<b>bold</b> & http://x.org/?a=1&b=2'));
  writeln('html ', mb_htmlstring('%253Cimg src=x%253E ' + chr(196) + chr(130)));
  writeln('now ', web_getdatetime);
  writeln('field ', slashstr(web_getformdata('t')));
  writeln('cookie [', web_getcookie('late'), '] ', length(web_getcookie('big')));
  mb_strbuf_init;
  mb_form_to_strbuf('body', false);
  for n := 1 to mb_strbuf_count do writeln('line [', mb_strbuf_get(n), ']');
  writeln('skipped [', web_getformdata('kiv_skippedfiles'), '] ', web_foundfield('upload'));
end.
)";

class ScriptAuthor : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(board_.Page("helpers", kHelpers), ""); }
  std::vector<std::string> Lines(const std::string& body, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : kivtest::SplitLines(body))
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }
  AuthorBoard board_;
};

TEST_F(ScriptAuthor, FileListingsMessageHeadersTextsAndHelpers) {
  const std::string body = board_.Run("helpers", "&t=%E9%41%2541");
  // True means "list it": comments too; the deleted file not.
  EXPECT_EQ(Lines(body, "list "), (std::vector<std::string>{"[README.TXT] TRUE", "[KIVWEB.ZIP] TRUE",
                                                             "[NODELIST.Z99] FALSE", "[] TRUE"}));
  // Cut only after punctuation (the line end after the cut goes with it);
  // a line without any runs past the width.
  EXPECT_EQ(Lines(body, "desc "),
            (std::vector<std::string>{"[KivWEB - the web gateway of KivBBS.]",
                                      "[Serves the board's messages and files]", "[to any browser.]"}));
  // JAM keeps the subject (a subfield), Hudson writes it.
  EXPECT_EQ(Lines(body, "write "),
            (std::vector<std::string>{"1 [Welcome to the board] TRUE", "4 [Changed] TRUE"}));
  EXPECT_EQ(Lines(body, "edit "),
            (std::vector<std::string>{"1 0 [Edited text]",
                                      "5 50 [A Squish message base, read through the same pages.]"}));
  EXPECT_NE(body.find("!! Not implemented for this message base !!"), std::string::npos);
  EXPECT_EQ(Lines(body, "slash "), (std::vector<std::string>{"[a]]b}}c\\] [/bbs/files/]"}));
  EXPECT_EQ(Lines(body, "date "), (std::vector<std::string>{"[45-\?\?\?-1999] [] [] [07-Mar-1999]"}));
  EXPECT_EQ(Lines(body, "html "),
            (std::vector<std::string>{
                "&lt;b&gt;bold&lt;/b&gt;&nbsp;&&nbsp;<A HREF=\"http://x.org/?a=1\">http://x.org/?a=1</A>&b=2",
                "%3Cimg&nbsp;src=x%3E&nbsp;&#9472;&eacute;"}));
  const std::vector<std::string> now = Lines(body, "now ");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(std::regex_match(now[0], std::regex("[A-Z][a-z]+day, [0-9]{1,2}-[A-Z][a-z]{2}-[0-9]{4} "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+[0-9]{4}")))
      << now[0];
  // Every escape decoded, once.
  EXPECT_EQ(Lines(body, "field "), (std::vector<std::string>{"\\E9A%41"}));
}

TEST_F(ScriptAuthor, CookiesAnywhereInTheHeaderAndTheErrorPagesWords) {
  const std::string cookies = "HTTP_COOKIE=" + std::string(300, 'x') + "=1; big=" + std::string(300, 'b') +
                              "; late=found";
  const std::string body = board_.Run("helpers", "", {cookies});
  EXPECT_EQ(Lines(body, "cookie "), (std::vector<std::string>{"[found] 255"}));

  ASSERT_EQ(board_.Page("fails", "program fails;\nbegin\n"
                                 "  web_runerrorscript(7, 'one two;three');\nend.\n"),
            "");
  EXPECT_NE(board_.Run("fails").find("one two three"), std::string::npos);
}

TEST_F(ScriptAuthor, TheSitesFormTextIsDecodedOnce) {
  ASSERT_EQ(board_.Page("formtext", "program formtext;\n{$I board}\n{$I page}\nbegin\n"
                                    "  web_openoutput('text/plain');\n"
                                    "  writeln('[', esc(formtext('t')), ']');\nend.\n"),
            "");
  // Typed "%41 %E9" and "é" (UTF-8): the escapes the browser made are
  // undone once, so the typed ones stay text.
  EXPECT_EQ(board_.Run("formtext", "&t=%2541+%25E9+%C3%A9"), "[%41 %E9 &#233;]\r\n");
}

// The site's escaping built-in against the escaping written out in
// Kivscript, character by character, and its 255-character cut.
TEST_F(ScriptAuthor, BoardTextAsHtmlMatchesTheScriptedEscapingAndNeverCutsAnEntity) {
  ASSERT_EQ(board_.Page("escape", R"(program escape;
{$I board}
{$I page}
function slowesc(s: string): string;
var i, c: integer; r: string;
begin
  r := '';
  for i := 1 to length(s) do begin
    c := ord(s[i]);
    loadcp437;
    if c >= 128 then r := r + '&#' + inttostr(cp437[c]) + ';'
    else if c = 60 then r := r + '&lt;'
    else if c = 62 then r := r + '&gt;'
    else if c = 38 then r := r + '&amp;'
    else if c = 34 then r := r + '&quot;'
    else if c = 39 then r := r + '&#39;'
    else if c < 32 then r := r + ' '
    else r := r + s[i]
  end;
  slowesc := r
end;
var i, bad: integer; s: string;
begin
  web_openoutput('text/plain');
  bad := 0;
  for i := 1 to 255 do
    if web_escapehtml('a' + chr(i) + 'z') <> slowesc('a' + chr(i) + 'z') then begin
      writeln('differs at ', i, ': ', web_escapehtml(chr(i)), ' ', slowesc(chr(i)));
      bad := bad + 1
    end;
  writeln('bad ', bad);
  s := '';
  for i := 1 to 100 do s := s + '<';
  writeln('lt ', length(web_escapehtml(s)), ' ', copy(web_escapehtml(s), 249, 10));
  s := 'abc';
  for i := 1 to 84 do s := s + chr(130);
  writeln('e9 ', length(web_escapehtml(s)), ' ', copy(web_escapehtml(s), 250, 20));
  writeln('site [', esc('Tom & "Jerry" <o''k>'), ']');
end.
)"),
            "");
  EXPECT_EQ(board_.Run("escape", ""),
            "bad 0\r\nlt 252 &lt;\r\ne9 255 &#233;\r\n"
            "site [Tom &amp; &quot;Jerry&quot; &lt;o&#39;k&gt;]\r\n");
}

TEST_F(ScriptAuthor, FormBodiesLineEndsAndMultipart) {
  ChildResult r = board_.Cgi("action=3&script=helpers", "body=one%0Atwo%0D%0Athree%0D%0A%0Afive");
  EXPECT_EQ(Lines(r.out, "line "), (std::vector<std::string>{"[one]", "[two]", "[three]", "[]", "[five]"}));

  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n3\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"script\"\r\n\r\nhelpers\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n100% <sure>" + std::string(240, '%') + "\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile\r\nbytes\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nfirst\r\nsecond\nthird\r\n"
      "--XyZ--\r\n";
  r = board_.Cgi("", multipart, "multipart/form-data; boundary=XyZ");
  // As typed: 251 characters, "%" signs and all.
  EXPECT_EQ(Lines(r.out, "field "), (std::vector<std::string>{"100% <sure>" + std::string(240, '%')}));
  EXPECT_EQ(Lines(r.out, "line "), (std::vector<std::string>{"[first]", "[second]", "[third]"}));
  EXPECT_EQ(Lines(r.out, "skipped "), (std::vector<std::string>{"[upload] -1"}));
}

TEST_F(ScriptAuthor, TheFirstWebNodeAndTheLogsPerLoadLines) {
  board_.Login();
  // Fewer than 1000 records: the login takes node 1001, record 1001.
  const std::string useron = kivtest::ReadFile(board_.Dir() + "useron.bbs");
  ASSERT_EQ(useron.size(), 1001u * 214);
  EXPECT_EQ(useron.substr(1000 * 214, 6), "\x05Sysop");
  board_.Run("helpers");
  board_.Run("helpers");
  const std::string log = kivtest::ReadFile(board_.Dir() + "kivweb.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("\n! [^\r\n]* actually interpreting from memory: /[^\r\n]*/helpers\\.kvm\r\n")))
      << log;
}

TEST_F(ScriptAuthor, SixVariablesMakeACgiRequestAndABareOneNamesTheMissingAction) {
  for (const char* var : {"HTTP_HOST", "CONTENT_LENGTH", "HTTP_CONNECTION", "SERVER_NAME", "SERVER_PORT",
                          "SERVER_SOFTWARE"}) {
    ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kivweb"},
                               {"KIVWEB=" + board_.Dir(), std::string(var) + "=0"}, "", board_.Dir());
    EXPECT_NE(r.out.find("Unable to retrieve &quot;action&quot; field - aborting KivWEB"),
              std::string::npos)
        << var << r.out;
  }
  ChildResult console = RunProgram({KIVWEB_BIN_DIR "/kivweb"}, {"KIVWEB=" + board_.Dir()}, "", board_.Dir());
  EXPECT_EQ(console.exitStatus, 255);
}

}  // namespace

namespace {

// Host names are looked up without the C library's name-service modules,
// which a static program cannot load safely: that code (which reads
// /etc/nsswitch.conf) is not in the program at all.
TEST(StaticProgram, HoldsNoNameServiceCode) {
  const std::string program = kivtest::ReadFile(KIVWEB_BIN_DIR "/kivweb");
  ASSERT_GT(program.size(), 100000u);
  EXPECT_EQ(program.find("nsswitch.conf"), std::string::npos);
}

}  // namespace
