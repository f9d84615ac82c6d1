// Downloads from the default site's file list as kivweb runs them: the
// headers and the long name, the counters of caller and file, byte ranges,
// the daily limit, names that are no plain file names, and the memory a
// download of a gigabyte takes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbsdata/record.h"
#include "site_board.h"

// The sanitizers' shadow memory says nothing about the program's own.
#if defined(__SANITIZE_ADDRESS__)
#define KIVWEB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVWEB_TEST_SANITIZED 1
#endif
#endif

namespace {

using kivtest::SiteBoard;

constexpr size_t kUser = 1016, kHdr = 194;

uint32_t U32At(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16At(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void PutU32At(const std::string& file, size_t at, uint32_t v) {
  std::string s = kivtest::ReadFile(file);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  kivtest::WriteFile(file, s);
}

struct Download {
  std::string head, body;
};
Download Get(const SiteBoard& site, const std::string& cookies, int file,
             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env{cookies};
  env.insert(env.end(), extra.begin(), extra.end());
  const std::string out =
      site.Cgi("action=3&script=download&area=1&file=" + std::to_string(file), "", env).out;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

TEST(Download, SendsTheFileWithItsLongNameAndCountsCallerAndFile) {
  SiteBoard site;
  const std::string alice = site.Login("Alice Example", site.Password("Alice Example"));
  const std::string hdr = site.Dir() + "filebase/hdr/fdb1.hdr";
  const std::string users = site.Dir() + "msgbase/users.bbs";

  // The file list links each file.
  const std::string list = site.Cgi("action=3&script=filelist&area=1", "", {alice}).out;
  EXPECT_NE(list.find("script=download&amp;area=1&amp;file=1"), std::string::npos) << list;

  const Download d = Get(site, alice, 1);
  EXPECT_EQ(d.body, std::string(4096, 'k'));
  EXPECT_NE(d.head.find("Content-type: application/octet-stream"), std::string::npos) << d.head;
  EXPECT_NE(d.head.find("Content-Length: 4096\r\n"), std::string::npos);
  EXPECT_NE(d.head.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_NE(d.head.find("Content-Disposition: attachment; filename=\"KivWEB web gateway for KivBBS.zip\"; "
                        "filename*=UTF-8''KivWEB%20web%20gateway%20for%20KivBBS.zip"),
            std::string::npos)
      << d.head;
  EXPECT_EQ(U16At(kivtest::ReadFile(hdr), kHdr + 69), 1);
  std::string u = kivtest::ReadFile(users);
  EXPECT_EQ(U32At(u, kUser + 464), 1u);  // downloads
  EXPECT_EQ(U32At(u, kUser + 472), 4u);  // KB downloaded
  EXPECT_EQ(U32At(u, kUser + 476), 4u);  // KB today

  // A resumed download: 206 with the range, the same download counted once,
  // its kilobytes counted.
  const Download part = Get(site, alice, 1, {"HTTP_RANGE=bytes=100-1123"});
  EXPECT_NE(part.head.find("Status: 206 Partial Content"), std::string::npos) << part.head;
  EXPECT_NE(part.head.find("Content-Range: bytes 100-1123/4096"), std::string::npos);
  EXPECT_EQ(part.body.size(), 1024u);
  EXPECT_EQ(U16At(kivtest::ReadFile(hdr), kHdr + 69), 1);
  u = kivtest::ReadFile(users);
  EXPECT_EQ(U32At(u, kUser + 476), 5u);
  const Download tail = Get(site, alice, 1, {"HTTP_RANGE=bytes=-10"});
  EXPECT_NE(tail.head.find("Content-Range: bytes 4086-4095/4096"), std::string::npos) << tail.head;
  EXPECT_EQ(tail.body, std::string(10, 'k'));
  const Download past = Get(site, alice, 1, {"HTTP_RANGE=bytes=5000-"});
  EXPECT_NE(past.head.find("Status: 416"), std::string::npos) << past.head;
  EXPECT_NE(past.head.find("Content-Range: bytes */4096"), std::string::npos);
  // Several ranges are answered with the whole file.
  EXPECT_EQ(Get(site, alice, 1, {"HTTP_RANGE=bytes=0-1,5-6"}).body.size(), 4096u);
}

TEST(Download, RefusesOverTheDailyLimitNamingWhatIsLeftAndBadNamesAndVisitors) {
  SiteBoard site;
  const std::string alice = site.Login("Alice Example", site.Password("Alice Example"));
  const std::string users = site.Dir() + "msgbase/users.bbs";
  // Alice may take 2048 KB a day and has taken 2046.
  PutU32At(users, kUser + 476, 2046);
  const std::string before = kivtest::ReadFile(users);
  Download d = Get(site, alice, 1);
  EXPECT_NE(d.body.find("left of your download limit for today (2 KB)"), std::string::npos) << d.head << d.body;
  EXPECT_EQ(d.head.find("Content-Disposition"), std::string::npos);
  EXPECT_EQ(kivtest::ReadFile(users), before);
  // README.TXT (1 KB) still fits.
  EXPECT_EQ(Get(site, alice, 0).body, "This is the demo board's file area.\r\n");

  // A name in the file base that would leave the area's directory.
  const std::string hdr = site.Dir() + "filebase/hdr/fdb1.hdr";
  std::string h = kivtest::ReadFile(hdr);
  const std::string bad = "../config.ra";
  h[2 * kHdr] = static_cast<char>(bad.size());
  h.replace(2 * kHdr + 1, bad.size(), bad);
  kivtest::WriteFile(hdr, h);
  const std::string sysop = site.Login();
  d = Get(site, sysop, 2);
  EXPECT_NE(d.body.find("cannot be downloaded"), std::string::npos) << d.head << d.body;
  EXPECT_EQ(d.body.find("Somewhere on the net"), std::string::npos);

  // No such record, and no login.
  EXPECT_NE(Get(site, sysop, 9).body.find("no such file"), std::string::npos);
  EXPECT_NE(Get(site, "HTTP_COOKIE=", 1).body.find("Please log in"), std::string::npos);
}

TEST(Download, AGigabyteGoesOutInPiecesWithLittleMemory) {
  SiteBoard site;
  const std::string sysop = site.Login();
  // NODELIST.Z99 made a sparse file of 1 GB.
  const std::string path = site.Dir() + "files/nodelist.z99";
  ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);
  std::vector<std::string> env =
      site.Env("action=3&script=download&area=1&file=2", "", {sysop});
  long rssKb = 0;
  site.Finish(site.Spawn(env, "", "/dev/null"), &rssKb);
#ifndef KIVWEB_TEST_SANITIZED
  EXPECT_LT(rssKb, 8 * 1024) << "peak resident size " << rssKb << " KB";
#endif
  // The whole gigabyte went out: the counters say so.
  const std::string u = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs");
  EXPECT_EQ(U32At(u, 472), 1u << 20);
}

TEST(Download, AHundredAtOnceCountEveryDownloadOfCallerAndFile) {
  SiteBoard site;
  const std::string sysop = site.Login();
  std::vector<SiteBoard::Child> children;
  for (int i = 0; i < 100; ++i)
    children.push_back(site.Spawn(site.Env("action=3&script=download&area=1&file=" + std::to_string(i % 2), "", {sysop})));
  int whole = 0;
  for (const auto& c : children) {
    const std::string out = site.Finish(c);
    whole += out.find("Content-Disposition: attachment") != std::string::npos;
  }
  EXPECT_EQ(whole, 100);
  // Every download counted once: 50 of each file, 100 for the sysop with
  // 50 * 1 KB + 50 * 4 KB.
  const std::string hdr = kivtest::ReadFile(site.Dir() + "filebase/hdr/fdb1.hdr");
  EXPECT_EQ(U16At(hdr, 69), 50);
  EXPECT_EQ(U16At(hdr, kHdr + 69), 50);
  const std::string u = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs");
  EXPECT_EQ(U32At(u, 464), 100u);
  EXPECT_EQ(U32At(u, 472), 250u);
}

}  // namespace
