// Sign-ups through the default site's sign-up page as kivweb runs it: the
// setting, the form token, the name rules, a hundred sign-ups at once (one
// name sent ten times among them), sign-ups killed half-way, and the limit
// per client address.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bbsdata/record.h"
#include "bbsdata/users.h"
#include "site_board.h"

namespace {

using kivtest::FormValue;
using kivtest::SiteBoard;

constexpr size_t kUser = 1016;

struct SignupForm {
  std::string cookie, token;
};

SignupForm OpenForm(const SiteBoard& site) {
  const kivtest::ChildResult r = site.Cgi("action=3&script=signup", "", {"KIVWEB_SIGNUP=1"});
  SignupForm f{kivtest::SetCookieValue(r.out, "kivsign"), kivtest::FormToken(r.out)};
  EXPECT_FALSE(f.cookie.empty()) << r.out;
  EXPECT_FALSE(f.token.empty()) << r.out;
  return f;
}

std::string Body(const SignupForm& f, const std::string& name, const std::string& pw = "secret1",
                 const std::string& pw2 = "") {
  return "action=3&script=signup&tok=" + f.token + "&name=" + FormValue(name) +
         "&location=Utrecht&password=" + pw + "&password2=" + (pw2.empty() ? pw : pw2);
}

std::vector<std::string> SignupEnv(const SignupForm& f, const std::string& address) {
  return {"KIVWEB_SIGNUP=1", "HTTP_COOKIE=kivsign=" + f.cookie, "REMOTE_ADDR=" + address};
}

std::string NameAt(const std::string& users, size_t n) {
  const auto len = static_cast<unsigned char>(users[n * kUser]);
  return users.substr(n * kUser + 1, len);
}

// Every file of the user base has one whole record per user, and the index
// entry of each is that user's.
void ExpectConsistent(const std::string& dir) {
  const std::string users = kivtest::ReadFile(dir + "msgbase/users.bbs");
  ASSERT_EQ(users.size() % kUser, 0u);
  const size_t n = users.size() / kUser;
  const std::string index = kivtest::ReadFile(dir + "msgbase/usersidx.bbs");
  ASSERT_EQ(index.size(), n * 8);
  EXPECT_EQ(kivtest::ReadFile(dir + "msgbase/lastread.bbs").size(), n * 400);
  for (size_t i = 0; i < n; ++i) {
    const std::string name = NameAt(users, i);
    EXPECT_FALSE(name.empty()) << i;
    const auto* p = reinterpret_cast<const unsigned char*>(index.data() + i * 8);
    const uint32_t crc = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    EXPECT_EQ(crc, kiv::TrimmedNameKey(name)) << i << " " << name;
  }
}

TEST(Signup, OffUnlessTheSysopAllowsItAndTheFormNeedsItsToken) {
  SiteBoard site;
  EXPECT_NE(site.Cgi("action=3&script=signup").out.find("takes no new callers"), std::string::npos);
  const SignupForm f = OpenForm(site);
  // The login form links the page only with the setting on.
  EXPECT_NE(site.Cgi("action=3&script=start", "", {"KIVWEB_SIGNUP=1"}).out.find("script=signup"),
            std::string::npos);
  EXPECT_EQ(site.Cgi("action=3&script=start").out.find("script=signup"), std::string::npos);

  const std::string before = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs");
  SignupForm wrong = f;
  wrong.token = "0badc0de";
  EXPECT_NE(site.Cgi("", Body(wrong, "Carol Example"), SignupEnv(f, "10.0.0.1")).out.find("has expired"),
            std::string::npos);
  EXPECT_NE(site.Cgi("", Body(f, "Carol Example"), {"KIVWEB_SIGNUP=1", "REMOTE_ADDR=10.0.0.1"})
                .out.find("has expired"),
            std::string::npos);
  // A form sent from another site's page, even with the cookie.
  std::vector<std::string> foreign = SignupEnv(f, "10.0.0.1");
  foreign.push_back("HTTP_HOST=bbs.example");
  foreign.push_back("HTTP_ORIGIN=https://evil.example");
  EXPECT_NE(site.Cgi("", Body(f, "Carol Example"), foreign).out.find("has expired"), std::string::npos);
  EXPECT_EQ(kivtest::ReadFile(site.Dir() + "msgbase/users.bbs"), before);
  foreign[foreign.size() - 1] = "HTTP_ORIGIN=https://bbs.example";
  EXPECT_NE(site.Cgi("", Body(f, "Carol Example"), foreign).out.find("is ready"), std::string::npos);
}

TEST(Signup, NameRulesPasswordTwiceAndTakenNames) {
  SiteBoard site;
  const SignupForm f = OpenForm(site);
  const struct {
    std::string name, pw, pw2, expect;
  } cases[] = {
      {"Al", "secret1", "", "3 to 35 characters"},
      {"1st Caller", "secret1", "", "begins with a letter"},
      {"Bad <b>Name", "secret1", "", "only letters"},
      {"sysop", "secret1", "", "That name is taken"},
      {"ALICE   example", "secret1", "", "That name is taken"},  // a name, case and blanks aside
      {"ally", "secret1", "", "That name is taken"},             // Alice's alias
      {"All", "secret1", "", "That name is taken"},
      {"Carol Example", "abc", "", "4 to 15 characters"},
      {"Carol Example", "secret1", "secret2", "passwords differ"},
  };
  const std::string before = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs");
  for (const auto& c : cases) {
    const std::string out = site.Cgi("", Body(f, c.name, c.pw, c.pw2), SignupEnv(f, "10.0.0.2")).out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << "\n" << out;
  }
  EXPECT_EQ(kivtest::ReadFile(site.Dir() + "msgbase/users.bbs"), before);

  // A good one: the board's new-user defaults, the name as typed with its
  // blanks made single, and a login with the chosen password.
  const std::string out = site.Cgi("", Body(f, "Carol   Example"), SignupEnv(f, "10.0.0.2")).out;
  EXPECT_NE(out.find("Your account Carol Example is ready"), std::string::npos) << out;
  const std::string users = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs");
  const size_t n = users.size() / kUser - 1;
  EXPECT_EQ(NameAt(users, n), "Carol Example");
  EXPECT_EQ(kiv::GetU16(std::span(reinterpret_cast<const std::byte*>(users.data() + n * kUser), kUser),
                        kiv::UserRecord::kSecurity),
            10);
  ExpectConsistent(site.Dir());
  const std::string cookies = site.Login("carol example", "secret1");
  EXPECT_NE(cookies.find("uir=" + std::to_string(n)), std::string::npos) << cookies;
}

TEST(Signup, AHundredAtOnceGiveWholeRecordsAndOneNameIsTakenOnce) {
  SiteBoard site;
  const SignupForm f = OpenForm(site);
  const size_t before = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs").size() / kUser;
  std::vector<SiteBoard::Child> children;
  std::vector<std::string> bodies;
  for (int i = 0; i < 110; ++i) {
    const std::string name = i < 100 ? "Caller " + std::to_string(i) : "Same Name";
    const std::string file = site.Dir() + "body." + std::to_string(i);
    kivtest::WriteFile(file, Body(f, name));
    std::vector<std::string> env = site.Env("", Body(f, name), SignupEnv(f, "10.1.0." + std::to_string(i)));
    children.push_back(site.Spawn(env, file));
  }
  int ready = 0, taken = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string out = site.Finish(children[i]);
    if (out.find("is ready") != std::string::npos) ++ready;
    else if (i >= 100 && out.find("That name is taken") != std::string::npos) ++taken;
    else ADD_FAILURE() << i << "\n" << out;
  }
  EXPECT_EQ(ready, 101);
  EXPECT_EQ(taken, 9);
  ExpectConsistent(site.Dir());
  const std::string users = kivtest::ReadFile(site.Dir() + "msgbase/users.bbs");
  ASSERT_EQ(users.size() / kUser, before + 101);
  std::map<std::string, int> seen;
  for (size_t n = before; n < users.size() / kUser; ++n) ++seen[NameAt(users, n)];
  EXPECT_EQ(seen.size(), 101u);
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(seen.count("Same Name"), 1u);
}

TEST(Signup, SignupsKilledHalfWayLeaveABaseTheNextSignupMakesWhole) {
  SiteBoard site;
  const SignupForm f = OpenForm(site);
  std::mt19937 random(7);
  std::vector<SiteBoard::Child> children;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "Killed " + std::to_string(i);
    const std::string file = site.Dir() + "body." + std::to_string(i);
    kivtest::WriteFile(file, Body(f, name));
    children.push_back(site.Spawn(site.Env("", Body(f, name), SignupEnv(f, "10.2.0." + std::to_string(i))), file));
    if (i % 2 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      ::kill(children.back().pid, SIGKILL);
    }
  }
  for (const auto& c : children) site.Finish(c);
  const std::string out = site.Cgi("", Body(f, "After Kills"), SignupEnv(f, "10.2.1.1")).out;
  EXPECT_NE(out.find("is ready"), std::string::npos) << out;
  ExpectConsistent(site.Dir());
  // The lock is free again: no killed holder keeps it.
  EXPECT_NE(site.Cgi("", Body(f, "After Kills Two"), SignupEnv(f, "10.2.1.2")).out.find("is ready"),
            std::string::npos);
}

TEST(Signup, SignupsPerAddressAreLimited) {
  SiteBoard site;
  const SignupForm f = OpenForm(site);
  std::vector<std::string> env = SignupEnv(f, "192.0.2.7");
  env.push_back("KIVWEB_SIGNUP_LIMIT=2");
  EXPECT_NE(site.Cgi("", Body(f, "First Of Three"), env).out.find("is ready"), std::string::npos);
  EXPECT_NE(site.Cgi("", Body(f, "Second Of Three"), env).out.find("is ready"), std::string::npos);
  EXPECT_NE(site.Cgi("", Body(f, "Third Of Three"), env).out.find("Too many accounts"), std::string::npos);
  // Another address may still sign up.
  std::vector<std::string> other = SignupEnv(f, "192.0.2.8");
  other.push_back("KIVWEB_SIGNUP_LIMIT=2");
  EXPECT_NE(site.Cgi("", Body(f, "Third Of Three"), other).out.find("is ready"), std::string::npos);
}

}  // namespace
