#include "cgi/html.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace {

// Takes an int, so codes above 127 can be written without a narrowing cast at each use.
std::string Chr(int code) { return std::string(1, static_cast<char>(code)); }

TEST(EntityTable, HasOneEntityPerCharacterAndRoundTrips) {
  std::set<unsigned char> codes;
  for (const kiv::EntityRow& row : kiv::kEntityTable) {
    // insert() reports false in second if the code was there already, which would mean two rows
    // for one character.
    EXPECT_TRUE(codes.insert(row.code).second) << int(row.code);
    EXPECT_EQ(kiv::EntityOf(static_cast<char>(row.code)), row.entity);
    EXPECT_EQ(kiv::EntitiesToText(row.entity), Chr(row.code)) << row.entity;
    // The letters on both sides show that escaping and decoding leave the neighbours alone.
    std::string text = "x";
    text += static_cast<char>(row.code);
    text += 'y';
    EXPECT_EQ(kiv::EntitiesToText(kiv::HtmlEscape(text, false, false)), text) << row.entity;
  }
  EXPECT_EQ(kiv::EntityOf('a'), "a");
  EXPECT_EQ(kiv::EntityOf('\xA6'), "\xA6");
  EXPECT_EQ(kiv::EntityOf('\x81'), "&uuml;");
  // A mixed text survives escaping and decoding, "&lt;" written as text included.
  std::string text = "if a<b & \"c\">d: \x81\x94\xE1 &lt; \x9B";
  // The literal "&lt;" is escaped to "&amp;lt;" and has to come back as "&lt;". Decoding it a
  // second time would turn it into "<".
  EXPECT_EQ(kiv::EntitiesToText(kiv::HtmlEscape(text, false, false)), text);
}

TEST(HtmlEscape, EscapesOutsideTags) {
  const std::tuple<std::string, bool, bool, std::string> cases[] = {
      {"a<b", true, false, "a&lt;b"},  // no ">" later: not a tag
      {"<b>x</b>", true, false, "<b>x</b>"},
      {"<b>x</b>", false, false, "&lt;b&gt;x&lt;/b&gt;"},
      {"\x81", true, false, "&uuml;"},
      {"a&b", true, true, "a&b"},
      {"a&b", true, false, "a&amp;b"},
      {"x > y", true, false, "x &gt; y"},
      {"<a href=\"x\">\x84\"</a>", true, false, "<a href=\"x\">&auml;&quot;</a>"},
      {"%3Cb%3E%41", false, false, "&lt;b&gt;A"},  // percent-decoded first
      {"<i>&</i>", true, false, "<i>&amp;</i>"},
      {"", true, true, ""},
  };
  for (const auto& [in, keepTags, keepAmps, want] : cases)
    EXPECT_EQ(kiv::HtmlEscape(in, keepTags, keepAmps), want) << in;
  // 100 characters of four each would make 400, so the result is cut at 255.
  EXPECT_EQ(kiv::HtmlEscape(std::string(100, '<'), false, false).size(), 255u);
}

TEST(SpacesToNbsp, ChangesBlanksOutsideTagsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b<font size=2>c d</font>", "a&nbsp;b<font size=2>c&nbsp;d</font>"},
      {"two  blanks", "two&nbsp;&nbsp;blanks"},
      {"a < b", "a&nbsp;<&nbsp;b"},
      {"x%20y", "x&nbsp;y"},
  };
  // A "<" with no ">" after it opens no tag, so the blanks in "a < b" are changed as well.
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::SpacesToNbsp(in), want) << in;
  EXPECT_EQ(kiv::SpacesToNbsp(std::string(200, ' ')).size(), 255u);
}

TEST(LinkifyText, LinksTheFirstAddressAndTheFirstUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"mail joe.doe@example.com now",
       "mail <A HREF=\"mailto:joe.doe@example.com\">joe.doe@example.com</A> now"},
      {"call a1@x.com", "call a1@x.com"},  // a digit before the "@"
      {"joe@localhost", "joe@localhost"},
      {"(joe@x.org)", "(<A HREF=\"mailto:joe@x.org\">joe@x.org</A>)"},
      {"a@b.org c@d.org", "<A HREF=\"mailto:a@b.org\">a@b.org</A> c@d.org"},
      {"see http://x.org/p?q=1 and ftp://y.org",
       "see <A HREF=\"http://x.org/p?q=1\">http://x.org/p?q=1</A> and ftp://y.org"},
      {"joe@x.org, http://x.org",
       "<A HREF=\"mailto:joe@x.org,\">joe@x.org,</A> <A HREF=\"http://x.org\">http://x.org</A>"},
      {"url:http://x.org", "url:<A HREF=\"http://x.org\">http://x.org</A>"},
      {"@ alone", "@ alone"},
      {"plain text", "plain text"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::LinkifyText(in), want) << in;
  // The input has 253 characters and fits, but the link markup adds 27, and 280 is cut to 255.
  std::string longText = std::string(240, 'a') + " http://x.org";
  EXPECT_EQ(kiv::LinkifyText(longText).size(), 255u);
}

TEST(LinkifyText, WordAndAddressRules) {
  // The position goes in as that of the "@" and comes back as the start of the word: from 11 to 8
  // here. The ";" ends the word on the right.
  size_t p = 11;
  EXPECT_EQ(kiv::ExtractEmailWord("mail to joe@x.org;", p), "joe@x.org");
  EXPECT_EQ(p, 8u);
  p = 3;
  EXPECT_EQ(kiv::ExtractEmailWord("a:b@c.d", p), "b@c.d");  // ":" stops the scan back
  EXPECT_EQ(p, 2u);

  // The "." is looked for after the character that follows the "@".
  const std::pair<std::string, bool> cases[] = {
      {"joe@x.org", true}, {"@x.org", false}, {"joe@", false},    {"joe@x", false},
      {"j@.org", false},   {"j@x.", true},    {"a@b@c.d", false}, {"no at", false},
      {"a b@x.org", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(kiv::IsEmailAddress(word), want) << word;
}

TEST(MessageLineHtml, EscapesOnceAndWritesEveryHighCharacterAsAReference) {
  const std::pair<std::string, std::string> cases[] = {
      // Decoded once: an escaped escape stays text, never a tag.
      {"%253Cimg src=x%253E", "%3Cimg&nbsp;src=x%3E"},
      {"%3Cb%3E &lt;", "&lt;b&gt;&nbsp;&lt;"},
      {"<b>x</b> \"q\"", "&lt;b&gt;x&lt;/b&gt;&nbsp;&quot;q&quot;"},
      // Named entities where the table has one, code points for the rest.
      {"Caf\x82 \xC4\xC4 \xB0", "Caf&eacute;&nbsp;&#9472;&#9472;&nbsp;&#9617;"},
      {"\xE1\xE3\xFF", "&szlig;&#960;&#160;"},
      // A link ends at "&".
      {"see http://x.org/?a=1&b=2", "see&nbsp;<A HREF=\"http://x.org/?a=1\">http://x.org/?a=1</A>&b=2"},
      {"mail joe@example.org", "mail&nbsp;<A HREF=\"mailto:joe@example.org\">joe@example.org</A>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::MessageLineHtml(in), want) << in;

  // 255 characters at most, never half an entity or half a link.
  const std::string art = kiv::MessageLineHtml(std::string(60, '\xC4'));
  EXPECT_LE(art.size(), 255u);
  EXPECT_EQ(art.size() % 7, 0u);  // whole "&#9472;" only
  const std::string linked = kiv::MessageLineHtml(std::string(200, 'a') + " http://example.org/page");
  EXPECT_LE(linked.size(), 255u);
  EXPECT_EQ(linked.find("<A"), std::string::npos);
  EXPECT_EQ(linked.substr(linked.size() - 6), "&nbsp;");
}

TEST(EntitiesToText, ReplacesRowByRowAtMostFiftyTimes) {
  // "&amp;lt;" gives "&lt;" and no more, so the ampersand must be replaced after the "<" row has
  // been handled. Entity names are case-sensitive, as "&OUML;" shows.
  const std::pair<std::string, std::string> cases[] = {
      {"&Ouml;", Chr(0x99)},
      {"&ouml;", Chr(0x94)},
      {"&OUML;", "&OUML;"},
      {"&amp;lt;", "&lt;"},
      {"a &lt;b&gt; &szlig;", "a <b> " + Chr(0xE1)},
      {"no entity", "no entity"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::EntitiesToText(in), want) << in;
  std::string many;
  // Of the 60 entities, 50 are replaced and the last ten stay as text.
  for (int i = 0; i < 60; ++i) many += "&lt;";
  std::string want = std::string(50, '<');
  for (int i = 0; i < 10; ++i) want += "&lt;";
  EXPECT_EQ(kiv::EntitiesToText(many), want);
}

TEST(UrlEncode, KeepsTheSafeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {" ", "%20"},
      {":", "%3A"},
      {"a/b?c=d&e_f.g\\h", "a/b?c%3Dd&e_f.g\\h"},
      {"\x81~", "%81%7E"},
      {"AZaz09", "AZaz09"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kiv::UrlEncode(in), want) << in;
  // Each blank becomes three characters, so 300 are cut to 255.
  EXPECT_EQ(kiv::UrlEncode(std::string(100, ' ')).size(), 255u);
}

TEST(EscapeLessThan, WorksOnTextOfAnyLength) {
  EXPECT_EQ(kiv::EscapeLessThan("<<a> & b"), "&lt;&lt;a> & b");
  // 1000 characters grow to 4000 with nothing cut off.
  std::string big(1000, '<');
  EXPECT_EQ(kiv::EscapeLessThan(big).size(), 4000u);
}

}  // namespace
