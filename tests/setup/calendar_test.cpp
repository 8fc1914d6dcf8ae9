// SPDX-License-Identifier: MIT
// Calendar arithmetic: the documented corner cases, then whole-range sweeps
// against the C library's UTC conversions and an independent day count.
#include "setup/calendar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>

namespace {

// Zero-padded like the strftime text in Utc, so the two can be compared as strings.
std::string Date(int16_t month, int16_t day, int16_t year) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::string FromSeconds(uint32_t seconds) {
  // The -1 values make a field that the call leaves unset show up in the text.
  int16_t month = -1, day = -1, year = -1, hour = -1, minute = -1, second = -1;
  DT_FromSeconds(seconds, &month, &day, &year, &hour, &minute, &second);
  char text[32];
  std::snprintf(text, sizeof text, " %02d:%02d:%02d", hour, minute, second);
  return Date(month, day, year) + text;
}

// The index counts from 0: January and February 1991 have 59 days, so index 59 is 1 March, while
// in 1992 it is 29 February.
std::string MonthDay(int16_t index, int16_t year) {
  int16_t month = -1, day = -1;
  DT_MonthDay(index, &month, &day, year);
  return std::to_string(month) + "/" + std::to_string(day);
}

// The call sits in a lambda so that it runs inside the test and not while globals are initialized.
// Results are text, so counts, dates and month/day pairs share one table.
struct Edge {
  const char* call;
  std::function<std::string()> result;
  std::string want;
};

// Unsigned, so that counts above 2147483647 print as they are.
std::string N(uint32_t value) { return std::to_string(value); }

// Fields out of range carry over instead of being refused: day 0 of January 1991 is 86400 seconds
// before the 1st, 29 February 1991 equals 1 March, and month 13 is the next January. The count is
// modulo 2^32, so the second after 4294967295 is 0. DayOfYear counts from 1 but MonthDay from 0,
// and an index past the year's end gives 0/0. Weekdays count from Sunday as 0.
const Edge kEdges[] = {
    {"ToSeconds 1970-01-01", [] { return N(DT_ToSeconds(1, 1, 1970, 0, 0, 0)); }, "0"},
    {"ToSeconds 1991-01-01", [] { return N(DT_ToSeconds(1, 1, 1991, 0, 0, 0)); }, "662688000"},
    {"ToSeconds 1990-12-31 23:59:59", [] { return N(DT_ToSeconds(12, 31, 1990, 23, 59, 59)); },
     "662687999"},
    {"ToSeconds 2000-03-01", [] { return N(DT_ToSeconds(3, 1, 2000, 0, 0, 0)); }, "951868800"},
    {"ToSeconds hour 24", [] { return N(DT_ToSeconds(1, 1, 1991, 24, 0, 0)); }, "662774400"},
    {"ToSeconds 1991-01-02", [] { return N(DT_ToSeconds(1, 2, 1991, 0, 0, 0)); }, "662774400"},
    {"ToSeconds day 0", [] { return N(DT_ToSeconds(1, 0, 1991, 0, 0, 0)); }, "662601600"},
    {"ToSeconds 29 Feb of a common year", [] { return N(DT_ToSeconds(2, 29, 1991, 0, 0, 0)); },
     "667785600"},
    {"ToSeconds month 13", [] { return N(DT_ToSeconds(13, 1, 1991, 0, 0, 0)); }, "694224000"},
    {"ToSeconds 2038-01-19 03:14:08", [] { return N(DT_ToSeconds(1, 19, 2038, 3, 14, 8)); },
     "2147483648"},
    {"ToSeconds last second", [] { return N(DT_ToSeconds(2, 7, 2106, 6, 28, 15)); },
     "4294967295"},
    {"ToSeconds wraps after it", [] { return N(DT_ToSeconds(2, 7, 2106, 6, 28, 16)); }, "0"},
    {"FromSeconds 0", [] { return FromSeconds(0); }, "1970-01-01 00:00:00"},
    {"FromSeconds last", [] { return FromSeconds(4294967295u); }, "2106-02-07 06:28:15"},
    {"FromSeconds leap day", [] { return FromSeconds(951782400); }, "2000-02-29 00:00:00"},
    {"FromSeconds 1991", [] { return FromSeconds(662688000); }, "1991-01-01 00:00:00"},
    {"DayOfYear 1991-12-31", [] { return N(DT_DayOfYear(12, 31, 1991)); }, "365"},
    {"DayOfYear 1992-12-31", [] { return N(DT_DayOfYear(12, 31, 1992)); }, "366"},
    {"DayOfYear 1900-03-01", [] { return N(DT_DayOfYear(3, 1, 1900)); }, "60"},
    {"DayOfYear 2000-03-01", [] { return N(DT_DayOfYear(3, 1, 2000)); }, "61"},
    {"MonthDay 59 in 1991", [] { return MonthDay(59, 1991); }, "3/1"},
    {"MonthDay 59 in 1992", [] { return MonthDay(59, 1992); }, "2/29"},
    {"MonthDay 364 in 1991", [] { return MonthDay(364, 1991); }, "12/31"},
    {"MonthDay 365 in 1991", [] { return MonthDay(365, 1991); }, "0/0"},
    {"MonthDay 365 in 1992", [] { return MonthDay(365, 1992); }, "12/31"},
    {"MonthDay 366 in 1992", [] { return MonthDay(366, 1992); }, "0/0"},
    {"MonthDay -1 in 1991", [] { return MonthDay(-1, 1991); }, "1/0"},
    {"DayOfWeek 1991-01-01", [] { return N(DT_DayOfWeek(1, 1, 1991)); }, "2"},
    {"DayOfWeek 1970-01-01", [] { return N(DT_DayOfWeek(1, 1, 1970)); }, "4"},
    {"DayOfWeek 2000-01-01", [] { return N(DT_DayOfWeek(1, 1, 2000)); }, "6"},
    {"DayOfWeek 2000-02-29", [] { return N(DT_DayOfWeek(2, 29, 2000)); }, "2"},
    {"DayOfWeek 0001-01-01", [] { return N(DT_DayOfWeek(1, 1, 1)); }, "1"},
    {"IsLeapYear 1900", [] { return N(DT_IsLeapYear(1900)); }, "0"},
    {"IsLeapYear 1991", [] { return N(DT_IsLeapYear(1991)); }, "0"},
    {"IsLeapYear 2100", [] { return N(DT_IsLeapYear(2100)); }, "0"},
    {"IsLeapYear 1992", [] { return N(DT_IsLeapYear(1992)); }, "1"},
    {"IsLeapYear 2000", [] { return N(DT_IsLeapYear(2000)); }, "1"},
};

TEST(Calendar, EdgeCases) {
  for (const Edge& edge : kEdges) EXPECT_EQ(edge.result(), edge.want) << edge.call;
}

TEST(Calendar, MonthLengthsTable) {
  const int16_t common[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int month = 0; month <= 12; ++month) {
    EXPECT_EQ(DT_MonthLengths[0][month], common[month]) << month;
    // Row 1 is for leap years and differs from row 0 in February alone; entry 0 is a zero, so
    // months index directly.
    EXPECT_EQ(DT_MonthLengths[1][month], common[month] + (month == 2)) << month;
  }
}

std::string Utc(time_t seconds) {
  struct tm fields;
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

// Every day of the exact range: the date's count, its inverse and its weekday
// agree with the C library's UTC calendar.
TEST(Calendar, EveryDayAgreesWithTheCLibrary) {
  // The largest 32-bit count. The loop variable is a time_t, which has to be wider than 32 bits
  // here: the last midnight is 4294944000, and adding a day must pass the limit, not wrap to a
  // small value.
  const time_t last = 4294967295;
  for (time_t t = 0; t <= last; t += 86400) {
    struct tm fields;
    gmtime_r(&t, &fields);
    // The C library counts months from 0 and years from 1900.
    int16_t month = int16_t(fields.tm_mon + 1), day = int16_t(fields.tm_mday);
    int16_t year = int16_t(fields.tm_year + 1900);
    ASSERT_EQ(DT_ToSeconds(month, day, year, 0, 0, 0), uint32_t(t)) << Utc(t);
    // tm_yday starts at 0 and DT_DayOfYear at 1.
    ASSERT_EQ(DT_DayOfYear(month, day, year), fields.tm_yday + 1) << Utc(t);
    ASSERT_EQ(DT_DayOfWeek(month, day, year), fields.tm_wday) << Utc(t);
    ASSERT_EQ(FromSeconds(uint32_t(t)), Utc(t));
  }
}

// The daily sweep converts midnights only; these values exercise the hour, minute and second as
// well.
TEST(Calendar, RandomSecondsAgreeWithTheCLibrary) {
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 random(1991);
  for (int n = 0; n < 20000; ++n) {
    uint32_t seconds = random();
    time_t t = seconds;
    struct tm f;
    gmtime_r(&t, &f);
    ASSERT_EQ(FromSeconds(seconds), Utc(t));
    ASSERT_EQ(DT_ToSeconds(int16_t(f.tm_mon + 1), int16_t(f.tm_mday), int16_t(f.tm_year + 1900),
                           int16_t(f.tm_hour), int16_t(f.tm_min), int16_t(f.tm_sec)),
              seconds)
        << Utc(t);
    // Checks the library's own round trip. It comes last because timegm may rewrite the fields it
    // is given.
    EXPECT_EQ(uint32_t(timegm(&f)), seconds);
  }
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, counted by eras
// of 400 years (independent of the routine under test).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years run from March here, so January and February belong to the year before and the leap day
  // falls at the end.
  year -= month <= 2;
  // Rounds down for negative years too, where plain division would round toward zero; yearOfEra
  // thus stays within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // March is month 0 and February month 11. The fraction gives the days before the month: for 29
  // February (153 * 11 + 2) / 5 = 337, plus 28 is day 365.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 is the count at 1970-01-01: year 1969 gives era 4, year 369
  // and day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// Uses its own table and leap rule, not DT_MonthLengths, so that an error there cannot hide here.
int DaysIn(int year, int month) {
  static const int lengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return lengths[month] + (month == 2 && leap);
}

// Correct for every date up to the end of the year 26319, where the 16-bit
// sum still fits.
TEST(Calendar, DayOfWeekFromTheYearOne) {
  for (int year = 1; year <= 26319; ++year)
    for (int month = 1; month <= 12; ++month) {
      const int days = DaysIn(year, month);
      for (int day = 1; day <= days; ++day) {
        // Day 0 was a Thursday, hence + 4. The remainder of a negative count is negative, so 7 is
        // added and taken out again: 0001-01-01 is day -719162, which gives -6 and then 1, a
        // Monday.
        int64_t weekday = ((DaysFromCivil(year, month, day) + 4) % 7 + 7) % 7;  // 1970-01-01: Thu
        ASSERT_EQ(DT_DayOfWeek(int16_t(month), int16_t(day), int16_t(year)), weekday)
            << Date(int16_t(month), int16_t(day), int16_t(year));
      }
    }
}

}  // namespace
