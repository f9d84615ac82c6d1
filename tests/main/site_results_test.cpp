// The default site's results through the real kivweb on a board made by
// kvboard: pages that walk message bases end whatever the numbers are, tag
// changes made at the same moment are all kept, the feed is well-formed
// and names only the configured site, and what cannot be posted is not.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "site_board.h"
#include "testutil.h"

namespace {

using kivtest::ChildResult;
using kivtest::ReadFile;
using kivtest::RunProgram;
using kivtest::TempDir;
using kivtest::WriteFile;

// Longer than any page of a small board takes even under the sanitizers; a
// page that walks without end is stopped here and fails.
constexpr const char* kPageSeconds = "60";

class ResultsBoard {
 public:
  // site: the compiled site the board runs (the build's own by default).
  explicit ResultsBoard(const std::string& site = KIVWEB_BIN_DIR "/../site") : board_(tmp_.path() + "/b/") {
    ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "init", board_, "--password", "pw4site",
                                "--site", site});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }

  std::vector<std::string> Env(const std::string& query, size_t bodySize,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"KIVWEB=" + board_, "SERVER_NAME=127.0.0.1", "SERVER_PORT=80",
                                 "SCRIPT_NAME=/kivweb.cgi", "QUERY_STRING=" + query};
    if (!cookies_.empty()) env.push_back("HTTP_COOKIE=" + cookies_);
    if (bodySize == 0) {
      env.push_back("REQUEST_METHOD=GET");
    } else {
      env.push_back("REQUEST_METHOD=POST");
      env.push_back("CONTENT_LENGTH=" + std::to_string(bodySize));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // One request; a run that does not end on its own is killed.
  ChildResult Cgi(const std::string& query, const std::string& body = "",
                  const std::vector<std::string>& extra = {}) const {
    return RunProgram({"/usr/bin/timeout", "-s", "KILL", kPageSeconds, KIVWEB_BIN_DIR "/kivweb"},
                      Env(query, body.size(), extra), body, board_);
  }

  // Logs the sysop in: later requests carry the cookies, Token() is the
  // form token of the login.
  void Login() {
    cookies_.clear();
    const std::string out = Cgi("", "action=1&kiv_username=Sysop&kiv_password=pw4site").out;
    for (size_t p = 0; (p = out.find("Set-Cookie: ", p)) != std::string::npos;) {
      p += 12;
      cookies_ += (cookies_.empty() ? "" : "; ") + out.substr(p, out.find(';', p) - p);
    }
    const std::string menu = Cgi("action=3&script=menu").out;
    const std::string mark = "name=\"tok\" value=\"";
    const size_t p = menu.find(mark);
    ASSERT_NE(p, std::string::npos) << out << menu;
    token_ = menu.substr(p + mark.size(), menu.find('"', p + mark.size()) - p - mark.size());
  }
  const std::string& Token() const { return token_; }
  std::string Cookies() const { return cookies_; }
  std::string Temp() const { return tmp_.path(); }

  // Starts a POST whose response is thrown away; the caller waits for it.
  pid_t Start(const std::string& body) const {
    const std::vector<std::string> env = Env("", body.size());
    const std::string bodyFile = tmp_.path() + "/body-" + std::to_string(++started_);
    WriteFile(bodyFile, body);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::clearenv();
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const int in = ::open(bodyFile.c_str(), O_RDONLY);
      const int null = ::open("/dev/null", O_RDWR);
      if (in < 0 || null < 0 || ::chdir(board_.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(KIVWEB_BIN_DIR "/kivweb", "kivweb", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  std::string Path(const std::string& name) const { return board_ + name; }

  // Overwrites bytes of a board file in place.
  void Patch(const std::string& name, size_t at, const std::string& bytes) const {
    std::string data = ReadFile(Path(name));
    ASSERT_LE(at + bytes.size(), data.size()) << name;
    data.replace(at, bytes.size(), bytes);
    WriteFile(Path(name), data);
  }

 private:
  TempDir tmp_;
  std::string board_;
  std::string cookies_, token_;
  mutable int started_ = 0;
};

std::string U16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v)) + U16(static_cast<uint16_t>(v >> 16)); }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The body of a post to an area (1 is General chat, JAM).
std::string PostBody(const ResultsBoard& site, const std::string& to, const std::string& subject,
                     const std::string& text, int area = 1) {
  return "action=3&script=msgpost&area=" + std::to_string(area) + "&post=1&tok=" + site.Token() +
         "&to=" + kivtest::FormValue(to) + "&subject=" + kivtest::FormValue(subject) + "&text=" + kivtest::FormValue(text);
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> DirectoryFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != ".fill" &&
        entry.path().filename() != "echomail.jam")
      files[entry.path().filename()] = ReadFile(entry.path());
  // An export list that is there but empty tells the tosser nothing.
  const std::filesystem::path list = std::filesystem::path(dir) / "echomail.jam";
  if (std::filesystem::exists(list) && std::filesystem::file_size(list) > 0)
    files["echomail.jam"] = ReadFile(list);
  return files;
}

// The names of the files in which two directories differ.
std::vector<std::string> Changed(const std::string& a, const std::string& b) {
  const std::map<std::string, std::string> x = DirectoryFiles(a), y = DirectoryFiles(b);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : x)
    if (!y.count(name) || y.at(name) != bytes) names.push_back(name);
  for (const auto& [name, bytes] : y)
    if (!x.count(name)) names.push_back(name);
  return names;
}

// The files of the General chat base, to tell that nothing was written.
std::string GeneralBase(const ResultsBoard& site) {
  std::string all;
  for (const char* ext : {".jhr", ".jdt", ".jdx"})
    all += ReadFile(site.Path(std::string("msgbase/jam/general") + ext)) + "|";
  return all;
}

// The demo board's areas: 1 General chat (JAM, public), 4 Hudson board.
TEST(SiteResults, MessagePagesStepWithTheBaseWhateverTheNumbers) {
  ResultsBoard site;
  site.Login();
  // Far past the end: the page answers at once with the last page, the
  // messages there are.
  ChildResult r = site.Cgi("action=3&script=msglist&area=1&from=2147483647");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "msg=3\"")) << r.out;

  // A JAM base whose base number is 0: its messages are 0, 1 and 2, and
  // message 0 is as much a neighbour as any other.
  site.Patch("msgbase/jam/general.jhr", 20, U32(0));
  r = site.Cgi("action=3&script=msgread&area=1&msg=1");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "msg=0\" rel=\"prev\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "msg=2\" rel=\"next\"")) << r.out;
  r = site.Cgi("action=3&script=msglist&area=1");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  for (const char* n : {"msg=0\"", "msg=1\"", "msg=2\""}) EXPECT_TRUE(Has(r.out, n)) << n << r.out;
  r = site.Cgi("action=3&script=msglist&area=1&from=2");
  for (const char* n : {"msg=0\"", "msg=2\""}) EXPECT_TRUE(Has(r.out, n)) << n << r.out;

  // A damaged Hudson header numbered 0 before the board's message 2.
  const std::string idx = ReadFile(site.Path("msgbase/msgidx.bbs"));
  ASSERT_GE(idx.size(), 6u);
  ASSERT_EQ(idx.substr(0, 3), U16(1) + "\x04");
  site.Patch("msgbase/msgidx.bbs", 0, U16(0));
  site.Patch("msgbase/msghdr.bbs", 0, U16(0));
  r = site.Cgi("action=3&script=msgread&area=4&msg=2");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Old but gold")) << r.out;
}

// Area 1 of the file base gets files up to 100, as many as a list holds.
void FillFileArea(const ResultsBoard& site) {
  std::string hdr = ReadFile(site.Path("filebase/hdr/fdb1.hdr"));
  std::string idx = ReadFile(site.Path("filebase/idx/fdb1.idx"));
  ASSERT_EQ(hdr.size() % 194, 0u);
  for (size_t n = hdr.size() / 194; n < 100; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03zu.ZIP", n + 1);
    std::string h(194, '\0'), i(41, '\0');
    h[0] = i[0] = static_cast<char>(std::strlen(name));
    h.replace(1, std::strlen(name), name);
    i.replace(1, std::strlen(name), name);
    h.replace(13, 4, U32(1024));
    hdr += h;
    idx += i;
  }
  WriteFile(site.Path("filebase/hdr/fdb1.hdr"), hdr);
  WriteFile(site.Path("filebase/idx/fdb1.idx"), idx);
}

void WaitAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(SiteResults, HundredTagsAndUntagsAtOnceAreAllKept) {
  ResultsBoard site;
  FillFileArea(site);
  site.Login();
  const std::string list = site.Path("tags/0.ra");
  std::vector<pid_t> pids;
  for (int rec = 1; rec <= 100; ++rec)
    pids.push_back(site.Start("action=3&script=tags&tag=1&area=1&rec=" + std::to_string(rec) +
                              "&tok=" + site.Token()));
  WaitAll(pids);
  const std::string tags = ReadFile(list);
  ASSERT_EQ(tags.size(), 100u * 50u);
  std::vector<int> seen(101, 0);
  for (size_t at = 0; at < tags.size(); at += 50) {
    const int rec = static_cast<unsigned char>(tags[at + 32]) | static_cast<unsigned char>(tags[at + 33]) << 8;
    ASSERT_TRUE(rec >= 1 && rec <= 100) << rec;
    ++seen[static_cast<size_t>(rec)];
  }
  for (int rec = 1; rec <= 100; ++rec) EXPECT_EQ(seen[static_cast<size_t>(rec)], 1) << rec;

  pids.clear();
  for (int rec = 1; rec <= 100; ++rec)
    pids.push_back(site.Start("action=3&script=tags&drop=1&tarea=1&trec=" + std::to_string(rec) +
                              "&tok=" + site.Token()));
  WaitAll(pids);
  // Nothing is left behind: no list, no work file.
  EXPECT_FALSE(kivtest::PathExists(list));
  for (const auto& entry : std::filesystem::directory_iterator(site.Path("tags")))
    EXPECT_EQ(entry.path().filename(), "tags.lck");
  EXPECT_TRUE(Has(site.Cgi("action=3&script=tags").out, "You have not tagged any files."));

  // Killed at any moment, half of a hundred more: the list holds whole
  // records, each file once.
  pids.clear();
  for (int rec = 1; rec <= 100; ++rec) {
    pids.push_back(site.Start("action=3&script=tags&tag=1&area=1&rec=" + std::to_string(rec) +
                              "&tok=" + site.Token()));
    if (rec % 2 == 0) {
      ::usleep(static_cast<useconds_t>(rec * 37 % 3000));
      ::kill(pids.back(), SIGKILL);
    }
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  const std::string left = kivtest::PathExists(list) ? ReadFile(list) : std::string();
  ASSERT_EQ(left.size() % 50, 0u);
  std::vector<int> once(101, 0);
  for (size_t at = 0; at < left.size(); at += 50) {
    const int rec = static_cast<unsigned char>(left[at + 32]) | static_cast<unsigned char>(left[at + 33]) << 8;
    ASSERT_TRUE(rec >= 1 && rec <= 100) << rec;
    EXPECT_EQ(++once[static_cast<size_t>(rec)], 1) << rec;
  }
  // Every one that was not killed is there.
  for (int rec = 1; rec <= 100; rec += 2) EXPECT_EQ(once[static_cast<size_t>(rec)], 1) << rec;
  // The lock is free; and a work file that a process killed in the moment
  // of its swap left named is gone with the next change.
  const ChildResult after = site.Cgi("", "action=3&script=tags&drop=1&tarea=1&trec=1&tok=" + site.Token());
  EXPECT_TRUE(Has(after.out, "303 See Other")) << after.out;
  for (const auto& entry : std::filesystem::directory_iterator(site.Path("tags")))
    EXPECT_TRUE(entry.path().filename() == "tags.lck" || entry.path().filename() == "0.ra")
        << entry.path();
}

TEST(SiteResults, TooLongInputIsRefusedNamingTheFieldAndItsLimit) {
  ResultsBoard site;
  site.Login();
  const std::string before = GeneralBase(site);
  struct Case {
    std::string body, says;
  } cases[] = {
      {PostBody(site, "All", std::string(65536, 's'), "Hello."),
       "The subject may have at most 71 characters (this one has 65536)."},
      {PostBody(site, std::string(300, 't'), "Hi", "Hello."),
       "The addressee (&quot;To&quot;) may have at most 35 characters (this one has 300)."},
      // A text over the text buffer: nothing of it is posted, not even
      // the part that would fit.
      {PostBody(site, "All", "Long", std::string(1048576, 'x')),
       "The message is too long: the board takes at most 73728 bytes"},
      {PostBody(site, "All", "Lines", std::string(6001, '\n')), "The message has 6002 lines"},
  };
  for (const Case& c : cases) {
    const ChildResult r = site.Cgi("", c.body);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(Has(r.out, c.says)) << c.says << "\n" << r.out.substr(0, 4000);
    EXPECT_FALSE(Has(r.out, "303 See Other")) << c.says;
    EXPECT_FALSE(Has(r.out, "Field to big")) << c.says;
  }
  EXPECT_EQ(GeneralBase(site), before);

  // A settings field: refused, and the record keeps what it had.
  const std::string settings = "action=3&script=settings&save=1&tok=" + site.Token() +
                               "&handle=Sysop&screenlength=24&msgsperpage=20&filesperpage=25&location=";
  ChildResult r = site.Cgi("", settings + std::string(300, 'L'));
  EXPECT_TRUE(Has(r.out, "at most 25 characters")) << r.out;
  EXPECT_FALSE(Has(site.Cgi("action=3&script=settings").out, "Field to big"));
}

// A post into a base on a full file system: refused with the error page,
// the base byte for byte as before. The base's directory gets a small
// file system of its own, filled up, in a mount namespace of the test's
// own (nothing outside it sees the mount).
TEST(SiteResults, APostOnAFullDiskFailsAndLeavesTheBaseAsItWas) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  ResultsBoard site;
  site.Login();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Line " + std::to_string(i) + " of a message that does not fit.\n";
  // The base's own file system full; or the base with room but the
  // export list's (msgbase/echomail.jam) full, so the tosser could not be
  // told of an echomail message.
  struct Case {
    const char* full;
    const char* room;
    int area;
  } cases[] = {{"msgbase/jam", nullptr, 1}, {"msgbase", "msgbase/jam", 2}, {"msgbase/squish", nullptr, 5}, {"msgbase", nullptr, 4}};
  for (const Case& c : cases) {
    const std::string full = site.Path(c.full), jam = site.Path("msgbase/jam");
    const std::string save = site.Temp() + "/save", after = site.Temp() + "/after";
    const std::string body = PostBody(site, "All", "Full disk", text, c.area);
    WriteFile(site.Temp() + "/post-body", body);
    std::string env;
    for (const std::string& e : site.Env("", body.size())) env += " '" + e + "'";
    std::string script = "set -e; rm -rf " + save + " " + after + "; cp -a " + full + " " + save +
                         "; mkdir " + after + "; mount -t tmpfs -o size=256k tmpfs " + full + "; cp -a " +
                         save + "/. " + full + "; dd if=/dev/zero of=" + full +
                         "/.fill bs=1024 2>/dev/null || true; ";
    if (c.room)
      script += std::string("mount -t tmpfs -o size=4m tmpfs ") + site.Path(c.room) + "; cp -a " + save +
                "/jam/. " + site.Path(c.room) + "; ";
    script += "cd " + site.Path("") + "; env -i" + env + " " KIVWEB_BIN_DIR "/kivweb < " + site.Temp() +
              "/post-body > " + site.Temp() + "/post-out || true; cp -a " + full + "/. " + after;
    const ChildResult r = RunProgram({"/usr/bin/unshare", ::getuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c", script});
    if (r.exitStatus != 0) GTEST_SKIP() << "no small file system to fill here: " << r.err;
    const std::string out = ReadFile(site.Temp() + "/post-out");
    EXPECT_TRUE(Has(out, "The message could not be stored")) << c.full << out;
    EXPECT_FALSE(Has(out, "303 See Other")) << c.full << out;
    EXPECT_EQ(Changed(after, save), std::vector<std::string>{}) << c.full;
    if (c.room) {
      EXPECT_EQ(Changed(after + "/jam", save + "/jam"), std::vector<std::string>{});
    }
  }
  // With room again, the same post goes in whole.
  const ChildResult r = site.Cgi("", PostBody(site, "All", "Full disk", text));
  ASSERT_TRUE(Has(r.out, "303 See Other")) << r.out;
  EXPECT_TRUE(Has(ReadFile(site.Path("msgbase/jam/general.jdt")), "Line 199 of a message"));
}

TEST(SiteResults, TheFeedIsWellFormedAndLinksOnlyTheConfiguredSite) {
  ResultsBoard site;
  // The Hudson board made public, its second message's header damaged:
  // markup in the date, the time and the subject.
  site.Patch("messages.ra", 3 * 224 + 52, U16(0));
  site.Patch("msgbase/msghdr.bbs", 187 + 27, std::string("\x05<&]]>"));
  site.Patch("msgbase/msghdr.bbs", 187 + 33, std::string("\x08<b>&amp;"));
  site.Patch("msgbase/msghdr.bbs", 187 + 114, std::string("\x06]]><x>"));
  const std::vector<std::string> visitor{"SERVER_NAME=evil.example", "HTTP_HOST=evil.example"};
  for (const std::string& configured : {std::string(), std::string("https://bbs.example.org/")}) {
    std::vector<std::string> env = visitor;
    if (!configured.empty()) env.push_back("KIVWEB_SITE_URL=" + configured);
    const ChildResult r = site.Cgi("action=3&script=feed&area=4", "", env);
    ASSERT_TRUE(Has(r.out, "application/atom+xml")) << r.out;
    const std::string feed = r.out.substr(r.out.find("\r\n\r\n") + 4);
    EXPECT_FALSE(Has(feed, "evil.example")) << feed;
    EXPECT_FALSE(Has(feed, "<x>")) << feed;
    EXPECT_TRUE(Has(feed, "<updated>1980-01-01T00:00:00Z</updated>")) << feed;
    if (configured.empty()) {
      EXPECT_TRUE(Has(feed, "href=\"/kivweb.cgi?action=3&amp;script=msgread&amp;area=4&amp;msg=2\"")) << feed;
      EXPECT_TRUE(Has(feed, "<id>urn:kivweb:")) << feed;
    } else {
      EXPECT_TRUE(Has(feed, "href=\"https://bbs.example.org/kivweb.cgi?action=3&amp;script=msgread&amp;area=4&amp;msg=2\""))
          << feed;
    }
    if (::access("/usr/bin/xmllint", X_OK) == 0) {
      WriteFile(site.Temp() + "/feed.xml", feed);
      const ChildResult lint = RunProgram({"/usr/bin/xmllint", "--noout", site.Temp() + "/feed.xml"});
      EXPECT_EQ(lint.exitStatus, 0) << lint.err << feed;
    }
  }
}

TEST(SiteResults, APageThatFailsSaysItStoppedWithAnError) {
  TempDir dir;
  const std::string siteDir = dir.path() + "/site";
  std::filesystem::copy(KIVWEB_BIN_DIR "/../site", siteDir, std::filesystem::copy_options::recursive);
  WriteFile(dir.path() + "/boom.kvs", "program boom;\nvar a, b: integer;\nbegin\n  b := 0;\n  a := 5 div b\nend.\n");
  ASSERT_EQ(RunProgram({KIVWEB_BIN_DIR "/kvc", dir.path() + "/boom.kvs", "-o", siteDir + "/scripts/boom.kvm"})
                .exitStatus,
            0);
  ResultsBoard site(siteDir);
  site.Login();
  const std::string failed = site.Cgi("action=3&script=boom").out;
  EXPECT_TRUE(Has(failed, "this page stopped with an error")) << failed;
  EXPECT_FALSE(Has(failed, "Page not found")) << failed;
  const std::string missing = site.Cgi("action=3&script=nosuchpage").out;
  EXPECT_TRUE(Has(missing, "Page not found")) << missing;
  EXPECT_FALSE(Has(missing, "stopped with an error")) << missing;
}

TEST(SiteResults, TypedCharactersBecomeTheirNearestBoardText) {
  ResultsBoard site;
  site.Login();
  // Curly quotes, dashes, the euro sign, a letter the code page lacks, and
  // (in the text) an emoji, which has no near text at all.
  ChildResult r = site.Cgi("", PostBody(site, "All", "\u201cQuote\u201d \u2013 5\u20ac \u2018Zo\u00eb\u2019 \u0160ilvia",
                                        "Fine \u2014 really \U0001F600"));
  ASSERT_TRUE(Has(r.out, "Status: 303 See Other")) << r.out;
  const size_t at = r.out.find("Location: ");
  ASSERT_NE(at, std::string::npos);
  const std::string location = r.out.substr(at + 10, r.out.find("\r\n", at) - at - 10);
  EXPECT_TRUE(Has(location, "&lost=1")) << location;
  const std::string query = location.substr(location.find('?') + 1);
  const std::string page = site.Cgi(query).out;
  // ë is in the code page (as &#235;), Š is not: it loses its mark.
  EXPECT_TRUE(Has(page, "<h1>&quot;Quote&quot; - 5EUR &#39;Zo&#235;&#39; Silvia</h1>")) << page;
  EXPECT_TRUE(Has(page, "Fine - really ?")) << page;
  EXPECT_TRUE(Has(page, "were stored as &quot;?&quot;")) << page;
  // All of it kept: no note.
  r = site.Cgi("", PostBody(site, "All", "\u201cPlain\u201d", "Just \u2018text\u2019."));
  EXPECT_FALSE(Has(r.out, "&lost=1")) << r.out;

  // A settings field the same way.
  r = site.Cgi("", "action=3&script=settings&save=1&tok=" + site.Token() +
                       "&screenlength=24&msgsperpage=20&filesperpage=25&location=" +
                       kivtest::FormValue("K\u00f6ln \u2013 \u2603"));
  ASSERT_TRUE(Has(r.out, "&lost=1")) << r.out;
  const std::string settings = site.Cgi("action=3&script=settings&saved=1&lost=1").out;
  EXPECT_TRUE(Has(settings, "value=\"K&#246;ln - ?\"")) << settings;
  EXPECT_TRUE(Has(settings, "were stored as &quot;?&quot;")) << settings;
}

}  // namespace
