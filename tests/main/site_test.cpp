// The default site as kivweb runs it under CGI, on a board made by kvboard:
// the login cookies' attributes, the form token, escaping of what the
// request carries, and names the request cannot steer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbsdata/users.h"
#include "board.h"
#include "testutil.h"

namespace {

using kivtest::ChildResult;
using kivtest::RunProgram;
using kivtest::TempDir;

class SiteBoard {
 public:
  SiteBoard() : board_(tmp_.path() + "/b/") {
    ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "init", board_, "--password", "pw4site",
                                "--site", KIVWEB_BIN_DIR "/../site"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }

  ChildResult Cgi(const std::string& query, const std::string& body = "",
                  const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = kivtest::CgiEnv(board_, query, body);
    env.insert(env.end(), extra.begin(), extra.end());
    return RunProgram({KIVWEB_BIN_DIR "/kivweb"}, env, body, board_);
  }

  // Logs the sysop in; the cookies as a browser sends them back.
  std::string Login(const std::vector<std::string>& extra = {},
                    const std::string& password = "pw4site") {
    loginResponse_ = Cgi("", "action=1&kiv_username=Sysop&kiv_password=" + password, extra).out;
    std::string cookies;
    for (size_t p = 0; (p = loginResponse_.find("Set-Cookie: ", p)) != std::string::npos;) {
      p += 12;
      const std::string c = loginResponse_.substr(p, loginResponse_.find(';', p) - p);
      cookies += (cookies.empty() ? "" : "; ") + c;
    }
    return "HTTP_COOKIE=" + cookies;
  }
  const std::string& LoginResponse() const { return loginResponse_; }
  std::string Dir() const { return board_; }
  kiv::UserRecord User(size_t n) const {
    const std::string users = kivtest::ReadFile(board_ + "msgbase/users.bbs");
    kiv::UserRecord r;
    if (users.size() >= (n + 1) * r.kSize)
      users.copy(reinterpret_cast<char*>(r.bytes.data()), r.kSize, n * r.kSize);
    return r;
  }

 private:
  TempDir tmp_;
  std::string board_;
  std::string loginResponse_;
};

std::string Token(const std::string& page) {
  const std::string mark = "name=\"tok\" value=\"";
  const size_t p = page.find(mark);
  if (p == std::string::npos) return "";
  return page.substr(p + mark.size(), page.find('"', p + mark.size()) - p - mark.size());
}

TEST(Site, LoginCookiesAreHttpOnlyLaxAndSecureOnlyOverHttps) {
  SiteBoard site;
  site.Login();
  const std::string plain = site.LoginResponse();
  EXPECT_NE(plain.find("Status: 303 See Other"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Location: /kivweb.cgi?action=3&script=menu"), std::string::npos);
  for (const char* name : {"kivsid=", "uin=", "uip=", "uir=", "kivtok="}) {
    const size_t p = plain.find(std::string("Set-Cookie: ") + name);
    ASSERT_NE(p, std::string::npos) << name;
    const std::string line = plain.substr(p, plain.find("\r\n", p) - p);
    EXPECT_NE(line.find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos) << line;
    EXPECT_EQ(line.find("Secure"), std::string::npos) << line;
  }
  site.Login({"HTTPS=on"});
  const std::string secure = site.LoginResponse();
  size_t lines = 0;
  for (size_t p = 0; (p = secure.find("Set-Cookie: ", p)) != std::string::npos; ++p) {
    const std::string line = secure.substr(p, secure.find("\r\n", p) - p);
    EXPECT_NE(line.find("; HttpOnly; SameSite=Lax; Secure"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 5u);  // the session secret and the four the login script sets
}

TEST(Site, ChangesNeedThePostedTokenOfThisLogin) {
  SiteBoard site;
  const std::string cookies = site.Login();
  const std::string settings = site.Cgi("action=3&script=settings", "", {cookies}).out;
  const std::string tok = Token(settings);
  ASSERT_EQ(tok.size(), 8u) << settings;
  const std::string change = "action=3&script=settings&save=1&handle=Sysop&location=Mars&screenlength=24"
                             "&msgsperpage=20&filesperpage=25";
  // No token, a wrong token, the right token in a GET: nothing changes.
  for (const auto& [query, body] : std::vector<std::pair<std::string, std::string>>{
           {"", change}, {"", change + "&tok=00000000"}, {change + "&tok=" + tok, ""}}) {
    const std::string out = site.Cgi(query, body, {cookies}).out;
    EXPECT_NE(out.find("Nothing was changed"), std::string::npos) << out;
  }
  EXPECT_EQ(site.Cgi("action=3&script=settings", "", {cookies}).out.find("value=\"Mars\""),
            std::string::npos);
  const std::string saved = site.Cgi("", change + "&tok=" + tok, {cookies}).out;
  EXPECT_NE(saved.find("Status: 303 See Other"), std::string::npos) << saved;
  EXPECT_NE(site.Cgi("action=3&script=settings", "", {cookies}).out.find("value=\"Mars\""),
            std::string::npos);
  // The token of an earlier login does not fit a new one, and a logout
  // without the token is refused.
  const std::string again = site.Login();
  EXPECT_NE(site.Cgi("", change + "&tok=" + tok, {again}).out.find("Nothing was changed"),
            std::string::npos);
  const std::string logout = site.Cgi("", "action=2", {again}).out;
  EXPECT_NE(logout.find("Access denied"), std::string::npos) << logout;
  const std::string menu = site.Cgi("action=3&script=menu", "", {again}).out;
  // A link (a GET) logs nobody out, even one that carries the token.
  EXPECT_NE(site.Cgi("action=2&tok=" + Token(menu), "", {again}).out.find("Access denied"),
            std::string::npos);
  EXPECT_NE(site.Cgi("", "action=2&tok=" + Token(menu), {again}).out.find("You have logged out."),
            std::string::npos);
}

TEST(Site, RequestTextIsShownEscapedAndNamesNoFile) {
  SiteBoard site;
  const std::string cookies = site.Login();
  // A script name with markup and a path: filtered to letters by the main
  // line, the error page shows what was asked for as text.
  const std::string out = site.Cgi("action=3&script=%3Cimg+src%3Dx%3E/../../menu", "", {cookies}).out;
  EXPECT_EQ(out.find("<img"), std::string::npos) << out;
  EXPECT_NE(out.find("&lt;img src=x&gt;"), std::string::npos) << out;
  // Markup in a saved field comes back as text on every page.
  const std::string tok = Token(site.Cgi("action=3&script=settings", "", {cookies}).out);
  site.Cgi("", "action=3&script=settings&save=1&tok=" + tok +
                   "&location=%3Cscript%3Ex%3C%2Fscript%3E&handle=A%22B&screenlength=24",
           {cookies});
  for (const char* page : {"menu", "online", "settings"}) {
    const std::string html = site.Cgi(std::string("action=3&script=") + page, "", {cookies}).out;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << page;
    EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << page << html;
  }
  // Areas and messages are named by record numbers only.
  for (const char* q : {"action=3&script=msglist&area=..%2F..%2Fetc", "action=3&script=msgread&area=99&msg=1",
                        "action=3&script=filelist&area=-1", "action=3&script=feed&area=4"}) {
    const std::string html = site.Cgi(q, "", {cookies}).out;
    EXPECT_TRUE(html.find("There is no") != std::string::npos ||
                html.find("no public feed") != std::string::npos ||
                html.find("not for you") != std::string::npos)
        << q << html;
  }
}

// The settings page: the alias is shown, never taken from the form (private
// mail is addressed to it); a new password is checksummed from the bytes
// the login will get, non-ASCII ones too.
TEST(Site, SettingsKeepTheAliasAndTakeThePasswordAsTheLoginDoes) {
  SiteBoard site;
  const std::string cookies = site.Login();
  const std::string page = site.Cgi("action=3&script=settings", "", {cookies}).out;
  EXPECT_EQ(page.find("name=\"handle\""), std::string::npos) << page;
  const std::string alias = site.User(0).Handle();
  const std::string tok = Token(page);
  const std::string save = "action=3&script=settings&save=1&tok=" + tok +
                           "&handle=Gone+Caller&location=Mars&screenlength=24&msgsperpage=20"
                           "&filesperpage=25";
  EXPECT_NE(site.Cgi("", save, {cookies}).out.find("saved"), std::string::npos);
  EXPECT_EQ(site.User(0).Location(), "Mars");
  EXPECT_EQ(site.User(0).Handle(), alias);
  // "pässwörd" as a browser sends it in UTF-8.
  const std::string utf8 = "p%C3%A4ssw%C3%B6rd";
  const std::string out = site.Cgi("", save + "&oldpassword=pw4site&newpassword=" + utf8 +
                                           "&newpassword2=" + utf8, {cookies}).out;
  // Saved: the login numbers now carry the new checksum.
  EXPECT_NE(out.find("Set-Cookie: uip="), std::string::npos) << out;
  site.Login({}, utf8);
  EXPECT_NE(site.LoginResponse().find("Location: /kivweb.cgi?action=3&script=menu"),
            std::string::npos) << site.LoginResponse();
  site.Login({}, "pw4site");
  EXPECT_EQ(site.LoginResponse().find("Set-Cookie"), std::string::npos);
}

// Pages of a session, saving settings among them, book no call; the
// logout books exactly one.
TEST(Site, ACallIsCountedOnceAtLogout) {
  SiteBoard site;
  const kiv::UserRecord before = site.User(0);
  const std::string cookies = site.Login();
  for (int i = 0; i < 3; ++i) {
    const std::string tok = Token(site.Cgi("action=3&script=settings", "", {cookies}).out);
    site.Cgi("", "action=3&script=settings&save=1&tok=" + tok +
                     "&location=Here&screenlength=24&msgsperpage=20&filesperpage=25",
             {cookies});
    site.Cgi("action=3&script=menu", "", {cookies});
  }
  kiv::UserRecord now = site.User(0);
  EXPECT_EQ(now.Location(), "Here");
  EXPECT_EQ(now.NoCalls(), before.NoCalls());
  EXPECT_EQ(now.U8(kiv::UserRecord::kCallCounter), before.U8(kiv::UserRecord::kCallCounter));
  EXPECT_EQ(now.U8(kiv::UserRecord::kCallCounter2), before.U8(kiv::UserRecord::kCallCounter2));
  const std::string menu = site.Cgi("action=3&script=menu", "", {cookies}).out;
  EXPECT_NE(site.Cgi("", "action=2&tok=" + Token(menu), {cookies}).out.find("You have logged out."),
            std::string::npos);
  now = site.User(0);
  EXPECT_EQ(now.NoCalls(), before.NoCalls() + 1);
  EXPECT_EQ(now.U8(kiv::UserRecord::kCallCounter), before.U8(kiv::UserRecord::kCallCounter) + 1);
  EXPECT_EQ(now.U8(kiv::UserRecord::kCallCounter2), before.U8(kiv::UserRecord::kCallCounter2) + 1);
}

// A caller stored beyond record 32767 (the exit information's signed 16-bit
// copy) saves settings into their own record, and the call is booked there.
TEST(Site, ACallerBeyondRecord32767SavesIntoTheirOwnRecord) {
  SiteBoard site;
  ASSERT_EQ(RunProgram({KIVWEB_BIN_DIR "/scaleboard", site.Dir(), "--users", "40000"}).exitStatus, 0);
  const size_t last = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs").size() /
                      kiv::UserRecord::kSize - 1;
  ASSERT_GT(last, 32767u);
  const kiv::UserRecord before = site.User(last);
  std::string name = before.Name();
  for (char& c : name)
    if (c == ' ') c = '+';
  const std::string login = site.Cgi("", "action=1&kiv_username=" + name + "&kiv_password=pw").out;
  std::string cookies;
  for (size_t p = 0; (p = login.find("Set-Cookie: ", p)) != std::string::npos;) {
    p += 12;
    cookies += (cookies.empty() ? "" : "; ") + login.substr(p, login.find(';', p) - p);
  }
  cookies = "HTTP_COOKIE=" + cookies;
  const std::string tok = Token(site.Cgi("action=3&script=settings", "", {cookies}).out);
  ASSERT_FALSE(tok.empty()) << login;
  site.Cgi("", "action=3&script=settings&save=1&tok=" + tok +
                   "&location=Far+Out&screenlength=24&msgsperpage=20&filesperpage=25",
           {cookies});
  EXPECT_EQ(site.User(last).Location(), "Far Out");
  EXPECT_EQ(site.User(last).Name(), before.Name());
  const std::string menu = site.Cgi("action=3&script=menu", "", {cookies}).out;
  EXPECT_NE(site.Cgi("", "action=2&tok=" + Token(menu), {cookies}).out.find("You have logged out."),
            std::string::npos);
  EXPECT_EQ(site.User(last).NoCalls(), before.NoCalls() + 1);
}

}  // namespace
