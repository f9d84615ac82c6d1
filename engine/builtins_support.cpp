// Built-ins that are thin calls into the support routines: strings, dates,
// CRC and the system log.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/builtins_core.h"
#include "engine/gate.h"
#include "support/crc.h"
#include "support/dates.h"
#include "platform/log.h"
#include "support/strings.h"

namespace kiv {

namespace {

// Fields of the session user's record the date built-ins read.
constexpr size_t kUserBirthDate = 896;  // length byte + 8 characters
// The length byte and the 8 characters together.
constexpr size_t kUserBirthDateField = 9;
// A single byte, passed on to RaFormatDate by formatdatestring.
constexpr size_t kUserDateFormat = 916;

using StringToString = std::string (*)(std::string_view);
using IntToString = std::string (*)(int32_t);

// Picks the routine for built-ins that take one string and return one. Nullptr is no error: it
// tells SupportBuiltins to try the next group. A routine added here must have exactly the
// StringToString signature.
StringToString StringFunction(int32_t number) {
  switch (number) {
    case BuiltinNumber("forceback"): return ForceBack;
    case BuiltinNumber("noextension"): return NoExtension;
    case BuiltinNumber("justextension"): return JustExtension;
    case BuiltinNumber("justpath"): return JustPath;
    case BuiltinNumber("justname"): return JustName;
    case BuiltinNumber("nobackslash"): return NoBackSlash;
    case BuiltinNumber("rdxname"): return RdxName;
    case BuiltinNumber("fixtime"): return FixTime;
    case BuiltinNumber("slashstr"): return SlashStr;
    case BuiltinNumber("asciistr"): return AsciiStr;
    case BuiltinNumber("under2norm"): return Under2Norm;
    case BuiltinNumber("space2dot"): return Space2Dot;
    case BuiltinNumber("trim"): return Trim;
    case BuiltinNumber("trimleft"): return TrimLeft;
    case BuiltinNumber("trimright"): return TrimRight;
    case BuiltinNumber("firstnameonly"): return FirstNameOnly;
    case BuiltinNumber("lastnameonly"): return LastNameOnly;
    case BuiltinNumber("inquotes"): return InQuotes;
    case BuiltinNumber("initialstring"): return InitialString;
    case BuiltinNumber("nodoublespace"): return NoDoubleSpace;
    case BuiltinNumber("fixusername"): return FixUserName;
    case BuiltinNumber("supcase"): return SupCase;
    case BuiltinNumber("slowcase"): return SlowCase;
    case BuiltinNumber("firstupper"): return FirstUpper;
    default: return nullptr;
  }
}

// The same scheme for built-ins that take one integer and return a string, again with nullptr for
// a number that is not in the group.
IntToString IntegerFunction(int32_t number) {
  switch (number) {
    case BuiltinNumber("hexlong"): return HexLong;
    case BuiltinNumber("hexstr"): return HexStr;
    case BuiltinNumber("tohex"): return ToHex;
    case BuiltinNumber("fstr"): return FStr;
    case BuiltinNumber("formatminsec"): return FormatMinSec;
    case BuiltinNumber("word2time"): return Word2Time;
    // The captureless lambda converts to IntToString and fixes the call to a single argument,
    // which keeps CommaStr usable in this table whatever its own exact signature is.
    case BuiltinNumber("commastr"): return [](int32_t n) { return CommaStr(n); };
    case BuiltinNumber("byte2flags"): return Byte2Flags;
    case BuiltinNumber("historydate"): return HistoryDate;
    case BuiltinNumber("futuredate"): return FutureDate;
    case BuiltinNumber("minsistime"): return MinsIsTime;
    default: return nullptr;
  }
}

std::string UserBirthDate() {
  std::span<const uint8_t> user = SessionUserImage();
  // The whole field has to be present, so an image shorter than 896 + 9 = 905 bytes gives an empty
  // date. That covers the case without a user, where the span is empty.
  if (user.size() < kUserBirthDate + kUserBirthDateField) return {};
  // The stored length byte is limited to the 8 characters of the field; a value of 200 would
  // otherwise read on into the fields behind it.
  size_t n = std::min<size_t>(user[kUserBirthDate], kUserBirthDateField - 1);
  return std::string(reinterpret_cast<const char*>(user.data()) + kUserBirthDate + 1, n);
}

int32_t UserDateFormat() {
  std::span<const uint8_t> user = SessionUserImage();
  // One byte is read, so the image needs at least 917 bytes; a shorter or empty one gives format
  // 0.
  return user.size() > kUserDateFormat ? user[kUserDateFormat] : 0;
}

// Strings with variable parameters and several arguments.
bool StringBuiltins(BuiltinCall& c) {
  auto delims = [&](int k) { return ToCharSet(c.StrView(k)); };
  switch (c.Number()) {
    case BuiltinNumber("strtoreal"): c.ReturnReal(StrToReal(c.Str(0))); return true;
    case BuiltinNumber("str2flags"): c.ReturnInt(Str2Flags(c.Str(0))); return true;
    case BuiltinNumber("fval"): c.ReturnInt(FVal(c.Str(0))); return true;
    case BuiltinNumber("isftpurl"): c.ReturnBool(IsFtpUrl(c.Str(0))); return true;
    case BuiltinNumber("lastchar"): c.ReturnChar(LastChar(c.Str(0))); return true;
    case BuiltinNumber("firstchar"): c.ReturnChar(FirstChar(c.Str(0))); return true;
    case BuiltinNumber("byte2flagsoff"):
      c.ReturnStr(Byte2FlagsOff(c.Int(0), c.Int(1)));
      return true;
    case BuiltinNumber("fixbaud"): c.ReturnInt(FixBaud(c.Int(0))); return true;
    case BuiltinNumber("leadingzero"): c.ReturnStr(LeadingZero(c.Int(0), c.Int(1))); return true;
    case BuiltinNumber("real2str"):
      c.ReturnStr(Real2Str(static_cast<double>(c.Real(0)), c.Int(1), c.Int(2)));
      return true;
    case BuiltinNumber("dup"): c.ReturnStr(Dup(c.Char(0), c.Int(1))); return true;
    case BuiltinNumber("makelen"):
      c.ReturnStr(MakeLen(c.Str(0), c.Int(1), c.Int(2), c.Byte(3), c.Bool(4)));
      return true;
    case BuiltinNumber("dotpadding"):
      c.ReturnStr(DotPadding(c.Str(0), c.Int(1), c.Bool(2), c.Char(3)));
      return true;
    case BuiltinNumber("getcommaargument"):
      c.ReturnStr(GetCommaArgument(c.Str(0), c.Int(1)));
      return true;
    case BuiltinNumber("raducenter"): c.ReturnStr(RaduCenter(c.Str(0), c.Int(1))); return true;
    case BuiltinNumber("rightjust"): c.ReturnStr(RightJust(c.Str(0), c.Int(1))); return true;
    case BuiltinNumber("leftjust"): c.ReturnStr(LeftJust(c.Str(0), c.Int(1))); return true;
    case BuiltinNumber("leftjustchar"):
      c.ReturnStr(LeftJustChar(c.Str(0), c.Int(1), c.Char(2)));
      return true;
    case BuiltinNumber("rightjustchar"):
      c.ReturnStr(RightJustChar(c.Str(0), c.Int(1), c.Char(2)));
      return true;
    case BuiltinNumber("centerjust"):
      c.ReturnStr(CenterJust(c.Str(0), c.Int(1), c.Bool(2)));
      return true;
    case BuiltinNumber("centerjustchar"):
      c.ReturnStr(CenterJustChar(c.Str(0), c.Int(1), c.Char(2), c.Bool(3)));
      return true;
    case BuiltinNumber("nocolorcopy"):
      c.ReturnStr(NoColorCopy(c.Str(0), c.Int(1), c.Int(2)));
      return true;
    case BuiltinNumber("addrtostring"):
      c.SetStr(0, AddrToString(c.Int(1), c.Int(2), c.Int(3), c.Int(4)));
      return true;
    case BuiltinNumber("stringtoaddr"): {
      std::string s = c.Str(0);
      uint16_t zone = c.Word(1), net = c.Word(2), node = c.Word(3), point = c.Word(4);
      StringToAddr(s, zone, net, node, point);
      c.SetInt(1, zone);
      c.SetInt(2, net);
      c.SetInt(3, node);
      c.SetInt(4, point);
      return true;
    }
    case BuiltinNumber("filterstring"): {
      std::string s = c.Str(0);
      FilterString(s, delims(1));
      c.SetStr(0, s);
      return true;
    }
    case BuiltinNumber("removechars"): {
      std::string s = c.Str(0);
      RemoveChars(s, delims(1));
      c.SetStr(0, s);
      return true;
    }
    case BuiltinNumber("wordcount"):
      c.ReturnInt(WordCount(c.Str(0), delims(1), c.Bool(2)));
      return true;
    case BuiltinNumber("firstword"): {
      std::string s = c.Str(0);
      std::string word = FirstWord(s, delims(1), c.Bool(2));
      if (c.SetStr(0, s)) c.ReturnStr(word);
      return true;
    }
    case BuiltinNumber("lastword"):
      c.ReturnStr(LastWord(c.Str(0), delims(1), c.Bool(2)));
      return true;
    case BuiltinNumber("removewordnr"): {
      std::string s = c.Str(0);
      RemoveWordNr(s, c.Int(1), delims(2), c.Bool(3));
      c.SetStr(0, s);
      return true;
    }
    case BuiltinNumber("replace"): {
      std::string s = c.Str(2);
      Replace(c.Str(0), c.Str(1), s, c.Bool(3));
      c.SetStr(2, s);
      return true;
    }
    case BuiltinNumber("dowrap"): {
      std::string s = c.Str(0), rest = c.Str(1);
      DoWrap(s, rest, c.Int(2));
      if (c.SetStr(0, s)) c.SetStr(1, rest);
      return true;
    }
    case BuiltinNumber("fullinsert"): {
      std::string s = c.Str(1);
      FullInsert(c.Str(0), s, c.Int(2));
      c.SetStr(1, s);
      return true;
    }
    case BuiltinNumber("getvalue"): {
      std::string s = c.Str(1);
      std::string value = GetValue(c.Str(0), s, c.Bool(2));
      if (c.SetStr(1, s)) c.ReturnStr(value);
      return true;
    }
    case BuiltinNumber("extractword"):
      c.ReturnStr(ExtractWord(c.StrView(0), c.Int(1), delims(2), c.Bool(3), c.Bool(4)));
      return true;
    case BuiltinNumber("strcrc"): c.ReturnInt(static_cast<int32_t>(StrCrc(c.Str(0)))); return true;
    case BuiltinNumber("replacearray"): {
      // The elements of the two string arrays, index by index over the
      // bounds of the first; an element the second lacks is "".
      std::vector<std::string> oldList, newList;
      for (int32_t i = c.ArrayLow(1); i <= c.ArrayHigh(1); ++i) {
        const StackCell* o = c.ArrayElement(1, i);
        const StackCell* n = c.ArrayElement(2, i);
        oldList.push_back(o ? GetStringArg(c.State(), o->Int()) : std::string());
        newList.push_back(n ? GetStringArg(c.State(), n->Int()) : std::string());
      }
      std::string s = c.Str(0);
      ReplaceArray(s, oldList, newList, c.Bool(3));
      c.SetStr(0, s);
      return true;
    }
    default: return false;
  }
}

bool DateBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("gethour"):
    case BuiltinNumber("getdow"):  // the hour as well
      c.ReturnInt(Now().hour);
      return true;
    case BuiltinNumber("getsecs"): c.ReturnInt(Now().sec); return true;
    case BuiltinNumber("getmonth"): c.ReturnInt(Now().month); return true;
    case BuiltinNumber("getyear"): c.ReturnInt(Now().year); return true;
    case BuiltinNumber("getday"): c.ReturnInt(Now().day); return true;
    case BuiltinNumber("getmins"): c.ReturnInt(Now().min); return true;
    case BuiltinNumber("getuserage"): c.ReturnInt(GetUserAge(UserBirthDate())); return true;
    case BuiltinNumber("unix2date"):
      c.ReturnInt(static_cast<int32_t>(Unix2Date(c.Int(0))));
      return true;
    case BuiltinNumber("date2unix"):
      c.ReturnInt(static_cast<int32_t>(Date2Unix(static_cast<uint32_t>(c.Int(0)))));
      return true;
    case BuiltinNumber("norm2unix"):
      c.ReturnInt(static_cast<int32_t>(
          Norm2Unix(c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5))));
      return true;
    case BuiltinNumber("nowasunixdate"):
      c.ReturnInt(static_cast<int32_t>(NowAsUnixDate()));
      return true;
    case BuiltinNumber("currenttime"): c.ReturnInt(CurrentTime(0)); return true;
    case BuiltinNumber("unixtorfcdate"):
      c.ReturnStr(UnixToRfcDate(c.Int(0), c.StrView(1)));
      return true;
    case BuiltinNumber("getmicrotimer"): c.ReturnReal(GetMicroTimer()); return true;
    case BuiltinNumber("datestr"): c.ReturnStr(DateStr()); return true;
    case BuiltinNumber("datestry2k"): c.ReturnStr(DateStrY2k()); return true;
    case BuiltinNumber("timestr"): c.ReturnStr(TimeStr(c.Bool(0), c.Bool(1))); return true;
    case BuiltinNumber("date2str"):
      c.ReturnStr(Date2Str(static_cast<uint32_t>(c.Int(0))));
      return true;
    case BuiltinNumber("getdayofweek"): c.ReturnStr(DayOfWeek(true)); return true;
    case BuiltinNumber("isleapyear"): c.ReturnBool(IsLeapYear(c.Int(0))); return true;
    case BuiltinNumber("minstilltime"): c.ReturnInt(MinsTillTime(c.Str(0))); return true;
    case BuiltinNumber("minsfromtime"): c.ReturnInt(MinsFromTime(c.Str(0))); return true;
    case BuiltinNumber("daysago"): c.ReturnInt(DaysAgo(c.Str(0))); return true;
    case BuiltinNumber("daystogo"): c.ReturnInt(DaysToGo(c.Str(0))); return true;
    case BuiltinNumber("monthnametonum"): c.ReturnInt(MonthNameToNum(c.Str(0))); return true;
    case BuiltinNumber("packtimestr"):
      c.ReturnInt(static_cast<int32_t>(PackTimeStr(c.Str(0), c.Str(1))));
      return true;
    case BuiltinNumber("unix2norm"): {
      DateTimeRecord d = Unix2Norm(c.Int(0));
      const int32_t fields[] = {d.year, d.month, d.day, d.hour, d.min, d.sec};
      for (int k = 0; k < 6; ++k) c.SetInt(k + 1, fields[k]);
      return true;
    }
    case BuiltinNumber("nntpdatetostring"): {
      std::string date, time;
      NntpDateToString(c.Str(0), date, time);
      if (c.SetStr(1, date)) c.SetStr(2, time);
      return true;
    }
    case BuiltinNumber("gettime"): {
      int32_t h = 0, m = 0, s = 0, hund = 0;
      GetTime(h, m, s, hund);
      c.SetInt(0, h);
      c.SetInt(1, m);
      c.SetInt(2, s);
      c.SetInt(3, hund);
      return true;
    }
    case BuiltinNumber("formatdatestring"):
      c.ReturnStr(RaFormatDate(c.Str(0), c.Int(1), c.Int(2), UserDateFormat()));
      return true;
    default: return false;
  }
}

bool LogBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    // Returning true marks the call as handled, so a script that writes debug entries runs on
    // without an effect.
    case BuiltinNumber("makedebuglogentry"): return true;  // debug categories are not logged
    case BuiltinNumber("makelogentry"): LogEntry(c.Char(0), c.Str(1)); return true;
    default: return false;
  }
}

}  // namespace

bool SupportBuiltins(BuiltinCall& call) {
  if (StringToString f = StringFunction(call.Number())) {
    call.ReturnStr(f(call.StrView(0)));  // the text functions only read it
    return true;
  }
  if (IntToString f = IntegerFunction(call.Number())) {
    call.ReturnStr(f(call.Int(0)));
    return true;
  }
  switch (call.Row().family) {
    case BuiltinFamily::Strings: return StringBuiltins(call);
    case BuiltinFamily::Dates: return DateBuiltins(call);
    case BuiltinFamily::Log: return LogBuiltins(call);
    default: return false;
  }
}

}  // namespace kiv
