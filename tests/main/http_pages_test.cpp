// Every answer of the default site through lighttpd is a real page: the
// status fits what happened, a content type with its charset and the
// security header lines come with every page (the error pages and the
// static login page too), and methods and actions the program does not
// serve get a short answer instead of an empty response.
#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"
#include "webserver.h"

namespace {

using kivtest::ChildResult;
using kivtest::HttpResponse;
using kivtest::RunProgram;
using kivtest::TempDir;
using kivtest::WebServer;

class HttpPages : public ::testing::Test {
 protected:
  void SetUp() override {
    board = tmp.path() + "/b/";
    ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "init", board, "--password", "pw4site",
                                "--site", KIVWEB_BIN_DIR "/../site"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    server = std::make_unique<WebServer>(board);
    if (!server->Running())
      GTEST_SKIP() << "lighttpd could not be started (is the lighttpd package installed?)";
  }

  HttpResponse Get(const std::string& query, const std::vector<std::string>& headers = {}) {
    return server->Request("GET", "/kivweb.cgi?" + query, "", headers);
  }

  // Logs the sysop in; the cookie header a browser sends back.
  std::string Login() {
    HttpResponse r =
        server->Request("POST", "/kivweb.cgi", "action=1&kiv_username=Sysop&kiv_password=pw4site");
    std::string cookies;
    for (const std::string& c : r.Headers("set-cookie"))
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    return "Cookie: " + cookies;
  }

  HttpResponse Post(const std::string& body, const std::string& cookies) {
    return server->Request("POST", "/kivweb.cgi", body, {cookies});
  }

  // The form token on a page.
  static std::string Token(const std::string& page) {
    const std::string mark = "name=\"tok\" value=\"";
    const size_t p = page.find(mark);
    if (p == std::string::npos) return "";
    return page.substr(p + mark.size(), page.find('"', p + mark.size()) - p - mark.size());
  }

  // Follows a 303 the way a browser does: a GET of the Location.
  HttpResponse Follow(const HttpResponse& r, const std::string& cookies) {
    const std::string location = r.Header("location");
    EXPECT_EQ(location.rfind("/kivweb.cgi?", 0), 0u) << location;
    return server->Request("GET", location, "", {cookies});
  }

  TempDir tmp;
  std::string board;
  std::unique_ptr<WebServer> server;
};

// The header lines every page carries.
void ExpectSecurityHeaders(const HttpResponse& r, const std::string& what) {
  EXPECT_NE(r.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos)
      << what;
  EXPECT_EQ(r.Header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << what;
  EXPECT_NE(r.Header("content-type").find("charset=utf-8"), std::string::npos) << what;
  // Each once: the static page's lines do not double those of kivweb.
  EXPECT_EQ(r.Headers("x-frame-options").size(), 1u) << what;
}

TEST_F(HttpPages, MissingPagesAndFixedScriptsAnswerNotFoundWithTheFriendlyPage) {
  for (const char* script : {"nosuch", "getcreds", "usrsup", "login", "logout", "errors", "GetCreds"}) {
    HttpResponse r = Get(std::string("action=3&script=") + script);
    EXPECT_EQ(r.status, 404) << script;
    EXPECT_NE(r.body.find("<h1>Page not found</h1>"), std::string::npos) << script << r.body;
    ExpectSecurityHeaders(r, script);
  }
  // A feed of an area that is not there.
  HttpResponse feed = Get("action=3&script=feed&area=99");
  EXPECT_EQ(feed.status, 404);
  ExpectSecurityHeaders(feed, "feed");
  // The visitor's pages keep working.
  HttpResponse start = Get("action=3&script=start");
  EXPECT_EQ(start.status, 200);
  ExpectSecurityHeaders(start, "start");

  const std::string cookies = Login();
  for (const char* query : {"action=3&script=msglist&area=99", "action=3&script=msgread&area=99&msg=1",
                            "action=3&script=msgread&area=1&msg=99999",
                            "action=3&script=filelist&area=-1"}) {
    HttpResponse r = Get(query, {cookies});
    EXPECT_EQ(r.status, 404) << query;
    EXPECT_TRUE(r.body.find("<h1>No such area</h1>") != std::string::npos ||
                r.body.find("There is no such message") != std::string::npos)
        << query << r.body;
    ExpectSecurityHeaders(r, query);
  }
  EXPECT_EQ(Get("action=3&script=msgareas", {cookies}).status, 200);
}

TEST_F(HttpPages, ErrorPagesAndTheStaticLoginPageCarryTheSecurityHeaders) {
  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "", 200},                                                  // index.html
      {"POST", "/kivweb.cgi", "action=1&kiv_username=Sysop&kiv_password=x", 200},  // login failed
      {"POST", "/kivweb.cgi", "action=2", 403},           // logout without a login
      {"GET", "/kivweb.cgi?script=menu", "", 400},        // no action
      {"GET", "/kivweb.cgi?action=3", "", 400},           // no script
  };
  for (const Case& c : cases) {
    HttpResponse r = server->Request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << r.body;
    ExpectSecurityHeaders(r, c.target + " " + c.body);
  }
  HttpResponse login = server->Request("GET", "/");
  EXPECT_NE(login.body.find("name=\"kiv_username\""), std::string::npos) << login.body;
}

TEST_F(HttpPages, ABoardFileThatCannotBeOpenedIsAPageNamingTheFileOnly) {
  // The configuration: its name on the page (the path goes to standard
  // error, the web server's log).
  ASSERT_EQ(::rename((board + "config.kiv").c_str(), (board + "config.kiv.off").c_str()), 0);
  HttpResponse r = Get("action=3&script=start");
  EXPECT_EQ(r.status, 500);
  ExpectSecurityHeaders(r, "config.kiv");
  EXPECT_NE(r.body.find("&quot;config.kiv&quot; (2 / OS sais:"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(board), std::string::npos) << r.body;
  ASSERT_EQ(::rename((board + "config.kiv.off").c_str(), (board + "config.kiv").c_str()), 0);

  // A data file the login cannot do without ends the request with a page,
  // not with a response the web server has to refuse.
  ASSERT_EQ(::rename((board + "language.ra").c_str(), (board + "language.off").c_str()), 0);
  r = server->Request("POST", "/kivweb.cgi", "action=1&kiv_username=Sysop&kiv_password=pw4site");
  EXPECT_EQ(r.status, 500);
  ExpectSecurityHeaders(r, "language.ra");
  EXPECT_NE(r.body.find("Error #2 occured while accessing language.ra<BR>"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find(board), std::string::npos) << r.body;
}

TEST_F(HttpPages, UnservedMethodsAndUnknownActionsGetAShortAnswer) {
  // A PUT body is not taken for a form: no page is shown for it.
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
    HttpResponse r = server->Request(method, "/kivweb.cgi?action=3&script=start", "action=3&script=start",
                                     {"Content-Type: application/x-www-form-urlencoded",
                                      "Content-Length: 21"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.Header("allow"), "GET, HEAD, POST") << method;
    EXPECT_EQ(r.body.find("<form"), std::string::npos) << method << r.body;
    ExpectSecurityHeaders(r, method);
  }
  HttpResponse head = server->Request("HEAD", "/kivweb.cgi?action=3&script=start");
  EXPECT_EQ(head.status, 200);

  struct Case {
    std::string query;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"action=7", 400, "Unknown action.\r\n"},
                                         {"action=0", 400, "Unknown action.\r\n"},
                                         {"action=11", 404, "Not found.\r\n"}}) {
    HttpResponse r = Get(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << c.query;
    EXPECT_EQ(r.body, c.text) << c.query;
  }
}

TEST_F(HttpPages, ChangesRedirectSoThatAReloadSendsNothingTwice) {
  const std::string cookies = Login();
  const std::string tok = Token(Get("action=3&script=menu", {cookies}).body);
  ASSERT_FALSE(tok.empty());

  // Settings: saved, then shown by a GET.
  HttpResponse r = Post("action=3&script=settings&save=1&tok=" + tok +
                            "&handle=Sysop&location=Mars&screenlength=24&msgsperpage=20&filesperpage=25",
                        cookies);
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("location"), "/kivweb.cgi?action=3&script=settings&saved=1");
  HttpResponse shown = Follow(r, cookies);
  EXPECT_NE(shown.body.find("Your settings are saved."), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("value=\"Mars\""), std::string::npos);
  // A value refused is no change: the form comes back with the problem.
  r = Post("action=3&script=settings&save=1&tok=" + tok + "&location=" + std::string(30, 'x'), cookies);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("at most 25 characters"), std::string::npos) << r.body;

  // Tagging goes back to the file list; the tag list shows the long name;
  // untagging there goes back to the tag list.
  r = Post("action=3&script=tags&tag=1&area=1&rec=2&from=1&tok=" + tok, cookies);
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("location"), "/kivweb.cgi?action=3&script=filelist&area=1&from=1");
  HttpResponse tags = Get("action=3&script=tags", {cookies});
  // The long name links the file's download.
  EXPECT_NE(tags.body.find("script=download&amp;area=1&amp;file=1\" download>KivWEB web gateway for KivBBS.zip</a></td>"),
            std::string::npos)
      << tags.body;
  r = Post("action=3&script=tags&drop=1&tok=" + tok, cookies);
  EXPECT_EQ(r.status, 303) << r.body;
  tags = Follow(r, cookies);
  EXPECT_NE(tags.body.find("The file has been untagged."), std::string::npos) << tags.body;
  EXPECT_NE(tags.body.find("You have not tagged any files."), std::string::npos);
}

TEST_F(HttpPages, DeleteAsksFirstThenRedirects) {
  const std::string cookies = Login();
  const std::string read = Get("action=3&script=msgread&area=1&msg=1", {cookies}).body;
  const std::string tok = Token(read);
  ASSERT_NE(read.find("value=\"msgdelete\""), std::string::npos) << read;
  // The delete button of the message asks once more and deletes nothing.
  HttpResponse ask = Post("action=3&script=msgdelete&area=1&msg=1&tok=" + tok, cookies);
  EXPECT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("<h1>Delete this message?</h1>"), std::string::npos) << ask.body;
  EXPECT_NE(ask.body.find("name=\"confirm\" value=\"1\""), std::string::npos);
  EXPECT_EQ(Get("action=3&script=msgread&area=1&msg=1", {cookies}).status, 200);
  // Confirmed without the token: refused.
  EXPECT_NE(Post("action=3&script=msgdelete&area=1&msg=1&confirm=1", cookies).body.find("Nothing was changed"),
            std::string::npos);
  HttpResponse r = Post("action=3&script=msgdelete&area=1&msg=1&confirm=1&tok=" + tok, cookies);
  EXPECT_EQ(r.status, 303) << r.body;
  HttpResponse done = Follow(r, cookies);
  EXPECT_NE(done.body.find("Message 1 has been deleted."), std::string::npos) << done.body;
  EXPECT_EQ(Get("action=3&script=msgread&area=1&msg=1", {cookies}).status, 404);
}

TEST_F(HttpPages, LoginMenuCallersAndGoodbye) {
  // A failed login keeps the typed name (escaped) and asks for the password.
  HttpResponse failed = server->Request(
      "POST", "/kivweb.cgi", "action=1&kiv_username=Sys%22op%3Cb%3E&kiv_password=wrong");
  EXPECT_NE(failed.body.find("value=\"Sys&quot;op&lt;b&gt;\""), std::string::npos) << failed.body;
  failed = server->Request("POST", "/kivweb.cgi", "action=1&kiv_username=Sysop&kiv_password=wrong");
  EXPECT_NE(failed.body.find("maxlength=\"35\" value=\"Sysop\">"), std::string::npos) << failed.body;

  const std::string cookies = Login();
  const std::string menu = Get("action=3&script=menu", {cookies}).body;
  EXPECT_NE(menu.find("This is your first call."), std::string::npos) << menu;
  EXPECT_NE(menu.find("has 3 registered callers."), std::string::npos) << menu;
  EXPECT_EQ(menu.find("call number 1 "), std::string::npos);
  // One date format on the page: the ISO form of the caller's card.
  EXPECT_EQ(menu.find("|F"), std::string::npos);
  EXPECT_NE(menu.find("</strong> <span>"), std::string::npos);

  // Today's callers lists the caller who is on now.
  const std::string callers = Get("action=3&script=callers", {cookies}).body;
  EXPECT_NE(callers.find("<tr><td>Sysop"), std::string::npos) << callers;
  EXPECT_NE(callers.find("on now"), std::string::npos) << callers;

  // Goodbye: no navigation of a signed-in caller.
  HttpResponse bye = Post("action=2&tok=" + Token(menu), cookies);
  EXPECT_NE(bye.body.find("<h1>Goodbye</h1>"), std::string::npos) << bye.body;
  EXPECT_EQ(bye.body.find("<nav>"), std::string::npos) << bye.body;
  EXPECT_NE(menu.find("<nav>"), std::string::npos);

  // The second call: the board's one call so far in the singular.
  const std::string again = Get("action=3&script=menu", {Login()}).body;
  EXPECT_NE(again.find("Welcome back, Sysop! This is call number 2 for you."), std::string::npos)
      << again;
  EXPECT_NE(again.find("The board has had 1 call so far"), std::string::npos) << again;
}

}  // namespace
