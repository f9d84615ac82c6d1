/*
 * Pins down the checksum routines against fixed values and against each other. Crc32 works on a
 * buffer with a caller's start value, while StrCrc, RaCrc and JamStrCrc take whole strings and
 * differ in case folding and length limit.
 */
#include "support/crc.h"

#include <gtest/gtest.h>

#include <string>

#include "support/strings.h"

namespace {

TEST(Crc32, KnownValuesWithoutFinalInversion) {
  // These are the usual CRC-32 values with all bits flipped: 123456789 commonly gives CBF43926,
  // here 340BC6D9.
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0xFFFFFFFFu}, {"123456789", 0x340BC6D9u}, {"abc", 0xCADBBE3Du}, {"ABC", 0x5C7CFCB7u}};
  for (const auto& [text, crc] : cases) {
    EXPECT_EQ(kiv::StrCrc(text), crc) << text;
    EXPECT_EQ(kiv::RaCrc(text, false), crc) << text;
    EXPECT_EQ(kiv::Crc32(text.data(), static_cast<int32_t>(text.size()), 0xFFFFFFFFu), crc);
  }
  EXPECT_EQ(static_cast<int32_t>(kiv::StrCrc("")), -1);
}

TEST(Crc32, CountAndChaining) {
  const std::string text = "123456789";
  EXPECT_EQ(kiv::Crc32(text.data(), 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(kiv::Crc32(text.data(), -5, 0x12345678u), 0x12345678u);
  EXPECT_EQ(kiv::Crc32(nullptr, 10, 7u), 7u);
  // Because no final inversion is applied, the result for 1234 can serve directly as the start
  // value for 56789.
  uint32_t head = kiv::Crc32(text.data(), 4, 0xFFFFFFFFu);
  EXPECT_EQ(kiv::Crc32(text.data() + 4, 5, head), 0x340BC6D9u);
}

TEST(NameCrc, FoldsCaseBeforeTheChecksum) {
  // RaCrc folds to capitals and JamStrCrc to small letters, so their results for one name are not
  // interchangeable.
  EXPECT_EQ(kiv::RaCrc("abc", true), 0x5C7CFCB7u);
  EXPECT_EQ(kiv::RaCrc("aBc", true), kiv::StrCrc("ABC"));
  EXPECT_EQ(kiv::JamStrCrc("ABC"), kiv::StrCrc("abc"));
  EXPECT_EQ(kiv::JamStrCrc("AbC"), 0xCADBBE3Du);

  // Bytes above 7F count as their values, folded through the code page tables.
  const std::string high = "Jo\x82l \x8E\x84 \xFF";
  std::string upper = high, lower = high;
  for (char& c : upper) c = kiv::UpCaseChar(c);
  for (char& c : lower) c = kiv::LoCaseChar(c);
  EXPECT_EQ(kiv::RaCrc(high, true), kiv::RaCrc(upper, false));
  EXPECT_EQ(kiv::JamStrCrc(high), kiv::RaCrc(lower, false));
  EXPECT_EQ(kiv::RaCrc(high, false),
            kiv::Crc32(high.data(), static_cast<int32_t>(high.size()), 0xFFFFFFFFu));
  EXPECT_NE(kiv::RaCrc("\x82", false), kiv::RaCrc("\x02", false));
}

TEST(NameCrc, StrCrcTakesAtMost255Characters) {
  const std::string longText(300, 'a');
  // StrCrc stops after 255 characters, whereas RaCrc goes on.
  EXPECT_EQ(kiv::StrCrc(longText), kiv::StrCrc(longText.substr(0, 255)));
  EXPECT_NE(kiv::StrCrc(longText), kiv::RaCrc(longText, false));
}

}  // namespace
