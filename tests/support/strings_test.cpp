/*
 * Checks byte-string helpers for case mapping, trimming, padding, word scanning, replacing, file
 * names, number texts and network addresses against literal results. The cases are mostly tables
 * of input and expected output, and the loop over a table streams the input so that a failing row
 * can be told apart. Tests share two constant delimiter sets and otherwise build their own
 * strings. Helpers that edit in place get a fresh copy per row, while a few tests chain calls on
 * one string, where the order of the lines matters. Positions count from 1, and long results are
 * expected to stop at 255 bytes.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace kiv;

// Read-only delimiter sets shared by the word tests, so no test can change what another one splits
// on.
const CharSet kSpace = ToCharSet(" ");
const CharSet kSpaceComma = ToCharSet(" ,");

TEST(CaseTables, MapAsciiAndTheNinePairs) {
  struct Case {
    // Held unsigned because values such as 0x9A would be negative in a signed char.
    unsigned char lower, upper;
  };
  const Case pairs[] = {{'a', 'A'}, {'z', 'Z'}, {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E},
                        {0x86, 0x8F}, {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}};
  for (auto [lo, up] : pairs) {
    // The result is cast back to unsigned before comparing. With a signed char, 0x9A would come
    // back as -102 and never equal 154.
    EXPECT_EQ(static_cast<unsigned char>(UpCaseChar(static_cast<char>(lo))), up) << int(lo);
    EXPECT_EQ(static_cast<unsigned char>(LoCaseChar(static_cast<char>(up))), lo) << int(up);
  }
  // â has no capital; letters without a partner and other bytes stay.
  for (unsigned char c : std::initializer_list<unsigned char>{0x83, 0x85, 0x88, 0xA0, 0xE1, 0xFF, '1', '@', '[', '`', '{'}) {
    // '@', '[', '`' and '{' sit directly beside the ranges A-Z and a-z, so a range check that is
    // off by one shows up here.
    EXPECT_EQ(static_cast<unsigned char>(UpCaseChar(static_cast<char>(c))), c) << int(c);
    EXPECT_EQ(static_cast<unsigned char>(LoCaseChar(static_cast<char>(c))), c) << int(c);
  }
}

TEST(NationalCase, WholeStringsKeepBytesWithoutPartner) {
  // The bytes 0x83, 0x85 and 0xE5 have no partner and must come through in place while their
  // neighbours change.
  EXPECT_EQ(SupCase("ab\x81\x82\x83\x84\x85\x86\x87\x91\x94\xA4\xE5z!"),
            "AB\x9A\x90\x83\x8E\x85\x8F\x80\x92\x99\xA5\xE5Z!");
  EXPECT_EQ(SlowCase("AB\x9A\x90\x83\x8E\x85\x8F\x80\x92\x99\xA5\xE4Z!"),
            "ab\x81\x82\x83\x84\x85\x86\x87\x91\x94\xA4\xE4z!");
  // 300 letters in, 255 out: the case functions also apply the length limit.
  EXPECT_EQ(SupCase(std::string(300, 'a')), std::string(255, 'A'));
}

TEST(NameCase, FirstUpperAndFixUserName) {
  EXPECT_EQ(FirstUpper(""), "");
  // Only the first byte is raised. The second 0x82 and the capitals of DONE stay, whereas
  // FixUserName below also lowers the rest of a word.
  EXPECT_EQ(FirstUpper("\x82t\x82 DONE"), "\x90t\x82 DONE");
  // A new word starts after a blank, a hyphen, a dot or a comma, and leading blanks are kept.
  const std::pair<const char*, const char*> names[] = {
      {"jOHN sMITH", "John Smith"},
      {"anne-marie o.neil,jr", "Anne-Marie O.Neil,Jr"},
      {"\x81MIT \x94ZT\x9A", "\x9Amit \x99zt\x81"},
      {"  two", "  Two"},
      {"", ""}};
  for (auto [in, out] : names) EXPECT_EQ(FixUserName(in), out) << in;
}

TEST(Trimming, ControlCharactersVersusSpacesOnly) {
  // Trim takes control characters as well as blanks off both ends but leaves the blank between a
  // and b.
  EXPECT_EQ(Trim("\t \x01 a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a \x1F"), "  a");
  // 0xFF must survive. Compared as a signed char it would be -1, below the blank, and be trimmed
  // like a control character.
  EXPECT_EQ(Trim("\xFF a \xFF"), "\xFF a \xFF");
  // Only the given character is stripped, so the outer tabs stop the scan at once and shield the
  // blanks behind them.
  EXPECT_EQ(StripBoth("\t a \t", ' '), "\t a \t");
  EXPECT_EQ(StripBoth("xxaxx", 'x'), "a");
  // Runs shrink to one blank, but the ends are not trimmed.
  EXPECT_EQ(NoDoubleSpace("  a   b  "), " a b ");
  EXPECT_EQ(Under2Norm("a_b__c"), "a b  c");
  EXPECT_EQ(Space2Dot("a b  c"), "a.b..c");
}

TEST(MakeLen, PadsAndCutsByAlignment) {
  struct Case {
    const char* s;
    int32_t len, pad, align;
    bool noColour;
    const char* want;
  };
  // A pad of 0 fills with zeros and 1 with blanks. Align 0 keeps the text at the left and cuts its
  // end; align 1 keeps it at the right and cuts its front. With noColour set, "`A1mn" counts as 2
  // characters, so length 4 adds two blanks; without it the same text counts 5 and loses its first
  // byte.
  const Case cases[] = {
      {"abc", 5, 0, 1, false, "00abc"},
      {"abc", 5, 1, 0, false, "abc  "},
      {"abcdef", 4, 1, 0, false, "abcd"},
      {"abcdef", 4, 1, 1, false, "cdef"},
      {"abcdef", 0, 1, 0, false, "abcdef"},  // Len 0 never cuts
      {"abcdef", -3, 1, 1, false, "abcdef"},
      {"abc", 5, 1, 2, false, "abc"},  // other alignments do nothing
      {"abcdef", 4, 1, 2, false, "abcdef"},
      // Colour codes are not counted and never cut as visible text.
      {"`A1mn", 4, 1, 1, true, "  `A1mn"},
      {"`A1mn", 4, 1, 0, true, "`A1mn  "},
      {"mn`X5:op", 3, 1, 0, true, "mn`X5:o"},
      {"\x0B[1Fmnop", 2, 1, 0, true, "\x0B[1Fmn"},
      {"mn\x0B[1Fop", 2, 1, 1, true, "\x0B[1Fop"},
      // Cutting a code's first byte away from the front exposes the rest.
      {"m`12no", 1, 1, 1, true, "o"},
      {"`A1mn", 4, 1, 1, false, "A1mn"},
      {"`abc", 2, 1, 0, true, "`abc  "},  // the letters a to h belong to the code
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakeLen(c.s, c.len, c.pad, c.align, c.noColour), c.want)
        << c.s << " " << c.len << " " << c.align;
  EXPECT_EQ(MakeLen("x", 1000, 1, 1, false).size(), 255u);
  // Length 0 switches the cutting off, yet the 255 byte limit still holds.
  EXPECT_EQ(MakeLen(std::string(300, 'x'), 0, 1, 0, false).size(), 255u);
}

TEST(Justification, NeverShortensAndCentresByHalfWidths) {
  EXPECT_EQ(LeftJust("ab", 4), "ab  ");
  EXPECT_EQ(RightJust("ab", 4), "  ab");
  EXPECT_EQ(LeftJust("abcdef", 4), "abcdef");
  EXPECT_EQ(RightJust("abcdef", 4), "abcdef");
  EXPECT_EQ(LeftJustChar("ab", 4, '.'), "ab..");
  // A negative width is already exceeded by the text, so nothing is added.
  EXPECT_EQ(RightJustChar("ab", -4, '.'), "ab");
  EXPECT_EQ(LeftJust("", 300).size(), 255u);
  EXPECT_EQ(CenterJustChar("abcdef", 4, '*', true), "abcdef");
  // The true flag repeats the left padding on the right, so the result has 6 characters and not 7.
  // CenterJust below fills the odd remainder too: 2 + 2 + 3 = 7.
  EXPECT_EQ(CenterJustChar("ab", 7, '*', true), "**ab**");   // 7/2 - 2/2 = 2
  EXPECT_EQ(CenterJustChar("abc", 8, '*', false), "***abc");  // 8/2 - 3/2 = 3
  EXPECT_EQ(CenterJust("ab", 7, true), "  ab   ");
  // Unlike CenterJustChar, CenterJust cuts text that is wider than the field.
  EXPECT_EQ(CenterJust("abcdefgh", 4, true), "abcd");
  EXPECT_EQ(CenterJust("ab", 7, false), "  ab");
  // Empty text stays empty instead of becoming one blank.
  EXPECT_EQ(CenterJust("", 1, true), "");
  EXPECT_EQ(Dup('x', 0), "");
  // The count is reduced to its low 8 bits: 258 - 256 = 2, and -1 in the next line becomes 255.
  EXPECT_EQ(Dup('x', 258), "xx");
  EXPECT_EQ(Dup('x', -1).size(), 255u);
  // The blanks around the text go first, then the start column is written as a code instead of
  // padding: 20/2 - 3/2 = 10 - 1 = 9. For "abcdef" in width 2 this would be 1 - 3 = -2, which is
  // held at 0.
  EXPECT_EQ(RaduCenter("  abc  ", 20), "`X9:abc");
  EXPECT_EQ(RaduCenter("abcdef", 2), "`X0:abcdef");
  // Too long text loses its end, while short text is filled at the front.
  EXPECT_EQ(FixedWidth("abcdef", 3, '0'), "abc");
  EXPECT_EQ(FixedWidth("7", 3, '0'), "007");
}

TEST(DotPadding, SelectsAlignmentByCharacter) {
  struct Case {
    const char* s;
    int32_t len;
    bool flag;
    char ch;
    const char* want;
  };
  // The flag turns '.' between right and left alignment, '?' gives left, ',' right and '`'
  // centred. A cut keeps the front even for the right-aligned forms, unlike MakeLen with align 1.
  // Length 0 or an unknown character returns the text as it is, without cutting.
  const Case cases[] = {
      {"ab", 0, true, '.', "ab"},      {"ab", 4, true, '.', "  ab"},    {"ab", 4, false, '.', "ab  "},
      {"ab", 4, false, ',', "  ab"},   {"ab", 4, true, '?', "ab  "},    {"ab", 6, false, '`', "  ab  "},
      {"abcdef", 3, true, '.', "abc"}, {"abcdef", 3, true, ',', "abc"}, {"ab", 4, true, 'x', "ab"},
      {"abcdef", 3, true, 'x', "abcdef"},
  };
  for (const Case& c : cases) EXPECT_EQ(DotPadding(c.s, c.len, c.flag, c.ch), c.want) << c.s << c.ch;
}

TEST(WordScans, CountExtractAndRemove) {
  struct Case {
    const char* s;
    bool quotes;
    int32_t count;
    std::vector<std::string> words;     // ExtractWord 1..count
    std::vector<std::string> removed;   // RemoveWordNr 1..count
  };
  // Removal drops the leading blanks, then the word with the one delimiter before it. For "  one
  // two  three " and word 3 this leaves "one two" and one of the two blanks in front of three,
  // plus the blank at the end. A quoted word goes together with its quotes.
  const Case cases[] = {
      {"", false, 0, {}, {}},
      {"   ", false, 0, {}, {}},
      {"one", false, 1, {"one"}, {""}},
      {"  one two  three ", false, 3, {"one", "two", "three"}, {" two  three ", "one  three ", "one two  "}},
      {"a,b c", false, 3, {"a", "b", "c"}, {",b c", "a c", "a,b"}},
      {"\"a b\" c", true, 2, {"a b", "c"}, {" c", "\"a b\""}},
      {"x \"a b\"", true, 2, {"x", "a b"}, {" \"a b\"", "x"}},
      {"\"a b\" c", false, 3, {"\"a", "b\"", "c"}, {" b\" c", "\"a c", "\"a b\""}},
      // Text glued to a closing quote is a word of its own in the count.
      {"\"a b\"c", true, 2, {"a b", ""}, {"c", "\"a b\""}},
  };
  for (const Case& c : cases) {
    const CharSet& delims = kSpaceComma;
    // This must stop the test on a mismatch, because the loop uses the count to index both
    // vectors. Each row therefore needs as many entries in them as its count.
    ASSERT_EQ(WordCount(c.s, delims, c.quotes), c.count) << c.s;
    for (int32_t n = 1; n <= c.count; ++n) {
      EXPECT_EQ(ExtractWord(c.s, n, delims, c.quotes, false), c.words[n - 1]) << c.s << " #" << n;
      // RemoveWordNr edits its argument, so each word number starts again from the untouched text.
      std::string s = c.s;
      RemoveWordNr(s, n, delims, c.quotes);
      EXPECT_EQ(s, c.removed[n - 1]) << c.s << " #" << n;
    }
    // Word numbers just outside 1..count give an empty string.
    EXPECT_EQ(ExtractWord(c.s, c.count + 1, delims, c.quotes, false), "") << c.s;
    EXPECT_EQ(ExtractWord(c.s, 0, delims, c.quotes, false), "") << c.s;
  }
}

TEST(WordScans, QuirksOfTheScans) {
  // A double quote at the very end counts twice.
  EXPECT_EQ(WordCount("a \"", kSpace, true), 3);
  // Text in front of an opening quote within the word is dropped.
  EXPECT_EQ(ExtractWord("x\"a b\" c", 1, kSpace, true, false), "a b");
  // Without a closing quote the word runs to the end of the text.
  EXPECT_EQ(ExtractWord("say \"hi there", 2, kSpace, true, false), "hi there");
  // KeepDelim keeps the delimiter that ended the word.
  EXPECT_EQ(ExtractWord("a,b;c", 2, ToCharSet(",;"), false, true), "b;");
  // The last word was ended by the end of the text, so there is no delimiter to keep.
  EXPECT_EQ(ExtractWord("a,b;c", 3, ToCharSet(",;"), false, true), "c");
  EXPECT_EQ(LastWord("  one two  ", kSpace, false), "two");
  EXPECT_EQ(LastWord("", kSpace, false), "");
  // Runs of delimiters: the last one in front of word N goes with it.
  std::string s = "a,,b,,c";
  // One comma of the first pair goes with b; the other one and the second pair remain, which makes
  // three.
  RemoveWordNr(s, 2, ToCharSet(","), false);
  EXPECT_EQ(s, "a,,,c");
}

TEST(WordScans, FirstWordConsumesTheSubject) {
  std::string s = "  copy  a.txt  b.txt ";
  // These calls depend on their order, since each one takes its word off s and also trims the
  // blanks around what is left.
  EXPECT_EQ(FirstWord(s, kSpace, false), "copy");
  EXPECT_EQ(s, "a.txt  b.txt");
  EXPECT_EQ(FirstWord(s, kSpace, false), "a.txt");
  EXPECT_EQ(FirstWord(s, kSpace, false), "b.txt");
  EXPECT_EQ(s, "");
  EXPECT_EQ(FirstWord(s, kSpace, false), "");
  s = "\"long name\" rest";
  EXPECT_EQ(FirstWord(s, kSpace, true), "long name");
  EXPECT_EQ(s, "rest");
  s = "a,b";
  // The remainder is trimmed of blanks only, so a comma stays in front even though it is the
  // delimiter.
  EXPECT_EQ(FirstWord(s, ToCharSet(","), false), "a");
  EXPECT_EQ(s, ",b");
}

TEST(Values, FieldsNamesQuotesAndKeys) {
  // Fields count from 1 and an empty field keeps its number, so c is field 3. Numbers 0 and 4 lie
  // outside and give nothing.
  const std::pair<int32_t, const char*> fields[] = {{0, ""}, {1, "a"}, {2, ""}, {3, "c"}, {4, ""}};
  for (auto [n, want] : fields) EXPECT_EQ(GetCommaArgument("a,,c", n), want) << n;
  EXPECT_EQ(GetCommaArgument("a,b,", 3), "");
  EXPECT_EQ(FirstNameOnly("John Smith Jr"), "John");
  EXPECT_EQ(FirstNameOnly("Sysop"), "Sysop");
  EXPECT_EQ(LastNameOnly("John Smith Jr"), "Smith Jr");
  EXPECT_EQ(LastNameOnly("Sysop"), "");
  EXPECT_EQ(InitialString("  john  \x82mile smith "), "J\x90S");
  // The input has fifteen words, but the result stops after 13 initials.
  EXPECT_EQ(InitialString("a b c d e f g h i j k l m n o"), "ABCDEFGHIJKLM");
  EXPECT_EQ(InQuotes("say \"hi\" now"), "hi");
  EXPECT_EQ(InQuotes("say \"hi now"), "hi now");
  EXPECT_EQ(InQuotes("no quotes"), "");

  std::string s = "/Nfoo /Xbar";
  // The key is matched regardless of case and its value runs up to the next blank. With false s
  // stays as it was; with true the key and value are cut out and the blank between the entries is
  // left behind.
  EXPECT_EQ(GetValue("/n", s, false), "foo");
  EXPECT_EQ(s, "/Nfoo /Xbar");
  EXPECT_EQ(GetValue("/N", s, true), "foo");
  EXPECT_EQ(s, " /Xbar");
  EXPECT_EQ(GetValue("/x", s, true), "bar");
  EXPECT_EQ(s, " ");
  EXPECT_EQ(GetValue("/Q", s, true), "");
  EXPECT_EQ(GetValue("", s, true), "");
}

TEST(Replacement, FirstOnlyOrAllWithoutLooping) {
  std::string s = "axbxc";
  Replace("x", "xx", s, false);
  EXPECT_EQ(s, "axxbxc");
  s = "aXb";
  // The last argument true makes the search ignore case; with false a small x does not match X.
  Replace("x", "-", s, false);
  EXPECT_EQ(s, "aXb");
  Replace("x", "-", s, true);
  EXPECT_EQ(s, "a-b");
  // An empty search text matches nothing, otherwise it would be found at every position.
  Replace("", "zz", s, false);
  EXPECT_EQ(s, "a-b");

  s = "axbxc";
  const std::vector<std::string> olds = {"x", "B", ""}, news = {"xx", "y", "q"};
  // The pairs are applied in turn to all occurrences: "axbxc" becomes "axxbxxc", then B matches b
  // and gives "axxyxxc". Inserted text is not searched again for the same pair, or x to xx would
  // not end, and the empty third entry is skipped.
  ReplaceArray(s, olds, news, true);
  EXPECT_EQ(s, "axxyxxc");
  s = std::string(255, 'x');
  // Doubling 255 letters would give 510, so the result has to be cut back to the limit.
  ReplaceArray(s, std::span(olds).first(1), std::span(news).first(1), false);
  EXPECT_EQ(s, std::string(255, 'x'));

  s = "a1b2c3";
  FilterString(s, ToCharSet("0123456789"));
  EXPECT_EQ(s, "123");
  s = "a1b2c3";
  RemoveChars(s, ToCharSet("abc"));
  EXPECT_EQ(s, "123");
  RemoveChars(s, ToCharSet(""));
  EXPECT_EQ(s, "123");
}

TEST(Replacement, FullInsertPadsShortSubjects) {
  struct Case {
    const char* src;
    const char* s;
    int32_t index;
    const char* want;
  };
  // The index is a raw byte position, so the colour code in "`A1mn" counts and index 5 lands
  // before n. Index 5 on "ab" first pads it to 4 characters, index 3 simply appends, and 0 inserts
  // at the front.
  const Case cases[] = {
      {"XY", "abcdef", 3, "abXYcdef"}, {"XY", "ab", 5, "ab  XY"},   {"XY", "ab", 3, "abXY"},
      {"XY", "ab", 0, "XYab"},         {"XY", "`A1mn", 5, "`A1mXYn"},
  };
  for (const Case& c : cases) {
    std::string s = c.s;
    FullInsert(c.src, s, c.index);
    EXPECT_EQ(s, c.want) << c.s << " " << c.index;
  }
}

TEST(Replacement, DoWrapSplitsAtTheLastBreakWithinWidth) {
  struct Case {
    const char* s;
    int32_t width;
    const char* keep;
    const char* rest;
  };
  // The text is split behind the last break at or before the width: in "one two three" width 8
  // ends on the second blank, while width 5 falls back to the blank at 4. Without a usable break
  // the whole text is kept, even if it is wider.
  const Case cases[] = {
      {"hello world ", 20, "hello world ", ""},   // ends in a break and fits
      {"hello world", 20, "hello ", "world"},     // fits but the last word may go on
      {"one two three", 8, "one two ", "three"},
      {"one two three", 5, "one ", "two three"},
      {"a,b.c", 3, "a,", "b.c"},
      {"nobreaks", 4, "nobreaks", ""},
      {" lead", 3, " lead", ""},  // position 1 never splits
      {"", 5, "", ""},
  };
  for (const Case& c : cases) {
    // The old text in rest proves that the call clears it when nothing is carried over.
    std::string s = c.s, rest = "old";
    DoWrap(s, rest, c.width);
    EXPECT_EQ(s, c.keep) << c.s;
    EXPECT_EQ(rest, c.rest) << c.s;
  }
}

TEST(FileNames, SplitsWithBothSeparators) {
  EXPECT_EQ(ForceBack(""), "");
  // A bare drive gets no separator, and "/srv/bbs" below gets a forward slash to match its own
  // style.
  EXPECT_EQ(ForceBack("C:"), "C:");
  EXPECT_EQ(ForceBack("C:\\BBS\\"), "C:\\BBS\\");
  EXPECT_EQ(ForceBack("/srv/bbs"), "/srv/bbs/");
  // A lone backslash is the root and must stay; otherwise the whole run of trailing separators
  // goes.
  EXPECT_EQ(NoBackSlash("\\"), "\\");
  EXPECT_EQ(NoBackSlash("C:\\DIR\\\\"), "C:\\DIR");
  EXPECT_EQ(NoBackSlash("/srv/bbs//"), "/srv/bbs");
  struct Case {
    const char* s;
    const char* path;
    const char* name;
    const char* noExt;
    const char* ext;
  };
  // The name begins after the last slash, backslash or colon. The extension begins after the last
  // dot within the name, so the dot in the directory a.b does not count and a trailing dot gives
  // an empty extension.
  const Case cases[] = {
      {"C:\\BBS\\USERS.BBS", "C:\\BBS\\", "USERS.BBS", "C:\\BBS\\USERS", "BBS"},
      {"/srv/a.b/file", "/srv/a.b/", "file", "/srv/a.b/file", ""},
      {"C:file.tar.gz", "C:", "file.tar.gz", "C:file.tar", "gz"},
      {"dir/sub\\x.", "dir/sub\\", "x.", "dir/sub\\x", ""},
      {"plain", "", "plain", "plain", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JustPath(c.s), c.path) << c.s;
    EXPECT_EQ(JustName(c.s), c.name) << c.s;
    EXPECT_EQ(NoExtension(c.s), c.noExt) << c.s;
    EXPECT_EQ(JustExtension(c.s), c.ext) << c.s;
  }
  EXPECT_EQ(RdxName("C:\\MSG\\AREA.JHR"), "C:\\MSG\\AREA.rdx");
  EXPECT_TRUE(IsFtpUrl("ftp://host/x"));
  EXPECT_TRUE(IsFtpUrl("FTP://"));
  EXPECT_FALSE(IsFtpUrl("ftp:/"));
  EXPECT_FALSE(IsFtpUrl("http://x"));
}

TEST(Escapes, SlashStrAndAsciiStr) {
  // The zero byte is added separately because a plain literal would end there when converted to a
  // string.
  EXPECT_EQ(SlashStr(std::string("a\x01") + '\0'), "a\\01\\00");
  // The backslash and both closing brackets are doubled, bytes from 0x80 up become a backslash
  // with two hex digits, and 0x7F passes unchanged.
  EXPECT_EQ(SlashStr("\\]}\x7F\x80\xFF~"), "\\\\]]}}\x7F\\80\\FF~");
  EXPECT_EQ(SlashStr(std::string(200, '\x01')).size(), 255u);
  // The expected side is a std::string because one result is a single zero byte, which a C string
  // could not show.
  const std::pair<const char*, std::string> unescape[] = {
      {"\\41\\\\", "A\\"},
      {"\\4a\\4A", "JJ"},
      {"\\4G", "@"},        // a non-hex character counts as 0
      {"\\zz", std::string(1, '\0')},
      {"ab\\", "ab\\"},     // a final backslash is copied
      {"ab\\4", "ab\\4"},   // too short for a pair
      {"]]", "]]"},
  };
  for (const auto& [in, out] : unescape) EXPECT_EQ(AsciiStr(in), out) << in;
  std::string all;
  // The characters that SlashStr doubles are left out, since AsciiStr does not join "]]" again and
  // the round trip would differ.
  for (int c = 0; c < 256; ++c)
    if (c != '\\' && c != ']' && c != '}') all += static_cast<char>(c);
  // Only 80 characters are used: at three bytes each they need at most 240, so the 255 byte limit
  // cannot cut the escaped text.
  EXPECT_EQ(AsciiStr(SlashStr(all.substr(0, 80))), all.substr(0, 80));
}

TEST(Numbers, IntegerTexts) {
  // Blanks around a number are accepted but a tab is not. Text that is not wholly a number, or is
  // outside the int32_t range, gives 0.
  const std::pair<const char*, int32_t> vals[] = {
      {"  12  ", 12}, {"12a", 0},          {"", 0},  {"-7", -7},     {"+7", 7},
      {"\t12", 0},    {"2147483648", 0},   {"-", 0}, {"++1", 0},     {"-2147483648", INT32_MIN}};
  for (auto [s, n] : vals) EXPECT_EQ(FVal(s), n) << s;
  EXPECT_EQ(FStr(-42), "-42");
  EXPECT_EQ(HexLong(255), "000000FF");
  EXPECT_EQ(HexLong(-1), "FFFFFFFF");
  // Only the low 16 bits are printed here, and only the low 8 by ToHex, so 256 shows as 00.
  EXPECT_EQ(HexStr(0x12345), "2345");
  EXPECT_EQ(ToHex(256), "00");
  EXPECT_EQ(ToHex(0xAB), "AB");
  EXPECT_EQ(LeadingZero(7, 3), "007");
  EXPECT_EQ(LeadingZero(1234, 2), "1234");
  EXPECT_EQ(FormatMinSec(65), "1:05");
  // Minutes are not carried into hours, and Word2Time likewise lets 1500 reach 25:00.
  EXPECT_EQ(FormatMinSec(3600), "60:00");
  EXPECT_EQ(Word2Time(1500), "25:00");
  EXPECT_EQ(Word2Time(61), "01:01");
  EXPECT_EQ(FixBaud(11520), 115200);
  EXPECT_EQ(FixBaud(2400), 2400);
}

TEST(Numbers, CommaStr) {
  // A group that ends right behind the sign must not add a separator, hence -123.456. INT32_MIN is
  // included because its positive value does not fit in int32_t, so a plain negation would
  // overflow.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0"},           {123, "123"},         {1234, "1.234"},        {-123, "-123"},
      {-1234, "-1.234"},  {123456, "123.456"},  {-123456, "-123.456"},  {-1234567, "-1.234.567"},
      {INT32_MIN, "-2.147.483.648"}};
  for (auto [n, want] : cases) EXPECT_EQ(CommaStr(n, '.'), want) << n;
  EXPECT_EQ(CommaStr(1234567, ','), "1,234,567");
  EXPECT_EQ(ThousandsSeparator(), '.');
  // The form without a separator argument uses the one ThousandsSeparator returns.
  EXPECT_EQ(CommaStr(1000), "1.000");
}

TEST(Numbers, Reals) {
  // The whole text must be a plain number. Unlike FVal, a leading blank is refused, and so is the
  // word inf, which the standard parsers would accept.
  const std::pair<const char*, double> reals[] = {
      {".5", 0.5}, {"-.5", -0.5}, {"3.", 3.0},  {"", 0.0},    {"1.25e2", 125.0},
      {"abc", 0.0}, {"1.2.3", 0.0}, {".", 0.0}, {" 1", 0.0}, {"inf", 0.0}, {"+2", 2.0}};
  for (auto [s, r] : reals) EXPECT_DOUBLE_EQ(StrToReal(s), r) << s;
  EXPECT_EQ(Real2Str(3.14159, 8, 2), "    3.14");
  // -2.5 lies exactly between two integers and goes to the even one, as printf does in the default
  // rounding mode.
  EXPECT_EQ(Real2Str(-2.5, 0, 0), "-2");
  // 1e300 has 301 digits before the point, so the text is far over the limit and is cut.
  EXPECT_EQ(Real2Str(1e300, 0, 2).size(), 255u);
}

TEST(Numbers, FlagsAndTimes) {
  // The lowest bit comes first: 5 = 1 + 4 sets positions 1 and 3. Bits above the eighth are
  // ignored, so 0x180 leaves only the last flag.
  EXPECT_EQ(Byte2Flags(5), "X-X-----");
  EXPECT_EQ(Byte2Flags(0x180), "-------X");
  // O marks a bit set only in the second value. Bit 0 is set in both and shows X.
  EXPECT_EQ(Byte2FlagsOff(1, 3), "XO------");
  EXPECT_EQ(Str2Flags("x-X"), 5);
  EXPECT_EQ(Str2Flags("--------X"), 0);
  // The hour keeps its last two digits and the minute its first two, so "123:456" becomes 23:45.
  // Without a colon "0930" is not read as half past nine.
  const std::pair<const char*, const char*> times[] = {
      {"9:5", "09:05"}, {"0930", "00:30"}, {"123:456", "23:45"}, {"", "00:00"}, {"12:30", "12:30"}};
  for (auto [in, out] : times) EXPECT_EQ(FixTime(in), out) << in;
}

TEST(Characters, EndsColoursAndPositions) {
  EXPECT_EQ(FirstChar(""), '\0');
  EXPECT_EQ(LastChar(""), '\0');
  EXPECT_EQ(FirstChar("ab"), 'a');
  EXPECT_EQ(LastChar("ab"), 'b');
  EXPECT_EQ(LastPos("a/b/c", '/'), 4u);
  // Positions start at 1, which leaves 0 free to mean not found.
  EXPECT_EQ(LastPos("abc", '/'), 0u);
  EXPECT_EQ(VisibleLength("`A1mn`X5:o\x0B[1F"), 3u);
  // The letters a and b still belong to the colour code, so nothing visible is left.
  EXPECT_EQ(VisibleLength("`A1ab"), 0u);
  EXPECT_EQ(VisibleLength("a`"), 1u);
  // The start is a raw position but the count is of visible characters: from n, the code is copied
  // along free of charge and o completes the two.
  EXPECT_EQ(NoColorCopy("mn`A1opq", 2, 2), "n`A1o");
  EXPECT_EQ(NoColorCopy("mn`A1opq", 3, 2), "`A1op");
  EXPECT_EQ(NoColorCopy("mn`A1opq", 4, 2), "A1");  // a raw start inside a code
  EXPECT_EQ(NoColorCopy("abc", 5, 2), "");
  EXPECT_EQ(NoColorCopy("abc", 2, 0), "");
}

TEST(Addresses, TextAndParse) {
  EXPECT_EQ(AddrToString(2, 280, 1, 0), "2:280/1");
  EXPECT_EQ(AddrToString(2, 280, 1, 5), "2:280/1.5");
  EXPECT_EQ(AddrText(NetAddress{1, 2, 3, 4}), "1:2/3.4");

  struct Case {
    const char* s;
    NetAddress start, want;
    const char* text;
  };
  // Parts that are not given come from the start address. Naming a net or node resets the point to
  // 0, while text that yields no part leaves the address whole. 70000 keeps its low 16 bits, 70000
  // - 65536 = 4464, and a number too large for 32 bits becomes 0.
  const Case cases[] = {
      {"2:280/1.5", {9, 9, 9, 9}, {2, 280, 1, 5}, "2:280/1.5"},
      {"77", {2, 280, 9, 3}, {2, 280, 77, 0}, "2:280/77"},
      {"@x", {2, 280, 9, 3}, {2, 280, 9, 3}, "2:280/9.3"},
      {"280/77", {2, 1, 1, 7}, {2, 280, 77, 0}, "2:280/77"},
      {"2:280", {1, 1, 5, 7}, {2, 280, 5, 0}, "2:280/5"},
      {".7", {2, 280, 1, 0}, {2, 280, 1, 7}, "2:280/1.7"},
      {"", {2, 280, 1, 0}, {2, 280, 1, 0}, "2:280/1"},
      {"<2:280/1@fidonet>", {}, {2, 280, 1, 0}, "2:280/1"},
      {"1:70000/99999999999", {}, {1, 4464, 0, 0}, "1:4464/0"},
  };
  for (const Case& c : cases) {
    std::string s = c.s;
    NetAddress a = c.start;
    // Both arguments are written: a receives the merged address and s is replaced by its normal
    // text form.
    StringToAddr(s, a);
    EXPECT_EQ(a, c.want) << c.s;
    EXPECT_EQ(s, c.text) << c.s;
  }
}

TEST(FixedFields, ZeroTerminatedWithinTheField) {
  std::array<uint8_t, 6> field;
  // The filler shows that bytes behind the terminator are left untouched.
  field.fill(0xEE);
  ToFixedField("abc", field);
  EXPECT_EQ(field, (std::array<uint8_t, 6>{'a', 'b', 'c', 0, 0xEE, 0xEE}));
  // One byte is reserved for the terminator, so a field of 6 holds 5 characters.
  ToFixedField("abcdefgh", field);
  EXPECT_EQ(field, (std::array<uint8_t, 6>{'a', 'b', 'c', 'd', 'e', 0}));
  // An empty field has no room even for the terminator, so nothing may be written.
  ToFixedField("x", std::span<uint8_t>());
  EXPECT_EQ(FromFixedField(field), "abcde");
  const std::array<uint8_t, 3> full = {'x', 'y', 'z'};
  // A field filled to the last byte has no terminator, and reading must stop at its size.
  EXPECT_EQ(FromFixedField(full), "xyz");
}

}  // namespace
