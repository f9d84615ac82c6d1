#include "support/dates.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace kiv {
namespace {

constexpr int64_t kSecsPerDay = 86400;
// Marks the offset as not read yet. The table's offsets lie between -11 and 10, so no real one can
// equal it.
constexpr int32_t kZoneUnread = 9999;
int32_t gZoneOffset = kZoneUnread;

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthKeys = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// The characters at 1-based position pos, at most len of them.
std::string_view Sub(std::string_view text, size_t pos, size_t len) {
  // A position past the end gives an empty view where substr could throw, so the missing fields of
  // a short date simply read as 0.
  if (pos < 1 || pos > text.size()) return {};
  return text.substr(pos - 1, len);
}

// Integer reading of the board: leading blanks, an optional sign, then only
// digits to the end; anything else (or an overflow) reads as 0.
int32_t ReadNum(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is. The
    // limit ignores the sign, so -2147483648 also reads as 0.
    if (value > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// The last `width` digits of value, with leading zeros.
std::string Digits(int64_t value, int width) {
  if (value < 0) value = -value;
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, value /= 10)
    out[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  return out;
}
std::string Two(int64_t value) { return Digits(value, 2); }

// Concatenation by appending (avoids a false -Wrestrict of GCC 12 on
// literal + temporary string).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Number of leap years from year 1 to year n.
int64_t LeapsUpTo(int64_t n) { return n / 4 - n / 100 + n / 400; }

// Days from 1970-01-01 to the first day of year (0 before 1970).
int64_t DaysBeforeYear(int32_t year) {
  if (year <= 1970) return 0;
  // The leap days are those of the years before this one. For 1973 that is 365 * 3 + 478 - 477 =
  // 1096 days.
  return 365 * (int64_t{year} - 1970) + LeapsUpTo(int64_t{year} - 1) - LeapsUpTo(1969);
}

// The last second of the year 9999, counted from 1970 in local time.
const int64_t kLastLocalSecond = DaysBeforeYear(10000) * kSecsPerDay - 1;

int32_t ExpandYear80(int32_t yy) { return yy < 80 ? 2000 + yy : 1900 + yy; }

// Julian day of a board date "MM-DD-YY" with year window 80.
int32_t JulianOfBoardDate(std::string_view date) {
  // The separators are never looked at. An empty date reads as month 0, day 0 of 2000, which the
  // day count treats as 30 November 1999.
  return GregorianToJulian(ExpandYear80(ReadNum(Sub(date, 7, 2))), ReadNum(Sub(date, 1, 2)),
                           ReadNum(Sub(date, 4, 2)));
}

// Minutes of a clock text "HH:MM".
int32_t ClockMinutes(std::string_view time) {
  // Hours need two digits: "7:30" is cut into "7:" and "0", which both read as 0 and so give
  // midnight.
  return ReadNum(Sub(time, 1, 2)) * 60 + ReadNum(Sub(time, 4, 2));
}

std::string HourMinute(const DateTimeRecord& d) { return Cat({Two(d.hour), ":", Two(d.min)}); }

// Word n (1-based) of text, words being runs of characters not in delims.
std::string_view Word(std::string_view text, int n, std::string_view delims) {
  size_t i = 0;
  for (int count = 1;; ++count) {
    while (i < text.size() && delims.find(text[i]) != std::string_view::npos) ++i;
    // Fewer than n words give an empty view, which ReadNum turns into 0. Neighbouring delimiters
    // count as one, so there are no empty words.
    if (i == text.size()) return {};
    size_t end = i;
    while (end < text.size() && delims.find(text[end]) == std::string_view::npos) ++end;
    if (count == n) return text.substr(i, end - i);
    i = end;
  }
}

// Writes value over the first occurrence of token in result (found
// case-insensitively); returns false when the token is absent.
bool Overwrite(std::string& result, std::string_view token, std::string_view value) {
  // The upper-cased copy is as long as result, so the index found in it fits result too. The token
  // itself must be given in upper case.
  size_t at = AsciiUpper(result).find(token);
  if (at == std::string::npos) return false;
  result.replace(at, token.size(), value.substr(0, token.size()));
  return true;
}

}  // namespace

// ---- Zone offset -------------------------------------------------------

int32_t ZoneOffsetOf(std::string_view tz) {
  struct Zone {
    std::string_view name;
    int32_t offset;
  };
  // A name with a daylight-saving suffix is one hour further west than the plain
  // name. Unix times already stored by the board were made with this table, so
  // it is kept as it is.
  static constexpr Zone kZones[] = {
      {"EST05", -5}, {"EST05EDT", -6}, {"CST06", -6},  {"CST06CDT", -7},
      {"MST07", -7}, {"MST07MDT", -8}, {"PST08", -8},  {"PST08PDT", -9},
      {"YST09", -9}, {"AST10", -10},   {"BST11", -11}, {"CET-1", 1},
      {"CET-01", 1}, {"EST-10", 10},   {"WST-8", 8},   {"WST-08", 8}};
  std::string upper = AsciiUpper(tz);
  for (const Zone& z : kZones)
    if (upper == z.name) return z.offset;
  // Only a whole, exact name matches: "EST5EDT" without the zero ends up here with 0, as does
  // "Europe/Paris".
  return 0;
}

int32_t ZoneOffset() {
  if (gZoneOffset == kZoneUnread) {
    const char* tz = std::getenv("TZ");
    gZoneOffset = tz ? ZoneOffsetOf(tz) : 0;
  }
  return gZoneOffset;
}

void ForgetZoneOffset() { gZoneOffset = kZoneUnread; }

std::string ZoneText(int32_t offsetHours) {
  return Cat({offsetHours < 0 ? "-" : "+", Two(offsetHours), "00"});
}

// ---- Calendar ----------------------------------------------------------

bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int32_t WeekDay(int32_t year, int32_t month, int32_t day) {
  int64_t y = year, m = month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (m <= 2) {
    m += 12;
    --y;
  }
  // Floor division keeps the rule right for any year the caller passes.
  auto floorDiv = [](int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
  };
  int64_t k = y - 100 * floorDiv(y, 100), j = floorDiv(y, 100);
  // For 1 January 1970, y is 1969 and m is 13, so h = 1 + 36 + 69 + 17 + 4 + 95 = 222. That leaves
  // 5 modulo 7, and the shift below makes it 4, Thursday.
  int64_t h = day + floorDiv(13 * (m + 1), 5) + k + floorDiv(k, 4) + floorDiv(j, 4) + 5 * j;
  h = ((h % 7) + 7) % 7;  // 0 = Saturday
  return static_cast<int32_t>((h + 6) % 7);
}

std::string_view MonthName(int32_t month) {
  return month >= 1 && month <= 12 ? kMonthNames[static_cast<size_t>(month - 1)] : "Unknown";
}

std::string_view ShortMonthName(int32_t month) {
  return month >= 1 && month <= 12 ? kMonthNames[static_cast<size_t>(month - 1)].substr(0, 3)
                                   : "???";
}

std::string_view WeekDayName(int32_t weekDay) {
  return weekDay >= 0 && weekDay <= 6 ? kWeekDayNames[static_cast<size_t>(weekDay)] : "";
}

int32_t GregorianToJulian(int32_t year, int32_t month, int32_t day) {
  int64_t y = year, m = month;
  if (m <= 2) {
    --y;
    m += 12;
  }
  m -= 3;
  int64_t c = y / 100, ya = y % 100;
  // The year is counted from March here, so the leap day comes last and (153 * m + 2) / 5 gives
  // the days before each month: 0, 31, 61, 92 and so on. 1 January 1970 becomes 693960 + 25202 +
  // 306 + 1 + 1721119 = 2440588. Month and day are not checked; month 0 counts as December of the
  // year before.
  return static_cast<int32_t>((146097 * c) / 4 + (1461 * ya) / 4 + (153 * m + 2) / 5 + day +
                              1721119);
}

int32_t GregorianToJulian(const DateTimeRecord& date) {
  return GregorianToJulian(date.year, date.month, date.day);
}

int64_t Norm2Unix(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t min,
                  int32_t sec) {
  // Unix2Norm adds the same cached offset that is subtracted here, so a round trip cancels it.
  // With offset -5, midnight on 1 January 1970 gives 18000.
  int64_t s =
      int64_t{sec} + 60 * int64_t{min} + 3600 * int64_t{hour} - 3600 * int64_t{ZoneOffset()};
  if (day > 1) s += (int64_t{day} - 1) * kSecsPerDay;
  // Without the cap, month 13 would add December's days as well and land in the next year. A day
  // past the end of its month does run on: 31 April equals 1 May.
  if (month > 12) month = 12;
  for (int32_t m = 1; m < month; ++m) s += DaysInMonth(year, m) * kSecsPerDay;
  return s + DaysBeforeYear(year) * kSecsPerDay;
}

int64_t Norm2Unix(const DateTimeRecord& d) {
  return Norm2Unix(d.year, d.month, d.day, d.hour, d.min, d.sec);
}

DateTimeRecord Unix2Norm(int64_t unixTime) {
  // Bounded first, so adding the offset cannot overflow.
  unixTime = std::clamp<int64_t>(unixTime, -kSecsPerDay, kLastLocalSecond + kSecsPerDay);
  int64_t t = unixTime + 3600 * int64_t{ZoneOffset()};
  if (t < 0) t = 0;
  if (t > kLastLocalSecond) t = kLastLocalSecond;
  const int64_t days = t / kSecsPerDay, secs = t % kSecsPerDay;
  // The Gregorian date of a day number by whole 400-year eras and a year
  // counted from March, so that the leap day ends it (no loop over years).
  constexpr int64_t kDaysPer400Years = 146097;
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = z / kDaysPer400Years;
  const int64_t dayOfEra = z - era * kDaysPer400Years;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / (kDaysPer400Years - 1)) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  DateTimeRecord d;
  d.day = static_cast<int32_t>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  d.month = static_cast<int32_t>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  d.year = static_cast<int32_t>(yearOfEra + era * 400 + (d.month <= 2 ? 1 : 0));
  d.hour = static_cast<int32_t>(secs / 3600);
  d.min = static_cast<int32_t>(secs / 60 % 60);
  d.sec = static_cast<int32_t>(secs % 60);
  return d;
}

// ---- Packed date-times -------------------------------------------------

uint32_t PackDateTime(const DateTimeRecord& d) {
  // Years the field cannot hold are kept at its ends, not wrapped around.
  int32_t year = d.year < 1980 ? 0 : (d.year > 2107 ? 127 : d.year - 1980);
  // From the top the fields take 7, 4, 5, 5, 6 and 5 bits, so packed values of valid dates compare
  // in time order as unsigned numbers. Fields other than the year are just masked, and halving the
  // seconds loses the odd one: 59 comes back as 58.
  return static_cast<uint32_t>(year) << 25 | (static_cast<uint32_t>(d.month) & 0x0F) << 21 |
         (static_cast<uint32_t>(d.day) & 0x1F) << 16 |
         (static_cast<uint32_t>(d.hour) & 0x1F) << 11 | (static_cast<uint32_t>(d.min) & 0x3F) << 5 |
         (static_cast<uint32_t>(d.sec / 2) & 0x1F);
}

DateTimeRecord UnpackDateTime(uint32_t packed) {
  DateTimeRecord d;
  d.year = static_cast<int32_t>(packed >> 25) + 1980;
  d.month = static_cast<int32_t>(packed >> 21 & 0x0F);
  d.day = static_cast<int32_t>(packed >> 16 & 0x1F);
  d.hour = static_cast<int32_t>(packed >> 11 & 0x1F);
  d.min = static_cast<int32_t>(packed >> 5 & 0x3F);
  d.sec = static_cast<int32_t>(packed & 0x1F) * 2;
  return d;
}

uint32_t PackFileTime(int64_t mtime) {
  time_t t = static_cast<time_t>(mtime);
  struct tm tm {};
  // Times outside the packed range stick to its ends as whole moments.
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return 0x00210000;  // 1 January 1980
  // PackDateTime would clamp the year alone and keep month and day, so 5 March 2108 would become 5
  // March 2107 and sort before December 2107.
  if (tm.tm_year > 207) return 0xFF9FBF7D;                           // 31 December 2107
  return PackDateTime(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

int64_t UnpackFileTime(uint32_t packed) {
  DateTimeRecord d = UnpackDateTime(packed);
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.min;
  tm.tm_sec = d.sec;
  // Lets mktime work out whether daylight saving applies on that date; 0 would put summer times
  // off by the daylight-saving shift.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// ---- Now --------------------------------------------------------------

namespace {
DateTimeRecord NowWithHundredths(int32_t& hundredths) {
  timespec ts{};
  // One clock reading supplies both the calendar fields and the hundredths, so the two cannot
  // straddle a change of second.
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  hundredths = static_cast<int32_t>(ts.tv_nsec / 10000000);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}
}  // namespace

DateTimeRecord Now() {
  int32_t hundredths;
  return NowWithHundredths(hundredths);
}

void GetTime(int32_t& hour, int32_t& min, int32_t& sec, int32_t& hundredths) {
  DateTimeRecord d = NowWithHundredths(hundredths);
  hour = d.hour;
  min = d.min;
  sec = d.sec;
}

// ---- Date built-ins ----------------------------------------------------

int64_t NowAsUnixDate() { return Norm2Unix(Now()); }

uint32_t Unix2Date(int64_t unixTime) { return PackDateTime(Unix2Norm(unixTime)); }

// A packed 0 has month 0 and day 0, which Norm2Unix counts as 1 January 1980.
int64_t Date2Unix(uint32_t packed) { return Norm2Unix(UnpackDateTime(packed)); }

int32_t CurrentTime(int32_t startDay) {
  DateTimeRecord d = Now();
  if (d.day != startDay) return 0;
  return d.hour * 3600 + d.min * 60 + d.sec;
}

std::string UnixToRfcDate(int64_t unixTime, std::string_view zone) {
  const DateTimeRecord d = Unix2Norm(unixTime);
  // Written in place (pages date many of their lines): a day of one or two
  // digits, the rest of fixed width.
  char text[64];
  size_t n = 0;
  auto put = [&](std::string_view piece) {
    piece = piece.substr(0, 16);
    std::copy(piece.begin(), piece.end(), text + n);
    n += piece.size();
  };
  auto digits = [&](int64_t value, int width) {
    if (value < 0) value = -value;
    for (int i = width - 1; i >= 0; --i, value /= 10)
      text[n + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    n += static_cast<size_t>(width);
  };
  put(WeekDayName(WeekDay(d.year, d.month, d.day)));
  put(", ");
  digits(d.day, d.day >= 10 ? 2 : 1);
  put("-");
  put(ShortMonthName(d.month));
  put("-");
  digits(d.year, 4);
  put(" ");
  digits(d.hour, 2);
  put(":");
  digits(d.min, 2);
  put(":");
  digits(d.sec, 2);
  put(" ");
  if (zone.empty()) {
    const int32_t offset = ZoneOffset();
    put(offset < 0 ? "-" : "+");
    digits(offset, 2);
    put("00");
    return std::string(text, n);
  }
  std::string out;
  out.reserve(n + zone.size());
  out.append(text, n);
  out.append(zone);
  return out;
}

double GetMicroTimer() { return -1.0; }

std::string DateStr(const DateTimeRecord& d) {
  return Cat({Two(d.month), "-", Two(d.day), "-", Two(d.year % 100)});
}

std::string DateStrY2k(const DateTimeRecord& d) {
  return Cat({Two(d.month), "-", Two(d.day), "-", Digits(d.year, 4)});
}

std::string DateStr() { return DateStr(Now()); }
std::string DateStrY2k() { return DateStrY2k(Now()); }

std::string TimeStr(bool showSeconds, bool showHundredths) {
  int32_t hundredths;
  DateTimeRecord d = NowWithHundredths(hundredths);
  std::string out = HourMinute(d);
  if (showSeconds) out += Cat({":", Two(d.sec)});
  if (showHundredths) out += Cat({".", Two(hundredths)});
  return out;
}

std::string Date2Str(uint32_t packed) {
  // Unpacking 0 gives month 0 and day 0, which would print as "00-00-80".
  if (packed == 0) return "01-01-80";
  return DateStr(UnpackDateTime(packed));
}

std::string DayOfWeek(bool full) {
  DateTimeRecord d = Now();
  std::string_view name = WeekDayName(WeekDay(d.year, d.month, d.day));
  return std::string(full ? name : name.substr(0, 3));
}

std::string FutureDate(int32_t days) {
  return DateStr(Unix2Norm(NowAsUnixDate() + int64_t{days} * kSecsPerDay));
}

std::string HistoryDate(int32_t days) {
  return DateStr(Unix2Norm(NowAsUnixDate() - int64_t{days} * kSecsPerDay));
}

std::string MinsIsTime(int32_t mins) {
  // Widened before multiplying, so a large mins cannot overflow 32 bits. The date is dropped, so
  // 23:50 plus 20 minutes gives "00:10".
  return HourMinute(Unix2Norm(NowAsUnixDate() + int64_t{mins} * 60));
}

int32_t MinsTillTime(std::string_view time) { return MinsTillTime(time, Now()); }

int32_t MinsTillTime(std::string_view time, const DateTimeRecord& now) {
  if (AsciiUpper(time) == "NONE") return 10000;
  int32_t current = now.hour * 60 + now.min;
  int32_t target = ClockMinutes(time);
  // A clock time already past today means tomorrow's: at 23:30, "00:15" gives 15 + 1440 - 1410 =
  // 45. The current minute itself gives 0.
  if (target < current) target += 1440;
  return target - current;
}

int32_t MinsFromTime(std::string_view time) { return MinsFromTime(time, Now()); }

int32_t MinsFromTime(std::string_view time, const DateTimeRecord& now) {
  int32_t current = now.hour * 60 + now.min;
  int32_t t = ClockMinutes(time);
  // A clock time still to come today is taken as yesterday's: at 00:15, "23:30" gives 15 + 1440 -
  // 1410 = 45.
  if (t > current) current += 1440;
  return std::abs(current - t);
}

int32_t DaysAgo(std::string_view date) { return DaysAgo(date, Now()); }

int32_t DaysAgo(std::string_view date, const DateTimeRecord& today) {
  // Subtracting day numbers takes care of month lengths and leap days: from "02-28-24" to 1 March
  // 2024 is 2. A date still to come gives a negative result.
  return GregorianToJulian(today) - JulianOfBoardDate(date);
}

int32_t DaysToGo(std::string_view date) { return DaysToGo(date, Now()); }

int32_t DaysToGo(std::string_view date, const DateTimeRecord& today) {
  return JulianOfBoardDate(date) - GregorianToJulian(today);
}

int32_t MonthNameToNum(std::string_view name) {
  std::string upper = AsciiUpper(name);
  for (size_t i = 0; i < kMonthKeys.size(); ++i)
    if (upper == kMonthKeys[i]) return static_cast<int32_t>(i + 1);
  return 0;
}

uint32_t PackTimeStr(std::string_view date, std::string_view time) {
  DateTimeRecord d;
  d.month = ReadNum(Sub(date, 1, 2));
  d.day = ReadNum(Sub(date, 4, 2));
  // Just two digits are read, so a date with a four-digit year does not fit: "03-05-2024" would be
  // taken as 2020.
  d.year = ExpandYear80(ReadNum(Sub(date, 7, 2)));
  d.hour = ReadNum(Sub(time, 1, 2));
  d.min = ReadNum(Sub(time, 4, 2));
  return PackDateTime(d);
}

void NntpDateToString(std::string_view text, std::string& date, std::string& time) {
  constexpr std::string_view base = "\t ;";
  std::string_view day, month, year, hour, min, sec;
  if (text.find(',') != std::string_view::npos) {
    // With a comma, word 1 is the weekday. The dash is a delimiter here, so "Tue, 5 Mar 2024" and
    // "Tue, 5-Mar-24" split alike.
    constexpr std::string_view dateDelims = "\t ;,-", timeDelims = "\t ;,-:";
    day = Word(text, 2, dateDelims);
    month = Word(text, 3, dateDelims);
    year = Word(text, 4, dateDelims);
    // Splitting at colons as well leaves the numbers of the first four words unchanged, as they
    // hold none, and makes hour, minute and second words 5 to 7.
    hour = Word(text, 5, timeDelims);
    min = Word(text, 6, timeDelims);
    sec = Word(text, 7, timeDelims);
  } else if (std::string_view first = Word(text, 1, base);
             !first.empty() && first[0] >= '0' && first[0] <= '9') {
    day = first;
    month = Word(text, 2, base);
    year = Word(text, 3, base);
    constexpr std::string_view timeDelims = "\t ;:";
    hour = Word(text, 4, timeDelims);
    min = Word(text, 5, timeDelims);
    sec = Word(text, 6, timeDelims);
  } else {
    // Without a comma or a leading digit the order is that of "Tue Mar 5 10:20:30 2024". The year
    // is word 5 only while the time counts as one word, so it is read without the colon as
    // delimiter.
    day = Word(text, 3, base);
    month = Word(text, 2, base);
    year = Word(text, 5, base);
    constexpr std::string_view timeDelims = "\t ;:";
    hour = Word(text, 4, timeDelims);
    min = Word(text, 5, timeDelims);
    sec = Word(text, 6, timeDelims);
  }
  int32_t y = ReadNum(year);
  if (y < 100) y = ExpandYear80(y);
  // An unknown month name or a missing field comes out as "00", so both texts keep their fixed
  // width of eight characters.
  date = Cat({Two(MonthNameToNum(month)), "-", Two(ReadNum(day)), "-", Two(y % 100)});
  time = Cat({Two(ReadNum(hour)), ":", Two(ReadNum(min)), ":", Two(ReadNum(sec))});
}

int32_t GetUserAge(std::string_view birthDate) { return GetUserAge(birthDate, Now()); }

int32_t GetUserAge(std::string_view birthDate, const DateTimeRecord& today) {
  if (birthDate.empty()) return 0;
  int32_t month = ReadNum(Sub(birthDate, 1, 2));
  int32_t day = ReadNum(Sub(birthDate, 4, 2));
  int32_t yy = ReadNum(Sub(birthDate, 7, 2));
  int32_t year = yy > 10 ? 1900 + yy : 2000 + yy;
  int32_t age = today.year - year;
  // The birthday has not come yet this year: someone born "06-15-80" is 2024 - 1980 - 1 = 43 on 14
  // June 2024.
  if (month > today.month || (month == today.month && day > today.day)) --age;
  return age < 0 ? 0 : (age > 255 ? 255 : age);
}

// ---- Formats -----------------------------------------------------------

std::string RaFormatDate(std::string_view date, int32_t format, int32_t window,
                         int32_t defaultFormat, const LanguageText& language) {
  if (date.empty()) return {};
  // Done before the range check, so a defaultFormat outside 1-8 also ends up as 5.
  if (format == 0) format = defaultFormat;
  if (format < 1 || format > 8) format = 5;
  int32_t month = ReadNum(Sub(date, 1, 2));
  int32_t day = ReadNum(Sub(date, 4, 2));
  if (month <= 0 || day <= 0) return {};
  if (month > 12) month = 13;

  int32_t year;
  if (format <= 4) {
    year = ReadNum(Sub(date, 7, 2));
  } else {
    year = ReadNum(Sub(date, 7, 4));
    // A year already written with four digits is not expanded again.
    if (year >= 0 && year < 100) {
      // With window 0, 14 becomes 2014 and 15 becomes 1915; with windows 1-3, 79 becomes 2079 and
      // 80 becomes 1980.
      if (window == 0)
        year += year < 15 ? 2000 : 1900;
      else if (window >= 1 && window <= 3)
        year += year < 80 ? 2000 : 1900;
    }
  }
  std::string yearText = std::to_string(year);
  // Puts back the leading zero lost when the year was read as a number, so "05" does not come out
  // as "5".
  if (yearText.size() < 2) yearText = Cat({"0", yearText});

  std::string dd(Sub(date, 4, 2)), mm(Sub(date, 1, 2));
  std::string name = language ? language(384 + month - 1) : std::string(ShortMonthName(month));
  // Formats 5-8 repeat the layouts of 1-4 and differ just in how the year was read: format 7 gives
  // 6 % 4 = 2, year first like format 3.
  switch ((format - 1) % 4) {
    case 0:
      return Cat({dd, "-", mm, "-", yearText});
    case 1:
      return Cat({mm, "-", dd, "-", yearText});
    case 2:
      return Cat({yearText, "-", mm, "-", dd});
    default:
      return Cat({dd, "-", name, "-", yearText});
  }
}

std::string FillDateTemplate(std::string_view pattern, const DateTimeRecord& d) {
  std::string out(pattern);
  // YYYY has to be tried first, because "YY" would also match its first half and leave the other
  // two letters standing.
  if (!Overwrite(out, "YYYY", Digits(d.year, 4))) Overwrite(out, "YY", Two(d.year % 100));
  Overwrite(out, "DD", Two(d.day));
  // Tokens are found inside words too, so a template holding "Summer" would lose its "mm" to the
  // month.
  Overwrite(out, "MM", Two(d.month));
  std::string hour = Two(d.hour);
  if (hour[0] == '0') hour[0] = ' ';
  Overwrite(out, "HH", hour);
  Overwrite(out, "SS", Two(d.sec));
  Overwrite(out, "II", Two(d.min));
  // Just digits and blanks have been written up to here, so no value filled in earlier can be
  // mistaken for this token.
  Overwrite(out, "NNN", MonthName(d.month).substr(0, 3));
  return out;
}

std::string SexName(int32_t code, const LanguageText& language) {
  // An empty std::function tests false, and calling it would throw, so the built-in text stands in
  // when no language is loaded.
  if (code == 1) return language ? language(652) : "Male   ";
  if (code == 2) return language ? language(653) : "Female ";
  return language ? language(651) : "Unknown";
}

std::string OnOffName(bool value, const LanguageText& language) {
  if (language) return language(value ? 117 : 118);
  return value ? "ON" : "OFF";
}

}  // namespace kiv
