#include "cgi/request.h"
#include "cgi/mainline.h"
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request whose body comes from a real file and whose response goes to one.
struct Request {
  // Declared first and so destroyed last, after the destructor has closed the files in it.
  kivtest::TempDir dir;
  int inFd = -1;
  int outFd = -1;
  std::unique_ptr<kiv::WebRequest> req;

  // Without contentLength the real body size is used; passing one lets the header disagree with
  // the file.
  Request(const std::string& query, const std::string& body,
          std::optional<std::string> contentLength = std::nullopt,
          const std::string& params = "") {
    kivtest::WriteFile(dir / "body", body);
    inFd = ::open((dir / "body").c_str(), O_RDONLY);
    outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    kiv::RequestEnvironment env;
    env.queryString = query;
    env.contentLength = contentLength ? *contentLength : std::to_string(body.size());
    env.inputFd = inFd;
    env.outputFd = outFd;
    req = kiv::CreateWebRequest(params, env);
  }
  // The request goes first, while the descriptors it was given are still open. The unique_ptr
  // member also rules out copies, which would close them twice.
  ~Request() {
    req.reset();
    ::close(inFd);
    ::close(outFd);
  }
  // Lists the fields in stored order, repeated names included.
  Fields All() const {
    Fields out;
    for (size_t i = 0; i < req->FieldCount(); ++i)
      out.emplace_back(req->Field(i).name, req->Field(i).value);
    return out;
  }
};

TEST(PercentDecode, DecodesEveryTwoDigitEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"1 2%2B3", "1 2+3"},
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%e9", "\xE9"},  // high bytes: the page's charset as the browser sent it
      {"%E9x", "\xE9x"},
      {"%A0%ff%Fe", "\xA0\xFF\xFE"},
      {"%9F", "\x9F"},
      {"%4G", "%4G"},  // second digit not hexadecimal: not an escape
      {"%G4", "%G4"},
      {"%%", "%%"},
      {"a%00b", std::string("a\0b", 3)},
      {"%2541", "%41"},  // decoded once, not again
      {"%%41", "%A"},
      {"%", "%"},
      {"abc%", "abc%"},
      {"abc%4", "abc%4"},  // one digit left: not an escape
      {"%x", "%x"},
      {"", ""},
  };
  // In "%%41" the first "%" is followed by "%4", which is no escape, so it stays and the "%41"
  // behind it becomes "A". A "+" is not handled here but when the fields are split.
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::PercentDecode(in), want) << in;
}

TEST(ParseContentLength, ReadsToTheEndWhenTheLengthIsNoPlainNumber) {
  // The value expected for a length that is malformed, negative or too large: reading then goes on
  // to the end of input or to the cap. An empty or blank length is different and means no body at
  // all.
  constexpr size_t kToEnd = kiv::kMaxRequestBody;
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},           {"   ", 0},      {"12", 12},      {"  12  ", 12},
      {"+7", 7},         {"0", 0},        {"12abc", kToEnd}, {"abc", kToEnd},
      {"-5", kToEnd},    {"+", kToEnd},   {"0x10", kToEnd},  {"1 2", kToEnd},
      {"16777216", 16777216},             {"16777217", kToEnd},
      {"99999999999999999999999", kToEnd},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::ParseContentLength(in), want) << in;
}

TEST(WebRequest, SplitsQueryTextAndBodyIntoFields) {
  struct Case {
    std::string query, body, params;
    Fields want;
  };
  // A name runs up to the "=", whatever stands in between, so "a&b=1" is one field. A "flag" with
  // no "=" gets the closing "&" into its name, while a "&" at the very end adds no empty field.
  const Case cases[] = {
      {"a=1&b=2", "", "", {{"A", "1"}, {"B", "2"}}},
      {"", "x=1+2%2B3", "", {{"X", "1 2%2B3"}}},
      {"", "x=1&y=", "", {{"X", "1"}, {"Y", ""}}},
      {"", "x=1&", "", {{"X", "1"}}},
      {"a=1", "b=2", "", {{"A", "1"}, {"B", "2"}}},
      {"a=1", "", "b=2", {{"A", "1"}, {"B", "2"}}},
      {"", "c=3", "b=2", {{"B", "2"}, {"C", "3"}}},
      {"a&b=1", "", "", {{"A&B", "1"}}},  // a "&" before the "=" is part of the name
      {"flag", "", "", {{"FLAG&", ""}}},
      {"my+name=v+w", "", "", {{"MY NAME", "v w"}}},
      {"a==b", "", "", {{"A", "=b"}}},
      {"=v", "", "", {{"", "v"}}},
      {"%41=%42", "", "", {{"%41", "%42"}}},  // nothing decoded while splitting
      {"", "", "", {}},
  };
  for (const Case& c : cases) {
    Request r(c.query, c.body, std::nullopt, c.params);
    EXPECT_EQ(r.All(), c.want) << c.query << " | " << c.body << " | " << c.params;
  }
}

TEST(WebRequest, LongQueryStringLosesNothing) {
  // 707 characters in all, with the first value alone ending at 300, so a cut anywhere would lose
  // or shorten a field.
  std::string query = "a=" + std::string(298, 'x') + "&b=2&c=" + std::string(400, 'y');
  Request r(query, "d=4");
  ASSERT_EQ(r.req->FieldCount(), 4u);
  EXPECT_EQ(r.req->Field(0).value.size(), 298u);
  EXPECT_EQ(r.req->GetField("b", true), "2");
  EXPECT_EQ(r.req->Field(2).value, std::string(400, 'y'));
  EXPECT_EQ(r.req->GetField("d", true), "4");
}

TEST(WebRequest, LooksUpFieldsCaseInsensitivelyAndFirstWins) {
  Request r("name=query&Name=second", "NAME=body");
  // All three are stored under the same name; a lookup returns the first, which here comes from
  // the query string.
  EXPECT_EQ(r.req->FieldCount(), 3u);
  for (const char* name : {"name", "Name", "NAME"}) {
    EXPECT_EQ(r.req->FieldIndex(name), 0) << name;
    EXPECT_EQ(r.req->GetField(name, false), "query") << name;
  }
  EXPECT_EQ(r.req->FieldIndex("nam"), -1);
  EXPECT_EQ(r.req->FieldIndex("names"), -1);
  EXPECT_EQ(r.req->GetField("other", true), "");
}

TEST(WebRequest, KeepsTheFirstSixtyCharactersOfAName) {
  std::string name(70, 'n');
  Request r("", name + "=v");
  EXPECT_EQ(r.req->Field(0).name, std::string(60, 'N'));
  // The wanted name is not cut to 60 characters before comparing, so the full 70 match nothing.
  EXPECT_EQ(r.req->FieldIndex(name), -1);
  EXPECT_EQ(r.req->FieldIndex(name.substr(0, 60)), 0);
  EXPECT_EQ(r.req->GetField(name.substr(0, 60), false), "v");
}

TEST(WebRequest, GetFieldAndGetFieldPtr) {
  std::string big(256, 'z');
  Request r("", "x=1+2%2B3&big=" + big + "&max=" + std::string(255, 'm') + "&e=");
  EXPECT_EQ(r.req->GetField("x", true), "1 2+3");
  EXPECT_EQ(r.req->GetField("x", false), "1 2%2B3");
  // GetField returns at most 255 characters. One more gives this fixed text instead of a cut
  // value, and GetFieldPtr below is the way to reach the whole field.
  EXPECT_EQ(r.req->GetField("big", true), "Field to big for string!");
  EXPECT_EQ(r.req->GetField("max", false), std::string(255, 'm'));

  // 77 is a marker: a missing field returns null and leaves it alone. An empty field differs in
  // giving a valid pointer and length 0.
  int32_t length = 77;
  EXPECT_EQ(r.req->GetFieldPtr("missing", length), nullptr);
  EXPECT_EQ(length, 77);
  const char* p = r.req->GetFieldPtr("BIG", length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, static_cast<size_t>(length)), big);
  p = r.req->GetFieldPtr("e", length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(length, 0);
}

TEST(WebRequest, CutsAnOverlongValueWithoutMakingAFieldOfItsRest) {
  std::string body = "a=" + std::string(kiv::kMaxFieldValue + 10, 'v') + "&b=2";
  Request r("", body);
  ASSERT_EQ(r.req->FieldCount(), 2u);
  // What exceeds the limit is read and dropped up to the next "&", so "b" still starts in the
  // right place.
  EXPECT_EQ(r.req->Field(0).value.size(), kiv::kMaxFieldValue);
  EXPECT_EQ(r.req->GetField("b", false), "2");
}

TEST(WebRequest, StoresAtMostTheFieldLimit) {
  std::string body;
  for (size_t i = 0; i < kiv::kMaxFormFields + 100; ++i) body += "x=&";
  Request r("", body);
  // The 100 fields over the limit are dropped and the stored ones stay usable.
  EXPECT_EQ(r.req->FieldCount(), kiv::kMaxFormFields);
}

TEST(WebRequest, BodyLengthCountsWhatIsRead) {
  struct Case {
    std::string contentLength;
    std::string wantB;
    size_t wantRead;
  };
  // The file holds "b=22&c=3" (8 bytes).
  const Case cases[] = {
      {"8", "22", 8},       {"3", "2", 3},          {"1000", "22", 8},  // shorter body: ends at EOF
      {"-5", "22", 8},      {"abc", "22", 8},       {"", "", 0},  // no length: no body
      {" 4 ", "22", 4},
  };
  for (const Case& c : cases) {
    Request r("a=1", "b=22&c=3", c.contentLength);
    EXPECT_EQ(r.req->GetField("a", false), "1") << c.contentLength;
    EXPECT_EQ(r.req->GetField("b", false), c.wantB) << c.contentLength;
    EXPECT_EQ(r.req->BodyBytesRead(), c.wantRead) << c.contentLength;
  }
}

TEST(WebRequest, ShortBodyOnAPipeEndsAtEof) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end is closed right after this. If it stayed open, the read would wait for the rest
  // of the announced 1000000 bytes and never see the end.
  ASSERT_EQ(::write(fds[1], "q=ab", 4), 4);
  ::close(fds[1]);
  kiv::RequestEnvironment env;
  env.contentLength = "1000000";
  env.inputFd = fds[0];
  env.outputFd = -1;
  auto req = kiv::CreateWebRequest("", env);
  EXPECT_EQ(req->GetField("q", false), "ab");
  EXPECT_EQ(req->BodyBytesRead(), 4u);
  // At the end of the body the call returns false and must not overwrite the character passed in.
  char ch = 'k';
  EXPECT_FALSE(req->ReadInputChar(ch));
  EXPECT_EQ(ch, 'k');
  ::close(fds[0]);
}

TEST(WebRequest, ReadsNoMoreThanTheBodyCap) {
  kivtest::TempDir dir;
  // Two bytes longer than the cap, and the announced length says so too.
  std::string body = "a=" + std::string(kiv::kMaxRequestBody, 'x');
  kivtest::WriteFile(dir / "body", body);
  int fd = ::open((dir / "body").c_str(), O_RDONLY);
  kiv::RequestEnvironment env;
  env.contentLength = std::to_string(body.size());
  env.inputFd = fd;
  env.outputFd = -1;
  auto req = kiv::CreateWebRequest("", env);
  EXPECT_EQ(req->BodyLength(), kiv::kMaxRequestBody);
  EXPECT_EQ(req->BodyBytesRead(), kiv::kMaxRequestBody);
  // The file position shows that nothing beyond the cap was taken from the descriptor, not even by
  // reading ahead.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(kiv::kMaxRequestBody));
  EXPECT_EQ(req->Field(0).value.size(), kiv::kMaxFieldValue);
  ::close(fd);
}

TEST(WebRequest, ReadsTheProcessEnvironmentAndStandardStreams) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir / "body", "b=from+body&c=3");
  // Replacing descriptor 0 and setting variables affects the whole process, so it is done in a
  // child. The announced 11 bytes cover "b=from+body" exactly, which is why "c" is not found.
  auto child = kivtest::RunInChild([&] {
    int fd = ::open((dir / "body").c_str(), O_RDONLY);
    ::dup2(fd, 0);
    ::setenv("QUERY_STRING", "a=from%20query", 1);
    ::setenv("CONTENT_LENGTH", "11", 1);
    auto req = kiv::CreateWebRequest("p=param");
    req->Write(req->GetField("a", true) + "|" + req->GetField("p", true) + "|" +
               req->GetField("b", true) + "|" + std::to_string(req->FieldIndex("c")));
    // Anything Write still holds has to reach standard output before the child ends.
    req->Flush();
  });
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.out, "from query|param|from body|-1");
}

// The fatal-error report reaches standard output past the response: the
// header lines the response committed come first, its held page text never.
TEST(WebRequest, AFatalReportFollowsTheCommittedHeaderLines) {
  kivtest::TempDir dir;
  auto child = kivtest::RunInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) std::_Exit(98);
    kiv::InstallFatalReport();
    kiv::InstallHostHooks();
    kiv::WebRequest& request = kiv::CurrentRequest();
    request.WriteHeaderLine("X-A:", "1");
    request.Write("held");
    std::raise(SIGSEGV);
  });
  EXPECT_EQ(child.exitStatus, 216) << child.err;
  EXPECT_EQ(child.out.rfind("X-A: 1\r\n\a\r\n\xFE A fatal error occured", 0), 0u) << child.out;
  EXPECT_EQ(child.out.find("held"), std::string::npos);
}

TEST(GetCookieValue, FindsCookiesByExactName) {
  // Filled below to at least 300 characters of other cookies, so the wanted one lies far into the
  // header.
  std::string pad;
  while (pad.size() < 300) pad += "pad" + std::to_string(pad.size()) + "=xxxxxxxxxx; ";
  // The name must match from the start of a cookie up to the first "=", so in "a=x=y" the rest
  // belongs to the value. A value is cut at 255 characters, but the header itself may be longer.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a=1; b=2", "b", "2"},
      {"a=1; b=2", "a", "1"},
      {"a=1; b=2", "B", ""},  // case-sensitive
      {"a=1;b=2", "b", "2"},  // after ";" without a blank
      {"xb=1; b=2", "b", "2"},
      {"ab=1", "b", ""},      // a name ending in the wanted one
      {"b2=1; b=3", "b", "3"},  // a name starting with the wanted one
      {"bb=1", "b", ""},
      {pad + "sid=abc", "sid", "abc"},  // far beyond the first 255 characters
      {pad + "sid=abc; x=1", "sid", "abc"},
      {"a=1 ; b=2", "a", "1 "},  // blanks after the value stay
      {"a=x=y; b=2", "a", "x=y"},
      {"a=", "a", ""},
      {"", "a", ""},
      {"a=1", "", ""},
      {"s=" + std::string(300, 'v'), "s", std::string(255, 'v')},
  };
  for (const auto& [header, name, want] : cases)
    EXPECT_EQ(kiv::GetCookieValue(header, name), want) << header.substr(0, 40) << " / " << name;
}

TEST(GetCookieValue, ReadsTheWholeCookieHeaderOfTheProcess) {
  auto child = kivtest::RunInChild([] {
    ::setenv("HTTP_COOKIE", (std::string(400, 'p') + "; kiv=42").c_str(), 1);
    // The 400 characters before "kiv" contain no "=" and must be skipped as a cookie without a
    // value. With the variable unset, the second call returns an empty text.
    std::string a = kiv::GetRequestCookie("kiv");
    ::unsetenv("HTTP_COOKIE");
    std::string b = kiv::GetRequestCookie("kiv");
    ::fputs((a + "|" + b).c_str(), stdout);
  });
  EXPECT_EQ(child.out, "42|");
}

TEST(DecodeFormBuffer, DecodesEscapesIntoAZeroEndedText) {
  struct Case {
    std::string raw;
    std::string text;  // up to the first zero
    int32_t length;
  };
  // The length counts all decoded bytes, even those behind a decoded zero: "a%00b" gives 3
  // although the text ends after "a".
  const Case cases[] = {
      {"a%41b", "aAb", 3},
      {"100%25", "100%", 4},
      {"x y", "x y", 3},
      {"%e9x", "\xE9x", 2},
      {"%4Gz", "%4Gz", 4},  // not an escape: stays as it is
      {"a%00b", "a", 3},    // a decoded zero ends the text
      {"ab%4", "ab%4", 4},  // cut-off escape: stays
      {"ab%", "ab%", 3},
      {"%", "%", 1},
      {"", "", 0},
      {"l1\r\nl2", "l1\r\nl2", 6},
  };
  for (const Case& c : cases) {
    std::string buffer = c.raw;
    int32_t length = static_cast<int32_t>(buffer.size());
    kiv::DecodeFormBuffer(buffer, length);
    EXPECT_EQ(length, c.length) << c.raw;
    // The buffer is decoded in place and always comes back at its full fixed size, however short
    // the text was.
    ASSERT_EQ(buffer.size(), kiv::kFormBufferSize);
    EXPECT_EQ(std::string(buffer.c_str()), c.text) << c.raw;
    EXPECT_EQ(kiv::DecodeFormText(c.raw), c.text) << c.raw;
  }
}

TEST(DecodeFormBuffer, StaysInsideItsBuffer) {
  std::string buffer(100000, 'a');
  int32_t length = 100000;
  kiv::DecodeFormBuffer(buffer, length);
  // One byte is kept back for the closing zero, so the length can reach kFormBufferSize - 1 at
  // most.
  EXPECT_EQ(length, static_cast<int32_t>(kiv::kFormBufferSize - 1));
  EXPECT_EQ(buffer.size(), kiv::kFormBufferSize);
  EXPECT_EQ(buffer.back(), '\0');

  std::string shortBuffer = "abc";
  // A length beyond the real content is lowered to it, 3 here, and a negative one counts as 0.
  length = 50;  // more than the buffer holds
  kiv::DecodeFormBuffer(shortBuffer, length);
  EXPECT_EQ(length, 3);
  length = -4;
  // Set again because the call before resized the buffer.
  shortBuffer = "abc";
  kiv::DecodeFormBuffer(shortBuffer, length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(shortBuffer[0], '\0');
}

TEST(ReadBufferLine, EndsLinesAtCrLfCrAndLf) {
  std::string text("one\r\ntwo\rthree\nfour\r\n\r\nfive\n\nlast", 33);
  text += std::string(1, '\0') + "junk";
  size_t pos = 0;
  const std::pair<std::string, size_t> want[] = {
      {"one", 5},   {"two", 9},  {"three", 15}, {"four", 21}, {"", 23},
      {"five", 28}, {"", 29},    {"last", 33},  {"", 33}};
  for (const auto& [line, next] : want) {
    EXPECT_EQ(kiv::ReadBufferLine(text, pos), line);
    EXPECT_EQ(pos, next);
  }
  pos = 100;
  EXPECT_EQ(kiv::ReadBufferLine(text, pos), "");
  EXPECT_EQ(pos, 100u);
}

}  // namespace
