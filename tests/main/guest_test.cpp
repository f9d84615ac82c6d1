// Reading without a login and coming back after one, as kivweb runs the
// default site: the login form remembers the page asked for (only a page
// of this site), and with KIVWEB_GUEST_READ=1 the areas of read security 0
// are read without a login, as their feeds are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site_board.h"

namespace {

using kivtest::SiteBoard;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LoginWithNext(const SiteBoard& site, const std::string& next) {
  return site.Cgi("", "action=1&kiv_username=Bob+Example&kiv_password=" + site.Password("Bob Example") +
                          "&next=" + kivtest::FormValue(next)).out;
}

TEST(Guest, TheLoginLeadsBackToThePageAskedForOnlyOnThisSite) {
  SiteBoard site;
  // A page for callers only asks for the login and keeps where it was.
  const std::string asked = site.Cgi("action=3&script=msgread&area=1&msg=2").out;
  EXPECT_TRUE(Has(asked, "Please log in")) << asked;
  EXPECT_TRUE(Has(asked, "name=\"next\" value=\"action=3&amp;script=msgread&amp;area=1&amp;msg=2\"")) << asked;
  std::string out = LoginWithNext(site, "action=3&script=msgread&area=1&msg=2");
  EXPECT_TRUE(Has(out, "Location: /kivweb.cgi?action=3&script=msgread&area=1&msg=2\r\n")) << out;
  for (const char* next : {"https://evil.example/", "//evil.example/x", "action=3&script=logout",
                           "action=3&script=menu\r\nSet-Cookie: x=1", "action=1&kiv_username=x",
                           "action=3&script=menu&x=<b>"}) {
    out = LoginWithNext(site, next);
    EXPECT_TRUE(Has(out, "Location: /kivweb.cgi?action=3&script=menu\r\n")) << next << "\n" << out;
    EXPECT_FALSE(Has(out, "x=1")) << next;
  }
}

TEST(Guest, PublicAreasAreReadWithoutALoginOnlyWhenTheSysopAllowsIt) {
  SiteBoard site;
  EXPECT_TRUE(Has(site.Cgi("action=3&script=msglist&area=1").out, "Please log in"));
  const std::vector<std::string> guest{"KIVWEB_GUEST_READ=1"};
  const std::string jlr = kivtest::ReadFile(site.Dir() + "msgbase/jam/general.jlr");
  std::string out = site.Cgi("action=3&script=msgareas", "", guest).out;
  EXPECT_TRUE(Has(out, ">General chat</a>")) << out;
  EXPECT_TRUE(Has(out, ">Fidonet chatter</a>"));
  EXPECT_FALSE(Has(out, ">Hudson board</a>"));
  EXPECT_FALSE(Has(out, ">Netmail</a>"));
  out = site.Cgi("action=3&script=msglist&area=1", "", guest).out;
  EXPECT_TRUE(Has(out, "Welcome to the board")) << out;
  out = site.Cgi("action=3&script=msgread&area=1&msg=1", "", guest).out;
  EXPECT_TRUE(Has(out, "Welcome to the KivWEB demo board!")) << out;
  EXPECT_TRUE(Has(site.Cgi("action=3&script=thread&area=1&msg=2", "", guest).out, "Thank you, it is good to be here."));
  // A guest leaves no last-read record.
  EXPECT_EQ(kivtest::ReadFile(site.Dir() + "msgbase/jam/general.jlr"), jlr);
  // Other areas, writing, and a wrong cookie that names the sysop's record
  // all ask for the login.
  for (const char* q : {"msglist&area=4", "msgread&area=3&msg=1", "msgpost&area=1", "search&q=hello"})
    EXPECT_TRUE(Has(site.Cgi(std::string("action=3&script=") + q, "", guest).out, "Please log in")) << q;
  std::vector<std::string> stale = guest;
  stale.push_back("HTTP_COOKIE=uin=1000; uip=12345; uir=0; kivtok=x");
  EXPECT_TRUE(Has(site.Cgi("action=3&script=msglist&area=4", "", stale).out, "Please log in"));
  EXPECT_FALSE(Has(site.Cgi("action=3&script=msgareas", "", stale).out, ">Hudson board</a>"));
  // A caller who is logged in reads as always.
  std::vector<std::string> bob = guest;
  bob.push_back(site.Login("Bob Example", site.Password("Bob Example")));
  EXPECT_TRUE(Has(site.Cgi("action=3&script=msglist&area=4", "", bob).out, "Old but gold"));
}

}  // namespace
