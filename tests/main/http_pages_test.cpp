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

}  // namespace
