// Calendar arithmetic and the date and time texts of the board: "MM-DD-YY"
// dates of the data files, Unix times and packed date-times of the message
// bases, RFC-style dates for pages and cookies, NNTP dates of news articles.
//
// "Now" is the host's local time (localtime_r, so TZ is honoured). Unix times
// are converted with the zone offset of the TZ table below, which is how the
// board itself writes them; the routines that go from now to Unix time and back
// (FutureDate, HistoryDate, MinsIsTime) therefore stay in local time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// Year (four digits), month 1-12, day 1-31, hour, minute, second.
struct DateTimeRecord {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t min = 0;
  int32_t sec = 0;
  bool operator==(const DateTimeRecord&) const = default;
};

// A string of the loaded language file by number; an empty function means no
// language file is loaded.
using LanguageText = std::function<std::string(int32_t number)>;

// ---- Zone offset -------------------------------------------------------

// Whole hours to add to UTC for local time, for a TZ value: the board's short
// list of zone names (ASCII case ignored); anything else gives 0.
int32_t ZoneOffsetOf(std::string_view tz);
// ZoneOffsetOf(getenv("TZ")), read once and kept for the life of the process.
int32_t ZoneOffset();
// Makes the next ZoneOffset() read TZ again (for tests that change TZ).
void ForgetZoneOffset();
// "+hhmm" / "-hhmm" of a whole-hour offset ("+0000" for 0).
std::string ZoneText(int32_t offsetHours);

// ---- Calendar ----------------------------------------------------------

bool IsLeapYear(int32_t year);
// Days of month 1-12 in year (0 for another month).
int32_t DaysInMonth(int32_t year, int32_t month);
// Weekday by Zeller's rule for the Gregorian calendar, 0 = Sunday.
int32_t WeekDay(int32_t year, int32_t month, int32_t day);

// "January" ... "December", "Unknown" for any other month.
std::string_view MonthName(int32_t month);
// "Jan" ... "Dec", "???" for any other month.
std::string_view ShortMonthName(int32_t month);
// "Sunday" ... "Saturday" for 0-6, "" otherwise.
std::string_view WeekDayName(int32_t weekDay);

int32_t GregorianToJulian(int32_t year, int32_t month, int32_t day);
int32_t GregorianToJulian(const DateTimeRecord& date);

// Local calendar time to Unix time, with the TZ table's offset. Months above 12
// count as 12, days below 1 as 1; years before 1970 add no years. Kept 64-bit
// so dates past 2038 stay exact; 32-bit fields take the low bits.
int64_t Norm2Unix(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t min, int32_t sec);
int64_t Norm2Unix(const DateTimeRecord& date);
// The inverse of Norm2Unix. Times before 1970-01-01 00:00:00 local give that
// moment; times past the year 9999 give its last second.
DateTimeRecord Unix2Norm(int64_t unixTime);

// ---- Packed date-times (year - 1980, month, day, hour, minute, sec / 2) --

uint32_t PackDateTime(const DateTimeRecord& date);
DateTimeRecord UnpackDateTime(uint32_t packed);
// Host file times: a packed value from and to an mtime, in local time.
uint32_t PackFileTime(int64_t mtime);
int64_t UnpackFileTime(uint32_t packed);

// ---- Now --------------------------------------------------------------

DateTimeRecord Now();
// The current clock time with hundredths (gettime).
void GetTime(int32_t& hour, int32_t& min, int32_t& sec, int32_t& hundredths);

// ---- Date built-ins: routines behind the script functions ---------------

int64_t NowAsUnixDate();
// Packed date-time of Unix2Norm(unixTime), and back.
uint32_t Unix2Date(int64_t unixTime);
int64_t Date2Unix(uint32_t packed);
// Seconds since midnight, or 0 when today's day of the month is not startDay.
int32_t CurrentTime(int32_t startDay);
// "Thursday, 1-Jan-1970 00:00:00 GMT"; an empty zone gives ZoneText(ZoneOffset()).
std::string UnixToRfcDate(int64_t unixTime, std::string_view zone);
// There is no high-resolution timer: always -1.0.
double GetMicroTimer();

// Today as "MM-DD-YY" and MM-DD-YYYY.
std::string DateStr();
std::string DateStrY2k();
std::string DateStr(const DateTimeRecord& date);
std::string DateStrY2k(const DateTimeRecord& date);
// Now as HH:MM, then ":SS" with showSeconds, then ".hh" with showHundredths.
std::string TimeStr(bool showSeconds, bool showHundredths);
// "MM-DD-YY" of a packed date-time; "01-01-80" for 0.
std::string Date2Str(uint32_t packed);
// Today's weekday name, full or its first three letters.
std::string DayOfWeek(bool full);
// "MM-DD-YY" of now plus or minus days.
std::string FutureDate(int32_t days);
std::string HistoryDate(int32_t days);
// HH:MM of the clock time mins minutes from now.
std::string MinsIsTime(int32_t mins);

// Minutes from now until the clock time "HH:MM" (0-1439); 10000 for "NONE".
int32_t MinsTillTime(std::string_view time);
int32_t MinsTillTime(std::string_view time, const DateTimeRecord& now);
// Minutes elapsed since the clock time "HH:MM".
int32_t MinsFromTime(std::string_view time);
int32_t MinsFromTime(std::string_view time, const DateTimeRecord& now);
// Days from "MM-DD-YY" (year window 80) to today, and from today to it.
int32_t DaysAgo(std::string_view date);
int32_t DaysAgo(std::string_view date, const DateTimeRecord& today);
int32_t DaysToGo(std::string_view date);
int32_t DaysToGo(std::string_view date, const DateTimeRecord& today);
// 1-12 for exactly "JAN" ... "DEC" in any case, else 0.
int32_t MonthNameToNum(std::string_view name);
// Packed date-time of "MM-DD-YY" (year window 80) and "HH:MM".
uint32_t PackTimeStr(std::string_view date, std::string_view time);
// An NNTP/RFC date line to "MM-DD-YY" and "HH:MM:SS"; any zone is ignored.
void NntpDateToString(std::string_view text, std::string& date, std::string& time);

// Age in whole years for a "MM-DD-YY" birth date (a year above 10 is 19YY,
// otherwise 20YY); 0 for an empty text or a birth date after today, at most 255.
int32_t GetUserAge(std::string_view birthDate);
int32_t GetUserAge(std::string_view birthDate, const DateTimeRecord& today);

// ---- Formats for other parts of the program ------------------------------

// A board date text in display format 1-8 (0 takes defaultFormat, anything
// else outside 1-8 is 5). window picks the expansion of a two-digit year for
// the four-digit formats: 0 pivots at 15, 1-3 at 80, others leave it as read.
// Month names come from language strings 384-395 when a language is given.
std::string RaFormatDate(std::string_view date, int32_t format, int32_t window,
                         int32_t defaultFormat, const LanguageText& language = {});

// Writes date fields over a template, case-insensitively, at the first
// occurrence of each token: YYYY (or else YY), DD, MM, HH (leading space), SS,
// II (minutes), NNN (month name). The rest of the template is kept.
std::string FillDateTemplate(std::string_view pattern, const DateTimeRecord& date);

// "Male   ", "Female " or "Unknown" (seven characters each), or language
// strings 652, 653, 651.
std::string SexName(int32_t code, const LanguageText& language = {});
// "ON" / "OFF", or language strings 117, 118.
std::string OnOffName(bool value, const LanguageText& language = {});

}  // namespace kiv
