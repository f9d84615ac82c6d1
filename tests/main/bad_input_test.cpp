// Requests no browser should send: huge bodies, too many fields, NUL and
// high bytes, lengths that do not match the body.
#include <gtest/gtest.h>

#include <string>

#include "board.h"

namespace {

using kivtest::Board;
using kivtest::PageScript;
using kivtest::SplitResponse;

std::string EchoScript() {
  PageScript s;
  s.Call("web_openoutput", {std::string("text/plain")});
  for (std::string n : {"a", "big"}) {
    std::string label = n;
    label += '=';
    s.Text(label).Call("web_getformdata", {n}).Line();
  }
  s.Text("count=").Call("web_foundfield", {std::string("last")}).Line();
  return s.Bytes();
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { board.AddScript("echo.kvm", EchoScript()); }
  std::string Body(const std::string& query, const std::string& body,
                   const std::string& length = "") {
    auto r = board.Cgi(query, body, length);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    return SplitResponse(r.out).body;
  }
  Board board;
};

TEST_F(BadInput, TenMegabyteBody) {
  std::string body = "action=3&script=echo&a=ok&big=" + std::string(10 * 1024 * 1024, 'x');
  EXPECT_EQ(Body("", body), "a=ok\r\nbig=Field to big for string!\r\ncount=-1\r\n");
  // Without a usable length the body is read to its end all the same.
  for (const char* length : {"-1", "abc", "999999999999999999999"})
    EXPECT_EQ(Body("", body + "&last=1", length),
              "a=ok\r\nbig=Field to big for string!\r\ncount=4\r\n")
        << length;
}

TEST_F(BadInput, SeventyThousandFields) {
  std::string body = "action=3&script=echo&a=first&";
  for (int i = 0; i < 70000; ++i) {
    body += 'f';
    body += std::to_string(i);
    body += "=v&";
  }
  body += "last=1";
  // The fields past the table's end are dropped, the request still runs.
  EXPECT_EQ(Body("", body), "a=first\r\nbig=\r\ncount=-1\r\n");
}

TEST_F(BadInput, NulAndHighBytesInNamesAndValues) {
  static constexpr char kFront[] = "n\0\xff\x80=v\0\xfe&action=3&script=ec\0ho&";
  std::string body = std::string(kFront, sizeof kFront - 1) + "a=%00z&big=\xff\xe9%ff&last=\x01";
  // The NUL in the script name is filtered out; %00 ends nothing here.
  static constexpr char kWant[] = "a=\0z\r\nbig=\xff\xe9\xff\r\ncount=5\r\n";
  EXPECT_EQ(Body("", body), std::string(kWant, sizeof kWant - 1));
}

TEST_F(BadInput, TruncatedBodyEndsAtTheEndOfTheInput) {
  EXPECT_EQ(Body("", "action=3&script=echo&a=short", "100000"), "a=short\r\nbig=\r\ncount=-1\r\n");
  // A length shorter than the body cuts it.
  EXPECT_EQ(Body("", "action=3&script=echo&a=short", "24"), "a=s\r\nbig=\r\ncount=-1\r\n");
}

TEST_F(BadInput, ScriptNamesNeverLeaveTheScriptDirectory) {
  board.AddScript("xy.kvm", PageScript().Text("xy ran").Bytes());
  kivtest::WriteFile(board.Dir() + "x.kvm", PageScript().Text("outside").Bytes());
  for (const char* name : {"../x.y", "..%2Fx.y", "%2e%2e/x%2ey", "/x/y"})
    EXPECT_EQ(board.Cgi(std::string("action=3&script=") + name).out, "xy ran") << name;
}

}  // namespace
