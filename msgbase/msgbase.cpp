// The shared behaviour of the message-base object and the helpers that turn
// an area into an open object.
#include "msgbase/msgbase.h"
#include "support/requestscope.h"

#include <cstdint>
#include <cstdio>

#include "bbsdata/record.h"

namespace kiv {

namespace {

std::function<void(std::string_view)>& PageWriter() {
  // Built on first use, so setting the writer works even during start-up of other static objects;
  // it stays empty until SetMsgBasePageWriter fills it.
  static std::function<void(std::string_view)> writer;
  return writer;
}

// Area record fields that choose and locate the base.
constexpr Field kAreaNumber{0, 2};
constexpr Field kAreaAttribute{47, 1};
constexpr Field kAreaBasePath{145, 61};
constexpr Field kKivAttribute{133, 1};
constexpr uint8_t kAttributeJam = 0x80;
constexpr uint8_t kKivSquish = 0x04;

constexpr char kCarriageReturn = '\r';
constexpr char kSoftReturn = static_cast<char>(0x8D);
constexpr char kKludgeMark = '\x01';

const RequestLocal<std::string> gExportDirectory;
std::string& ExportDirectory() { return *gExportDirectory; }

}  // namespace

void SetExportListDirectory(std::string_view directory) { ExportDirectory() = std::string(directory); }
const std::string& ExportListDirectory() { return ExportDirectory(); }

void SetMsgBasePageWriter(std::function<void(std::string_view)> writer) {
  PageWriter() = std::move(writer);
}

void MsgBaseObj::WritePageLine(std::string_view line) {
  // An empty std::function throws when called, hence the test; without a writer the line goes to
  // stdout.
  if (PageWriter()) {
    PageWriter()(line);
    return;
  }
  // A string_view need not end in a zero byte, so the length is passed explicitly.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputs("\r\n", stdout);
}

void MsgBaseObj::PutText(std::string_view text) {
  for (char ch : text) PutChar(ch);
}

void MsgBaseObj::PutLine(std::string_view text) {
  PutText(text);
  PutChar(kCarriageReturn);
}

// Reads up to a hard return, the end of the text or maxLen characters, and wraps after the last
// space when the line overflows. With maxLen 8, "hello world" gives "hello wo"; the "r" finds the
// line full, so it is cut to "hello " and reading resumes at "world".
std::string MsgBaseObj::ReadLine(int32_t maxLen) {
  // lineOpen_ stays true until a hard return is read, so here it tells whether this call continues
  // a paragraph split by the previous one.
  const bool continued = lineOpen_;
  lineOpen_ = true;
  const std::size_t limit = maxLen > 0 ? static_cast<std::size_t>(maxLen) : 0;
  std::string line;
  bool ended = false;
  bool full = false;
  bool spaceDropped = false;
  std::size_t wrapLen = 0;
  int32_t wrapPos = 0;
  while (!EndOfText()) {
    const char ch = ReadChar();
    if (ch == kCarriageReturn) {
      lineOpen_ = false;
      ended = true;
      break;
    }
    if (ch == kSoftReturn || ch == '\n' || ch == '\0') continue;
    // With maxLen 5, "hello world" breaks right before the space; dropping one keeps the next line
    // from starting with it. Further spaces are kept as indentation.
    if (ch == ' ' && continued && line.empty() && !spaceDropped) {
      spaceDropped = true;
      continue;
    }
    if (line.size() >= limit) {
      // The line is full: this character starts the next one.
      SetTextPos(GetTextPos() - 1);
      full = true;
      break;
    }
    line.push_back(ch);
    if (ch == ' ') {
      wrapLen = line.size();
      // The position just after the space, matching wrapLen, so cutting the line and seeking back
      // lose no characters.
      wrapPos = GetTextPos();
    }
  }
  if (!ended && full && wrapLen > 0) {
    line.resize(wrapLen);
    SetTextPos(wrapPos);
  }
  return line;
}

std::string MsgBaseObj::ReadTextLine(int32_t maxLen) {
  std::string line = ReadLine(maxLen);
  while (!line.empty() && line[0] == kKludgeMark && !EndOfText()) line = ReadLine(maxLen);
  return line;
}

int32_t MsgBaseObj::GoLast() {
  // A damaged base may claim the largest number there is.
  const int32_t high = GetHighMsgNum();
  // Aims one past the highest number so that GoPrevious lands on the last existing message; adding
  // 1 to INT32_MAX would overflow.
  GoTo(high < INT32_MAX ? high + 1 : high);
  GoPrevious();
  if (!IsFound()) return 0;
  ReadHeader();
  return GetMsgNum();
}

void MsgBaseObj::StartTextRewrite() { WritePageLine(kNotImplementedLine); }

void MsgBaseObj::RewriteText(int32_t& code) {
  WritePageLine(kNotImplementedLine);
  // Nothing was stored: a page must not report the edit as saved.
  if (code == 0) code = kMbNotSupported;
}

std::string MakeMsgId(bool jam, bool squish, int32_t areaNumber, std::string_view basePath,
                      std::string_view msgBasePath) {
  // CreateBaseObject picks the format by this first letter; jam wins if both flags are set.
  std::string id(1, jam ? 'J' : squish ? 'S' : 'H');
  if (jam || squish) {
    id.append(basePath);
  } else {
    id.append(MakeLen(std::to_string(areaNumber), 3, 0, 1, false));
    id.append(msgBasePath);
  }
  return id;
}

std::string MakeMsgId(std::span<const std::byte> areaRecord, std::span<const std::byte> areaKiv,
                      std::string_view msgBasePath) {
  const bool jam = (GetU8(areaRecord, kAreaAttribute.offset) & kAttributeJam) != 0;
  const bool squish = (GetU8(areaKiv, kKivAttribute.offset) & kKivSquish) != 0;
  return MakeMsgId(jam, squish, GetU16(areaRecord, kAreaNumber.offset),
                   GetPString(areaRecord, kAreaBasePath), msgBasePath);
}

MsgBasePtr CreateBaseObject(std::string_view identifier) {
  if (identifier.empty()) return nullptr;
  char letter = identifier[0];
  // Plain ASCII folding, independent of the locale.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  MsgBasePtr object = NewFormatObject(letter);
  if (!object) return nullptr;
  // An identifier of just one letter is allowed: substr(1) then yields an empty path and does not
  // throw.
  object->SetBasePath(identifier.substr(1, 128));
  return object;
}

bool OpenOrCreateBase(std::string_view identifier, MsgBasePtr& object) {
  object = CreateBaseObject(identifier);
  if (!object) return false;
  // The result is not checked here because a failed creation shows up in OpenBase below.
  if (!object->BaseExists()) object->CreateBase(200, 10);
  if (object->OpenBase() != kMbOk) {
    object->CloseBase();
    object.reset();
    return false;
  }
  return true;
}

bool CloseAndFreeBase(MsgBasePtr& object) {
  if (!object) return false;
  const bool closed = object->CloseBase() == kMbOk;
  // The object is freed even when closing fails, so the caller cannot retry; false also means
  // there was no object.
  object.reset();
  return closed;
}

}  // namespace kiv
