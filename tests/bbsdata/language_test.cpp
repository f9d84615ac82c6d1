/*
 * Checks the loading of a language record into the session and the answers of the language-string
 * reader. Records are built as raw bytes with a marker at both ends, so a test can tell which
 * record was loaded and that the bytes outside the directory fields came through. The reader is
 * tested first with no texts, where each query must give a harmless empty answer, and then with a
 * text provider that shows how keys are derived from an entry.
 */
#include "bbsdata/language.h"

#include <gtest/gtest.h>

#include <string>

#include "online_fixture.h"

namespace {

using kiv::Session;
using onlinetest::Image;

// A language.ra record: its three directories and a marker byte at 0.
std::string Language(uint8_t marker, const std::string& dir1, const std::string& dir2,
                     const std::string& scripts) {
  return Image(466)
      .Byte(0, marker)
      .Str(83, dir1)
      .Str(144, dir2)
      .Str(205, scripts)
      .Byte(465, marker)
      .bytes;
}

class LanguageTest : public onlinetest::Board {
 protected:
  // Three records with markers 1, 2 and 3 cover a missing separator, one already present, empty
  // fields and a script directory that fills its field.
  void WithLanguages(uint8_t defaultLanguage) {
    Write("language.ra", Language(1, "D:\\BBS\\TXT", "D:\\BBS\\MNU\\", "D:\\BBS\\SCRIPTS") +
                             Language(2, "", "/bbs/two/", std::string(60, 's')) +
                             Language(3, "three", "", ""));
    Configure();
    kiv::Config().ra->SetU8(kiv::ConfigRecord::kDefaultLanguage, defaultLanguage);
  }
  // Copies the raw record, zero bytes included, so the marker can be read at any offset.
  std::string Bytes() const {
    const auto& b = Session().language.bytes;
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

TEST_F(LanguageTest, ReadLanguageRaAddsSeparatorsToTheDirectories) {
  WithLanguages(2);
  kiv::ReadLanguageRa(0);
  // A reference into the session, so after the second ReadLanguageRa below it shows the new
  // record.
  const kiv::LanguageRecord& r = Session().language;
  EXPECT_EQ(onlinetest::ByteAt(Bytes(), 0), 1);
  EXPECT_EQ(onlinetest::ByteAt(Bytes(), 465), 1);  // other bytes carried
  // A slash is added even where the path uses backslashes; either kind counts as a closing
  // separator.
  EXPECT_EQ(r.Str(kiv::LanguageRecord::kDirectory1), "D:\\BBS\\TXT/");
  EXPECT_EQ(r.Str(kiv::LanguageRecord::kDirectory2), "D:\\BBS\\MNU\\");  // already ends in one
  EXPECT_EQ(r.ScriptDirectory(), "D:\\BBS\\SCRIPTS/");

  kiv::ReadLanguageRa(1);
  EXPECT_EQ(onlinetest::ByteAt(Bytes(), 0), 2);
  EXPECT_EQ(r.Str(kiv::LanguageRecord::kDirectory1), "");  // an empty one stays empty
  // The 60 characters already fill the field, so the separator that would be the 61st is lost.
  EXPECT_EQ(r.ScriptDirectory(), std::string(60, 's'));    // cut to 60 characters
}

TEST_F(LanguageTest, ARecordBeyondTheFileGivesTheDefaultLanguage) {
  struct Case {
    uint8_t defaultLanguage;
    int32_t n;
    // The requested number counts from 0 and the default from 1. Asking for 3 is past the three
    // records, so default 2 loads marker 2, while asking for 2 is valid and loads marker 3
    // whatever the default. A default of 0 gives the first record.
    uint8_t marker;
  } cases[] = {{2, 3, 2}, {3, 99, 3}, {0, 5, 1}, {1, -1, 1}, {2, 2, 3}};
  for (const Case& c : cases) {
    WithLanguages(c.defaultLanguage);
    kiv::ReadLanguageRa(c.n);
    EXPECT_EQ(onlinetest::ByteAt(Bytes(), 0), c.marker) << c.n << " default " << +c.defaultLanguage;
  }
}

TEST_F(LanguageTest, AMissingLanguageFileEndsTheProgram) {
  // Runs in a child because the call ends the process. The exit status is still 0, so the missing
  // "still running" line is what proves that the program stopped there.
  auto r = kivtest::RunInChild([&] {
    kiv::ReadLanguageRa(0);
    std::printf("still running\n");
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("language.ra"), std::string::npos) << r.out;
}

// ---- The language-string reader -------------------------------------------------------

TEST(RalObj, AnswersFromItsEmptyTable) {
  kiv::Config().ra.reset();  // as before start-up, whatever ran before
  kiv::Config().ext.reset();
  kiv::RalObj& ral = kiv::Ral();
  EXPECT_FALSE(ral.InitFailed());
  EXPECT_TRUE(ral.ShowKeys());
  EXPECT_EQ(ral.FileName(), "english.ral");
  EXPECT_EQ(ral.FileSize(), 0);
  EXPECT_EQ(ral.GetEntries(), 0);
  EXPECT_EQ(ral.GetTitleInfo(), "");
  for (int32_t n : {0, 1, 5, 715, 716, -1}) {
    EXPECT_EQ(ral.Get(n), "") << n;
    EXPECT_EQ(ral.ralGetStr(n), "") << n;
    EXPECT_EQ(ral.ralGetKeys(n), "") << n;
    EXPECT_EQ(ral.ralGetKey(n), '\0') << n;
    // A missing default key is one zero character, not an empty string, unlike the texts above.
    EXPECT_EQ(ral.GetDefaultKey(n), std::string(1, '\0')) << n;
    EXPECT_FALSE(ral.HasKey(n)) << n;
    EXPECT_EQ(ral.GetColor(n), 0) << n;
  }
  // The explicit length 4 is needed because the expected text starts with zero bytes: left
  // bracket, key, right bracket, then a space.
  EXPECT_EQ(ral.GetDsp(3), std::string("\0\0\0 ", 4));  // no configuration: no brackets
  ral.ResetCache();
  EXPECT_EQ(ral.CacheStart(), -1);
}

TEST_F(LanguageTest, RalGetDspUsesTheConfiguredBrackets) {
  kiv::Config().ra->SetU8(kiv::ConfigRecord::kLeftBracket, '[');
  kiv::Config().ra->SetU8(kiv::ConfigRecord::kRightBracket, ']');
  EXPECT_EQ(kiv::Ral().GetDsp(3), std::string("[\0] ", 4));
}

TEST(RalObj, DerivedTextsFollowTheEntryText) {
  // With a text provider the derived answers show their rules.
  kiv::RalObj ral;
  ral.SetOverride(
      [](int32_t n) { return n == 1 ? std::string("yes please \xFF") : std::string("  "); });
  EXPECT_EQ(ral.Get(1), "yes please \xFF");
  // The key is the first character of the text in upper case.
  EXPECT_EQ(ral.ralGetKey(1), 'Y');
  EXPECT_TRUE(ral.ShowKeys());  // restored
  // The keys are the text up to the first space, in their original case.
  EXPECT_EQ(ral.ralGetKeys(1), "yes");
  // The default key is the last character of the entry.
  EXPECT_EQ(ral.GetDefaultKey(1), "\xFF");
  EXPECT_TRUE(ral.HasKey(1));
  // An entry of nothing but spaces counts as having no key.
  EXPECT_FALSE(ral.HasKey(2));
  EXPECT_EQ(ral.ralGetKeys(2), "");
}

}  // namespace
