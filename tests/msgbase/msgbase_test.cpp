// The shared parts of the message-base object, over a text held in memory:
// the line reader with its wrap points, ReadTextLine, GoLast, the answers of
// unsupported operations and the identifier rules.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace kiv {
namespace {

// A format with one text and numbered messages, nothing on disk.
class MemoryBase : public MsgBaseObj {
 public:
  // The tests fill this directly, with "\r" as the line end, or let PutChar append to it.
  std::string text;
  int32_t pos = 0;
  std::vector<int32_t> numbers;  // existing messages, ascending
  // Position by message number: 0 stands before the first message, High() + 1 after the last.
  // IsFound refuses both.
  int32_t current = 0;
  int headersRead = 0;

  int32_t OpenBase() override { return 0; }
  int32_t CloseBase() override { return 0; }
  int32_t CreateBase(int32_t, int32_t) override { return 0; }
  bool BaseExists() override { return true; }
  bool LockBase() override { return true; }
  bool UnlockBase() override { return true; }
  void PutChar(char ch) override { text.push_back(ch); }
  int32_t WriteMessage() override { return 0; }
  // There is no bounds check, so EndOfText must be asked before each character.
  char ReadChar() override { return text[static_cast<size_t>(pos++)]; }
  bool EndOfText() override { return pos >= static_cast<int32_t>(text.size()); }
  int32_t GetPosition() override { return current; }
  void SetPosition(int32_t p) override { current = p; }
  void ReadHeader() override {
    // Counts the calls, so that a test can tell whether GoLast read a header or left it alone.
    ++headersRead;
    header_.msgNum = current;
  }
  void StartReading() override { pos = 0; }
  void NewMessage() override { text.clear(); }
  // Selects the first existing number not below n. With {1, 2, 7}, GoTo(3) selects 7 and GoTo(8)
  // leaves the position at 8, one past the end.
  void GoTo(int32_t n) override {
    current = 0;
    for (int32_t m : numbers)
      if (m >= n) {
        current = m;
        return;
      }
    current = High() + 1;
  }
  void GoNext() override {}
  // Because numbers ascend, the last one below current is the nearest. With none below, the
  // position becomes 0.
  void GoPrevious() override {
    int32_t prev = 0;
    for (int32_t m : numbers)
      if (m < current) prev = m;
    current = prev;
  }
  // A range test, not a lookup: with {1, 2, 7} position 5 would pass. GoTo and GoPrevious don't
  // stop in such gaps, but SetPosition can.
  bool IsFound() override { return current >= 1 && current <= High(); }
  void FirstForUser(std::string_view, std::string_view) override {}
  void NextForUser() override {}
  bool FoundForUser() override { return false; }
  int32_t GetHighMsgNum() override { return High(); }
  int32_t RewriteHeader() override { return 0; }
  int32_t DeleteMessage() override { return 0; }
  int32_t CountMessages() override { return static_cast<int32_t>(numbers.size()); }
  int32_t GetLastRead(int32_t, uint32_t) override { return 0; }
  void SetLastRead(int32_t, int32_t, uint32_t) override {}
  int32_t GetTextPos() override { return pos; }
  void SetTextPos(int32_t p) override { pos = p; }

 private:
  int32_t High() const { return numbers.empty() ? 0 : numbers.back(); }
};

// Collects the text from its start through ReadLine or ReadTextLine. The guard of 1000 lines turns
// a reader that makes no progress into a failed comparison instead of a hang.
std::vector<std::string> Lines(MemoryBase& base, int32_t maxLen, bool textOnly = false) {
  std::vector<std::string> out;
  base.StartReading();
  for (int guard = 0; guard < 1000 && !base.EndOfText(); ++guard)
    out.push_back(textOnly ? base.ReadTextLine(maxLen) : base.ReadLine(maxLen));
  return out;
}

TEST(LineReader, WrapsAtSpacesAndCutsLongWords) {
  struct Case {
    std::string text;
    int32_t maxLen;
    std::vector<std::string> lines;
  };
  const std::string hundred(100, 'x');
  // In the first case six characters reach "aaa bb", so the break goes back to the last space,
  // which stays on "aaa ". A word without a space is cut hard: 100 characters at 79 give 79 and
  // 21. The \x8D vanishes without ending the line; its literal is split because the "b" of "break"
  // would otherwise be read as another hex digit.
  const std::array<Case, 6> cases{{
      {"aaa bbb ccc", 6, {"aaa ", "bbb ", "ccc"}},
      {hundred + "\r", 79, {std::string(79, 'x'), std::string(21, 'x')}},
      {"one\r\ntwo\rthree\r", 79, {"one", "two", "three"}},
      {"soft\x8D" "break\r", 79, {"softbreak"}},
      {"abcdef ghi", 6, {"abcdef", "ghi"}},  // the space that starts a continuation goes
      {"\r\r", 10, {"", ""}},
  }};
  for (const Case& c : cases) {
    MemoryBase base;
    base.text = c.text;
    EXPECT_EQ(Lines(base, c.maxLen), c.lines) << c.text;
  }
}

// At length 5 the first line stops at the space inside "aaa bbb", a wrap. "bbb" and "ccc" stop at
// a carriage return, so the flag has to go back to false.
TEST(LineReader, LastLineWrappedTellsAWrapFromALineEnd) {
  MemoryBase base;
  base.text = "aaa bbb\rccc\r";
  base.StartReading();
  EXPECT_EQ(base.ReadLine(5), "aaa ");
  EXPECT_TRUE(base.LastLineWrapped());
  EXPECT_EQ(base.ReadLine(5), "bbb");
  EXPECT_FALSE(base.LastLineWrapped());
  EXPECT_EQ(base.ReadLine(5), "ccc");
  EXPECT_FALSE(base.LastLineWrapped());
}

TEST(LineReader, ReadTextLineSkipsKludges) {
  MemoryBase base;
  // A kludge line starts with \x01. One stands between the two text lines, so skipping only those
  // at the top would not pass.
  base.text = "\x01MSGID: 2:280/1 1\r\x01PID: x\rHello\r\x01Via y\rBye\r";
  EXPECT_EQ(Lines(base, 79, true), (std::vector<std::string>{"Hello", "Bye"}));
}

TEST(MessageBase, GoLastSelectsTheLastMessageAndReadsItsHeader) {
  MemoryBase base;
  // On an empty base GoLast answers 0 and must not read a header, since none is there. With
  // messages it answers the number 7, not the count 3.
  EXPECT_EQ(base.GoLast(), 0);
  EXPECT_EQ(base.headersRead, 0);
  base.numbers = {1, 2, 7};
  EXPECT_EQ(base.GoLast(), 7);
  EXPECT_EQ(base.headersRead, 1);
}

TEST(MessageBase, UnsupportedOperationsAnswerAsTheBoardDoes) {
  MemoryBase base;
  std::string page;
  SetMsgBasePageWriter([&](std::string_view s) { page += std::string(s) + "|"; });
  base.StartTextRewrite();
  int32_t code = 33;
  base.RewriteText(code);
  EXPECT_EQ(code, 33);
  code = 0;  // nothing was stored, so success is never reported
  base.RewriteText(code);
  SetMsgBasePageWriter(nullptr);
  EXPECT_EQ(code, kMbNotSupported);
  EXPECT_EQ(page, std::string(kNotImplementedLine) + "|" + kNotImplementedLine + "|" +
                      kNotImplementedLine + "|");
  EXPECT_EQ(base.GetWholeText(), "Not implemented for this messagebase!");
  EXPECT_EQ(base.GetNextReply(), 0);
  base.SetNextReply(5);
  EXPECT_EQ(base.GetNextReply(), 0);
  base.SetTimeText("12:345");
  EXPECT_EQ(base.GetTimeText(), "12:34");
  base.PutLine("a");
  base.PutKludgeLine("\x01" "b");
  EXPECT_EQ(base.text, "a\r\x01" "b\r");
}

// The steps build on the same two records. With neither format bit set, the identifier is H, the
// area number in three digits and the Hudson path passed in. Bit 0x04 in byte 133 of the second
// record changes that to S with the area's own path. Bit 0x80 in byte 47 of the first then gives J
// although the Squish bit is still set, so JAM takes precedence.
TEST(MessageBase, IdentifierFromTheAreaRecord) {
  std::array<std::byte, 224> area{};
  std::array<std::byte, 287> kiv{};
  area[0] = std::byte{7};
  const std::string path = "/bbs/msg/general";
  // The path is stored as a Pascal string: the length in byte 145, the characters from 146 on.
  area[145] = static_cast<std::byte>(path.size());
  for (size_t i = 0; i < path.size(); ++i) area[146 + i] = static_cast<std::byte>(path[i]);
  EXPECT_EQ(MakeMsgId(area, kiv, "/bbs/hudson/"), "H007/bbs/hudson/");
  kiv[133] = std::byte{0x04};
  EXPECT_EQ(MakeMsgId(area, kiv, "/bbs/hudson/"), "S/bbs/msg/general");
  area[47] = std::byte{0x80};
  EXPECT_EQ(MakeMsgId(area, kiv, "/bbs/hudson/"), "J/bbs/msg/general");
}

// An unknown letter and an empty identifier both give a null object. A failed OpenOrCreateBase
// leaves the caller's pointer null, and closing that answers false instead of failing.
TEST(MessageBase, UnknownFormatLetterGivesNoObject) {
  MsgBasePtr object;
  EXPECT_EQ(CreateBaseObject("X/tmp/base"), nullptr);
  EXPECT_EQ(CreateBaseObject(""), nullptr);
  EXPECT_FALSE(OpenOrCreateBase("Q/tmp/base", object));
  EXPECT_EQ(object, nullptr);
  EXPECT_FALSE(CloseAndFreeBase(object));
}

}  // namespace
}  // namespace kiv
