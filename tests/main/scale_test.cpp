// The default site on boards of real sizes, made by kvboard init and grown
// by scaleboard: what a page costs is counted in system calls (strace), not
// timed, so the tests hold on a loaded machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using kivtest::ChildResult;
using kivtest::RunProgram;
using kivtest::TempDir;

// strace from PATH, "" when there is none that can trace here.
const std::string& Strace() {
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(start, end - start) + "/strace";
      if (::access(candidate.c_str(), X_OK) == 0 &&
          RunProgram({candidate, "-o", "/dev/null", "/bin/true"}).exitStatus == 0)
        return candidate;
      start = end + 1;
    }
    return std::string();
  }();
  return path;
}
bool HaveStrace() { return !Strace().empty(); }

class ScaleBoard {
 public:
  explicit ScaleBoard(const std::vector<std::string>& grow) : board_(tmp_.path() + "/b/") {
    ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "init", board_, "--password", "pw4scale",
                                "--site", KIVWEB_BIN_DIR "/../site"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> argv{KIVWEB_BIN_DIR "/scaleboard", board_};
    argv.insert(argv.end(), grow.begin(), grow.end());
    r = RunProgram(argv);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "check", board_});
    EXPECT_EQ(r.exitStatus, 0) << r.out;
  }

  std::vector<std::string> Env(const std::string& query, const std::string& body) const {
    std::vector<std::string> env = kivtest::CgiEnv(board_, query, body);
    if (!cookies_.empty()) env.push_back("HTTP_COOKIE=" + cookies_);
    return env;
  }

  ChildResult Cgi(const std::string& query, const std::string& body = "") const {
    return RunProgram({KIVWEB_BIN_DIR "/kivweb"}, Env(query, body), body, board_);
  }

  // The page, with the system calls it made (strace's lines) in calls.
  ChildResult Traced(const std::string& query, std::vector<std::string>& calls,
                     const std::string& body = "") const {
    const std::string log = tmp_.path() + "/strace.log";
    ChildResult r = RunProgram({Strace(), "-o", log, "-e", "trace=openat,close,getdents64,pread64,read,lseek",
                                KIVWEB_BIN_DIR "/kivweb"},
                               Env(query, body), body, board_);
    calls = kivtest::SplitLines(kivtest::ReadFile(log));
    return r;
  }

  void Login() {
    const std::string out = Cgi("", "action=1&kiv_username=Sysop&kiv_password=pw4scale").out;
    cookies_.clear();
    for (size_t p = 0; (p = out.find("Set-Cookie: ", p)) != std::string::npos;) {
      p += 12;
      cookies_ += (cookies_.empty() ? "" : "; ") + out.substr(p, out.find(';', p) - p);
    }
    ASSERT_NE(cookies_.find("kivtok="), std::string::npos) << out.substr(0, 600);
  }

  std::string Dir() const { return board_; }

 private:
  TempDir tmp_;
  std::string board_;
  std::string cookies_;
};

size_t Count(const std::vector<std::string>& calls, const std::string& what) {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.find(what) != std::string::npos;
  }));
}

// Reads (read and pread64) of files whose name ends in name, following the
// descriptors from their openat to their close; bytes, when given, adds up
// what they delivered.
size_t ReadsOf(const std::vector<std::string>& calls, const std::string& name,
               long* bytes = nullptr) {
  std::map<std::string, std::string> open;  // descriptor -> path
  size_t reads = 0;
  if (bytes) *bytes = 0;
  for (const std::string& c : calls) {
    if (c.rfind("openat(", 0) == 0) {
      const size_t q = c.find('"'), e = c.find('"', q + 1), eq = c.rfind("= ");
      if (q != std::string::npos && e != std::string::npos && eq != std::string::npos)
        open[c.substr(eq + 2)] = c.substr(q + 1, e - q - 1);
    } else if (c.rfind("close(", 0) == 0) {
      open.erase(c.substr(6, c.find(')') - 6));
    } else if (c.rfind("pread64(", 0) == 0 || c.rfind("read(", 0) == 0) {
      const size_t p = c.find('(') + 1;
      const auto it = open.find(c.substr(p, c.find(',') - p));
      if (it != open.end() && it->second.size() >= name.size() &&
          it->second.compare(it->second.size() - name.size(), name.size(), name) == 0) {
        ++reads;
        const size_t eq = c.rfind("= ");
        if (bytes && eq != std::string::npos) *bytes += std::max(0L, std::atol(c.c_str() + eq + 2));
      }
    }
  }
  return reads;
}

// 200 areas without messages.rdx: the areas page looks for the missing index
// once (the reporting open's attempts), not at each of its hundreds of
// lookups by area number, and reads the directory only for those attempts.
TEST(Scale, MissingAreaIndexIsLookedForOncePerRequest) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  ScaleBoard board({"--areas", "200", "--jam", "20", "--hudson", "400", "--squish", "20", "--no-rdx"});
  board.Login();
  std::vector<std::string> calls;
  const ChildResult r = board.Traced("action=3&script=msgareas", calls);
  ASSERT_NE(r.out.find("JAM area 200"), std::string::npos) << r.out.substr(0, 800);
  EXPECT_LE(Count(calls, "messages.rdx"), 2u * 7u);
  EXPECT_LE(Count(calls, "getdents64"), 60u);  // thousands when looked for at each lookup
}

// A Hudson base of 33,000 messages, board 1 holding every hundredth.
class HudsonScale : public ::testing::Test {
 protected:
  HudsonScale() : board({"--areas", "8", "--hudson", "33000", "--jam", "10", "--squish", "10"}) {}
  void SetUp() override { board.Login(); }
  std::string Msgbase() const { return board.Dir() + "msgbase/"; }
  void Patch(const std::string& file, long offset, const std::string& bytes) const {
    std::fstream f(Msgbase() + file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The areas page's row of board 1 carries the new-mail mark.
  bool QuietBoardHasNewMail() const {
    const std::string page = board.Cgi("action=3&script=msgareas").out;
    const size_t at = page.find("Hudson quiet board</a>");
    EXPECT_NE(at, std::string::npos) << page.substr(0, 600);
    const std::string mark = " <span class=\"tag new\">";
    return at != std::string::npos && page.compare(at + 22, mark.size(), mark) == 0;
  }
  ScaleBoard board;
};

// Numbers above 32,767 are numbers, not negative values: the newest message
// of board 1 (33,000) is newer than the caller's last read (32,900). Once it
// is deleted the board's highest is 32,900 again: no new mail.
TEST_F(HudsonScale, NumbersAboveSignedRangeAndTheDeletedNewest) {
  Patch("lastread.bbs", 0, std::string("\x84\x80", 2));  // the sysop, board 1: 32,900
  EXPECT_TRUE(QuietBoardHasNewMail());
  const long last = 33000 - 1;  // record of message 33,000
  Patch("msgidx.bbs", last * 3, std::string("\xff\xff\x01", 3));
  Patch("msghdr.bbs", last * 187 + 24, std::string("\x41", 1));  // local, deleted
  EXPECT_FALSE(QuietBoardHasNewMail());
}

// A list page near the end of the base reads msgidx.bbs about once, not
// from its start at every message it looks at.
TEST_F(HudsonScale, ListPageReadsTheIndexOnce) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  std::vector<std::string> calls;
  const ChildResult r = board.Traced("action=3&script=msglist&area=1&from=33000", calls);
  ASSERT_NE(r.out.find(">33000<"), std::string::npos) << r.out.substr(0, 800);
  // 33,000 entries of 3 bytes are 17 reads of 6 KB; the page also steps back.
  EXPECT_LE(ReadsOf(calls, "/msgidx.bbs"), 60u);
  EXPECT_GT(ReadsOf(calls, "/msgidx.bbs"), 0u);
}

// A Squish area of 20,000 messages, as other Squish programs write them: the
// last page lists the newest, and the page reads a small part of the
// 240,000-byte index instead of the whole of it at every message.
TEST(Scale, SquishIndexIsReadAtAnySizeInWindows) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  ScaleBoard board({"--areas", "6", "--hudson", "20", "--jam", "10", "--squish", "20000"});
  board.Login();
  std::vector<std::string> calls;
  const ChildResult r = board.Traced("action=3&script=msglist&area=4&from=19991", calls);
  for (const char* n : {">19991<", ">20000<"})
    EXPECT_NE(r.out.find(n), std::string::npos) << n << "\n" << r.out.substr(0, 800);
  long bytes = 0;
  EXPECT_GT(ReadsOf(calls, "/scale.sqi", &bytes), 0u);
  EXPECT_LT(bytes, 20000L * 12 / 2);
}

// 1,500 callers online (board lines 1-999, web nodes 1000-1500): the login
// reads useron.bbs in a few large pieces, and a signed-in page goes straight
// to its own web node (1501) instead of reading the 500 web nodes before it.
TEST(Scale, WhoIsOnlineIsReadInPiecesAndTheOwnNodeDirectly) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  ScaleBoard board({"--areas", "6", "--hudson", "20", "--jam", "10", "--squish", "10", "--online", "1500"});
  std::vector<std::string> calls;
  const ChildResult login =
      board.Traced("", calls, "action=1&kiv_username=Sysop&kiv_password=pw4scale");
  ASSERT_NE(login.out.find("uin=1501"), std::string::npos) << login.out.substr(0, 600);
  EXPECT_LE(ReadsOf(calls, "/useron.bbs"), 12u);
  board.Login();  // the same node again, its cookies kept
  const ChildResult menu = board.Traced("action=3&script=menu", calls);
  ASSERT_EQ(menu.out.find("Please log in"), std::string::npos) << menu.out.substr(0, 600);
  EXPECT_LE(ReadsOf(calls, "/useron.bbs"), 2u);
}

// Rows of a list page's table body.
size_t Rows(const std::string& page) {
  size_t rows = 0;
  for (size_t p = 0; (p = page.find("<tr><td>", p)) != std::string::npos; ++p) ++rows;
  return rows;
}

// 1,000 callers online, node 3 hidden and node 4 free, and 60 calls booked
// today, the 55th hidden: who is online and today's callers show fifty a
// page with a link to the next; hidden and free nodes are left out and
// hold no places (a hidden call keeps its place); the last page has the
// web node and no link onward.
TEST(Scale, WhoIsOnlineAndCallersShowAPageWithALinkOnward) {
  ScaleBoard board({"--areas", "6", "--hudson", "20", "--jam", "10", "--squish", "10", "--online", "1000"});
  {
    std::fstream f(board.Dir() + "useron.bbs", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 214 + 102);
    f.put(1);  // node 3: hidden
    f.seekp(3 * 214);
    f.put(0);  // node 4: no name, free
    std::ofstream calls(board.Dir() + "lastcall.bbs", std::ios::binary);
    for (int i = 1; i <= 60; ++i) {
      std::string rec(118, '\0');
      const std::string name = "Early " + std::to_string(i);
      rec[0] = 1;
      rec[1] = static_cast<char>(name.size());
      rec.replace(2, name.size(), name);
      if (i == 55) rec[117] = 1;
      calls << rec;
    }
  }
  board.Login();  // web node 1001
  struct Case {
    std::string query;
    size_t rows;
    std::vector<std::string> has, hasnot;
  };
  const std::vector<Case> cases = {
      {"action=3&script=online", 50,
       {"<td>2 <span class=\"tag\">line</span>", "<td>52 <span", "page=2\" rel=\"next\""},
       {"<td>3 <span", "<td>4 <span", "<td>53 <span", "rel=\"prev\""}},
      {"action=3&script=online&page=2", 50,
       {"<td>53 <span", "<td>102 <span", "page=1\" rel=\"prev\"", "page=3\" rel=\"next\""},
       {"<td>52 <span", "<td>103 <span"}},
      {"action=3&script=online&page=20", 49,
       {"<td>1000 <span class=\"tag\">web</span>", "<td>1001 <span", "rel=\"prev\""},
       {"rel=\"next\""}},
      {"action=3&script=online&page=21", 0, {"Nobody more is online."}, {"rel=\"next\""}},
      {"action=3&script=callers", 50, {"<td>Early 1<", "<td>Early 50<", "page=2\" rel=\"next\""},
       {"Early 51<", "on now"}},
      {"action=3&script=callers&page=2", 49,
       {"<td>Early 51<", "<td>Early 60<", "<td>Caller 5<", "<td>Caller 46<", "page=3\" rel=\"next\""},
       {"Early 55<", "Caller 7<", "Caller 47<"}},
      {"action=3&script=callers&page=22", 9, {"<td>Caller 997<", "<td>Sysop"}, {"Caller 996<", "rel=\"next\""}},
  };
  for (const Case& c : cases) {
    const std::string page = board.Cgi(c.query).out;
    ASSERT_EQ(page.find("Please log in"), std::string::npos) << page.substr(0, 600);
    EXPECT_EQ(Rows(page), c.rows) << c.query;
    for (const std::string& s : c.has) EXPECT_NE(page.find(s), std::string::npos) << c.query << ": " << s;
    for (const std::string& s : c.hasnot) EXPECT_EQ(page.find(s), std::string::npos) << c.query << ": " << s;
  }
  // A page reads about its own records of useron.bbs, not the whole file.
  if (!HaveStrace()) return;
  std::vector<std::string> calls;
  const ChildResult first = board.Traced("action=3&script=online", calls);
  ASSERT_EQ(first.out.find("Please log in"), std::string::npos) << first.out.substr(0, 600);
  long bytes = 0;
  EXPECT_LE(ReadsOf(calls, "/useron.bbs", &bytes), 60u);
  EXPECT_LT(bytes, 1000L * 214 / 4);
}

// The hidden form token of a page.
std::string Token(const std::string& page) {
  const std::string mark = "name=\"tok\" value=\"";
  const size_t p = page.find(mark);
  if (p == std::string::npos) return "";
  return page.substr(p + mark.size(), page.find('"', p + mark.size()) - p - mark.size());
}

// Posting into a Squish area of 20,000 messages works; a base whose unique
// ids are used up refuses the post with a log line that says so, and no
// lock retries.
TEST(Scale, SquishPostsBeyondTheOldLimitAndAFullBaseSaysWhy) {
  ScaleBoard board({"--areas", "6", "--hudson", "20", "--jam", "10", "--squish", "20000"});
  board.Login();
  auto post = [&](const std::string& subject) {
    const std::string token = Token(board.Cgi("action=3&script=msgpost&area=4").out);
    EXPECT_FALSE(token.empty());
    return board.Cgi("", "action=3&script=msgpost&area=4&post=1&tok=" + token +
                             "&to=All&subject=" + subject + "&text=Hello+there").out;
  };
  EXPECT_NE(post("Number+20001").find("posted as number 20001"), std::string::npos);
  const ChildResult read = board.Cgi("action=3&script=msgread&area=4&msg=20001");
  EXPECT_NE(read.out.find("Number 20001"), std::string::npos) << read.out.substr(0, 600);

  // The base header's next unique id (offset 20) at its end.
  {
    std::fstream sqd(board.Dir() + "msgbase/squish/scale.sqd",
                     std::ios::in | std::ios::out | std::ios::binary);
    sqd.seekp(20);
    sqd.write("\xff\xff\xff\xff", 4);
  }
  const std::string refused = post("One+too+many");
  EXPECT_EQ(refused.find("posted as number"), std::string::npos) << refused.substr(0, 600);
  const std::string log = kivtest::ReadFile(board.Dir() + "kivweb.log");
  EXPECT_NE(log.find("is full: no unique message number is left"), std::string::npos) << log;
  EXPECT_EQ(log.find("Locking violation"), std::string::npos) << log;
  EXPECT_EQ(log.find("Message lost"), std::string::npos) << log;
}

}  // namespace
