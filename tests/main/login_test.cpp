// The web login through the kivweb program: actions 1 and 2, the login
// built-ins, the stale-node sweep and the files they change.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "board.h"
#include "login_fixture.h"
#include "support/crc.h"
#include "support/dates.h"

namespace {

using kivtest::Board;
using kivtest::PageScript;
using kivtest::SplitResponse;
using kivtest::login::Assemble;
using kivtest::login::Crc;
using kivtest::login::FromBytes;
using kivtest::login::Image;
using kivtest::login::kCookieLoginScript;
using kivtest::login::LoginBoard;
using kivtest::login::LoginScript;
using kivtest::login::CookieCheckScript;
using kivtest::login::OnRecord;
using kivtest::login::MakeUser;
using kivtest::login::TestUser;

// The position in this list is the record number: Alice is 0, Dave 3. Carol and Dave have no alias
// on purpose, and the call counts are all different and above zero, so a count that was reset or
// booked to the wrong user shows up.
const std::vector<TestUser> kUsers = {
    {"Alice Smith", "Ally", "secret", 4},
    {"Bob Jones", "Bobby", "hunter2", 7},
    {"Carol White", "", "carolpw", 1},
    {"Dave Brown", "", "davepw", 2},
};

// The parameters follow the order of the printed line: node, record, checksum. It describes a
// successful login only, as the flag is fixed to TRUE.
std::string LoginLine(int32_t node, int32_t rec, int32_t crc) {
  return "node=" + std::to_string(node) + " rec=" + std::to_string(rec) +
         " crc=" + std::to_string(crc) + " on=TRUE\r\n";
}

// The code argument holds the number together with its text, as in "2 - Invalid password".
std::string ErrorLine(const std::string& code) { return "KivWEB error: #" + code + "<BR>"; }

// Every file below dir, with its contents.
void ReadTree(const std::string& dir, std::string& all) {
  // A directory that cannot be opened adds nothing and reports nothing, so a caller looking for
  // the absence of a text gets no hint of it.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Without skipping these two entries the recursion would visit the same directory again and
    // again.
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    // An entry that cannot be examined, such as one removed since it was listed, is passed over.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      ReadTree(path, all);
    else
      all += kivtest::ReadFile(path);
  }
  ::closedir(d);
}

TEST(Login, ByNameAliasOrRecordNumber) {
  struct Case {
    std::string query;
    int32_t rec;
  };
  const int32_t bobCrc = Crc("hunter2");
  const std::vector<Case> cases = {
      {"kiv_username=alice+smith&kiv_password=secret", 0},
      {"kiv_username=ALICE%20SMITH&kiv_password=SeCrEt", 0},  // the checksum folds case
      {"kiv_username=++bOBby+&kiv_password=hunter2", 1},
      {"kiv_username=Bob++++Jones&kiv_password=hunter2", 1},
      // Record number and checksum only, the checksum signed or as its bits.
      {"kiv_userrec=1&kiv_passwordcrc=" + std::to_string(bobCrc), 1},
      {"kiv_userrec=+1&kiv_passwordcrc=" + std::to_string(static_cast<uint32_t>(bobCrc)), 1},
      // The checksum wins over the password.
      {"kiv_username=Bobby&kiv_password=wrong&kiv_passwordcrc=" + std::to_string(bobCrc), 1},
  };
  for (const Case& c : cases) {
    LoginBoard board(kUsers);
    board.settings = {"KIVWEB_CHECKSUM_LOGIN=1"};
    const auto r = board.Request("action=1&" + c.query);
    const TestUser& u = kUsers[static_cast<size_t>(c.rec)];
    EXPECT_EQ(r.body, LoginLine(1001, c.rec, Crc(u.password))) << c.query;
    // The node's entry belongs to the user; the stored record is not changed
    // by logging in.
    const kiv::UserOnRecord on = board.Online(1001);
    EXPECT_EQ(on.Name(), u.name) << c.query;
    EXPECT_EQ(on.LineNumber(), 1001);
    EXPECT_EQ(on.ActivityText(), "KivWEB");
    EXPECT_EQ(on.Status(), 255);
    EXPECT_LE(std::abs(on.LastActivity() - kiv::NowAsUnixDate()), 60);
    EXPECT_EQ(board.User(c.rec).NoCalls(), u.calls);
  }
}

TEST(Login, RefusedLoginsShowTheErrorPage) {
  struct Case {
    std::string query, line, extra;
  };
  const std::vector<Case> cases = {
      {"kiv_username=Nobody&kiv_password=secret", "1 - Unknown user", "Nobody"},
      {"kiv_username=%3Cb%3Ex%22&kiv_password=secret", "1 - Unknown user", "&lt;b&gt;x&quot;"},
      {"kiv_username=Alice+Smith&kiv_password=wrong", "2 - Invalid password", ""},
      {"kiv_username=Alice+Smith", "2 - Invalid password", ""},
      {"kiv_userrec=0&kiv_passwordcrc=12345", "2 - Invalid password", ""},
      // Numbers that name no user: beyond 65535 (also as the bits of a small
      // one), negative, past the end of users.bbs with a zero checksum.
      {"kiv_userrec=65536&kiv_passwordcrc=" + std::to_string(Crc("secret")), "1 - Unknown user",
       ""},
      {"kiv_userrec=4294967296&kiv_passwordcrc=" + std::to_string(Crc("secret")),
       "1 - Unknown user", ""},
      {"kiv_userrec=-1&kiv_passwordcrc=0", "1 - Unknown user", ""},
      {"kiv_userrec=zero&kiv_passwordcrc=" + std::to_string(Crc("secret")), "1 - Unknown user", ""},
      {"kiv_userrec=&kiv_passwordcrc=" + std::to_string(Crc("secret")), "1 - Unknown user", ""},
      {"kiv_userrec=9&kiv_passwordcrc=0", "1 - Unknown user", ""},
  };
  for (const Case& c : cases) {
    LoginBoard board(kUsers);
    board.settings = {"KIVWEB_CHECKSUM_LOGIN=1"};
    const auto r = board.Request("action=1&" + c.query);
    EXPECT_NE(r.body.find(ErrorLine(c.line)), std::string::npos) << c.query << "\n" << r.body;
    EXPECT_NE(r.body.find("Extra error msg: " + c.extra + "<BR>"), std::string::npos) << c.query;
    EXPECT_EQ(board.File("useron.bbs"), "") << c.query;
  }
  // Without a name the message page is all.
  LoginBoard board(kUsers);
  auto r = board.Request("action=1&kiv_password=secret");
  EXPECT_NE(r.body.find("Unable to retrieve &quot;kiv_username&quot; field - aborting KivWEB"),
            std::string::npos);
  EXPECT_EQ(r.body.find("KivWEB error"), std::string::npos);
  // A login script that cannot run: the login itself has happened.
  board.RemoveFile("scripts/login.kvm");
  r = board.LogIn("Alice+Smith", "secret");
  EXPECT_NE(r.body.find(ErrorLine("5 - Unable to find specified script")), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("Extra error msg: login<BR>"), std::string::npos);
  EXPECT_EQ(board.Online(1001).Name(), "Alice Smith");
}

TEST(Login, ThePasswordIsWrittenNowhere) {
  LoginBoard board(kUsers);
  board.AddScript("errors.kvm", PageScript().Text("error page").Bytes());
  const std::string password = "Pw0rdXyzzy";
  std::string out;
  for (const char* name : {"Alice+Smith", "Nobody"})
    out += board.Cgi("", "action=1&kiv_username=" + std::string(name) + "&kiv_password=" + password)
               .out;
  std::string files;
  ReadTree(board.Dir(), files);
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(files.find(password), std::string::npos);
  EXPECT_EQ(files.find("Pw0rd"), std::string::npos);
}

TEST(Login, AUserOnABoardLineGetsAWebNodeOfItsOwn) {
  LoginBoard board(kUsers);
  const kiv::UserOnRecord line = OnRecord("Alice Smith", 3, kiv::NowAsUnixDate() - 5000, "Ally");
  board.PutOnline(3, line);
  EXPECT_EQ(board.LogIn("Alice+Smith", "secret").body, LoginLine(1001, 0, Crc("secret")));
  // Comparing whole images catches a change to any byte of the entry, not just to the name.
  EXPECT_EQ(Image(board.Online(3).Bytes()), Image(line.Bytes()));
  EXPECT_EQ(board.Online(1001).Name(), "Alice Smith");
  // Logging in again keeps the web node.
  EXPECT_EQ(board.LogIn("Ally", "secret").body, LoginLine(1001, 0, Crc("secret")));
}

TEST(Login, ScriptsComeFromTheLanguageUnlessAWebKvmPathIsSet) {
  // Without a web KVM path the start-up finds no script directory; the
  // user's language names the board's scripts.
  LoginBoard byLanguage(kUsers, "-", "");
  // The script directory is known only once the board exists, so the language record written by
  // the constructor is replaced here.
  kiv::LanguageRecord lang;
  lang.SetStr(kiv::LanguageRecord::kScriptDirectory, byLanguage.Scripts());
  kivtest::WriteFile(byLanguage.Dir() + "language.ra", Image(lang.Bytes()));
  EXPECT_EQ(byLanguage.LogIn("Ally", "secret").body, LoginLine(1001, 0, Crc("secret")));
  // Neither: the current directory is not searched instead.
  LoginBoard neither(kUsers, "-", "");
  // The script is placed where a search of the current directory would find it, so the error
  // proves that no such search takes place.
  kivtest::WriteFile(neither.Dir() + "login.kvm", LoginScript());
  const auto r = neither.LogIn("Ally", "secret");
  EXPECT_NE(r.body.find(ErrorLine("5 - Unable to find specified script")), std::string::npos)
      << r.body;
  // A web KVM path wins over the language's directory.
  LoginBoard byPath(kUsers, "", "/nonexistent/");
  // The language names a directory that does not exist, so this login can succeed only through the
  // web KVM path.
  EXPECT_EQ(byPath.LogIn("Ally", "secret").body, LoginLine(1001, 0, Crc("secret")));
}

TEST(Login, UsersWithoutAnAliasNeverShareAnEntry) {
  // Carol and Dave both have an empty alias, and two empty strings are equal. A match on the alias
  // without a check for emptiness would hand Dave Carol's entry.
  LoginBoard board(kUsers);
  // Ten seconds of inactivity keeps the sweep from freeing the entry, so node 1001 stays taken.
  const kiv::UserOnRecord carol = OnRecord("Carol White", 1001, kiv::NowAsUnixDate() - 10);
  board.PutOnline(1001, carol);
  const auto r = board.LogIn("Dave+Brown", "davepw");
  EXPECT_EQ(r.body.find("node=1001 "), std::string::npos) << r.body;
  EXPECT_EQ(Image(board.Online(1001).Bytes()), Image(carol.Bytes()));
  // Writing record 1001 stretched the file past node 1000, which is therefore present and free,
  // and is handed out first. On an empty file the first login gets 1001 instead.
  EXPECT_EQ(board.Online(1000).Name(), "Dave Brown");
  EXPECT_EQ(r.body, LoginLine(1000, 3, Crc("davepw")));
}

TEST(Login, MatchCredentials) {
  LoginBoard board(kUsers);
  const int32_t crc = Crc("secret");
  ASSERT_EQ(board.LogIn("Alice+Smith", "secret").body, LoginLine(1001, 0, crc));
  const auto check = [&](int32_t node, int32_t c, int32_t rec, bool relogin = false) {
    return board.Check(node, c, rec, relogin).body;
  };
  EXPECT_EQ(check(1001, crc, 0), "ok=TRUE err=0 on=TRUE node=1001\r\n");
  EXPECT_EQ(check(1001, crc + 1, 0), "ok=FALSE err=1 on=FALSE node=1001\r\n");
  EXPECT_EQ(check(1002, crc, 0), "ok=FALSE err=2 on=FALSE node=1002\r\n");
  // A new login from the numbers is a login by checksum: only when the
  // sysop allows it.
  EXPECT_EQ(check(1002, crc, 0, true), "ok=FALSE err=2 on=FALSE node=1002\r\n");
  board.settings = {"KIVWEB_CHECKSUM_LOGIN=1"};
  // A relogin finds the node the user holds.
  EXPECT_EQ(check(1002, crc, 0, true), "ok=TRUE err=0 on=TRUE node=1001\r\n");
  const std::string aliceSession = board.sessionCookie();
  for (int32_t rec : {65536, -1, 9, 1 << 20})
    EXPECT_EQ(check(1001, crc, rec), "ok=FALSE err=3 on=FALSE node=1001\r\n") << rec;
  EXPECT_EQ(check(1001, 0, 9), "ok=FALSE err=3 on=FALSE node=1001\r\n");
  // Not online anywhere: node -1 gives 3, another node 2, a relogin the
  // first free web node (the file now reaches past node 1000).
  const int32_t bobCrc = Crc("hunter2");
  EXPECT_EQ(check(-1, bobCrc, 1), "ok=FALSE err=3 on=FALSE node=-1\r\n");
  EXPECT_EQ(check(1001, bobCrc, 1), "ok=FALSE err=2 on=FALSE node=1001\r\n");
  EXPECT_EQ(check(1001, bobCrc, 1, true), "ok=TRUE err=0 on=TRUE node=1000\r\n");
  EXPECT_EQ(board.Online(1000).Name(), "Bob Jones");
  EXPECT_EQ(check(1000, bobCrc, 1), "ok=TRUE err=0 on=TRUE node=1000\r\n");
  board.useSession(aliceSession);

  // Inactivity: 901 seconds is too long, well inside the limit is fine.
  kiv::UserOnRecord alice = board.Online(1001);
  alice.SetI32(kiv::UserOnRecord::kLastActivity, static_cast<int32_t>(kiv::NowAsUnixDate() - 901));
  board.PutOnline(1001, alice);
  EXPECT_EQ(check(1001, crc, 0), "ok=FALSE err=4 on=FALSE node=1001\r\n");
  alice.SetI32(kiv::UserOnRecord::kLastActivity, static_cast<int32_t>(kiv::NowAsUnixDate() - 850));
  board.PutOnline(1001, alice);
  EXPECT_EQ(check(1001, crc, 0), "ok=TRUE err=0 on=TRUE node=1001\r\n");
}

TEST(Login, LoginNumbersAreSharedWithScriptsRunByScripts) {
  LoginBoard board(kUsers);
  PageScript inner;
  inner.Text("(").Call("web_getuin").Text(",").Call("web_getuip").Text(",");
  inner.Call("web_getuir").Text(",").Call("web_isloggedon").Text(")");
  board.AddScript("inner.kvm", inner.Bytes());
  // web_setlogindata only stores the numbers.
  PageScript outer;
  outer.Call("web_setlogindata", {1001, -5, 77, 0});
  outer.Call("web_runscript", {std::string("inner"), std::string("")});
  board.AddScript("numbers.kvm", outer.Bytes());
  EXPECT_EQ(board.Request("action=3&script=numbers").body, "(1001,-5,77,FALSE)TRUE");
  // The login's own numbers and flag, seen by a script the login script runs.
  PageScript login;
  login.Call("web_runscript", {std::string("inner"), std::string("")});
  board.AddScript("login.kvm", login.Bytes());
  const std::string out = board.LogIn("Ally", "secret").body;
  const std::string numbers = "(1001," + std::to_string(Crc("secret")) + ",0,TRUE)TRUE";
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), numbers.size())), numbers) << out;
}

TEST(Login, TheSweepBooksAndFreesStaleWebNodes) {
  LoginBoard board(kUsers);
  // The entries cover one reason each for staying or going: node 2 is a board line, 1003 has a
  // negative line number despite fresh activity, 1004 is recent, 1005 is stale with a known user,
  // and 1006 is stale with a name that matches no user.
  const int64_t now = kiv::NowAsUnixDate();
  const int64_t bobLast = now - 1000;
  board.PutOnline(2, OnRecord("Dave Brown", 2, now - 5000));  // a board line: never stale
  board.PutOnline(1003, OnRecord("Garbage", -3, now));
  const kiv::UserOnRecord carol = OnRecord("Carol White", 1004, now - 100);
  board.PutOnline(1004, carol);
  board.PutOnline(1005, OnRecord("Bob Jones", 1005, bobLast, "Bobby"));
  board.PutOnline(1006, OnRecord("Nobody Known", 1006, now - 2000));
  // Bob's record is kept from before the login, because the sweep that runs during the login
  // changes it.
  const kiv::UserRecord before = board.User(1);

  const auto r = board.LogIn("Alice+Smith", "secret");
  // The entries above already stretch the file past node 1000, so Alice gets that free node and
  // not 1001.
  EXPECT_EQ(r.body, LoginLine(1000, 0, Crc("secret")));
  EXPECT_EQ(board.Online(2).Name(), "Dave Brown");
  EXPECT_EQ(Image(board.Online(1004).Bytes()), Image(carol.Bytes()));
  // A freed entry is zeroed completely, so no name or time is left behind in it.
  for (int32_t node : {1003, 1005, 1006})
    EXPECT_EQ(Image(board.Online(node).Bytes()), std::string(kiv::UserOnRecord::kSize, '\0'))
        << node;

  // Bob's call is booked from his entry.
  const kiv::UserRecord bob = board.User(1);
  // The call is dated by Bob's last activity, 1000 seconds ago, and not by the moment of the
  // sweep. Near midnight the two can fall on different days.
  const kiv::DateTimeRecord last = kiv::Unix2Norm(bobLast);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", last.hour, last.min);
  EXPECT_EQ(bob.NoCalls(), before.NoCalls() + 1);
  EXPECT_EQ(bob.LastDate(), kiv::DateStr(last));
  EXPECT_EQ(bob.LastTime(), clock);
  EXPECT_EQ(bob.Name(), "Bob Jones");
  EXPECT_EQ(bob.PasswordCrc(), before.PasswordCrc());
  const std::string calls = board.File("lastcall.bbs");
  // One record means that Bob alone was booked: the entry with the bad line number and the unknown
  // name were freed without a call. The size check also has to come before the copy below, which
  // relies on it.
  ASSERT_EQ(calls.size(), kiv::LastCallRecord::kSize);
  kiv::LastCallRecord call;
  std::memcpy(call.bytes.data(), calls.data(), calls.size());
  EXPECT_EQ(call.U8(kiv::LastCallRecord::kLine), 255);
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kName), "Bob Jones");
  // The call record carries the count after the increase, so Bob's 7 earlier calls appear as 8.
  EXPECT_EQ(call.U32(kiv::LastCallRecord::kNoCalls), before.NoCalls() + 1);
  // The login's own user stays as stored.
  EXPECT_EQ(board.User(0).NoCalls(), kUsers[0].calls);
  // A second sweep finds nothing more to book.
  board.LogIn("Carol+White", "carolpw");
  // Bob's entry is gone after the first sweep, so the login of another user must not count his
  // call twice.
  EXPECT_EQ(board.User(1).NoCalls(), before.NoCalls() + 1);
  EXPECT_EQ(board.File("lastcall.bbs").size(), kiv::LastCallRecord::kSize);
}

TEST(Login, LogoutBooksTheCallAndFreesTheNode) {
  LoginBoard board(kUsers);
  kiv::SysInfoRecord sys;
  // Starting from 41 shows that the logout adds to the stored total: 42 is expected below, where a
  // file written anew would give 1.
  sys.SetI32(kiv::SysInfoRecord::kTotalCalls, 41);
  kivtest::WriteFile(board.Dir() + "sysinfo.bbs", Image(sys.Bytes()));
  const int32_t crc = Crc("secret");
  ASSERT_EQ(board.LogIn("Alice+Smith", "secret").body, LoginLine(1001, 0, crc));
  // The copy has Alice's name and still carries line number 1001 inside. A logout that searched by
  // name or by stored line number would free it too.
  board.PutOnline(1002, board.Online(1001));  // not this node: stays

  // Wrong credentials: access denied, nothing booked.
  auto r = board.Request("action=2&uin=1001&uip=1&uir=0");
  EXPECT_NE(r.body.find(ErrorLine("4 - Access denied")), std::string::npos) << r.body;
  EXPECT_EQ(board.Online(1001).Name(), "Alice Smith");
  // The file must not even be created by a refused logout.
  EXPECT_FALSE(kivtest::PathExists(board.Dir() + "lastcall.bbs"));

  r = board.Request("action=2&uin=1001&uip=" + std::to_string(crc) + "&uir=0");
  // The first line is written by the getcreds script, which checks the numbers while the entry
  // still exists, and "bye" by the logout script after it.
  EXPECT_EQ(r.body, "ok=TRUE err=0 on=TRUE node=1001\r\nbye\r\n");
  EXPECT_EQ(Image(board.Online(1001).Bytes()), std::string(kiv::UserOnRecord::kSize, '\0'));
  EXPECT_EQ(board.Online(1002).Name(), "Alice Smith");

  const kiv::UserRecord alice = board.User(0);
  EXPECT_EQ(alice.NoCalls(), kUsers[0].calls + 1);  // one call, counted once
  EXPECT_EQ(alice.LastDate(), kiv::DateStr());
  // The exact minute is not known to the test, so the length of an "hh:mm" text is checked
  // instead.
  EXPECT_EQ(alice.LastTime().size(), 5u);
  EXPECT_EQ(alice.Handle(), "Ally");

  const std::string calls = board.File("lastcall.bbs");
  ASSERT_EQ(calls.size(), kiv::LastCallRecord::kSize);
  kiv::LastCallRecord call;
  std::memcpy(call.bytes.data(), calls.data(), calls.size());
  EXPECT_EQ(call.U8(kiv::LastCallRecord::kLine), 255);
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kName), "Alice Smith");
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kHandle), "Ally");
  EXPECT_EQ(call.U32(kiv::LastCallRecord::kNoCalls), kUsers[0].calls + 1);
  // For a web call these two fields hold fixed words in place of clock times.
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kLogonTime), "Kiv");
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kLogoffTime), "WEB");

  const std::string sysinfo = board.File("sysinfo.bbs");
  ASSERT_EQ(sysinfo.size(), kiv::SysInfoRecord::kSize);
  // The copy replaces the values the test put into sys at the start, so the checks below see what
  // the logout wrote.
  std::memcpy(sys.bytes.data(), sysinfo.data(), sysinfo.size());
  EXPECT_EQ(sys.I32(kiv::SysInfoRecord::kTotalCalls), 42);
  EXPECT_EQ(sys.Str(kiv::SysInfoRecord::kLastCaller), "Alice Smith");
  EXPECT_EQ(sys.Str(kiv::SysInfoRecord::kLastHandle), "Ally");
  const std::string timelog = board.File("timelog.bbs");
  ASSERT_EQ(timelog.size(), kiv::TimeLogRecord::kSize);
  // The eight characters of the date start at byte 1 of the record.
  EXPECT_EQ(timelog.substr(1, 8), kiv::DateStr());

  // Logging out again: the entry is gone, so the credentials are refused.
  r = board.Request("action=2&uin=1001&uip=" + std::to_string(crc) + "&uir=0");
  EXPECT_NE(r.body.find(ErrorLine("4 - Access denied")), std::string::npos);
}

TEST(Login, ABrowserStaysLoggedOnThroughItsCookies) {
  LoginBoard board(kUsers);
  board.AddScript("login.kvm", Assemble(kCookieLoginScript));
  board.AddScript("check.kvm", Assemble(CookieCheckScript()));
  board.AddScript("getcreds.kvm", Assemble(CookieCheckScript()));
  const auto login = board.LogIn("Alice+Smith", "secret");
  EXPECT_EQ(login.body, "welcome");
  // The cookies the browser keeps and sends back.
  std::string cookies;
  for (const std::string& line : kivtest::SplitLines(login.head))
    if (line.rfind("Set-Cookie: ", 0) == 0)
      cookies += (cookies.empty() ? "" : "; ") + line.substr(12, line.find(';') - 12);
  EXPECT_EQ(cookies, "kivsid=" + board.sessionCookie() + "; uin=1001; uip=" +
                         std::to_string(Crc("secret")) + "; uir=0");
  const auto request = [&](const std::string& query) {
    return SplitResponse(board.Cgi(query, "", "", {"HTTP_COOKIE=" + cookies}).out).body;
  };
  EXPECT_EQ(request("action=3&script=check"), "ok=TRUE err=0 on=TRUE node=1001\r\n");
  EXPECT_EQ(request("action=3&script=check"), "ok=TRUE err=0 on=TRUE node=1001\r\n");
  EXPECT_EQ(request("action=2"), "ok=TRUE err=0 on=TRUE node=1001\r\nbye\r\n");
  // After the logout the same cookies no longer log on.
  EXPECT_EQ(request("action=3&script=check"), "ok=FALSE err=2 on=FALSE node=1001\r\n");
}

TEST(Login, ShowHtmlFile) {
  LoginBoard board(kUsers);
  // The page mixes CR LF, a single LF and an empty line, and all of them are dropped in the
  // output: "two" and "three" run together. The file is then made read-only, as showing it needs
  // no write access.
  kivtest::WriteFile(board.Dir() + "html/page.htm", "<p>one</p>\r\ntwo\n\nthree");
  ::chmod((board.Dir() + "html/page.htm").c_str(), 0444);
  kivtest::WriteFile(board.Dir() + "other.htm", "elsewhere\r\n");
  PageScript s;
  s.Call("web_openoutput", {std::string("text/html")});
  s.Text("[").Call("web_showhtmlfile", {std::string("page.htm")}).Text("]");
  // A full path is taken as it stands, while the bare name before it is found in the board's html
  // directory.
  s.Text("[").Call("web_showhtmlfile", {board.Dir() + "other.htm"}).Text("]");
  s.Text("[").Call("web_showhtmlfile", {std::string("missing.htm")}).Text("]");
  board.AddScript("show.kvm", s.Bytes());
  // Each TRUE or FALSE is the result of the call, printed after the file's text. The missing file
  // yields FALSE with no text before it.
  EXPECT_EQ(board.Request("action=3&script=show").body,
            "[<p>one</p>twothreeTRUE][elsewhereTRUE][FALSE]");
}

TEST(Login, TwentyLoginsAtOnceGetTwentyNodes) {
  std::vector<TestUser> users;
  for (int i = 0; i < 20; ++i)
    users.push_back({"User " + std::to_string(i), "", "pw" + std::to_string(i), 0});
  LoginBoard board(users);
  std::vector<std::string> bodies(users.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < users.size(); ++i)
    threads.emplace_back([&, i] {
      bodies[i] = SplitResponse(board
                                    .Cgi("", "action=1&kiv_username=User+" + std::to_string(i) +
                                                 "&kiv_password=pw" + std::to_string(i))
                                    .out)
                      .body;
    });
  for (std::thread& t : threads) t.join();
  std::set<int32_t> nodes;
  for (size_t i = 0; i < users.size(); ++i) {
    int32_t node = 0;
    ASSERT_EQ(std::sscanf(bodies[i].c_str(), "node=%d", &node), 1) << bodies[i];
    EXPECT_NE(bodies[i].find(" on=TRUE"), std::string::npos) << bodies[i];
    EXPECT_GE(node, 1000);
    nodes.insert(node);
    EXPECT_EQ(board.Online(node).Name(), users[i].name);
  }
  EXPECT_EQ(nodes.size(), users.size());
}

// A checksum stands for the password, and an address lands in the server's
// logs: both need the sysop's setting.
TEST(Login, ChecksumAndQueryStringLoginsNeedASetting) {
  const std::string bobCrc = std::to_string(Crc("hunter2"));
  struct Case {
    std::string query, body;
    std::vector<std::string> settings;
    bool logsIn;
    std::string refusal;
  };
  const std::string checksumOff = "login by password checksum is turned off on this board";
  const std::string notInAddress = "a password is not taken in the address, please use the login form";
  const std::vector<Case> cases = {
      {"", "action=1&kiv_userrec=1&kiv_passwordcrc=" + bobCrc, {}, false, checksumOff},
      {"", "action=1&kiv_username=Bobby&kiv_password=wrong&kiv_passwordcrc=" + bobCrc, {}, false,
       checksumOff},
      {"", "action=1&kiv_userrec=1&kiv_passwordcrc=" + bobCrc, {"KIVWEB_CHECKSUM_LOGIN=1"}, true, ""},
      {"action=1&kiv_username=Bobby&kiv_password=hunter2", "", {}, false, notInAddress},
      {"action=1&KIV_PASSWORD=hunter2&kiv_username=Bobby", "", {}, false, notInAddress},
      {"action=1&kiv_userrec=1&kiv_passwordcrc=" + bobCrc, "", {"KIVWEB_CHECKSUM_LOGIN=1"}, false,
       notInAddress},
      {"action=1&kiv_username=Bobby&kiv_password=hunter2", "", {"KIVWEB_QUERY_LOGIN=1"}, true, ""},
      // The password in the body, the rest in the address: a form's POST.
      {"action=1&kiv_username=Bobby", "kiv_password=hunter2", {}, true, ""},
  };
  for (const Case& c : cases) {
    LoginBoard board(kUsers);
    const auto r = SplitResponse(board.Cgi(c.query, c.body, "", c.settings).out);
    const std::string what = c.query + " | " + c.body;
    if (c.logsIn) {
      EXPECT_EQ(r.body, LoginLine(1001, 1, Crc("hunter2"))) << what;
      continue;
    }
    EXPECT_NE(r.body.find(ErrorLine("4 - Access denied")), std::string::npos) << what << r.body;
    EXPECT_NE(r.body.find("Extra error msg: " + c.refusal + "<BR>"), std::string::npos) << what;
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << what;
    EXPECT_EQ(board.File("useron.bbs"), "") << what;
  }
}

// A login form posted from a page of another site (it could sign a visitor
// in as someone else) is refused; the board's own pages and clients that
// send no Origin (text browsers) log in.
TEST(Login, ALoginFormFromAnotherSiteIsRefused) {
  struct Case {
    std::vector<std::string> headers;
    bool logsIn;
  };
  const std::vector<Case> cases = {
      {{"HTTP_HOST=bbs.example:8080", "HTTP_ORIGIN=http://bbs.example:8080"}, true},
      {{"HTTP_HOST=BBS.example", "HTTP_ORIGIN=https://bbs.EXAMPLE"}, true},
      {{"HTTP_HOST=bbs.example"}, true},
      {{"HTTP_HOST=bbs.example", "HTTP_SEC_FETCH_SITE=same-origin"}, true},
      {{"HTTP_HOST=bbs.example", "HTTP_ORIGIN=http://evil.example"}, false},
      {{"HTTP_HOST=bbs.example", "HTTP_ORIGIN=http://bbs.example.evil.example"}, false},
      {{"HTTP_HOST=bbs.example:8080", "HTTP_ORIGIN=http://bbs.example:9090"}, false},
      {{"HTTP_HOST=bbs.example", "HTTP_ORIGIN=null"}, false},
      {{"HTTP_HOST=bbs.example", "HTTP_SEC_FETCH_SITE=cross-site"}, false},
  };
  for (const Case& c : cases) {
    LoginBoard board(kUsers);
    const auto r = SplitResponse(
        board.Cgi("", "action=1&kiv_username=Bobby&kiv_password=hunter2", "", c.headers).out);
    const std::string what = c.headers.back();
    if (c.logsIn) {
      EXPECT_EQ(r.body, LoginLine(1001, 1, Crc("hunter2"))) << what;
      continue;
    }
    EXPECT_NE(r.body.find("Extra error msg: the login form did not come from this board<BR>"),
              std::string::npos)
        << what << r.body;
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << what;
    EXPECT_EQ(board.File("useron.bbs"), "") << what;
  }
}

// Signed-in pages know users up to record 65535: one beyond it is told so
// at once, and no login is recorded that the next page would refuse.
TEST(Login, AUserBeyondRecord65535IsRefusedAtOnce) {
  LoginBoard board(kUsers);
  auto config = FromBytes<kiv::ConfigRecord>(board.File("config.ra"));
  config.SetStr(kiv::ConfigRecord::kLogFileName, board.Dir() + "kivweb.log");
  kivtest::WriteFile(board.Dir() + "config.ra", Image(config.Bytes()));
  const auto placeAt = [&](int32_t n, const TestUser& u) {
    const kiv::UserRecord r = MakeUser(u);
    const auto put = [&](const std::string& file, size_t size, std::span<const std::byte> bytes) {
      const int fd = ::open((board.Dir() + file).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << file;
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(n) * size),
                static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    };
    put("msgbase/users.bbs", kiv::UserRecord::kSize, r.Bytes());
    put("msgbase/usersidx.bbs", kiv::UserIndexRecord::kSize,
        kiv::MakeIndexRecord(r.Bytes(), true).Bytes());
  };
  // The files as long as 65537 users, holes read as empty records.
  ::truncate((board.Dir() + "msgbase/users.bbs").c_str(), 65537 * kiv::UserRecord::kSize);
  ::truncate((board.Dir() + "msgbase/usersidx.bbs").c_str(), 65537 * kiv::UserIndexRecord::kSize);
  kivtest::WriteFile(board.Dir() + "msgbase/lastread.bbs", "");
  ::truncate((board.Dir() + "msgbase/lastread.bbs").c_str(), 65537 * kiv::kLastReadRecordSize);
  placeAt(65535, {"Last Fits", "", "fitspw", 3});
  placeAt(65536, {"Far Away", "", "farpw", 3});

  auto r = board.LogIn("Far+Away", "farpw");
  EXPECT_NE(r.body.find(ErrorLine("4 - Access denied")), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("user record beyond 65535"), std::string::npos) << r.body;
  EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(board.File("useron.bbs"), "");
  EXPECT_NE(board.File("kivweb.log").find("Web login refused for user record 65536"),
            std::string::npos);
  // Record 65535 is the last one that logs in, and it stays logged on.
  r = board.LogIn("Last+Fits", "fitspw");
  EXPECT_EQ(r.body, LoginLine(1001, 65535, Crc("fitspw")));
  EXPECT_EQ(board.Check(1001, Crc("fitspw"), 65535).body, "ok=TRUE err=0 on=TRUE node=1001\r\n");
}

// A login left inactive is swept by the next login: its secret goes with
// its entry, and its cookies open nothing, even once its node is taken
// again by the same caller.
TEST(Login, TheSweepDropsTheSecretOfAStaleLogin) {
  LoginBoard board(kUsers);
  ASSERT_EQ(board.LogIn("Alice+Smith", "secret").body, LoginLine(1001, 0, Crc("secret")));
  const std::string stale = board.sessionCookie();
  const auto record = [&](int32_t node) {
    return board.File("websess.dat").substr(static_cast<size_t>(node - 1000) * 48, 48);
  };
  EXPECT_NE(record(1001).find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(record(1001).find(stale), std::string::npos);  // kept as a digest only
  kiv::UserOnRecord alice = board.Online(1001);
  alice.SetI32(kiv::UserOnRecord::kLastActivity, static_cast<int32_t>(kiv::NowAsUnixDate() - 1000));
  board.PutOnline(1001, alice);
  board.useSession("");
  ASSERT_EQ(board.LogIn("Bob+Jones", "hunter2").body.substr(0, 10), "node=1000 ");
  EXPECT_EQ(board.Online(1001).Name(), "");
  EXPECT_EQ(record(1001), std::string(48, '\0'));
  // Alice on node 1001 again, with a new secret; the old one is refused.
  board.useSession("");
  ASSERT_EQ(board.LogIn("Alice+Smith", "secret").body, LoginLine(1001, 0, Crc("secret")));
  const std::string fresh = board.sessionCookie();
  board.useSession(stale);
  EXPECT_EQ(board.Check(1001, Crc("secret"), 0).body, "ok=FALSE err=2 on=FALSE node=1001\r\n");
  board.useSession(fresh);
  EXPECT_EQ(board.Check(1001, Crc("secret"), 0).body, "ok=TRUE err=0 on=TRUE node=1001\r\n");
}

}  // namespace
