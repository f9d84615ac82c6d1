// The web login under load and faults, through real kivweb processes: many
// logins at once, logins that cannot be recorded or find the online-user
// file busy, logins killed at random moments, logouts sent several times.
#include <fcntl.h>
#include <spawn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/language.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "board.h"
#include "fcgiclient.h"
#include "login_fixture.h"
#include "support/dates.h"

namespace {

using kivtest::SplitResponse;
using kivtest::login::Assemble;
using kivtest::login::CookieCheckScript;
using kivtest::login::FromBytes;
using kivtest::login::Image;
using kivtest::login::kCookieLoginScript;
using kivtest::login::LoginBoard;
using kivtest::login::OnRecord;
using kivtest::login::TestUser;

// kivweb as a CGI program in dir, started with posix_spawn: a fork of a
// large test process costs more than the request itself. With capture its
// standard output is kept for Finish, otherwise dropped.
struct Spawned {
  pid_t pid = -1;
  int fd = -1;
};
Spawned SpawnKivweb(const std::vector<std::string>& env, const std::string& dir, bool capture) {
  Spawned child;
  int pipeFds[2] = {-1, -1};
  if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture)
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KIVWEB_BIN_DIR "/kivweb"), nullptr};
  if (::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    ::close(pipeFds[1]);
    child.fd = pipeFds[0];
  }
  return child;
}

// Waits for a spawned kivweb; its standard output when it was captured.
std::string Finish(Spawned child) {
  std::string out;
  if (child.fd >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(child.fd);
  }
  int status = 0;
  if (child.pid > 0) ::waitpid(child.pid, &status, 0);
  return out;
}

std::vector<TestUser> ManyUsers(int n) {
  std::vector<TestUser> users;
  for (int i = 0; i < n; ++i)
    users.push_back({"User " + std::to_string(i), "", "pw" + std::to_string(i), 0});
  return users;
}

// A board whose login hands out cookies and whose pages check them, with a
// system log.
class CookieBoard : public LoginBoard {
 public:
  explicit CookieBoard(const std::vector<TestUser>& users) : LoginBoard(users) {
    settings = kSettings;
    AddScript("login.kvm", Assemble(kCookieLoginScript));
    AddScript("check.kvm", Assemble(CookieCheckScript()));
    AddScript("getcreds.kvm", Assemble(CookieCheckScript()));
    auto config = FromBytes<kiv::ConfigRecord>(File("config.ra"));
    config.SetStr(kiv::ConfigRecord::kLogFileName, Dir() + "kivweb.log");
    kivtest::WriteFile(Dir() + "config.ra", Image(config.Bytes()));
  }

  std::string LogInQuery(int i) const {
    return "action=1&kiv_username=User+" + std::to_string(i) + "&kiv_password=pw" +
           std::to_string(i);
  }
  // The body of a request with cookies.
  std::string WithCookies(const std::string& query, const std::string& cookies,
                          const std::vector<std::string>& env = {}) const {
    std::vector<std::string> all = env;
    all.insert(all.end(), kSettings.begin(), kSettings.end());
    all.push_back("HTTP_COOKIE=" + cookies);
    return SplitResponse(Cgi(query, "", "", all).out).body;
  }
  std::string Log() const { return File("kivweb.log"); }

  // The whole response of a GET through SpawnKivweb.
  std::string Get(const std::string& query, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> all = CgiEnv(query);
    all.push_back("REQUEST_METHOD=GET");
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), kSettings.begin(), kSettings.end());
    return Finish(SpawnKivweb(all, Dir(), true));
  }
  // Logins here come as plain GET requests, some by checksum.
  const std::vector<std::string> kSettings = {"KIVWEB_QUERY_LOGIN=1", "KIVWEB_CHECKSUM_LOGIN=1"};
};

// The cookies a response sets, as a browser sends them back.
std::string Cookies(const std::string& head) {
  std::string cookies;
  for (const std::string& line : kivtest::SplitLines(head))
    if (line.rfind("Set-Cookie: ", 0) == 0)
      cookies += (cookies.empty() ? "" : "; ") + line.substr(12, line.find(';') - 12);
  return cookies;
}

// Runs f(0) ... f(n - 1) at the same moment, each on a thread of its own.
template <typename F>
void AllAtOnce(int n, F f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&f, i] { f(i); });
  for (std::thread& t : threads) t.join();
}

std::string Zeros(size_t records) { return std::string(records * kiv::UserOnRecord::kSize, '\0'); }

class HundredLogins : public ::testing::TestWithParam<int> {};

TEST_P(HundredLogins, GetHundredNodesAndEveryCookieIsAccepted) {
  constexpr int kLogins = 100;
  const std::vector<TestUser> users = ManyUsers(kLogins);
  CookieBoard board(users);
  const size_t records = static_cast<size_t>(GetParam());
  if (records > 0) kivtest::WriteFile(board.Dir() + "useron.bbs", Zeros(records));
  const std::string usersBefore = board.File("msgbase/users.bbs");

  // A machine busy with 100 starting processes must not turn a slow lock
  // holder into a refused login: the wait is not what is tested here.
  const std::vector<std::string> patient = {"KIVWEB_LOCK_SECONDS=120"};
  std::vector<std::string> cookies(kLogins), bodies(kLogins);
  AllAtOnce(kLogins, [&](int i) {
    const auto r = SplitResponse(board.Get(board.LogInQuery(i), patient));
    cookies[static_cast<size_t>(i)] = Cookies(r.head);
    bodies[static_cast<size_t>(i)] = r.body;
  });

  std::set<int32_t> nodes;
  for (int i = 0; i < kLogins; ++i) {
    const size_t k = static_cast<size_t>(i);
    ASSERT_EQ(bodies[k], "welcome") << i;
    int32_t node = 0;
    ASSERT_EQ(std::sscanf(cookies[k].c_str() + cookies[k].find("uin="), "uin=%d", &node), 1)
        << cookies[k];
    EXPECT_GE(node, kiv::kFirstWebNode);
    nodes.insert(node);
    const kiv::UserOnRecord on = board.Online(node);
    EXPECT_EQ(on.Name(), users[k].name) << node;
    EXPECT_EQ(on.LineNumber(), node);
  }
  EXPECT_EQ(nodes.size(), static_cast<size_t>(kLogins));
  // Exactly the 100 entries, nothing else in the file.
  const std::string file = board.File("useron.bbs");
  int entries = 0;
  for (size_t at = 0; at + kiv::UserOnRecord::kSize <= file.size(); at += kiv::UserOnRecord::kSize)
    if (!FromBytes<kiv::UserOnRecord>(file, at).IsFree()) ++entries;
  EXPECT_EQ(entries, kLogins);
  EXPECT_EQ(board.File("msgbase/users.bbs"), usersBefore);

  std::vector<std::string> checks(kLogins);
  AllAtOnce(kLogins, [&](int i) {
    std::vector<std::string> env = patient;
    env.push_back("HTTP_COOKIE=" + cookies[static_cast<size_t>(i)]);
    checks[static_cast<size_t>(i)] = SplitResponse(board.Get("action=3&script=check", env)).body;
  });
  for (int i = 0; i < kLogins; ++i)
    EXPECT_EQ(checks[static_cast<size_t>(i)].find("ok=TRUE err=0 on=TRUE"), 0u)
        << i << ": " << checks[static_cast<size_t>(i)];
  EXPECT_EQ(board.Log().find("busy"), std::string::npos);
  // Each secret opens its own login only.
  const std::string other = cookies[1].substr(0, cookies[1].find(';')) +
                            cookies[0].substr(cookies[0].find(';'));
  EXPECT_EQ(SplitResponse(board.Get("action=3&script=check", {"HTTP_COOKIE=" + other})).body.find("ok=FALSE err=2"), 0u);
}

INSTANTIATE_TEST_SUITE_P(OnlineFileRecords, HundredLogins, ::testing::Values(0, 1000, 3000));

// Holds the node lock as another KivWEB process would.
class HeldNodeLock {
 public:
  explicit HeldNodeLock(const std::string& sysDir) {
    fd_ = ::open((sysDir + "useron.lck").c_str(), O_RDWR | O_CREAT, 0666);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~HeldNodeLock() { ::close(fd_); }
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(LoginFaults, ABusyOnlineFileFailsTheLoginAndWritesNothing) {
  CookieBoard board(ManyUsers(2));
  const kiv::UserOnRecord stale = OnRecord("User 1", 1005, kiv::NowAsUnixDate() - 5000);
  board.PutOnline(1005, stale);
  const std::string before = board.File("useron.bbs");
  HeldNodeLock lock(board.Dir());
  ASSERT_TRUE(lock.Held());
  const auto started = std::chrono::steady_clock::now();
  const auto r =
      SplitResponse(board.Cgi("", board.LogInQuery(0), "", {"KIVWEB_LOCK_SECONDS=1"}).out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(r.body.find("KivWEB error: #4 - Access denied<BR>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Extra error msg: the online-user file is busy<BR>"), std::string::npos);
  EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << r.head;
  EXPECT_TRUE(board.File("useron.bbs") == before);  // no entry, no sweep
  EXPECT_EQ(board.User(1).NoCalls(), 0u);
  EXPECT_NE(board.Log().find("the online-user file is busy"), std::string::npos) << board.Log();
}

TEST(LoginFaults, ALoginThatCannotBeRecordedFailsWithoutACookie) {
  // useron.bbs that cannot be opened for writing, and a disk that fills
  // up while the file is extended to the web nodes (a file-size limit, the
  // same refusal as a full disk for this process).
  struct Case {
    const char* what;
    bool unwritable;
    std::string limit;
  };
  const Case cases[] = {{"unwritable", true, ""}, {"full", false, "ulimit -f 100; "}};
  for (const Case& c : cases) {
    CookieBoard board(ManyUsers(2));
    if (c.unwritable) ::mkdir((board.Dir() + "useron.bbs").c_str(), 0755);
    std::vector<std::string> env = board.CgiEnv(board.LogInQuery(0));
    env.push_back("REQUEST_METHOD=GET");
    env.push_back("KIVWEB_QUERY_LOGIN=1");
    const auto run = kivtest::RunProgram(
        {"/bin/sh", "-c", "trap '' XFSZ; " + c.limit + "exec " KIVWEB_BIN_DIR "/kivweb"}, env, "",
        board.Dir());
    const auto r = SplitResponse(run.out);
    EXPECT_NE(r.body.find("KivWEB error: #4 - Access denied<BR>"), std::string::npos)
        << c.what << "\n" << r.body;
    EXPECT_NE(r.body.find("Extra error msg: the online-user file cannot be written<BR>"),
              std::string::npos)
        << c.what;
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << c.what << "\n" << r.head;
    EXPECT_EQ(r.body.find("welcome"), std::string::npos) << c.what;
  }
}

TEST(LoginFaults, ALogoutSentThreeTimesAtOnceBooksTheCallOnce) {
  for (int round = 0; round < 5; ++round) {
    CookieBoard board(ManyUsers(1));
    const auto login = SplitResponse(board.Cgi("", board.LogInQuery(0)).out);
    const std::string cookies = Cookies(login.head);
    ASSERT_EQ(login.body, "welcome");
    std::vector<std::string> bodies(3);
    AllAtOnce(3, [&](int i) {
      bodies[static_cast<size_t>(i)] = board.WithCookies("action=2", cookies);
    });
    int booked = 0, denied = 0;
    for (const std::string& body : bodies) {
      if (body.find("bye") != std::string::npos) ++booked;
      if (body.find("KivWEB error: #4 - Access denied<BR>") != std::string::npos) ++denied;
    }
    EXPECT_EQ(booked, 1) << round;
    EXPECT_EQ(denied, 2) << round;
    EXPECT_EQ(board.File("lastcall.bbs").size(), kiv::LastCallRecord::kSize) << round;
    EXPECT_EQ(board.User(0).NoCalls(), 1u) << round;
  }
}

// Every name below dir (relative, directories with a trailing "/").
void ListTree(const std::string& dir, const std::string& prefix, std::set<std::string>& names) {
  const auto r = kivtest::RunProgram({"/bin/ls", "-A", dir});
  for (const std::string& name : kivtest::SplitLines(r.out)) {
    if (name.empty()) continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names.insert(prefix + name + "/");
      ListTree(path, prefix + name + "/", names);
    } else {
      names.insert(prefix + name);
    }
  }
}

TEST(LoginFaults, LoginsKilledAtRandomMomentsLeaveNoWorkFiles) {
  constexpr int kUsers = 50;
  constexpr size_t kRecords = 20000;
  CookieBoard board(ManyUsers(kUsers));
  kivtest::WriteFile(board.Dir() + "useron.bbs", Zeros(kRecords));
  const std::string users = board.File("msgbase/users.bbs");
  const std::string index = board.File("msgbase/usersidx.bbs");
  // Each round gives every rebuild work: a record the sweep frees, a
  // last-read table and a fast index that have fallen behind.
  const auto giveWork = [&] {
    board.PutOnline(5000, OnRecord("Broken Line", -7, kiv::NowAsUnixDate()));
    board.RemoveFile("msgbase/lastread.bbs");
    kivtest::WriteFile(board.Dir() + "msgbase/usersidx.bbs", index.substr(0, 8));
  };
  giveWork();
  // How long a whole login takes here: the kills fall anywhere in it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(SplitResponse(board.Cgi("", board.LogInQuery(0)).out).body, "welcome");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  // Two at a time, so that some die waiting for the other.
  constexpr int kAtOnce = 2;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> moment(0, took.count() * kAtOnce * 5 / 4);
  for (int round = 0; round < kUsers / kAtOnce; ++round) {
    giveWork();
    std::vector<pid_t> pids;
    for (int i = 0; i < kAtOnce; ++i) {
      std::vector<std::string> env = board.CgiEnv(board.LogInQuery(round * kAtOnce + i));
      env.push_back("REQUEST_METHOD=GET");
      env.push_back("KIVWEB_QUERY_LOGIN=1");
      pids.push_back(SpawnKivweb(env, board.Dir(), false).pid);
    }
    std::vector<std::thread> killers;
    for (pid_t pid : pids) {
      const auto delay = std::chrono::microseconds(moment(rng));
      killers.emplace_back([pid, delay] {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      });
    }
    for (std::thread& t : killers) t.join();
  }

  // One clean login afterwards.
  const auto r = SplitResponse(board.Cgi("", board.LogInQuery(1)).out);
  EXPECT_EQ(r.body, "welcome");
  std::set<std::string> names;
  ListTree(board.Dir(), "", names);
  const std::set<std::string> expected = {
      "config.kiv",  "config.ra",    "html/",        "kivweb.log",         "language.ra",
      "lastcall.bbs", "msgbase/",     "msgbase/lastread.bbs", "msgbase/users.bbs",
      "msgbase/usersidx.bbs", "scripts/", "useron.bbs", "useron.lck",   "timelog.bbs",
      "websess.dat"};
  std::set<std::string> strays;
  for (const std::string& name : names)
    if (!expected.count(name) && name.rfind("scripts/", 0) != 0) strays.insert(name);
  EXPECT_TRUE(strays.empty()) << *strays.begin() << " and " << strays.size() - 1 << " more";
  // Nothing cut short: every file has all its records.
  EXPECT_EQ(board.File("useron.bbs").size(), kRecords * kiv::UserOnRecord::kSize);
  EXPECT_TRUE(board.File("msgbase/users.bbs") == users);
  EXPECT_TRUE(board.File("msgbase/usersidx.bbs") == index);
  EXPECT_EQ(board.File("msgbase/lastread.bbs"), std::string(kUsers * 400, '\0'));
  EXPECT_EQ(board.Online(5000).Name(), "");
  int32_t node = 0;
  const std::string cookies = Cookies(r.head);
  ASSERT_EQ(std::sscanf(cookies.c_str() + cookies.find("uin="), "uin=%d", &node), 1) << r.head;
  EXPECT_EQ(board.Online(node).Name(), "User 1");
  // The secret file holds whole records only, and the clean login's opens
  // its node.
  EXPECT_EQ(board.File("websess.dat").size() % 48, 0u);
  EXPECT_EQ(board.WithCookies("action=3&script=check", cookies).substr(0, 13), "ok=TRUE err=0");
}

TEST(LoginFaults, TheUserSupportScriptIsFoundDuringALogin) {
  CookieBoard board(ManyUsers(3));
  kiv::LanguageRecord lang;
  lang.SetStr(kiv::LanguageRecord::kScriptDirectory, board.Scripts());
  kivtest::WriteFile(board.Dir() + "language.ra", Image(lang.Bytes()));
  // usrsup answers the extension size 16.
  kivtest::PageScript usrsup;
  usrsup.Call("setreturnvalue", {std::string("16")});
  board.AddScript("usrsup.kvm", usrsup.Bytes());

  const auto login = SplitResponse(board.Cgi("", board.LogInQuery(2)).out);
  ASSERT_EQ(login.body, "welcome");
  EXPECT_EQ(board.Log().find("Unable"), std::string::npos) << board.Log();
  // The size is used: the logout writes the user's 16-byte extension record.
  EXPECT_NE(board.WithCookies("action=2", Cookies(login.head)).find("bye"), std::string::npos);
  EXPECT_EQ(board.File("msgbase/userskiv.bbs").size(), 3u * 16);
  EXPECT_EQ(board.Log().find("Unable"), std::string::npos) << board.Log();
}

// Lines of the system log that contain text.
int LogLines(const std::string& log, const std::string& text) {
  int n = 0;
  for (const std::string& line : kivtest::SplitLines(log))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// The failure count and window start kept for a record (0, 0 when none).
std::pair<int, int64_t> FailureEntry(const CookieBoard& board, int32_t record) {
  const std::string table = board.File("loginfail.dat");
  for (size_t at = 0; at + 16 <= table.size(); at += 16) {
    const auto e = FromBytes<kiv::RecordImage<16>>(table, at);
    if (e.I32(0) == record) return {e.U16(8), e.I32(4)};
  }
  return {0, 0};
}

TEST(LoginThrottle, TenFailuresRefuseTheRecordUntilTheWindowPasses) {
  CookieBoard board(ManyUsers(2));
  const std::string wrong = "action=1&kiv_username=User+0&kiv_password=guess";
  const std::string refused = "KivWEB error: #2 - Invalid password<BR>";
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(board.Request(wrong).body.find(refused), std::string::npos) << i;
  EXPECT_EQ(LogLines(board.Log(), "record 0"), 1) << board.Log();
  // Refused now, also with the right password or checksum, and not logged again.
  auto r = SplitResponse(board.Cgi("", board.LogInQuery(0)).out);
  EXPECT_NE(r.body.find(refused), std::string::npos) << r.body;
  EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos);
  const std::string crc = std::to_string(kivtest::login::Crc("pw0"));
  EXPECT_NE(board.Request("action=1&kiv_userrec=0&kiv_passwordcrc=" + crc).body.find(refused),
            std::string::npos);
  EXPECT_EQ(board.WithCookies("action=3&script=check", "uin=1000; uip=" + crc + "; uir=0; relogin=1"),
            "ok=FALSE err=2 on=FALSE node=1000\r\n");
  board.Request(wrong);
  EXPECT_EQ(LogLines(board.Log(), "record 0"), 1);
  EXPECT_EQ(board.File("useron.bbs"), "");
  // Another record is not affected; a sysop can turn the limit off.
  EXPECT_EQ(SplitResponse(board.Cgi("", board.LogInQuery(1)).out).body, "welcome");
  EXPECT_EQ(SplitResponse(board.Cgi("", board.LogInQuery(0), "", {"KIVWEB_LOGIN_THROTTLE=0"}).out)
                .body,
            "welcome");

  // Once the window has passed the record logs on again, and a login
  // that succeeds starts the count afresh.
  std::string table = board.File("loginfail.dat");
  for (size_t at = 0; at + 16 <= table.size(); at += 16) {
    auto e = FromBytes<kiv::RecordImage<16>>(table, at);
    e.SetI32(4, static_cast<int32_t>(kiv::NowAsUnixDate() - 901));
    table.replace(at, 16, Image(e.Bytes()));
  }
  kivtest::WriteFile(board.Dir() + "loginfail.dat", table);
  board.Request(wrong);
  EXPECT_EQ(FailureEntry(board, 0).first, 1);
  EXPECT_EQ(SplitResponse(board.Cgi("", board.LogInQuery(0)).out).body, "welcome");
  EXPECT_EQ(FailureEntry(board, 0).first, 0);
}

// Only passwords given to the login count, per record and client address:
// forged or stale cookies never lock a caller out, nor do another
// address's guesses.
TEST(LoginThrottle, CookiesNeverCountAndEachAddressCountsApart) {
  CookieBoard board(ManyUsers(2));
  const std::string crc = std::to_string(kivtest::login::Crc("pw0"));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(board.WithCookies("action=3&script=check",
                                "uin=1000; uip=" + std::to_string(i) + "; uir=0")
                  .substr(0, 8),
              "ok=FALSE");
    EXPECT_EQ(board.WithCookies("action=3&script=check",
                                "kivsid=0123456789abcdef0123456789abcdef; uin=1000; uip=" + crc +
                                    "; uir=0")
                  .substr(0, 8),
              "ok=FALSE");
  }
  EXPECT_EQ(FailureEntry(board, 0).first, 0);
  EXPECT_EQ(SplitResponse(board.Cgi("", board.LogInQuery(0)).out).body, "welcome");

  const std::string wrong = "action=1&kiv_username=User+1&kiv_password=guess";
  const std::string refused = "KivWEB error: #2 - Invalid password<BR>";
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(SplitResponse(board.Cgi("", wrong, "", {"REMOTE_ADDR=192.0.2.7"}).out).body.find(refused),
              std::string::npos);
  EXPECT_NE(SplitResponse(board.Cgi("", board.LogInQuery(1), "", {"REMOTE_ADDR=192.0.2.7"}).out)
                .body.find(refused),
            std::string::npos);
  EXPECT_EQ(LogLines(board.Log(), "record 1 from 192.0.2.7"), 1) << board.Log();
  EXPECT_EQ(SplitResponse(board.Cgi("", board.LogInQuery(1), "", {"REMOTE_ADDR=198.51.100.9"}).out)
                .body,
            "welcome");
}

TEST(LoginThrottle, AHundredFailuresAtOnceAreAllCountedAndTheLimitLoggedOnce) {
  CookieBoard board(ManyUsers(100));
  // One failure for each of 100 records: no count is lost.
  const std::vector<std::string> patient = {"KIVWEB_LOCK_SECONDS=120"};
  AllAtOnce(100, [&](int i) {
    board.Get("action=1&kiv_username=User+" + std::to_string(i) + "&kiv_password=guess", patient);
  });
  EXPECT_EQ(board.File("loginfail.dat").size(), 100u * 16);
  for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(FailureEntry(board, i).first, 1) << i;
  // 100 for one record: refused from the tenth on, logged once.
  AllAtOnce(100, [&](int) {
    board.Get("action=1&kiv_username=User+7&kiv_password=guess", patient);
  });
  EXPECT_GE(FailureEntry(board, 7).first, 10);
  EXPECT_EQ(LogLines(board.Log(), "failed logins for user record 7,"), 1) << board.Log();
}

// The same hundred logins through eight FastCGI backends at once.
TEST(FastCgiLogins, EightBackendsGiveAHundredNodesAndEveryCookieIsAccepted) {
  constexpr int kLogins = 100;
  const std::vector<TestUser> users = ManyUsers(kLogins);
  CookieBoard board(users);
  kivtest::TempDir sockets;
  std::vector<std::string> env{"KIVWEB=" + board.Dir(), "KIVWEB_LOCK_SECONDS=120",
                               "KIVWEB_FCGI_PROCESSES=8"};
  env.insert(env.end(), board.kSettings.begin(), board.kSettings.end());
  kivtest::FcgiBackend backend(sockets.path(), env, board.Dir());
  auto params = [&](const std::string& query, const std::string& cookies) {
    std::vector<std::string> p = board.CgiEnv(query);
    p.push_back("REQUEST_METHOD=GET");
    if (!cookies.empty()) p.push_back("HTTP_COOKIE=" + cookies);
    return p;
  };
  std::vector<std::string> cookies(kLogins), bodies(kLogins), checks(kLogins);
  AllAtOnce(kLogins, [&](int i) {
    const auto r = SplitResponse(backend.Request(params(board.LogInQuery(i), "")).out);
    cookies[static_cast<size_t>(i)] = Cookies(r.head);
    bodies[static_cast<size_t>(i)] = r.body;
  });
  std::set<int32_t> nodes;
  for (int i = 0; i < kLogins; ++i) {
    const size_t k = static_cast<size_t>(i);
    ASSERT_EQ(bodies[k], "welcome") << i;
    int32_t node = 0;
    ASSERT_EQ(std::sscanf(cookies[k].c_str() + cookies[k].find("uin="), "uin=%d", &node), 1);
    nodes.insert(node);
    EXPECT_EQ(board.Online(node).Name(), users[k].name) << node;
  }
  EXPECT_EQ(nodes.size(), static_cast<size_t>(kLogins));
  const std::string file = board.File("useron.bbs");
  int entries = 0;
  for (size_t at = 0; at + kiv::UserOnRecord::kSize <= file.size(); at += kiv::UserOnRecord::kSize)
    if (!FromBytes<kiv::UserOnRecord>(file, at).IsFree()) ++entries;
  EXPECT_EQ(entries, kLogins);
  AllAtOnce(kLogins, [&](int i) {
    checks[static_cast<size_t>(i)] = SplitResponse(
        backend.Request(params("action=3&script=check", cookies[static_cast<size_t>(i)])).out).body;
  });
  for (int i = 0; i < kLogins; ++i)
    EXPECT_EQ(checks[static_cast<size_t>(i)].find("ok=TRUE err=0 on=TRUE"), 0u)
        << i << ": " << checks[static_cast<size_t>(i)];
  EXPECT_EQ(board.Log().find("busy"), std::string::npos);
}

}  // namespace
