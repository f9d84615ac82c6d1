// kivweb behind a real web server: lighttpd on 127.0.0.1 with mod_cgi, a
// generated configuration and a free port; requests go over HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board.h"
#include "webserver.h"

namespace {

using kivtest::Board;
using kivtest::PageScript;

using HttpResponse = kivtest::HttpResponse;
using Server = kivtest::WebServer;

// Writes the fields and the login cookie a browser sent.
std::string EchoScript() {
  PageScript s;
  // The cookie and the header line come before web_openoutput and the first text, because HTTP
  // header lines precede the body.
  s.Call("web_sendcookie", {std::string("kivsession=1001-4242; Path=/")})
      .Call("web_sendheader", {std::string("X-KivWEB:"), std::string("echo")})
      .Call("web_openoutput", {std::string("text/html")});
  for (std::string n : {"a", "b", "long"}) {
    std::string label = n;
    label += '=';
    s.Text(label).Call("web_getformdata", {n}).Line();
  }
  // Asks for the same field a second time, so one response shows both how web_getformdata answers
  // an overlong value and that the big variant returns it whole.
  s.Text("longbig=").Call("web_getbigformdata", {std::string("long")}).Line();
  s.Text("cookie=").Call("web_getcookie", {std::string("kivlogin")}).Line();
  return s.Bytes();
}

// Gives each test its own board and server; where lighttpd cannot start, the skip in SetUp keeps
// the test body from running.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    board.AddScript("echo.kvm", EchoScript());
    server = std::make_unique<Server>(board);
    if (!server->Running())
      GTEST_SKIP() << "lighttpd could not be started (is the lighttpd package installed?)";
  }
  // Declared before server, so it is destroyed after it: the server goes while its board still
  // exists.
  Board board;
  std::unique_ptr<Server> server;
};

TEST_F(Http, GetAndPostFormsReachTheScript) {
  // A long query string loses nothing.
  const std::string longQuery(600, 'q');
  // In a the plus becomes a space and %2B a plus, so "1+2%2B3" reads "1 2+3"; %e9 becomes the
  // single byte E9. No cookie is sent, hence the empty last line.
  HttpResponse r =
      server->Request("GET", "/kivweb.cgi?action=3&script=echo&a=1+2%2B3&b=%e9&long=" + longQuery);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html");
  EXPECT_EQ(r.body, "a=1 2+3\r\nb=\xE9\r\nlong=Field to big for string!\r\nlongbig=" + longQuery +
                        "\r\ncookie=\r\n");

  const std::string longValue(300, 'z');
  // The encoded %26 must stay inside a instead of ending the field, and %21 adds a "!" after the
  // 300 letters.
  r = server->Request("POST", "/kivweb.cgi",
                      "action=3&script=echo&a=x+y%26z&b=%3Cb%3E&long=" + longValue + "%21");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a=x y&z\r\nb=<b>\r\nlong=Field to big for string!\r\nlongbig=" + longValue +
                        "!\r\ncookie=\r\n");
}

TEST_F(Http, ScriptHeaderLinesCookiesAndALongCookieHeader) {
  // The wanted cookie stands behind a 400-character one and follows its semicolon without a space,
  // unlike the cookie before it.
  const std::string cookies =
      "Cookie: theme=" + std::string(400, 't') + "; other=1;kivlogin=1001-7-1000";
  HttpResponse r = server->Request("GET", "/kivweb.cgi?action=3&script=echo", "", {cookies});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("set-cookie"), "kivsession=1001-4242; Path=/");
  EXPECT_EQ(r.Header("x-kivweb"), "echo");
  EXPECT_NE(r.body.find("cookie=1001-7-1000\r\n"), std::string::npos) << r.body;
}

TEST_F(Http, BuiltInPages) {
  HttpResponse r = server->Request("GET", "/kivweb.cgi?action=3&script=nosuch%3Cp%3E");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("Error-handler script is not available!"), std::string::npos);
  EXPECT_NE(r.body.find("KivWEB error: #5 - Unable to find specified script<BR>"),
            std::string::npos);
  EXPECT_NE(r.body.find("Extra error msg: nosuch&lt;p&gt;()<BR>"), std::string::npos);

  r = server->Request("GET", "/kivweb.cgi?script=echo");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "\r\n\r\n<HTML>\r\n  <BODY>\r\n    <B>\r\n      Unable to retrieve &quot;action&quot; "
            "field - aborting KivWEB\r\n    </B>\r\n  </BODY>\r\n</HTML>\r\n");
}

}  // namespace
