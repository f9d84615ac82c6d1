// The mode decision and the field helpers, in child processes (they change
// the environment and the process's request).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "cgi/mainline.h"
#include "testutil.h"

namespace {

TEST(IsCgiRequest, AnyOfTheSixVariablesNotEmpty) {
  const char* const names[] = {"HTTP_HOST",   "CONTENT_LENGTH", "HTTP_CONNECTION",
                               "SERVER_NAME", "SERVER_PORT",    "SERVER_SOFTWARE"};
  // Clearing all six first keeps variables of the test runner out of the result; the leading 0
  // then shows that GATEWAY_INTERFACE and QUERY_STRING alone do not count.
  auto child = kivtest::RunInChild([&] {
    for (const char* n : names) ::unsetenv(n);
    ::setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);  // not one of them
    ::setenv("QUERY_STRING", "action=3", 1);
    std::printf("%d", kiv::IsCgiRequest());
    for (const char* n : names) {
      ::setenv(n, "", 1);
      std::printf("%d", kiv::IsCgiRequest());
      ::setenv(n, "x", 1);
      std::printf("%d", kiv::IsCgiRequest());
      ::unsetenv(n);
    }
  });
  // Thirteen digits: one 0 with none set, then 01 for each of the six names, 0 for an empty value
  // and 1 for "x".
  EXPECT_EQ(child.out, "0010101010101");
}

TEST(RequireField, CutsValuesAndReadsNumbers) {
  auto child = kivtest::RunInChild([] {
    kiv::RequestEnvironment env;
    env.queryString = "name=abcdef&n=42x&m=17&e=";
    env.outputFd = 1;
    kiv::ReplaceCurrentRequest(kiv::CreateWebRequest("", env));
    std::string v;
    int32_t n = -1;
    bool ok = kiv::RequireField("NAME", "m1", 3, v);
    std::printf("[%d %s]", ok, v.c_str());
    ok = kiv::RequireNumberField("n", "m2", n);
    std::printf("[%d %d]", ok, n);
    ok = kiv::RequireNumberField("m", "m3", n);
    std::printf("[%d %d]", ok, n);
    std::fflush(stdout);
    ok = kiv::RequireField("e", "empty <e>", 255, v);
    kiv::CurrentRequest().Flush();
    std::printf("[%d]", ok);
  });
  EXPECT_EQ(child.out,
            "[1 abc][1 0][1 17]" + kivtest::MainLinePageHeader("400 Bad Request") +
                "\r\n\r\n<HTML>\r\n  <BODY>\r\n"
            "    <B>\r\n      empty &lt;e&gt;\r\n    </B>\r\n  </BODY>\r\n</HTML>\r\n[0]");
}

TEST(ErrorCodeText, EveryCode) {
  EXPECT_EQ(kiv::ErrorCodeText(1), "Unknown user");
  EXPECT_EQ(kiv::ErrorCodeText(2), "Invalid password");
  EXPECT_EQ(kiv::ErrorCodeText(3), "Unable to read configuration files");
  EXPECT_EQ(kiv::ErrorCodeText(4), "Access denied");
  EXPECT_EQ(kiv::ErrorCodeText(5), "Unable to find specified script");
  EXPECT_EQ(kiv::ErrorCodeText(0), "(unknown error string)");
  EXPECT_EQ(kiv::ErrorCodeText(6), "(unknown error string)");
}

TEST(PageText, WritesTheEntityTableCharacters) {
  // Board characters without an entity become character references, so the
  // UTF-8 page never holds a raw code page 437 byte.
  EXPECT_EQ(kiv::PageText("<a href=\"x\">&\x81\xE9\xFE"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&uuml;&#920;&#9632;");
  EXPECT_EQ(kiv::PageText(std::string(1000, '<')).size(), 4000u);  // no 255 cut
}

}  // namespace
