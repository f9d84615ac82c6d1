// The kivweb program run as a real process: CGI requests with their
// environment and body, and the console mode.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "login_fixture.h"

namespace {

using kivtest::Board;
using kivtest::PageScript;
using kivtest::SplitResponse;

// The empty line that ends the header is part of this constant, so whatever a test appends is page
// text, and further header lines must stand before it.
const std::string kHtmlHeader = "Content-type: text/html\r\n\r\n";

using kivtest::MainLinePageHeader;

const std::string kNotFound = "404 Not Found";

std::string MessagePage(const std::string& message) {
  return MainLinePageHeader("400 Bad Request") + "\r\n\r\n<HTML>\r\n  <BODY>\r\n    <B>\r\n      " + message +
         "\r\n    </B>\r\n  </BODY>\r\n</HTML>\r\n";
}

std::string FallbackErrorPage(const std::string& codeLine, const std::string& extra,
                              const std::string& path, int kscError,
                              const std::string& kscText = "", const std::string& status = "") {
  return MainLinePageHeader(status) +
         "\r\n\r\n\r\n<HTML>\r\n  <BODY>\r\n    <B>\r\n"
         "      Error-handler script is not available!<BR><BR>\r\n"
         "      KivWEB error: #" +
         codeLine +
         "<BR>\r\n"
         "      Extra error msg: " +
         extra +
         "<BR>\r\n"
         "      Kivscript script path: \"" +
         path +
         "\"<BR>\r\n"
         "      KscError = " +
         std::to_string(kscError) +
         "<BR>\r\n"
         "      KscErrorStr = " +
         kscText +
         "<BR>\r\n"
         "    </B>\r\n  </BODY>\r\n</HTML>\r\n";
}

// Writes the named fields, one "NAME=value" line each.
std::string EchoScript(const std::vector<std::string>& names) {
  // Output is opened first so that the header precedes the fields. The result of a Call is written
  // to the page, which puts each value right after its "NAME=".
  PageScript s;
  s.Call("web_openoutput", {std::string("text/html")});
  for (const std::string& n : names) s.Text(n + "=").Call("web_getformdata", {n}).Line();
  return s.Bytes();
}

TEST(MainLine, MissingFieldsShowTheMessagePage) {
  Board board;
  auto r = board.Cgi("");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, MessagePage("Unable to retrieve &quot;action&quot; field - aborting KivWEB"));
  r = board.Cgi("action=3&script=");
  EXPECT_EQ(r.out, MessagePage("Unable to retrieve &quot;script&quot; field - aborting KivWEB"));
  // A value that is no number is action 0: no action, a short answer.
  std::string unknown = MainLinePageHeader("400 Bad Request");
  unknown.replace(unknown.find("text/html"), 9, "text/plain");
  for (const char* query : {"action=7", "action=x", "action=-3"}) {
    r = board.Cgi(query);
    EXPECT_EQ(r.exitStatus, 0) << query;
    EXPECT_EQ(r.out, unknown + "Unknown action.\r\n") << query;
  }
}

TEST(MainLine, RunsTheNamedScriptFromTheScriptDirectory) {
  Board board;
  board.AddScript("xy.kvm", EchoScript({"a", "b"}));
  // The filter leaves letters, digits, "-" and "_": ../x.y is xy.kvm.
  auto r = board.Cgi("action=3&script=../x.y&a=1+2%2B3&b=%e9%4G%");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // In a, "+" becomes a space and %2B a plus, giving "1 2+3". In b, %e9 becomes the single byte
  // E9, while %4G and the last % are no valid escapes and stay as they were sent.
  EXPECT_EQ(r.out, kHtmlHeader + "a=1 2+3\r\nb=\xE9%4G%\r\n");
  // The same through a POST body; the query's fields come first.
  r = board.Cgi("action=3", "script=xy&a=body&b=%41");
  // The action comes from the query and the script name from the body, so both sources must end up
  // in one set of fields.
  EXPECT_EQ(r.out, kHtmlHeader + "a=body\r\nb=A\r\n");
}

TEST(MainLine, ErrorPageOfAMissingScriptEscapesWhatTheRequestSent) {
  Board board;
  auto r = board.Cgi("action=3&script=%3Cb%3Enosuch%22");
  EXPECT_EQ(r.exitStatus, 0);
  // The page names the script directory, not where it lies.
  EXPECT_EQ(r.out, FallbackErrorPage("5 - Unable to find specified script",
                                     "&lt;b&gt;nosuch&quot;()", "scripts", 4, "", kNotFound));
  // With an "errors" script, it makes the page from its parameters.
  PageScript errors;
  errors.Text("errors got [").Call("getparameter", {1}).Text("][").Call("getparameter", {2});
  errors.Text("]");
  board.AddScript("errors.kvm", errors.Bytes());
  r = board.Cgi("action=3&script=nosuch");
  EXPECT_EQ(r.out, MainLinePageHeader(kNotFound) + "errors got [5][nosuch()]");
}

TEST(MainLine, AScriptThatAnswersNothingIsNotFound) {
  Board board;
  board.AddScript("quiet.kvm", PageScript().Bytes());
  auto r = board.Cgi("action=3&script=quiet");
  EXPECT_EQ(r.out, FallbackErrorPage("5 - Unable to find specified script", "quiet()", "scripts", 4,
                                     "", kNotFound));
  // The host's own scripts, whatever they would write, are never pages.
  board.AddScript("getcreds.kvm", EchoScript({"a"}));
  r = board.Cgi("action=3&script=getCreds");
  EXPECT_EQ(r.out, FallbackErrorPage("5 - Unable to find specified script", "getCreds()", "scripts",
                                     4, "", kNotFound));
}

TEST(MainLine, RunTimeErrorsReachTheErrorPage) {
  Board board;
  board.AddScript("div.kvm", PageScript().Text("before ").DivideByZero().Bytes());
  PageScript errors;
  errors.DivideByZero();
  board.AddScript("errors.kvm", errors.Bytes());
  auto r = board.Cgi("action=3&script=div");
  const std::string runtime = "Error in interpretor code at [4] because of: Division by zero";
  const std::string errorsRun = "Error in interpretor code at [2] because of: Division by zero";
  // Output sent before the error stays; the header goes out once.
  EXPECT_EQ(r.out,
            "before " + FallbackErrorPage("5 - Unable to find specified script",
                                          "div(" + runtime + ")", "scripts", 6, errorsRun,
                                          "500 Internal Server Error"));
}

TEST(MainLine, EmptyScriptPathLooksUnderNul) {
  Board board("-");
  board.AddScript("echo.kvm", EchoScript({"a"}));
  auto r = board.Cgi("action=3&script=echo");
  EXPECT_EQ(r.out,
            FallbackErrorPage("5 - Unable to find specified script", "echo()", "", 4, "", kNotFound));
}

TEST(MainLine, MissingConfigurationInCgiMode) {
  for (const std::string file : {"config.ra", "config.kiv"}) {
    Board board;
    board.RemoveFile(file);
    auto r = board.Cgi("action=3&script=echo");
    EXPECT_EQ(r.exitStatus, 0);
    // The page names the file; where it lies goes to the web server's log.
    const std::string extra = "&quot;" + file + "&quot; (2 / OS sais: &quot;File not found&quot;)";
    // No script path is known yet, so the "errors" script is not found.
    EXPECT_EQ(r.out, FallbackErrorPage("3 - Unable to read configuration files", extra, "", 4, "",
                                       "500 Internal Server Error"));
    EXPECT_NE(r.err.find(board.Dir() + file), std::string::npos) << r.err;
  }
}

TEST(MainLine, HeaderLinesAndCookiesComeBeforeTheContentType) {
  Board board;
  PageScript s;
  // The order of calls is what is tested: a cookie and a header before the output is opened, a
  // second opening with another type, and a cookie after page text.
  s.Call("web_sendcookie", {std::string("kivlogin=1001-42")})
      .Call("web_sendheader", {std::string("X-Kiv:"), std::string("a\r\nInjected: 1")})
      .Call("web_openoutput", {std::string("text/html")})
      .Call("web_openoutput", {std::string("text/plain")})
      .Text("cookie=")
      .Call("web_getcookie", {std::string("kivlogin")})
      .Line()
      .Call("web_sendcookie", {std::string("late=1")});
  board.AddScript("hdr.kvm", s.Bytes());
  // kivlogin starts at offset 305, after "pad=", 300 letters and a semicolon, so the lookup has to
  // read far into the value. Its value differs from the cookie the script sends, which shows that
  // web_getcookie reads the request.
  std::string cookie = "pad=" + std::string(300, 'p') + ";kivlogin=1001-42-7";
  auto r = board.Cgi("action=3&script=hdr", "", "", {"HTTP_COOKIE=" + cookie});
  // CR and LF are dropped from the header value, which joins "a" and "Injected: 1" on one line.
  // The text/plain opening leaves no trace, and the late cookie is written where the output stands
  // by then.
  EXPECT_EQ(r.out, "Set-Cookie: kivlogin=1001-42\r\nX-Kiv: aInjected: 1\r\n" + kHtmlHeader +
                       "cookie=1001-42-7\r\nSet-Cookie: late=1\r\n");
}

// Sends the field "v" as a header value, a cookie and the content type.
constexpr const char* kEchoHeaderScript = R"(
.title "echo"
.idents
[1] prog: "ECHO" kind=proc addr=start
.blocks
[1] last=prog
[2] vars=1
.strings
fv: "v"
hname: "X-Echo:"
done: "done"
.callsites
str: "s"
tmp: "o"
hdr: "so"
.code
start:  LDC     hname
        LDC     fv
        BUILTIN 377, str        ; web_getformdata
        BUILTIN 385, hdr        ; web_sendheader
        LDC     fv
        BUILTIN 377, str
        BUILTIN 387, tmp        ; web_sendcookie
        LDC     fv
        BUILTIN 377, str
        BUILTIN 383, tmp        ; web_openoutput
        LDC     done
        WRITES
        HALT
)";

TEST(MainLine, HeaderLinesCarryNoControlCharacters) {
  Board board;
  board.AddScript("echo.kvm", kivtest::login::Assemble(kEchoHeaderScript));
  auto r = board.Cgi("action=3&script=echo&v=a%00X-Inj:%201%01%09%1F%7F%0D%0Ab");
  // All control characters go, including NUL, tab and DEL, while %20 stays a space: v becomes
  // "aX-Inj: 1b". The same value passes through three builtins, so each must filter it. The final
  // "done" shows that the script ran to its end.
  EXPECT_EQ(r.out, "X-Echo: aX-Inj: 1b\r\nSet-Cookie: aX-Inj: 1b\r\n"
                   "Content-type: aX-Inj: 1b\r\n\r\ndone");
}

TEST(MainLine, FileOpenTestPage) {
  Board board;
  auto r = board.Cgi("action=11", "", "",
                     {"KIVWEB_DIAGNOSTICS=1", "KIVWEB_TEST_NOTE=<script>&"});
  auto page = SplitResponse(r.out);
  EXPECT_EQ(page.head + "\r\n", MainLinePageHeader());
  auto lines = kivtest::SplitLines(page.body);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Unable to open all files succesfully (failed on: " + board.Dir() +
                          "msgbase/users.bbs)<BR><HR>");
  EXPECT_EQ(lines[1], "web_Htmpath: " + board.Dir() + "html/<BR>");
  EXPECT_EQ(lines[2], "<HR>");
  EXPECT_EQ(lines[3], "web_KVMpath: " + board.Scripts() + "<BR>");
  EXPECT_EQ(lines[4], "<HR>");
  EXPECT_EQ(lines[5], "web_TimeLogBBS: timelog.bbs<BR>");
  EXPECT_EQ(lines[6], "<HR>");
  bool found = false;
  for (size_t i = 7; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(lines[i].size() - 4), "<BR>");
    if (lines[i] == "KIVWEB_TEST_NOTE=&lt;script&gt;&amp;<BR>") found = true;
    EXPECT_EQ(lines[i].find('<'), lines[i].size() - 4) << lines[i];
  }
  EXPECT_TRUE(found);
}

TEST(MainLine, TheFileOpenTestPageAnswersOnlyWhenEnabledAndShowsNoSecrets) {
  Board board;
  const std::vector<std::string> env = {"DATABASE_PASSWORD=hunter2", "HTTP_COOKIE=uip=123",
                                        "HTTP_AUTHORIZATION=Basic eDp5", "HTTP_USER_AGENT=Tester",
                                        "KIVWEB_DRIVE_C=/srv/bbs", "PATH=/usr/bin"};
  for (const char* setting : {"", "0", "yes"}) {
    std::vector<std::string> all = env;
    if (*setting) all.push_back(std::string("KIVWEB_DIAGNOSTICS=") + setting);
    const auto r = board.Cgi("action=11", "", "", all);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(SplitResponse(r.out).body, "Not found.\r\n") << setting;
    EXPECT_EQ(r.out.rfind("Status: 404 Not Found\r\n", 0), 0u) << setting;
  }
  std::vector<std::string> all = env;
  all.push_back("KIVWEB_DIAGNOSTICS=1");
  const auto page = SplitResponse(board.Cgi("action=11", "", "", all).out).body;
  for (const char* shown : {"HTTP_USER_AGENT=Tester<BR>", "KIVWEB_DRIVE_C=/srv/bbs<BR>",
                            "QUERY_STRING=action=11<BR>", "SERVER_NAME=localhost<BR>",
                            "(failed on: ", "web_KVMpath: "})
    EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
  for (const char* hidden : {"hunter2", "uip=123", "eDp5", "PATH="})
    EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;
}

TEST(MainLine, ConfigurationBuiltinsSeeTheLoadedBoard) {
  Board board;
  PageScript s;
  s.Call("web_openoutput", {std::string("text/plain")})
      .Call("getsystemname")
      .Line()
      .Call("getpath_scrpath")
      .Line()
      .Call("getpath_syspath")
      .Line()
      .Call("getpath_lastcallbbs")
      .Line()
      .Call("openrafile", {std::string("Files.RA")})
      .Line();
  board.AddScript("cfg.kvm", s.Bytes());
  // The script asks for "Files.RA" while the file on disk is in lower case, and the expected
  // answer is the path with the name as on disk.
  kivtest::WriteFile(board.Dir() + "files.ra", "");
  auto r = board.Cgi("action=3&script=cfg");
  EXPECT_EQ(SplitResponse(r.out).body, "Test Board\r\n" + board.Scripts() + "\r\n" + board.Dir() +
                                           "\r\n" + board.Dir() + "lastcall.bbs\r\n" + board.Dir() +
                                           "files.ra\r\n");
}

TEST(Console, ParametersBecomeFieldsAndWarningsComeFirst) {
  Board board;
  // The console looks in the current directory.
  kivtest::WriteFile(board.Dir() + "echo.kvm", EchoScript({"eventid", "tt"}));
  // In console mode a missing config.kiv gives only a warning and the script still runs, whereas a
  // CGI request stops with error 3.
  board.RemoveFile("config.kiv");
  // The second argument is decoded like a query string, so "a+b" arrives as "a b".
  auto r = board.Console({"echo", "eventid=1&runtime=12&tt=a+b"});
  EXPECT_EQ(r.exitStatus, 0);
  // Console lines end in a line feed; the script's header and lines go
  // through the same writer.
  EXPECT_EQ(r.out,
            "WARNING: Unable to open config.kiv\n\n\n"
            "KIVWEB; CGI interface to KivBBS, Version 0.10.rc1\n"
            "The web gateway of the KivBBS bulletin-board system\n\n\n" +
                kHtmlHeader + "eventid=1\ntt=a b\n");
  r = board.Console({});
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_NE(r.out.find("Usage: KivWEB.EXE <scriptname> [parameters]\n"), std::string::npos);
}

}  // namespace

namespace {

// Without a bound, each nested run takes stack until the process dies.
TEST(MainLine, ScriptsThatCallThemselvesEndCleanly) {
  Board board;
  PageScript errors;
  errors.Text("E").Call("web_runerrorscript", {int32_t{1}, std::string("again")});
  board.AddScript("errors.kvm", errors.Bytes());
  auto r = board.Cgi("action=3&script=nosuch");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, FallbackErrorPage("1 - Unknown user", "again", "scripts", 3,
                                     "scripts nested too deeply", kNotFound)
                       .insert(MainLinePageHeader(kNotFound).size(), std::string(16, 'E')));

  PageScript loop;
  loop.Text("L").Call("web_runscript", {std::string("loop"), std::string("")});
  board.AddScript("loop.kvm", loop.Bytes());
  r = board.Cgi("action=3&script=loop");
  EXPECT_EQ(r.exitStatus, 0);
  std::string want(16, 'L');
  want += "FALSE";
  for (int i = 0; i < 15; ++i) want += "TRUE";
  EXPECT_EQ(r.out, want);
}

}  // namespace

namespace {

// Until the web login is there, actions 1 and 2 refuse with code 4.
TEST(MainLine, LoginActionsOnABoardWithoutUsers) {
  Board board;
  auto r = board.Cgi("", "action=1&kiv_username=Sysop&kiv_password=x");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, FallbackErrorPage("1 - Unknown user", "Sysop", "scripts", 4));
  r = board.Cgi("action=2");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, FallbackErrorPage("4 - Access denied", "", "scripts", 4, "", "403 Forbidden"));
}

}  // namespace

namespace {

// A nested run that fails gives false and leaves the outer run successful.
TEST(MainLine, WebBuiltinsConversionsFieldsAndNestedScripts) {
  Board board;
  PageScript inner;
  // The parameter string is split at spaces, so "p1 p2" makes p1 the first parameter.
  inner.Text("inner[").Call("getparameter", {1}).Text("]");
  board.AddScript("inner.kvm", inner.Bytes());
  PageScript s;
  s.Call("web_foundfield", {std::string("a")})
      .Text(" ")
      .Call("web_foundfield", {std::string("empty")})
      .Text(" ")
      .Call("web_foundfield", {std::string("none")})
      .Line()
      .Call("web_convertlink", {std::string("a b:c/d")})
      .Line()
      .Call("web_esctononesc", {std::string("&lt;&uuml;&gt;")})
      .Line()
      .Call("web_getbigformdata", {std::string("big")})
      .Line()
      .Call("web_getbigformdata", {std::string("none")})
      .Line()
      .Call("web_runscript", {std::string("inner"), std::string("p1 p2")})
      .Call("web_runscript", {std::string("absent"), std::string("")})
      .Line();
  board.AddScript("conv.kvm", s.Bytes());
  const std::string big(400, 'b');
  auto r = board.Cgi("action=3&script=conv&a=1&empty=&big=" + big + "%41+x");
  // web_foundfield gives the field's position counted from 0: action, script, a, empty, so 2 and
  // 3, with -1 for an absent field. A field with an empty value is still found. The big value
  // comes back whole with its end decoded to "A x", and an absent one gives an empty line. Each
  // nested call writes its result after any output of the script it ran.
  EXPECT_EQ(r.out,
            "2 3 -1\r\na%20b%3Ac/d\r\n<\x81>\r\n" + big + "A x\r\n\r\ninner[p1]TRUEFALSE\r\n");
}

}  // namespace
