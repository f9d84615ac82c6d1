// A visitor's whole call through lighttpd: log in with a name and password
// from users.bbs, stay logged on through the three login numbers the login
// script hands out as cookies, log out; and the board's files after each
// step. Also the user fast-index a login rebuilds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "board.h"
#include "login_fixture.h"
#include "support/crc.h"
#include "support/dates.h"
#include "webserver.h"

namespace {

using kivtest::Board;
using kivtest::HttpResponse;
using kivtest::WebServer;
using kivtest::login::Assemble;
using kivtest::login::Crc;
using kivtest::login::FromBytes;
using kivtest::login::Image;
using kivtest::login::kCookieLoginScript;
using kivtest::login::MakeUser;
using kivtest::login::TestUser;

// "page" (and "getcreds"): re-establishes the login from the cookies with
// web_matchcredentials and shows the session user's name (getuserrecord
// into a record that holds just the Name), or the error code.
constexpr const char* kPageScript = R"(
.title "page"
.idents
[1] prog: "PAGE" kind=proc addr=start
[2] fname: "NAME" kind=var type=string size=35
[3] user: "USER" kind=var type=record ref=3 level=1 addr=8 direct=1
[4] ext: "EXT" kind=var type=record ref=3 level=1 addr=9 direct=1
.blocks
[1] last=prog
[2] vars=10
[3] last=fname image=36
.strings
ctype: "text/html"
cuin: "uin"
cuip: "uip"
cuir: "uir"
tas: "logged on as "
tnot: "not logged on, error "
.callsites
none: ""
str: "s"
tmp: "o"
set: "iiib"
match: "iiiI"
recs: "E00031E00041"
.code
start:  LDC     ctype
        BUILTIN 383, str        ; web_openoutput
        LDC     cuin
        BUILTIN 375, str        ; web_getcookie
        BUILTIN 133, tmp        ; fval
        LDC     cuip
        BUILTIN 375, str
        BUILTIN 133, tmp
        LDC     cuir
        BUILTIN 375, str
        BUILTIN 133, tmp
        LDC     0               ; no new login on another node
        BUILTIN 376, set        ; web_setlogindata
        BUILTIN 371, none       ; web_getuir
        BUILTIN 372, none       ; web_getuip
        BUILTIN 370, none       ; web_getuin
        LDA     1, 7
        BUILTIN 388, match      ; web_matchcredentials
        JMPF    refused
        LDC     tas
        WRITES
        LDA     1, 8
        LDA     1, 9
        BUILTIN 246, recs       ; getuserrecord
        LDV     1, 8
        WRITES
        WRITELN
        HALT
refused: LDC    tnot
        WRITES
        LDV     1, 7
        WRITE   integer
        WRITELN
        HALT
)";

const TestUser kAlice{"Alice Smith", "Ally", "Secret7", 4};
const TestUser kBob{"Bob Jones", "Bobby", "hunter2", 9};

// Two users (Alice at record 0, Bob at 1) with their fast index, a language
// record, the scripts of a call, a system log and sysinfo.bbs at 41 calls.
class CallBoard : public Board {
 public:
  CallBoard() {
    ::mkdir((Dir() + "msgbase").c_str(), 0755);
    ::mkdir((Dir() + "html").c_str(), 0755);
    std::string records, index;
    for (const TestUser* u : {&kAlice, &kBob}) {
      const kiv::UserRecord r = MakeUser(*u);
      records += Image(r.Bytes());
      index += Image(kiv::MakeIndexRecord(r.Bytes(), true).Bytes());
    }
    kivtest::WriteFile(Dir() + "msgbase/users.bbs", records);
    kivtest::WriteFile(Dir() + "msgbase/usersidx.bbs", index);
    kivtest::WriteFile(Dir() + "language.ra", Image(kiv::LanguageRecord().Bytes()));
    auto config = FromBytes<kiv::ConfigRecord>(File("config.ra"));
    config.SetStr(kiv::ConfigRecord::kLogFileName, Dir() + "kivweb.log");
    kivtest::WriteFile(Dir() + "config.ra", Image(config.Bytes()));
    kiv::SysInfoRecord sys;
    sys.SetI32(kiv::SysInfoRecord::kTotalCalls, 41);
    kivtest::WriteFile(Dir() + "sysinfo.bbs", Image(sys.Bytes()));
    kiv::TimeLogRecord timelog;
    timelog.SetStr(kiv::TimeLogRecord::kStartDate, "12-01-26");
    for (size_t hour = 0; hour < 24; ++hour)
      timelog.SetU16(kiv::TimeLogRecord::kHourCounters + 2 * hour, static_cast<uint16_t>(hour + 1));
    kivtest::WriteFile(Dir() + "timelog.bbs", Image(timelog.Bytes()));
    AddScript("login.kvm", Assemble(kCookieLoginScript));
    AddScript("page.kvm", Assemble(kPageScript));
    AddScript("getcreds.kvm", Assemble(kPageScript));
    AddScript("logout.kvm", kivtest::PageScript().Text("logged out").Line().Bytes());
  }

  std::string File(const std::string& name) const { return kivtest::ReadFile(Dir() + name); }
  kiv::UserRecord User(int32_t n) const {
    return FromBytes<kiv::UserRecord>(File("msgbase/users.bbs"),
                                      static_cast<size_t>(n) * kiv::UserRecord::kSize);
  }
  kiv::UserOnRecord Online(int32_t node) const {
    return FromBytes<kiv::UserOnRecord>(File("useron.bbs"),
                                        static_cast<size_t>(node - 1) * kiv::UserOnRecord::kSize);
  }
};

// The cookies a browser keeps from a response, as its Cookie header.
std::string CookieHeader(const HttpResponse& r) {
  std::string cookies;
  for (const std::string& set : r.Headers("set-cookie"))
    cookies += (cookies.empty() ? "" : "; ") + set.substr(0, set.find(';'));
  return "Cookie: " + cookies;
}

// The board files a call books, to tell what a request changed.
struct Bookings {
  std::string users, lastcall, sysinfo, timelog;
  bool operator==(const Bookings&) const = default;
};
Bookings ReadBookings(const CallBoard& board) {
  return {board.File("msgbase/users.bbs"), board.File("lastcall.bbs"), board.File("sysinfo.bbs"),
          board.File("timelog.bbs")};
}

TEST(HttpLogin, AVisitorLogsInStaysLoggedOnAndLogsOut) {
  CallBoard board;
  WebServer server(board);
  if (!server.Running())
    GTEST_SKIP() << "lighttpd could not be started (is the lighttpd package installed?)";
  const std::string crc = std::to_string(Crc(kAlice.password));
  const Bookings before = ReadBookings(board);
  const std::string post = "HTTP/1.0";

  // Logging in: a web node for Alice, the three numbers as cookies, nothing
  // booked yet.
  HttpResponse r = server.Request(
      "POST", "/kivweb.cgi", "action=1&kiv_username=alice+smith&kiv_password=Secret7", {}, post);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "welcome");
  const std::vector<std::string> set = r.Headers("set-cookie");
  ASSERT_EQ(set.size(), 4u);
  // The login's secret: 128 random bits, for this site's pages only.
  EXPECT_EQ(set[0].size(), std::string("kivsid=; Path=/; HttpOnly; SameSite=Lax").size() + 32)
      << set[0];
  EXPECT_EQ(set[0].rfind("kivsid=", 0), 0u);
  EXPECT_NE(set[0].find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(set.begin() + 1, set.end()),
            (std::vector<std::string>{"uin=1001", "uip=" + crc, "uir=0"}));
  const std::string cookies = CookieHeader(r);
  kiv::UserOnRecord on = board.Online(1001);
  EXPECT_EQ(on.Name(), kAlice.name);
  EXPECT_EQ(on.LineNumber(), 1001);
  EXPECT_EQ(on.ActivityText(), "KivWEB");
  EXPECT_LE(std::abs(on.LastActivity() - kiv::NowAsUnixDate()), 60);
  EXPECT_EQ(board.File("useron.bbs").size(), 1001 * kiv::UserOnRecord::kSize);
  Bookings now = ReadBookings(board);
  EXPECT_EQ(now.users, before.users);
  EXPECT_EQ(now.lastcall, "");
  EXPECT_EQ(now.sysinfo, before.sysinfo);
  EXPECT_EQ(now.timelog, before.timelog);
  const Bookings afterLogin = now;

  // Later requests are logged on through the cookies alone, and change
  // nothing booked.
  for (int i = 0; i < 2; ++i) {
    r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {cookies}, "HTTP/1.0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "logged on as Alice Smith\r\n");
  }
  EXPECT_EQ(board.Online(1001).Name(), kAlice.name);
  EXPECT_TRUE(ReadBookings(board) == afterLogin);
  // Without the cookies nobody is; Bob's own numbers do not take over
  // Alice's node.
  r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {}, "HTTP/1.0");
  EXPECT_EQ(r.body, "not logged on, error 1\r\n");
  r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "",
                     {"Cookie: uin=1001; uip=" + std::to_string(Crc(kBob.password)) + "; uir=1"},
                     "HTTP/1.0");
  EXPECT_EQ(r.body, "not logged on, error 2\r\n");
  EXPECT_EQ(board.Online(1001).Name(), kAlice.name);

  // Logging out: the call is booked once, the node freed.
  r = server.Request("POST", "/kivweb.cgi", "action=2", {cookies}, post);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "logged on as Alice Smith\r\nlogged out\r\n");
  EXPECT_EQ(Image(board.Online(1001).Bytes()), std::string(kiv::UserOnRecord::kSize, '\0'));

  const kiv::UserRecord alice = board.User(0);
  EXPECT_EQ(alice.NoCalls(), kAlice.calls + 1);
  EXPECT_EQ(alice.LastDate(), kiv::DateStr());
  EXPECT_EQ(alice.LastTime().size(), 5u);
  EXPECT_EQ(alice.Name(), kAlice.name);
  EXPECT_EQ(alice.PasswordCrc(), kiv::RaCrc(kAlice.password, true));
  EXPECT_EQ(Image(board.User(1).Bytes()), Image(MakeUser(kBob).Bytes()));

  now = ReadBookings(board);
  ASSERT_EQ(now.lastcall.size(), kiv::LastCallRecord::kSize);
  const auto call = FromBytes<kiv::LastCallRecord>(now.lastcall);
  EXPECT_EQ(call.U8(kiv::LastCallRecord::kLine), 255);
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kName), kAlice.name);
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kHandle), kAlice.handle);
  EXPECT_EQ(call.U32(kiv::LastCallRecord::kNoCalls), kAlice.calls + 1);
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kLogonTime), "Kiv");
  EXPECT_EQ(call.Str(kiv::LastCallRecord::kLogoffTime), "WEB");
  ASSERT_EQ(now.sysinfo.size(), kiv::SysInfoRecord::kSize);
  const auto sys = FromBytes<kiv::SysInfoRecord>(now.sysinfo);
  EXPECT_EQ(sys.I32(kiv::SysInfoRecord::kTotalCalls), 42);
  EXPECT_EQ(sys.Str(kiv::SysInfoRecord::kLastCaller), kAlice.name);
  EXPECT_EQ(sys.Str(kiv::SysInfoRecord::kLastHandle), kAlice.handle);
  // timelog.bbs is written back as read at the logon: a web call adds no
  // minutes to the hour counters.
  EXPECT_EQ(now.timelog, before.timelog);
  const Bookings afterLogout = now;

  // The old cookies no longer log on, and a second logout is refused
  // without booking the call again.
  r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {cookies}, "HTTP/1.0");
  EXPECT_EQ(r.body, "not logged on, error 2\r\n");
  r = server.Request("POST", "/kivweb.cgi", "action=2", {cookies}, post);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("KivWEB error: #4 - Access denied<BR>"), std::string::npos) << r.body;
  EXPECT_TRUE(ReadBookings(board) == afterLogout);
  EXPECT_EQ(Image(board.Online(1001).Bytes()), std::string(kiv::UserOnRecord::kSize, '\0'));

  // A new login of the same caller (on the node just freed), then every
  // earlier or forged form of the cookies: none opens a page or logs out,
  // only the new login's secret does.
  r = server.Request(
      "POST", "/kivweb.cgi", "action=1&kiv_username=alice+smith&kiv_password=Secret7", {}, post);
  ASSERT_EQ(r.body, "welcome");
  const std::string again = CookieHeader(r);
  const size_t uin = again.find("uin=");
  ASSERT_NE(uin, std::string::npos);
  const std::string node = again.substr(uin + 4, again.find(';', uin) - uin - 4);
  const std::string secret = again.substr(again.find("kivsid=") + 7, 32);
  const std::string oldSecret = cookies.substr(cookies.find("kivsid=") + 7, 32);
  ASSERT_NE(secret, oldSecret);
  r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {again}, "HTTP/1.0");
  EXPECT_EQ(r.body, "logged on as Alice Smith\r\n");
  const int32_t onNode = std::stoi(node);
  const std::string numbers = "uin=" + node + "; uip=" + crc + "; uir=0";
  for (const std::string& stale :
       {cookies, "Cookie: " + numbers, "Cookie: kivsid=; " + numbers,
        "Cookie: kivsid=" + oldSecret + "; " + numbers,
        "Cookie: kivsid=00000000000000000000000000000000; " + numbers,
        "Cookie: kivsid=" + secret.substr(0, 31) + "; " + numbers,
        "Cookie: kivsid=" + secret + "; uin=" + node + "; uip=" + crc + "; uir=1",
        "Cookie: kivsid=" + secret + "; uin=" + std::to_string(onNode + 1) + "; uip=" + crc +
            "; uir=0"}) {
    r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {stale}, "HTTP/1.0");
    EXPECT_EQ(r.body.find("logged on as"), std::string::npos) << stale << "\n" << r.body;
    r = server.Request("POST", "/kivweb.cgi", "action=2", {stale}, post);
    EXPECT_NE(r.body.find("KivWEB error: #4 - Access denied<BR>"), std::string::npos) << stale;
    ASSERT_EQ(board.Online(onNode).Name(), kAlice.name) << stale;
  }
  // The secret in any letter case is the same secret.
  std::string upper = again;
  for (size_t i = upper.find("kivsid=") + 7, n = 0; n < 32; ++i, ++n)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {upper}, "HTTP/1.0");
  EXPECT_EQ(r.body, "logged on as Alice Smith\r\n");
  r = server.Request("POST", "/kivweb.cgi", "action=2", {again}, post);
  EXPECT_EQ(r.body, "logged on as Alice Smith\r\nlogged out\r\n");
  // The logout drops the secret: the file keeps no trace of it.
  EXPECT_EQ(board.File("websess.dat").find_first_not_of('\0'), std::string::npos);
  r = server.Request("GET", "/kivweb.cgi?action=3&script=page", "", {again}, "HTTP/1.0");
  EXPECT_EQ(r.body.find("logged on as"), std::string::npos);

  // The password went nowhere: not into a page, a log or a file.
  EXPECT_EQ(board.File("kivweb.log").find(kAlice.password), std::string::npos);
  EXPECT_EQ(board.File("useron.bbs").find(kAlice.password), std::string::npos);
}

TEST(HttpLogin, AMissingFastIndexIsRebuiltAndLogged) {
  CallBoard board;
  board.RemoveFile("msgbase/usersidx.bbs");
  const auto login = [&](const std::string& query) {
    const kivtest::ChildResult r = board.Cgi("", query);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return kivtest::SplitResponse(r.out).body;
  };
  EXPECT_EQ(login("action=1&kiv_username=Bobby&kiv_password=hunter2"), "welcome");
  std::string index;
  for (const TestUser* u : {&kAlice, &kBob})
    index += Image(kiv::MakeIndexRecord(MakeUser(*u).Bytes(), true).Bytes());
  EXPECT_EQ(board.File("msgbase/usersidx.bbs"), index);
  EXPECT_EQ(board.Online(1001).Name(), kBob.name);
  // Once rebuilt, later lookups use it without rebuilding again.
  EXPECT_EQ(login("action=1&kiv_username=Alice+Smith&kiv_password=Secret7"), "welcome");
  const std::vector<std::string> lines = kivtest::SplitLines(board.File("kivweb.log"));
  int rebuilt = 0;
  for (const std::string& line : lines)
    if (line.find("Rebuilding user fast-index") != std::string::npos) {
      ++rebuilt;
      EXPECT_EQ(line[0], '!') << line;
    }
  EXPECT_EQ(rebuilt, 1) << board.File("kivweb.log");
}

}  // namespace
