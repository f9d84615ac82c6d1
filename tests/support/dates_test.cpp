/*
 * Checks the calendar, Unix time, packed date and date text routines against fixed values and, day
 * by day over long ranges, against the host's own calendar. Cases that depend on the time zone go
 * through InZone, which runs them in a child process and hands back its output, so an empty string
 * means success. Most routines that need the current date also accept one as an argument, which
 * keeps those results fixed; the few that read the clock are checked by shape or by round trip.
 * Two-digit years recur throughout, and the routines do not all split the centuries at the same
 * year.
 */
#include "support/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testutil.h"

namespace {

using kiv::DateTimeRecord;

// Runs body in a child with TZ set to tz (nullptr: unset) and the zone offset
// read afresh; the child's failed expectations come back as its output.
std::string InZone(const char* tz, const std::function<void()>& body) {
  // The child keeps changes to TZ and to the remembered offset away from the tests that follow.
  kivtest::ChildResult r = kivtest::RunInChild([&] {
    if (tz)
      ::setenv("TZ", tz, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    // The fork copies any offset the parent has already remembered, and ZoneOffset would go on
    // returning it whatever TZ says now.
    kiv::ForgetZoneOffset();
    body();
  });
  // A child that crashes may print nothing, which would look like success to callers that compare
  // with an empty string.
  if (r.exitStatus != 0) return "child ended with status " + std::to_string(r.exitStatus);
  return r.out;
}

// The host's own calendar as the reference: seconds of a UTC date.
int64_t HostUtc(const DateTimeRecord& d) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 29 February 2000 goes in as 100, 1, 29.
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.min;
  tm.tm_sec = d.sec;
  // timegm ignores TZ, so the reference is the same inside every InZone child.
  return static_cast<int64_t>(::timegm(&tm));
}

// Works on its own copy and leaves the time of day alone. From 31 December 1999 the day becomes
// 32, which is past 31, so it returns to 1 and the month becomes 13, which in turn gives January
// 2000.
DateTimeRecord NextDay(DateTimeRecord d) {
  if (++d.day > kiv::DaysInMonth(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

TEST(ZoneOffset, BoardZoneTable) {
  // The sign is the reverse of the one in the TZ text, which counts hours west: EST05 gives -5 and
  // CET-1 gives 1. Letter case does not matter, but the rest must match: EST5 and EST05 with a
  // trailing space both fall back to 0.
  const std::pair<const char*, int32_t> cases[] = {
      {"EST05", -5},    {"EST05EDT", -6}, {"CST06", -6},       {"CST06CDT", -7}, {"MST07", -7},
      {"MST07MDT", -8}, {"PST08", -8},    {"PST08PDT", -9},    {"YST09", -9},    {"AST10", -10},
      {"BST11", -11},   {"CET-1", 1},     {"CET-01", 1},       {"EST-10", 10},   {"WST-8", 8},
      {"WST-08", 8},    {"est05edt", -6}, {"Cet-1", 1},        {"EST5", 0},      {"EST05 ", 0},
      {"UTC", 0},       {"", 0},          {"Europe/Berlin", 0}};
  for (auto [tz, offset] : cases) EXPECT_EQ(kiv::ZoneOffsetOf(tz), offset) << tz;

  const std::pair<int32_t, const char*> texts[] = {
      {0, "+0000"}, {1, "+0100"}, {10, "+1000"}, {-5, "-0500"}, {-11, "-1100"}};
  for (auto [offset, text] : texts) EXPECT_EQ(kiv::ZoneText(offset), text) << offset;
}

TEST(ZoneOffset, ReadOnceFromTheEnvironment) {
  EXPECT_EQ(InZone("est05",
                   [] {
                     EXPECT_EQ(kiv::ZoneOffset(), -5);
                     ::setenv("TZ", "CET-1", 1);
                     // The first call fixed the offset, so the new TZ has no effect until
                     // ForgetZoneOffset is called.
                     EXPECT_EQ(kiv::ZoneOffset(), -5);
                   }),
            "");
  EXPECT_EQ(InZone(nullptr, [] { EXPECT_EQ(kiv::ZoneOffset(), 0); }), "");
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  // Century years are leap years only when 400 divides them, hence 2000 and 2400 but not 1900 or
  // 2100.
  const std::pair<int32_t, bool> leap[] = {{1900, false}, {1970, false}, {1972, true},
                                           {2000, true},  {2004, true},  {2023, false},
                                           {2100, false}, {2400, true}};
  for (auto [year, isLeap] : leap) {
    EXPECT_EQ(kiv::IsLeapYear(year), isLeap) << year;
    EXPECT_EQ(kiv::DaysInMonth(year, 2), isLeap ? 29 : 28) << year;
  }
  EXPECT_EQ(kiv::DaysInMonth(2001, 4), 30);
  EXPECT_EQ(kiv::DaysInMonth(2001, 12), 31);
  EXPECT_EQ(kiv::DaysInMonth(2001, 13), 0);
}

TEST(Calendar, JulianDaysAndWeekdaysFollowTheHostCalendar) {
  EXPECT_EQ(kiv::GregorianToJulian(2000, 1, 1), 2451545);
  EXPECT_EQ(kiv::GregorianToJulian(1970, 1, 1), 2440588);
  // Weekdays count from Sunday as 0, as in tm_wday, so Thursday, 1 January 1970 is 4.
  const std::pair<DateTimeRecord, int32_t> weekdays[] = {
      {{1970, 1, 1}, 4}, {{2000, 2, 29}, 2}, {{1900, 1, 1}, 1}, {{2100, 12, 31}, 5}};
  for (auto [d, wd] : weekdays) EXPECT_EQ(kiv::WeekDay(d.year, d.month, d.day), wd) << d.year;

  // Every day from 1899 to 2101: one Julian day apart, and the weekday and the
  // day count agree with the host's calendar.
  int failures = 0;
  // Gives up after five failures, so that a broken calendar does not report some seventy thousand
  // days.
  for (DateTimeRecord d{1899, 1, 1}; d.year <= 2101 && failures < 5; d = NextDay(d)) {
    time_t t = static_cast<time_t>(HostUtc(d));
    struct tm tm {};
    gmtime_r(&t, &tm);
    // The dates carry no time of day, so the division is exact even before 1970, where rounding
    // toward zero would otherwise be a day off. 1 January 1900 gives -25567, and its Julian day
    // 2415021 less 2440588 is the same.
    int64_t days = HostUtc(d) / 86400;
    if (kiv::GregorianToJulian(d) - 2440588 != days ||
        kiv::WeekDay(d.year, d.month, d.day) != tm.tm_wday) {
      ADD_FAILURE() << d.year << "-" << d.month << "-" << d.day;
      ++failures;
    }
  }
}

TEST(UnixTime, ConvertsLocalTimesWithTheZoneOffset) {
  EXPECT_EQ(
      InZone(nullptr,
             [] {
               EXPECT_EQ(kiv::Norm2Unix(1970, 1, 1, 0, 0, 0), 0);
               EXPECT_EQ(kiv::Norm2Unix(2000, 2, 29, 12, 0, 0), 951825600);
               EXPECT_EQ(kiv::Unix2Norm(951825600), (DateTimeRecord{2000, 2, 29, 12, 0, 0}));
               EXPECT_EQ(kiv::Unix2Norm(68256000), (DateTimeRecord{1972, 3, 1, 0, 0, 0}));
               // One second past the largest signed 32-bit value, so neither the argument nor the
               // arithmetic may be narrowed to 32 bits.
               EXPECT_EQ(kiv::Unix2Norm(2147483648LL), (DateTimeRecord{2038, 1, 19, 3, 14, 8}));
               // Month above 12 counts as December; nothing before 1970.
               EXPECT_EQ(kiv::Norm2Unix(1999, 14, 1, 0, 0, 0),
                         kiv::Norm2Unix(1999, 12, 1, 0, 0, 0));
               // The date before 1970 counts as day zero while the time of day is still added,
               // which leaves the 5 seconds.
               EXPECT_EQ(kiv::Norm2Unix(1960, 1, 1, 0, 0, 5), 5);
               EXPECT_EQ(kiv::Unix2Norm(-1), (DateTimeRecord{1970, 1, 1, 0, 0, 0}));
               // Even the largest input must come back as a date, with the year held at 9999.
               EXPECT_EQ(kiv::Unix2Norm(INT64_MAX).year, 9999);

               // Every day 1970-2101 at 23:59:59 against the host, and back.
               int failures = 0;
               // The last second of each day shows up any rounding that slips into the next date,
               // and the range runs well past 2038.
               for (DateTimeRecord d{1970, 1, 1, 23, 59, 59}; d.year <= 2101 && failures < 5;
                    d = NextDay(d)) {
                 if (kiv::Norm2Unix(d) != HostUtc(d) || kiv::Unix2Norm(kiv::Norm2Unix(d)) != d) {
                   ADD_FAILURE() << d.year << "-" << d.month << "-" << d.day;
                   ++failures;
                 }
               }
             }),
      "");
  EXPECT_EQ(InZone("EST05",
                   [] {
                     // Noon at five hours west is 17:00 UTC, so the result is 5 * 3600 = 18000
                     // above the 951825600 of the case without a zone.
                     EXPECT_EQ(kiv::Norm2Unix(2000, 2, 29, 12, 0, 0), 951843600);
                     EXPECT_EQ(kiv::Unix2Norm(951843600), (DateTimeRecord{2000, 2, 29, 12, 0, 0}));
                   }),
            "");
  EXPECT_EQ(InZone("CET-1",
                   [] {
                     EXPECT_EQ(kiv::Norm2Unix(1970, 1, 1, 1, 0, 0), 0);
                     EXPECT_EQ(kiv::Unix2Norm(0), (DateTimeRecord{1970, 1, 1, 1, 0, 0}));
                   }),
            "");
}

TEST(UnixTime, RfcDates) {
  EXPECT_EQ(InZone(nullptr,
                   [] {
                     // A zone name that is passed in is printed as it stands; an empty one is
                     // replaced by the text of the current offset.
                     EXPECT_EQ(kiv::UnixToRfcDate(0, "GMT"), "Thursday, 1-Jan-1970 00:00:00 GMT");
                     EXPECT_EQ(kiv::UnixToRfcDate(0, ""), "Thursday, 1-Jan-1970 00:00:00 +0000");
                     EXPECT_EQ(kiv::UnixToRfcDate(951825600 + 86400 + 3723, ""),
                               "Wednesday, 1-Mar-2000 13:02:03 +0000");
                   }),
            "");
  EXPECT_EQ(InZone("EST05",
                   [] {
                     EXPECT_EQ(kiv::UnixToRfcDate(951843600, ""),
                               "Tuesday, 29-Feb-2000 12:00:00 -0500");
                   }),
            "");
  EXPECT_EQ(
      InZone("EST-10",
             [] { EXPECT_EQ(kiv::UnixToRfcDate(0, ""), "Thursday, 1-Jan-1970 10:00:00 +1000"); }),
      "");
}

TEST(PackedDateTime, LayoutAndConversions) {
  const DateTimeRecord d{2000, 2, 29, 23, 59, 58};
  // From the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute and 5
  // of seconds halved, so 58 seconds is stored as 29.
  const uint32_t packed = 20u << 25 | 2u << 21 | 29u << 16 | 23u << 11 | 59u << 5 | 29u;
  EXPECT_EQ(kiv::PackDateTime(d), packed);
  EXPECT_EQ(kiv::UnpackDateTime(packed), d);
  EXPECT_EQ(kiv::UnpackDateTime(0x00210000u), (DateTimeRecord{1980, 1, 1, 0, 0, 0}));
  // Odd seconds are kept to the even second below; early years stay at 1980.
  EXPECT_EQ(kiv::UnpackDateTime(kiv::PackDateTime({1999, 3, 7, 9, 5, 3})).sec, 2);
  EXPECT_EQ(kiv::PackDateTime({1970, 1, 1, 0, 0, 0}) >> 25, 0u);
  // 2200 would need 220, which does not fit in seven bits, so the year is held at 127, which
  // stands for 2107.
  EXPECT_EQ(kiv::PackDateTime({2200, 1, 1, 0, 0, 0}) >> 25, 127u);

  // A packed value of 0 has month 0 and day 0, yet it prints as the first day of 1980.
  const std::pair<uint32_t, const char*> texts[] = {
      {0, "01-01-80"}, {0x00210000u, "01-01-80"}, {packed, "02-29-00"}};
  for (auto [p, text] : texts) EXPECT_EQ(kiv::Date2Str(p), text);

  EXPECT_EQ(kiv::UnpackDateTime(kiv::PackTimeStr("03-07-99", "09:05")),
            (DateTimeRecord{1999, 3, 7, 9, 5, 0}));
  // Two-digit years below 80 belong to the 2000s, so 79 means 2079 and lies 99 years after the
  // packed base.
  EXPECT_EQ(kiv::UnpackDateTime(kiv::PackTimeStr("12-31-79", "23:59")),
            (DateTimeRecord{2079, 12, 31, 23, 59, 0}));

  EXPECT_EQ(
      InZone(nullptr,
             [] { EXPECT_EQ(kiv::Date2Unix(kiv::Unix2Date(951825600 + 59)), 951825600 + 58); }),
      "");
  EXPECT_EQ(
      InZone("CET-1",
             [] {
               // The packed form holds local time: 12:00 UTC is stored as 13:00 here, and
               // unpacking takes the hour off again.
               EXPECT_EQ(kiv::PackFileTime(951825600), kiv::PackDateTime({2000, 2, 29, 13, 0, 0}));
               EXPECT_EQ(kiv::UnpackFileTime(kiv::PackFileTime(951825600)), 951825600);
             }),
      "");
}

TEST(ClockTexts, MinutesTillAndFromAroundMidnight) {
  struct Case {
    int32_t hour, min;
    const char* time;
    int32_t till, from;
  };
  // Both counts wrap at midnight and add up to 1440 unless the times are equal: from 12:00 to
  // 11:59 is 1439 minutes ahead and 1 behind. An empty time counts as 00:00.
  const Case cases[] = {
      {23, 59, "00:00", 1, 1439}, {0, 0, "23:59", 1439, 1},  {12, 0, "12:00", 0, 0},
      {12, 0, "11:59", 1439, 1},  {12, 0, "12:01", 1, 1439}, {0, 1, "23:59", 1438, 2},
      {12, 0, "", 720, 720},
  };
  for (const Case& c : cases) {
    // The 30 seconds must not count: 23:59:30 is still one whole minute before 00:00.
    DateTimeRecord now{2000, 2, 29, c.hour, c.min, 30};
    EXPECT_EQ(kiv::MinsTillTime(c.time, now), c.till) << c.hour << ":" << c.min << " " << c.time;
    EXPECT_EQ(kiv::MinsFromTime(c.time, now), c.from) << c.hour << ":" << c.min << " " << c.time;
  }
  // 10000 lies above the 1439 that a real time of day can give at most, so callers can tell the
  // two apart.
  EXPECT_EQ(kiv::MinsTillTime("NONE"), 10000);
  EXPECT_EQ(kiv::MinsTillTime("none"), 10000);
}

TEST(ClockTexts, NowFormats) {
  const std::string full = kiv::TimeStr(true, true);
  ASSERT_EQ(full.size(), 11u);
  EXPECT_EQ(full[2], ':');
  EXPECT_EQ(full[5], ':');
  EXPECT_EQ(full[8], '.');
  EXPECT_EQ(kiv::TimeStr(false, false).size(), 5u);
  EXPECT_EQ(kiv::TimeStr(false, true).size(), 8u);
  EXPECT_EQ(kiv::DateStr().size(), 8u);
  EXPECT_EQ(kiv::DateStrY2k().size(), 10u);
  EXPECT_EQ(kiv::CurrentTime(0), 0);
  EXPECT_EQ(kiv::GetMicroTimer(), -1.0);
  const std::string day = kiv::DayOfWeek(true);
  bool known = false;
  // The result depends on the day the test runs, so it is only required to be one of the seven
  // names.
  for (int32_t i = 0; i < 7; ++i) known = known || day == kiv::WeekDayName(i);
  EXPECT_TRUE(known) << day;
  EXPECT_EQ(kiv::DayOfWeek(false).size(), 3u);
  int32_t h, m, s, hs;
  kiv::GetTime(h, m, s, hs);
  // Second 60 is let through because the C library allows it for a leap second.
  EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 61 && hs >= 0 && hs < 100);
}

TEST(ClockTexts, NowArithmeticStaysLocal) {
  // Whatever the table says about the zone, going through Unix time and back
  // gives local dates and times. Retried when the clock turns meanwhile.
  for (const char* tz : {"EST05EDT", "CET-1", "UTC"}) {
    EXPECT_EQ(InZone(tz,
                     [] {
                       for (int attempt = 0; attempt < 5; ++attempt) {
                         std::string before = kiv::TimeStr(false, false) + kiv::DateStr();
                         std::string now = kiv::MinsIsTime(0) + kiv::FutureDate(0);
                         std::string back = kiv::HistoryDate(0);
                         std::string after = kiv::TimeStr(false, false) + kiv::DateStr();
                         // The minute or the date turned between the two readings, so the texts in
                         // between may belong to either side and cannot be compared.
                         if (before != after) continue;
                         EXPECT_EQ(now, before);
                         EXPECT_EQ(back, kiv::DateStr());
                         EXPECT_EQ(kiv::DaysAgo(kiv::DateStr()), 0);
                         EXPECT_EQ(kiv::DaysToGo(kiv::FutureDate(3)), 3);
                         EXPECT_EQ(kiv::DaysAgo(kiv::HistoryDate(40)), 40);
                         return;
                       }
                     }),
              "")
        << tz;
  }
}

TEST(BoardDates, DaysAgoAndToGo) {
  const DateTimeRecord today{2000, 3, 1};
  // 28 February is two days back because 2000 has a 29th. Year 80 means 1980, 20 * 365 + 5 = 7305
  // days ago, while 79 means 2079 and so gives a negative count.
  const std::pair<const char*, int32_t> cases[] = {{"03-01-00", 0},    {"02-29-00", 1},
                                                   {"02-28-00", 2},    {"03-01-99", 366},
                                                   {"03-01-80", 7305}, {"03-01-79", -28854}};
  for (auto [date, ago] : cases) {
    EXPECT_EQ(kiv::DaysAgo(date, today), ago) << date;
    EXPECT_EQ(kiv::DaysToGo(date, today), -ago) << date;
  }
  // Year 00 is 2000 in both calls. The span from 28 February includes the leap day of 2000 and the
  // one from 1 March does not: 36524 - 36525 = -1.
  EXPECT_EQ(kiv::DaysAgo("03-01-00", {2100, 3, 1}) - kiv::DaysAgo("02-28-00", {2100, 2, 28}), -1);
}

TEST(BoardDates, UserAge) {
  const DateTimeRecord today{2024, 6, 15};
  // A birthday counts from the day itself, so 06-15 gives 14 and 06-16 still 13. The century
  // depends on today's date here: 10 is read as 2010 but 11 as 1911, which makes 113.
  const std::pair<const char*, int32_t> cases[] = {
      {"06-15-10", 14},  {"06-16-10", 13}, {"07-01-10", 13}, {"05-31-10", 14},
      {"06-15-11", 113}, {"02-29-00", 24}, {"01-01-30", 94}, {"", 0}};
  for (auto [birth, age] : cases) EXPECT_EQ(kiv::GetUserAge(birth, today), age) << birth;
  // A birth date after today gives 0, not a negative age.
  EXPECT_EQ(kiv::GetUserAge("06-15-10", {2005, 1, 1}), 0);
}

TEST(BoardDates, MonthNames) {
  // Only the three-letter forms are known, in any letter case; the full name gives 0, as does a
  // shorter text.
  const std::pair<const char*, int32_t> cases[] = {{"dec", 12},     {"JAN", 1}, {"Sep", 9},
                                                   {"December", 0}, {"Ja", 0},  {"", 0}};
  for (auto [name, num] : cases) EXPECT_EQ(kiv::MonthNameToNum(name), num) << name;
  EXPECT_EQ(kiv::MonthName(2), "February");
  EXPECT_EQ(kiv::MonthName(0), "Unknown");
  // The backslashes keep the question marks from being read as a trigraph.
  EXPECT_EQ(kiv::ShortMonthName(13), "?\?\?");
}

TEST(BoardDates, RaFormatDate) {
  struct Case {
    const char* date;
    int32_t format, window, defaultFormat;
    const char* text;
  };
  // The window chooses the century: with 0, year 14 is 2014 and 15 is 1915; with 1, 79 is 2079;
  // with 7, format 5 prints two digits only. Format 0 defers to defaultFormat, and formats 9 and
  // -1 print like 5. Month 13 keeps its place as question marks, but a zero or unreadable month,
  // or a zero day, gives an empty text.
  const Case cases[] = {
      {"03-07-99", 8, 0, 0, "07-Mar-1999"},
      {"03-07-14", 8, 0, 0, "07-Mar-2014"},
      {"03-07-15", 8, 0, 0, "07-Mar-1915"},
      {"03-07-79", 5, 1, 0, "07-03-2079"},
      {"03-07-80", 6, 3, 0, "03-07-1980"},
      {"03-07-99", 7, 2, 0, "1999-03-07"},
      {"03-07-99", 5, 7, 0, "07-03-99"},
      {"03-07-05", 5, 7, 0, "07-03-05"},
      {"03-07-99", 1, 0, 0, "07-03-99"},
      {"03-07-99", 2, 0, 0, "03-07-99"},
      {"03-07-99", 3, 0, 0, "99-03-07"},
      {"03-07-99", 4, 0, 0, "07-Mar-99"},
      {"03-07-99", 9, 0, 0, "07-03-1999"},
      {"03-07-99", -1, 0, 0, "07-03-1999"},
      {"03-07-99", 0, 0, 3, "99-03-07"},
      {"03-07-99", 0, 0, 0, "07-03-1999"},
      {"13-07-99", 8, 0, 0, "07-?\?\?-1999"},
      {"03-07-1999", 8, 0, 0, "07-Mar-1999"},
      {"", 1, 0, 0, ""},
      {"00-07-99", 1, 0, 0, ""},
      {"03-00-99", 1, 0, 0, ""},
      {"xx-07-99", 1, 0, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv::RaFormatDate(c.date, c.format, c.window, c.defaultFormat), c.text)
        << c.date << " format " << c.format << " window " << c.window;
  kiv::LanguageText language = [](int32_t n) { return std::string("L").append(std::to_string(n)); };
  EXPECT_EQ(kiv::RaFormatDate("03-07-99", 4, 0, 0, language), "07-L386-99");
}

TEST(BoardDates, TemplateFill) {
  const DateTimeRecord d{1999, 3, 7, 9, 5, 2};
  // Only the first place of each field is filled, so the second DD stays. Minutes are II because
  // MM is the month, and the hour is padded with a space, not a zero.
  const std::pair<const char*, const char*> cases[] = {
      {"DD NNN YY  HH:II:SS", "07 Mar 99   9:05:02"},
      {"yyyy-mm-dd hh:ii", "1999-03-07  9:05"},
      {"Date: YY/MM/DD", "Date: 99/03/07"},
      {"DD DD", "07 DD"},
      {"no fields", "no fields"},
      {"", ""},
  };
  for (auto [pattern, text] : cases) EXPECT_EQ(kiv::FillDateTemplate(pattern, d), text) << pattern;
  EXPECT_EQ(kiv::FillDateTemplate("NNN HH", {2000, 13, 1, 23, 0, 0}), "Unk 23");
}

TEST(BoardDates, NntpDates) {
  struct Case {
    const char* text;
    const char* date;
    const char* time;
  };
  // The weekday may be absent, the day may have one digit, and the year may come last after the
  // time. The zone is not applied: 09:05:02 +0100 stays 09:05:02.
  const Case cases[] = {
      {"Sun, 07 Mar 1999 09:05:02 +0100", "03-07-99", "09:05:02"},
      {"07 Mar 1999 09:05:02", "03-07-99", "09:05:02"},
      {"Sun Mar 07 09:05:02 1999", "03-07-99", "09:05:02"},
      {"Tue, 29-Feb-00 23:59:59 -0500", "02-29-00", "23:59:59"},
      {"Mon,\t1 jan 2001 00:00:00 GMT", "01-01-01", "00:00:00"},
      {"", "00-00-00", "00:00:00"},
      {"no date here", "00-00-00", "00:00:00"},
  };
  for (const Case& c : cases) {
    // Both start with junk, so the rows without a date prove that the outputs are overwritten with
    // zeros and not left alone.
    std::string date = "x", time = "y";
    kiv::NntpDateToString(c.text, date, time);
    EXPECT_EQ(date, c.date) << c.text;
    EXPECT_EQ(time, c.time) << c.text;
  }
}

TEST(BoardDates, SexAndOnOffNames) {
  // The built-in names are padded to seven characters, so they fill the same width; a code other
  // than 1 or 2 gives Unknown.
  const std::pair<int32_t, const char*> sexes[] = {
      {1, "Male   "}, {2, "Female "}, {0, "Unknown"}, {7, "Unknown"}};
  for (auto [code, name] : sexes) EXPECT_EQ(kiv::SexName(code), name) << code;
  kiv::LanguageText language = [](int32_t n) { return std::to_string(n); };
  // With a language the text comes from the callback, here its own number, and no padding is
  // added.
  EXPECT_EQ(kiv::SexName(1, language), "652");
  EXPECT_EQ(kiv::SexName(2, language), "653");
  EXPECT_EQ(kiv::SexName(3, language), "651");
  EXPECT_EQ(kiv::OnOffName(true), "ON");
  EXPECT_EQ(kiv::OnOffName(false), "OFF");
  EXPECT_EQ(kiv::OnOffName(true, language), "117");
  EXPECT_EQ(kiv::OnOffName(false, language), "118");
}

}  // namespace
