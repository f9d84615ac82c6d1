// What the message pages show a caller of the default site, as kivweb runs
// them: unread counts from the bases' own last-read files, reading moving
// the pointer, marking an area read, and the search page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site_board.h"

namespace {

using kivtest::SiteBoard;

std::string Page(const SiteBoard& site, const std::string& cookies, const std::string& query) {
  return site.Cgi("action=3&script=" + query, "", {cookies}).out;
}

// The unread cell of an area's row.
std::string UnreadOf(const std::string& page, const std::string& areaName) {
  const size_t row = page.find(">" + areaName + "</a>");
  if (row == std::string::npos) return "?";
  const size_t end = page.find("</tr>", row);
  const std::string tr = page.substr(row, end - row);
  // Messages, then unread: the fourth cell.
  size_t p = 0;
  for (int i = 0; i < 3; ++i) p = tr.find("<td", p + 1);
  const size_t open = tr.find('>', p) + 1;
  std::string cell = tr.substr(open, tr.find("</td>", open) - open);
  const size_t a = cell.find('>');
  if (cell.rfind("<a", 0) == 0) cell = cell.substr(a + 1, cell.find("</a>") - a - 1);
  return cell;
}

TEST(AreaView, UnreadCountsFollowReadingAndMarkingInEveryFormat) {
  SiteBoard site;
  const std::string alice = site.Login("Alice Example", site.Password("Alice Example"));
  std::string areas = Page(site, alice, "msgareas");
  EXPECT_EQ(UnreadOf(areas, "General chat"), "3") << areas;
  EXPECT_EQ(UnreadOf(areas, "Hudson board"), "2");
  EXPECT_EQ(UnreadOf(areas, "Squish area"), "1");
  EXPECT_NE(areas.find("script=msgread&amp;area=1&amp;msg=1\" title=\"First unread message\""),
            std::string::npos);

  // Reading message 2 moves the pointer in the JAM base's own .jlr.
  Page(site, alice, "msgread&area=1&msg=2");
  areas = Page(site, alice, "msgareas");
  EXPECT_EQ(UnreadOf(areas, "General chat"), "1") << areas;
  EXPECT_NE(areas.find("script=msgread&amp;area=1&amp;msg=3\""), std::string::npos);
  EXPECT_FALSE(kivtest::ReadFile(site.Dir() + "msgbase/jam/general.jlr").empty());

  // Mark read needs the token; then Hudson (lastread.bbs) and Squish (.sql)
  // have nothing unread.
  const std::string token = kivtest::FormToken(areas);
  ASSERT_FALSE(token.empty());
  EXPECT_NE(site.Cgi("", "action=3&script=markread&area=4&tok=bad", {alice}).out.find("Nothing was changed"),
            std::string::npos);
  for (int area : {4, 5}) {
    const std::string out =
        site.Cgi("", "action=3&script=markread&area=" + std::to_string(area) + "&tok=" + token, {alice}).out;
    EXPECT_NE(out.find("Status: 303"), std::string::npos) << out;
  }
  areas = Page(site, alice, "msgareas");
  EXPECT_EQ(UnreadOf(areas, "Hudson board"), "0");
  EXPECT_EQ(UnreadOf(areas, "Squish area"), "0");
  EXPECT_EQ(UnreadOf(areas, "General chat"), "1");
  const std::string lastread = kivtest::ReadFile(site.Dir() + "msgbase/lastread.bbs");
  EXPECT_GE(lastread.size(), 800u);
  EXPECT_FALSE(kivtest::ReadFile(site.Dir() + "msgbase/squish/area.SQL").empty());
  // Another caller's pointers are his own.
  const std::string bob = site.Login("Bob Example", site.Password("Bob Example"));
  EXPECT_EQ(UnreadOf(Page(site, bob, "msgareas"), "Hudson board"), "2");
}

TEST(AreaView, SearchFindsHeadersEverywhereTextInOneAreaAndPrivateMailOnlyForItsPeople) {
  SiteBoard site;
  const std::string alice = site.Login("Alice Example", site.Password("Alice Example"));
  const std::string bob = site.Login("Bob Example", site.Password("Bob Example"));
  // Subject, any case, code page 437 text through the browser's UTF-8.
  std::string out = Page(site, bob, "search&q=CAF%C3%A9");
  EXPECT_NE(out.find("meeting on Friday"), std::string::npos) << out;
  // Sender across areas: Alice wrote in General chat and Fidonet chatter.
  out = Page(site, bob, "search&q=alice&f=1");
  EXPECT_NE(out.find("Re: Welcome to the board"), std::string::npos) << out;
  EXPECT_NE(out.find("Hello from Amsterdam"), std::string::npos);
  // The private netmail to Alice: found for her, not for Bob.
  EXPECT_NE(Page(site, alice, "search&q=node+application").find("Your node application"), std::string::npos);
  EXPECT_EQ(Page(site, bob, "search&q=node+application").find("Your node application"), std::string::npos);
  // Addressee only when asked for.
  EXPECT_EQ(Page(site, alice, "search&q=Alice+Example&s=1").find("Your node application"), std::string::npos);
  EXPECT_NE(Page(site, alice, "search&q=Alice+Example&t=1").find("Your node application"), std::string::npos);
  // Text within one area, in JAM and Hudson.
  out = Page(site, bob, "search&q=old+modems&x=1&in=1");
  EXPECT_NE(out.find("meeting on Friday"), std::string::npos) << out;
  EXPECT_NE(Page(site, bob, "search&q=served+boards&x=1&in=4").find("Old but gold"), std::string::npos);
  EXPECT_NE(Page(site, bob, "search&q=modems&x=1").find("within one area"), std::string::npos);
  EXPECT_NE(Page(site, bob, "search&q=nothing+like+this").find("No message matches"), std::string::npos);
  // Search text is escaped where the page shows it.
  EXPECT_EQ(Page(site, bob, "search&q=%3Cscript%3E").find("<script>"), std::string::npos);
}

}  // namespace

namespace {

TEST(AreaView, ThreadCallerListAndIcon) {
  kivtest::SiteBoard site;
  const std::string bob = site.Login("Bob Example", site.Password("Bob Example"));
  // From the reply, the whole discussion: the first message, then the reply.
  const std::string thread = Page(site, bob, "thread&area=1&msg=2");
  const size_t first = thread.find("Welcome to the KivWEB demo board!");
  const size_t reply = thread.find("Thank you, it is good to be here.");
  ASSERT_NE(first, std::string::npos) << thread;
  ASSERT_NE(reply, std::string::npos);
  EXPECT_LT(first, reply);
  EXPECT_NE(thread.find("class=\"message depth1\""), std::string::npos);
  // A private message of others is no discussion for Bob.
  EXPECT_NE(Page(site, bob, "thread&area=3&msg=1").find("not for you"), std::string::npos);

  const std::string users = Page(site, bob, "userlist");
  for (const char* name : {"Sysop", "Alice Example", "Bob Example", "Amsterdam"})
    EXPECT_NE(users.find(name), std::string::npos) << name;
  const std::string icon = site.Cgi("action=3&script=favicon").out;
  EXPECT_NE(icon.find("Content-type: image/svg+xml"), std::string::npos) << icon;
  EXPECT_NE(Page(site, bob, "menu").find("script=favicon"), std::string::npos);
}

}  // namespace

namespace {

// The first message number of a list page, and whether it shows number n.
int FirstRow(const std::string& page) {
  const size_t p = page.find("<td class=\"num\">");
  return p == std::string::npos ? -1 : std::stoi(page.substr(p + 16));
}
bool Shows(const std::string& page, int n) {
  return page.find("<td class=\"num\">" + std::to_string(n) + "</td>") != std::string::npos;
}

TEST(AreaView, MessageListsPageEitherWayAndJumpToTheFirstUnread) {
  kivtest::SiteBoard site;
  const kivtest::ChildResult grown = kivtest::RunProgram(
      {KIVWEB_BIN_DIR "/scaleboard", site.Dir(), "--areas", "4", "--jam", "45", "--hudson", "30", "--squish", "12"});
  ASSERT_EQ(grown.exitStatus, 0) << grown.err;
  const std::string sysop = site.Login();
  // Area 3 is JAM with 45 messages, 20 to a page.
  std::string list = Page(site, sysop, "msglist&area=3");
  EXPECT_EQ(FirstRow(list), 1) << list;
  EXPECT_TRUE(Shows(list, 20));
  EXPECT_FALSE(Shows(list, 21));
  EXPECT_NE(list.find("<strong aria-current=\"page\">1</strong>"), std::string::npos);
  EXPECT_NE(list.find("area=3&amp;page=3\">3</a>"), std::string::npos);
  EXPECT_NE(list.find("area=3&amp;page=2\" rel=\"next\">Later"), std::string::npos);
  list = Page(site, sysop, "msglist&area=3&page=3");
  EXPECT_EQ(FirstRow(list), 41);
  EXPECT_TRUE(Shows(list, 45));
  // Newest first: the newest message heads page 1, page 3 ends at the oldest.
  list = Page(site, sysop, "msglist&area=3&order=new");
  EXPECT_EQ(FirstRow(list), 45) << list;
  EXPECT_TRUE(Shows(list, 26));
  EXPECT_FALSE(Shows(list, 25));
  EXPECT_NE(list.find("area=3&amp;page=2&amp;order=new\" rel=\"next\">Older"), std::string::npos);
  EXPECT_EQ(FirstRow(Page(site, sysop, "msglist&area=3&order=new&page=3")), 5);
  // A message's page, and the first unread one after reading message 25.
  EXPECT_EQ(FirstRow(Page(site, sysop, "msglist&area=3&from=30")), 21);
  Page(site, sysop, "msgread&area=3&msg=25");
  list = Page(site, sysop, "msglist&area=3");
  EXPECT_NE(list.find("First unread (20)"), std::string::npos) << list;
  EXPECT_EQ(FirstRow(Page(site, sysop, "msglist&area=3&unread=1")), 21);
  // Squish, newest first.
  EXPECT_EQ(FirstRow(Page(site, sysop, "msglist&area=4&order=new")), 12);

  // The order is the caller's setting.
  const std::string settings = Page(site, sysop, "settings");
  const std::string token = kivtest::FormToken(settings);
  site.Cgi("", "action=3&script=settings&save=1&tok=" + token +
                   "&location=Here&handle=Sysop&screenlength=24&msgsperpage=20&filesperpage=25&quote=1&order=new",
           {sysop});
  EXPECT_EQ(FirstRow(Page(site, sysop, "msglist&area=3")), 45);
}

}  // namespace
