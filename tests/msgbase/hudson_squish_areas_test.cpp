// Area operations on Hudson and Squish areas in this process: posting,
// reading with receipts and last-read pointers, new-mail flags, statistics
// and deletion, the same for both formats.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bbsdata/areas.h"
#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "msgbase/posting.h"
#include "testutil.h"

namespace kiv {
namespace {

using kivtest::TempDir;
using kivtest::WriteFile;

// The fixture writes five area records to two files, points the global configuration and session
// at them, and runs the same test once for the Hudson area and once for the Squish area. Post and
// Open go through the ordinary area functions, so the test body names a format only where the two
// differ. Bytes copies a raw record into a string, which lets the records be strung together and
// written as a file.
std::string Bytes(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

constexpr int32_t kHudson = 4;
// Also the number of records SetUp writes, so it must stay the highest area number in use.
constexpr int32_t kSquish = 5;

class FormatAreas : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    // This comes first because the lines below write through Config().ra.
    AllocateConfiguration();
    std::filesystem::create_directory(dir_ / "msgbase");
    Config().dataFileNames[static_cast<std::size_t>(DataFile::kMessagesRa)] = dir_ / "messages.ra";
    Config().dataFileNames[static_cast<std::size_t>(DataFile::kMessagesKiv)] = dir_ / "messages.kiv";
    Config().ra->SetStr(ConfigRecord::kMsgBasePath, dir_ / "msgbase/");
    Config().ra->SetAddress(0, {2, 280, 1, 0});
    // The user gets security 100 below, above this 50, and the test expects a receipt to be sent.
    PutU16(Config().ra->bytes, ConfigRecord::kReceiptSecurity, 50);
    // The reset has to come before the user fields are filled in, or it would undo them.
    ResetSession();
    auto user = Session().exitInfo.User();
    PutPString(user, UserRecord::kName, "Joe User");
    PutPString(user, UserRecord::kHandle, "Joey");
    PutU16(user, UserRecord::kSecurity, 100);
    PutI16(Session().exitInfo.bytes, ExitInfoRecord::kUserRecordNumber, 3);
    std::string ra, kiv;
    for (int32_t n = 1; n <= kSquish; ++n) {
      MsgAreaRecord r;
      MsgAreaExtRecord x;
      PutU16(r.bytes, MsgAreaRecord::kAreaNum, static_cast<uint16_t>(n));
      PutPString(r.bytes, MsgAreaRecord::kName, "area" + std::to_string(n));
      // Only the last area gets a base path and the Squish attribute. Area 4 has neither and is
      // the Hudson case.
      if (n == kSquish) {
        PutPString(r.bytes, MsgAreaRecord::kBasePath, dir_ / "squish/area");
        PutU8(x.bytes, MsgAreaExtRecord::kKivAttribute, MsgAreaExtRecord::kKivSquish);
      }
      // The two strings grow in step, so record n of one file belongs to record n of the other.
      ra += Bytes(r.bytes);
      kiv += Bytes(x.bytes);
    }
    WriteFile(dir_ / "messages.ra", ra);
    WriteFile(dir_ / "messages.kiv", kiv);
  }
  void TearDown() override {
    // Configuration and session are global and outlive the fixture, so both are reset before the
    // next test.
    Config() = ConfigHolder{};
    ResetSession();
  }
  int32_t Area() const { return GetParam(); }
  int32_t Post(const std::string& to, const std::vector<std::string>& lines, PostFlags flags = {}) {
    PostInput in;
    in.area = Area();
    in.to = to;
    in.from = "Ann Sender";
    in.subject = "Subject";
    in.flags = flags;
    in.lines = lines;
    in.dateText = "12-24-26";
    in.timeText = "10:00";
    // Starts at -1, so a post that sets no number fails the caller's comparison.
    int32_t n = -1;
    PostMessage(in, n);
    return n;
  }
  MsgBasePtr Open() {
    MsgAreaRecord record;
    MsgAreaExtRecord ext;
    EXPECT_TRUE(ReadArea(Area(), record, ext));
    MsgBasePtr base;
    EXPECT_TRUE(OpenOrCreateBase(AreaMsgId(record, ext), base));
    return base;
  }
  // Reads the area record anew on each call, so no check works on a copy taken before a post or a
  // deletion.
  MsgAreaRecord Record() {
    MsgAreaRecord r;
    GetMessageRecord(r, Area(), true);
    return r;
  }
  TempDir dir_;
};

TEST_P(FormatAreas, ReadingKeepsLastReadAndSendsOneReceipt) {
  PostFlags rrq;
  rrq.receiptRequest = true;
  ASSERT_EQ(Post("All", {"one"}), 1);
  ASSERT_EQ(Post("JOE USER", {"Please confirm"}, rrq), 2);
  ASSERT_EQ(Post("All", {"three"}), 3);
  EXPECT_EQ(AreaHighest(Record()), 3);
  EXPECT_EQ(AreaLastRead(Record()), 0);
  EXPECT_TRUE(AreaHasNewMail(Record()));

  MsgBasePtr base = Open();
  for (int read = 0; read < 2; ++read) {
    base->GoTo(2);
    base->ReadHeader();
    HandleMessageRead(*base, Record(), false);
  }
  base->GoTo(2);
  base->ReadHeader();
  EXPECT_TRUE(base->IsReceived());
  EXPECT_EQ(AreaLastRead(Record()), 2);
  EXPECT_TRUE(AreaHasNewMail(Record()));
  CloseAndFreeBase(base);

  // One receipt, to the sender, as message 4.
  base = Open();
  EXPECT_EQ(base->GoLast(), 4);
  EXPECT_EQ(base->GetToName(), "Ann Sender");
  EXPECT_EQ(base->GetSubject(), "Return receipt confirmation");
  EXPECT_TRUE(base->IsReceipt());
  HandleMessageRead(*base, Record(), false);
  EXPECT_EQ(AreaLastRead(Record()), 4);
  EXPECT_FALSE(AreaHasNewMail(Record()));

  int32_t count = 0, lowest = 0, highest = 0;
  MsgAreaRecord record;
  MsgAreaExtRecord ext;
  ASSERT_TRUE(ReadArea(Area(), record, ext));
  GetMsgAreaStats(record, ext, count, lowest, highest);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(lowest, 1);
  EXPECT_EQ(highest, 4);
  CloseAndFreeBase(base);

  // Deleting the newest: in both formats the highest is the third again,
  // and a caller who had read the third has no new mail.
  DeleteAreaMessage(Area(), 4, false);
  DeleteAreaMessage(Area(), 4, false);
  const int32_t expectedHighest = 3;
  EXPECT_EQ(AreaHighest(Record()), expectedHighest);
  GetMsgAreaStats(record, ext, count, lowest, highest);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(highest, expectedHighest);
  base = Open();
  EXPECT_EQ(base->GoLast(), 3);
}

INSTANTIATE_TEST_SUITE_P(HudsonAndSquish, FormatAreas, ::testing::Values(kHudson, kSquish),
                         [](const auto& info) {
                           return std::string(info.param == kHudson ? "Hudson" : "Squish");
                         });

}  // namespace
}  // namespace kiv
