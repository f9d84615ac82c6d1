#include "bbsdata/displaycodes.h"
#include "support/requestscope.h"

#include <algorithm>
#include <cstring>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "engine/builtins.h"
#include "engine/gate.h"
#include "platform/fileutil.h"
#include "support/dates.h"
#include "support/strings.h"

namespace kiv {

namespace {

// Stays null until SetMsgAreaStatsSource is called; until then AreaStat answers 0 for count,
// lowest and highest alike.
MsgAreaStatsSource gStats = nullptr;

// Beyond this many codes in one text, the rest are left as they stand: a
// value that brings its own code back (a user named "xxx|FA") would grow
// the text for ever.
constexpr int kMaxCodesPerText = 2000;
// Alignment characters are read only while the scan is below this column.
constexpr std::size_t kAlignColumns = 59;
// A limit equal to this is shown as a language entry instead of a number, which here means an
// empty value.
constexpr uint16_t kUnlimited = 32767;

constexpr std::string_view kNumericK = "$&'012ADEFHKLMNOQRTUW";
constexpr std::string_view kNumericF = "*+9:LMNOPQRSTUV[^_{";

bool IsAlignment(char c) { return c == '.' || c == ',' || c == '?' || c == '`'; }

// Language-string entries: this program has no language-string file, so
// every entry is empty.
std::string LanguageEntry(int32_t) { return {}; }

// ---- Session values -----------------------------------------------------------

ConstUserBytes User() { return std::as_const(Session().exitInfo).User(); }
std::string UserStr(Field f) { return GetPString(User(), f); }
int64_t UserU16(std::size_t off) { return GetU16(User(), off); }
// Widening the unsigned field to 64 bits lets code F[ subtract it from the limit and show a
// negative rest: 100 less 150 gives -50.
int64_t UserU32(std::size_t off) { return GetU32(User(), off); }
std::string Num(int64_t v) { return std::to_string(v); }

std::string LanguageName() { return GetPString(Session().language.Bytes(), Field{0, 21}); }

std::string Date(Field f, int32_t window) {
  return RaFormatDate(UserStr(f), GetU8(User(), UserRecord::kDateFormat), window, 0);
}

std::string OnOff(uint8_t byte, int bit) { return OnOffName((byte >> bit & 1) != 0); }

// The user's current message area, read again when the user has moved to
// another one since it was cached.
struct CurrentAreas {
  MsgAreaRecord msgArea;
  MsgAreaExtRecord msgAreaExt;
  FileAreaRecord fileArea;
};
const RequestLocal<CurrentAreas> gCurrentAreas;

const MsgAreaRecord& CurrentMsgArea(MsgAreaExtRecord* ext = nullptr) {
  MsgAreaRecord& area = gCurrentAreas->msgArea;
  MsgAreaExtRecord& areaExt = gCurrentAreas->msgAreaExt;
  SessionState& s = Session();
  const uint16_t wanted = GetU16(User(), UserRecord::kMsgArea);
  if (s.msgArea.U16(MsgAreaRecord::kAreaNum) != wanted) {
    area.Clear();
    areaExt.Clear();
    s.msgAreaNumber = 0;
    if (wanted != 0) {
      GetMessageRecord(area, wanted, true);
      GetKivMessageRecord(areaExt, wanted, true);
      s.msgAreaNumber = Ra250MsgArea(wanted);
    }
    s.msgArea.bytes = area.bytes;
    s.msgAreaExt.bytes = areaExt.bytes;
  }
  area.bytes = s.msgArea.bytes;
  areaExt.bytes = s.msgAreaExt.bytes;
  if (ext) *ext = areaExt;
  return area;
}

const FileAreaRecord& CurrentFileArea() {
  FileAreaRecord& area = gCurrentAreas->fileArea;
  SessionState& s = Session();
  const uint16_t wanted = GetU16(User(), UserRecord::kFileArea);
  if (s.fileArea.U16(FileAreaRecord::kAreaNum) != wanted) {
    area.Clear();
    s.fileAreaNumber = 0;
    if (wanted != 0) {
      GetFilesRecord(area, wanted, true);
      s.fileAreaNumber = Ra250Area(wanted);
    }
    s.fileArea.bytes = area.bytes;
  }
  area.bytes = s.fileArea.bytes;
  return area;
}

// Count (0), lowest (1) or highest (2) message number of the current area.
int32_t AreaStat(int which) {
  MsgAreaExtRecord ext;
  const MsgAreaRecord& area = CurrentMsgArea(&ext);
  int32_t v[3] = {0, 0, 0};
  if (gStats && area.AreaNum() != 0) gStats(area, ext, v[0], v[1], v[2]);
  return v[which];
}

// Expects c in upper case, as ReadCode passes it. A letter without a case here gives an empty
// value, so an unaligned unknown code vanishes from the text. K[ and K] are dealt with in
// ReadCode.
std::string KValue(char c) {
  SessionState& s = Session();
  const ExitInfoRecord& exit = s.exitInfo;
  const auto sysInfo = exit.SysInfo();
  switch (c) {
    case '!':
    case '@':
      // These two have an empty value and act on the session instead: they reset marker and buffer
      // and set the mode, 6 for "!" and 8 for "@".
      s.expansionMarker = 0;
      s.expansionBuffer.clear();
      s.expansionMode = c == '!' ? 6 : 8;
      return {};
    case '#': return ConfigLoaded() ? Config().ra->SemaphorePath() : std::string();
    case '$': return Num(GetFileSize(DataFileName(DataFile::kLastcallBbs), 118));
    case '%': return GetPString(sysInfo, SysInfoRecord::kLastHandle);
    case '(': return LanguageName();
    case '0':
    case 'C': return Num(AreaStat(0));
    case 'D': return Num(AreaStat(1));
    case 'E': return Num(AreaStat(2));
    // The call is made for its side effect: it brings msgAreaNumber up to date before that is
    // read. A negative number is shown as 0.
    case '1': CurrentMsgArea(); return Num(std::max(s.msgAreaNumber, 0));
    case '2': CurrentFileArea(); return Num(std::max(s.fileAreaNumber, 0));
    case 'A': return Num(GetI32(sysInfo, SysInfoRecord::kTotalCalls));
    case 'B': return GetPString(sysInfo, SysInfoRecord::kLastCaller);
    case 'F': return Num(exit.U16(ExitInfoRecord::kDisplayValue));
    case 'G': return DayOfWeek(true);
    case 'H': return Num(GetFileSize(UserFileName(UserFile::kUsers), 1016));
    case 'I': return TimeStr(false, false);
    case 'J':
      return RaFormatDate(DateStr(), 0, 3, GetU8(User(), UserRecord::kDateFormat));
    case 'K':
    case 'L':
    case 'N':
    case 'P': return "0";
    case 'M': return Num(GetI16(User(), UserRecord::kElapsed));
    case 'O':
    case 'Q': {
      const int32_t perDay = s.limits.MinutesPerDay();
      if (perDay - GetI16(User(), UserRecord::kElapsed) == kUnlimited) return LanguageEntry(684);
      return Num(c == 'O' ? exit.MinutesLeft() : perDay);
    }
    case 'R': return Num(FixBaud(exit.Baud()));
    case 'S': return DayOfWeek(false);
    case 'T':
      return s.DownloadLimit == kUnlimited ? LanguageEntry(684) : Num(s.DownloadLimit);
    case 'U': return Num(MinsTillTime(exit.Str(ExitInfoRecord::kEventTime)));
    case 'V': return exit.Str(ExitInfoRecord::kEventTime);
    case 'W': return Num(s.NodeNumber);
    case 'Y': return CurrentMsgArea().Name();
    case 'Z': return CurrentFileArea().Name();
    default: return {};
  }
}

std::string FValue(char c) {
  SessionState& s = Session();
  const ConstUserBytes u = User();
  const uint8_t attr = GetU8(u, UserRecord::kAttribute);
  const uint8_t attr2 = GetU8(u, UserRecord::kAttribute2);
  switch (c) {
    case '@':
      // An age of 0 counts as not yet worked out; another value is kept in the session and reused.
      // The clamp comes before the narrowing to a byte, which would otherwise turn 256 into 0 and
      // -1 into 255.
      if (s.UserAge == 0)
        s.UserAge = static_cast<uint8_t>(
            std::clamp(GetUserAge(UserStr(UserRecord::kBirthDate)), 0, 255));
      return Num(s.UserAge);
    case '~': return UserStr(UserRecord::kOrganisation);
    case '$': return UserStr(UserRecord::kAddress1);
    case '%': return UserStr(UserRecord::kAddress2);
    case '&': return UserStr(UserRecord::kAddress3);
    case '\'': return SexName(GetU8(u, UserRecord::kSex));
    case '#': return GroupName(GetU16(u, UserRecord::kFileGroup), false);
    case ')': return GroupName(GetU16(u, UserRecord::kMsgGroup), true);
    case '*': return Num(UserU16(UserRecord::kFileGroup));
    case '+': return Num(UserU16(UserRecord::kMsgGroup));
    case '-': return OnOff(GetU8(u, UserRecord::kAttribute3), 0);
    case '"':
    case '(': return OnOff(attr2, 5);
    case '2': return OnOff(attr2, 0);
    case '8': return OnOff(attr2, 1);
    case ';': return OnOff(attr2, 2);
    case '0': return OnOff(attr, 6);
    case '1': return OnOff(attr, 7);
    case 'X': return OnOff(attr, 3);
    case 'Y': return OnOff(attr, 2);
    case 'Z': return OnOff(attr, 1);
    case '3': return UserStr(UserRecord::kHandle);
    case 'A': return UserStr(UserRecord::kName);
    case 'W': return FirstNameOnly(UserStr(UserRecord::kName));
    case 'B': return UserStr(UserRecord::kLocation);
    case 'D': return UserStr(UserRecord::kDataPhone);
    case 'E': return UserStr(UserRecord::kVoicePhone);
    case ']': return UserStr(UserRecord::kComment);
    case '4': return Date(UserRecord::kFirstDate, 3);
    case '5': return Date(UserRecord::kBirthDate, 0);
    case '6': return Date(UserRecord::kSubDate, 3);
    case '7': return Num(DaysToGo(UserStr(UserRecord::kSubDate)));
    case 'F': return Date(UserRecord::kLastDate, 3);
    case 'G': return UserStr(UserRecord::kLastTime);
    case '<': return Num(GetU8(u, UserRecord::kDateFormat));
    case '=': return OnOffName(!UserStr(UserRecord::kForwardTo).empty());
    case '>': {
      const std::string to = UserStr(UserRecord::kForwardTo);
      return to.empty() ? LanguageEntry(489) : to;
    }
    case 'H':
    case 'I':
    case 'J':
    // The four letters index consecutive flag bytes: "J" is two past "H" and so reads kFlags + 2.
    // Letters and bytes have to stay in the same order.
    case 'K': return Byte2Flags(GetU8(u, UserRecord::kFlags + static_cast<std::size_t>(c - 'H')));
    case 'L':
      // The first operand is widened to 64 bits, so the whole subtraction is done there: a credit
      // of -2000000000 less 1000000000 pending gives -3000000000 instead of overflowing 32 bits.
      return Num(int64_t{GetI32(u, UserRecord::kCredit)} - GetI32(u, UserRecord::kPending) -
                 s.exitInfo.U16(ExitInfoRecord::kCreditCorrection));
    case 'M': return Num(UserU16(UserRecord::kMsgsPosted));
    case 'N':
      // JAM areas keep their own counters: no value there.
      if (CurrentMsgArea().IsJam()) return {};
      return Num(UserU32(UserRecord::kMsgCounter));
    case 'O': return Num(UserU16(UserRecord::kSecurity));
    case 'P': return Num(UserU32(UserRecord::kNoCalls));
    case 'Q': return Num(UserU32(UserRecord::kUploads));
    case 'R': return Num(UserU32(UserRecord::kUploadsK));
    case 'S': return Num(UserU32(UserRecord::kDownloads));
    case 'T': return Num(UserU32(UserRecord::kDownloadsK));
    case 'U': return Num(GetI16(u, UserRecord::kElapsed));
    case 'V': return Num(UserU16(UserRecord::kScreenLength));
    case '[':
      if (s.DownloadLimit == kUnlimited) return LanguageEntry(684);
      return Num(int64_t{s.DownloadLimit} - UserU32(UserRecord::kTodayK));
    case '^':
    case '_':
      if (s.limits.MinutesPerDay() == kUnlimited) return LanguageEntry(684);
      return Num(c == '^' ? s.limits.MinutesPerDay() : s.exitInfo.MinutesLeft());
    case '9': return Num(s.limits.U16(LimitsRecord::kValueF9));
    case ':': return Num(s.limits.U16(LimitsRecord::kValueFColon));
    case '\\': return LanguageName();
    case '{': return Num(s.exitInfo.UserRecordNumber());
    case '\x06': return std::string(1, '\x06');
    default: return {};
  }
}

// ---- The scan -------------------------------------------------------------------

std::string Aligned(std::string_view value, std::size_t width, char first, char letter,
                    std::string_view numeric) {
  if (width == 0) return std::string(value);
  const bool isNumeric = numeric.find(UpCaseChar(letter)) != std::string_view::npos;
  std::string out = DotPadding(value, static_cast<int32_t>(width), isNumeric, first);
  // Keeps the field no wider than its alignment run, whatever DotPadding returns: ten characters
  // at width 4 come out as the first four.
  if (out.size() > width) out.resize(width);
  return out;
}

// The code starting with "|" at p: how many characters it takes and its
// value. False when the text ends before the code letter.
bool ReadCode(const std::string& text, std::size_t p, std::size_t& length, std::string& value) {
  const char family = text[p + 1];
  std::size_t q = p + 2;
  std::size_t width = 0;
  char first = 0;
  // Alignment characters count only below column 60 and before the last
  // character, which is always a code letter.
  while (q < kAlignColumns && q + 1 < text.size() && IsAlignment(text[q])) {
    // Only the first alignment character is passed on for padding; those after it just widen the
    // field. "|K..,W" gives first ".", width 3 and a length of 6.
    if (width == 0) first = text[q];
    ++width;
    ++q;
  }
  // A text ending in "|K" or "|F" has no code letter. Length and value stay untouched, and the
  // caller steps over the bar as plain text.
  if (q >= text.size()) return false;
  const char c = text[q];
  length = q + 1 - p;
  SessionState& s = Session();
  // The F family is tested first, because "[" and "]" are ordinary codes there and special only
  // after "|K".
  if (family == 'F') {
    value = Aligned(FValue(UpCaseChar(c)), width, first, c, kNumericF);
  } else if (c == ']') {
    // This code swallows up to three characters after its letter. The minimum stops at the end of
    // the text: "|K]ab" takes 5 characters, not 6.
    length = std::min(length + 3, text.size() - p);
    s.expansionMarker = 0;
    s.expansionMode = 0;
    value = Aligned("Unsupported", width, first, c, kNumericK);
  } else if (c == '[') {
    // Here up to two characters after the letter go with the code, and marker 4 is left in the
    // session while the mode stays as it was.
    length = std::min(length + 2, text.size() - p);
    s.expansionMarker = 4;
    value = Aligned("", width, first, c, kNumericK);
  } else {
    value = Aligned(KValue(UpCaseChar(c)), width, first, c, kNumericK);
  }
  return true;
}

}  // namespace

void SetMsgAreaStatsSource(MsgAreaStatsSource source) { gStats = source; }

// Each code is replaced where it stands and the scan goes on at the start
// of its value, so codes that follow are never skipped however long the
// value, and a value that holds a code is expanded in turn.
void ExpandDisplayCodes(std::string& text) {
  int codes = 0;
  std::size_t p = 0;
  while (p + 1 < text.size() && codes < kMaxCodesPerText) {
    std::size_t length = 0;
    std::string value;
    if (text[p] == '|' && (text[p + 1] == 'K' || text[p + 1] == 'F') &&
        ReadCode(text, p, length, value)) {
      // Position p stays at the first character of the value: "a|FAb" with the name Sysop becomes
      // "aSysopb" with p at "S". A value ending in a bar can therefore form a code with the text
      // behind it, while a bar already passed cannot join with a value put in after it.
      text.replace(p, length, value);
      ++codes;
      continue;
    }
    ++p;
  }
}

std::string ExpandDisplayCodeLine(std::string_view line) {
  std::string text(line);
  ExpandDisplayCodes(text);
  return text;
}

bool DisplayBuiltins(BuiltinCall& c) {
  if (c.Number() != BuiltinNumber("kivcodestr")) return false;
  std::string text = c.Str(0);
  ExpandDisplayCodes(text);
  // Expansion can make the text longer than it came in, so the cut is made afterwards and may fall
  // inside an inserted value.
  if (text.size() > 255) text.resize(255);
  c.ReturnStr(text);
  return true;
}

}  // namespace kiv
