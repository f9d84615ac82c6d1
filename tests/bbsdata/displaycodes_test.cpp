// Display codes over a fixture session user, system record and areas: the
// code syntax, alignment, the bracket forms, values of both families, and
// the message counts of the current area through the installed source.
#include "bbsdata/displaycodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "record_image.h"
#include "testutil.h"

namespace {

using kivtest::Image;

std::string Expand(const std::string& text) { return kiv::ExpandDisplayCodeLine(text); }

// Counts a message base would give: area n holds n messages, n + 1 to 2n.
void FakeStats(const kiv::MsgAreaRecord& area, const kiv::MsgAreaExtRecord&, int32_t& count,
               int32_t& lowest, int32_t& highest) {
  count = area.AreaNum();
  lowest = area.AreaNum() + 1;
  highest = 2 * area.AreaNum();
}

class DisplayCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::AllocateConfiguration();
    for (kiv::DataFile f : {kiv::DataFile::kMessagesRa, kiv::DataFile::kMessagesKiv,
                            kiv::DataFile::kFilesRa, kiv::DataFile::kLastcallBbs})
      kiv::Config().dataFileNames[static_cast<std::size_t>(f)] =
          dir / std::string(kiv::BareDataFileName(f));
    kiv::ResetSession();
    Image user(1016);
    user.Str(0, "Joe Sysop").Str(266, "Joey").Str(36, "Utrecht").Str(887, "03-07-99");
    user.Byte(916, 8).Byte(436, 0x05).Byte(439, 0x80).Dword(440, 500).Dword(444, 100);
    user.Word(450, 100).Word(953, 2).Word(955, 1);
    std::memcpy(kiv::Session().exitInfo.User().data(), user.bytes.data(), user.bytes.size());
    auto sys = kiv::Session().exitInfo.SysInfo();
    kiv::PutI32(sys, 0, 42);
    kiv::PutPString(sys, kiv::SysInfoRecord::kLastCaller, "Ann Other");
    kiv::Session().exitInfo.SetU16(kiv::ExitInfoRecord::kCreditCorrection, 50);
    kiv::Session().exitInfo.SetU16(kiv::ExitInfoRecord::kMinutesLeft, 45);
    kiv::Session().limits.SetU16(kiv::LimitsRecord::kMinutesPerDay, 60);
    kivtest::WriteFile(dir / "messages.ra",
                       Image(224).Word(0, 2).Str(4, "Chat").bytes +
                           Image(224).Word(0, 5).Str(4, "Fido").Byte(47, 0x80).bytes);
    kivtest::WriteFile(dir / "files.ra", Image(168).Word(0, 1).Str(4, "Uploads").Str(46, "/u").bytes);
    kiv::SetMsgAreaStatsSource(FakeStats);
  }
  void TearDown() override {
    kiv::SetMsgAreaStatsSource(nullptr);
    kiv::Config() = kiv::ConfigHolder{};
    kiv::ResetSession();
  }
  kivtest::TempDir dir;
};

TEST_F(DisplayCodes, SyntaxAndAlignment) {
  const std::string at57(57, '-'), at55(55, '-');
  struct Case {
    const char *text, *expanded;
  } cases[] = {
      {"Calls: |KA.", "Calls: 42."},
      {"[|K....A]", "[  42]"},            // numbers right-justified
      {"[|K????B]", "[Ann ]"},            // left-justified and cut
      {"[|K,,,,B]", "[Ann ]"},            // cut after justifying
      {"[|K````A]", "[ 42 ]"},
      {"[|F....B]", "[Utre]"},            // texts left-justified
      {"[|F,,,,,,,,,B]", "[  Utrecht]"},
      {"|kA |fA", "|kA |fA"},             // the family letter is upper case only
      {"|Fa and |fa", "Joe Sysop and |fa"},
      {"|ka|Ka", "|ka42"},                 // only the code is replaced
      {"x|K]abcy", "xUnsupportedy"},
      {"x|K[ab y", "x y"},
      {"|FA/|FA", "Joe Sysop/Joe Sysop"},  // both, the first one first
      {"a | b || c |", "a | b || c |"},
      {"|K", "|K"},
      {"|F.", ""},                         // the last character is the code letter
      {"|Fc|KX|FA and", "Joe Sysop and"},    // an unknown letter is empty
      {"|K0|KD|KE|K!|FO", "234100"},        // short values skip no code
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text), c.expanded) << c.text;
  // Alignment is read only below column 60.
  EXPECT_EQ(Expand(at55 + "|K..A"), at55 + "42");
  EXPECT_EQ(Expand(at57 + "|K..A"), at57 + ".A");
}

TEST_F(DisplayCodes, UserAndSessionValues) {
  struct Case {
    const char *text, *expanded;
  } cases[] = {
      {"|F3 |FW |FB", "Joey Joe Utrecht"},
      {"|FH|FI|FJ|FK", "X-X-----" "--------" "--------" "-------X"},
      {"|FL", "350"},  // credit - pending - correction
      {"|FO |F<", "100 8"},
      {"|F4", "07-Mar-1999"},  // the user's date format
      {"|FX|FN", "OFF0"},
      {"|KO |KQ |KM", "45 60 0"},
      {"|KW", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text), c.expanded) << c.text;
  // Unlimited time shows the (empty) language entry.
  kiv::Session().limits.SetU16(kiv::LimitsRecord::kMinutesPerDay, 32767);
  EXPECT_EQ(Expand("[|KO][|KQ][|F^]"), "[][][]");
}

TEST_F(DisplayCodes, CurrentAreasAndTheirCounts) {
  EXPECT_EQ(Expand("|KY #|K1: |K0 messages, |KD to |KE; |KZ #|K2"),
            "Chat #1: 2 messages, 3 to 4; Uploads #1");
  // The user moves on: the records are read again.
  kiv::PutU16(kiv::Session().exitInfo.User(), 953, 5);
  EXPECT_EQ(Expand("|K0 |KD |KE |KY |K1 |FN"), "5 6 10 Fido 2 ");  // a JAM area: no counter
  kiv::PutU16(kiv::Session().exitInfo.User(), 953, 9);  // no such area
  EXPECT_EQ(Expand("|K0 |KD |KE [|KY] |K1"), "0 0 0 [] 0");
  kiv::SetMsgAreaStatsSource(nullptr);
  kiv::PutU16(kiv::Session().exitInfo.User(), 953, 2);
  EXPECT_EQ(Expand("|K0 |KY"), "0 Chat");
}

TEST_F(DisplayCodes, ValuesThatBringTheirOwnCodesStop) {
  // A name that holds its own code: every expansion brings it back.
  Image user(1016);
  user.Str(0, "xxx|FA");
  std::memcpy(kiv::Session().exitInfo.User().data(), user.bytes.data(), user.bytes.size());
  const std::string out = Expand("|FA");
  EXPECT_LT(out.size(), 100000u);
  EXPECT_EQ(out.substr(0, 6), "xxxxxx");
  // Codes inside values are expanded as the scan reaches them.
  user.Str(0, "Joe").Str(36, "at |F3 home").Str(266, "Joey");
  std::memcpy(kiv::Session().exitInfo.User().data(), user.bytes.data(), user.bytes.size());
  EXPECT_EQ(Expand("|FB"), "at Joey home");
}

}  // namespace
