// SPDX-License-Identifier: MIT
// Calendar arithmetic in the machine's word sizes: 16-bit signed fields,
// 32-bit unsigned counts, every sum that builds a count taken modulo 2^32.
#include "setup/calendar.h"

const int16_t DT_MonthLengths[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

namespace {

const uint32_t kCommonYearSeconds = 31536000;
const uint32_t kLeapYearSeconds = 31622400;
const uint32_t kDaySeconds = 86400;
const int16_t kEpochYear = 1970;
// The extra 1 offsets DT_DayOfYear, which counts from 1: for 1 January 1970, 719050 + 1 + 0 -
// 719051 = 0 days.
const int32_t kDaysBeforeEpoch = 719051;  // 365 * 1970 + 1

uint32_t DT_YearSeconds(int16_t year) {
  return DT_IsLeapYear(year) ? kLeapYearSeconds : kCommonYearSeconds;
}

// Sign-extends a 16-bit field and takes it modulo 2^32.
uint32_t DT_Wide(int16_t value) { return static_cast<uint32_t>(static_cast<int32_t>(value)); }

}  // namespace

int16_t DT_IsLeapYear(int16_t year) {
  if (year % 4 != 0) return 0;
  if (year % 100 != 0) return 1;
  if (year % 400 != 0) return 0;
  return 1;
}

int16_t DT_DayOfYear(int16_t month, int16_t day, int16_t year) {
  const int16_t* lengths = DT_MonthLengths[DT_IsLeapYear(year)];
  int16_t sum = day;
  for (int16_t i = 1; i < month; ++i) sum = static_cast<int16_t>(sum + lengths[i]);
  return sum;
}

uint32_t DT_ToSeconds(int16_t month, int16_t day, int16_t year, int16_t hour, int16_t minute,
                      int16_t second) {
  int16_t leapYears = 0;
  // Only the years before year are counted; the leap day of year itself comes in through
  // DT_DayOfYear. For 1 March 2000 there are 7, and 730000 + 61 + 7 - 719051 = 11017 days.
  for (int16_t y = kEpochYear; y < year; ++y)
    if (DT_IsLeapYear(y)) leapYears = static_cast<int16_t>(leapYears + 1);
  uint32_t days = static_cast<uint32_t>(365 * static_cast<int32_t>(year)) +
                  DT_Wide(DT_DayOfYear(month, day, year)) + DT_Wide(leapYears) -
                  static_cast<uint32_t>(kDaysBeforeEpoch);
  // Sign-extended fields in wrapping arithmetic let a negative field subtract: hour -1 gives 23:00
  // of the day before.
  return ((days * 24 + DT_Wide(hour)) * 60 + DT_Wide(minute)) * 60 + DT_Wide(second);
}

void DT_MonthDay(int16_t dayIndex, int16_t* month, int16_t* day, int16_t year) {
  const int16_t* lengths = DT_MonthLengths[DT_IsLeapYear(year)];
  // From here rest counts from 1, like the days of a month. Index 59 starts as 60 and is 29 after
  // January: that is 29 February in a leap year, while a common year takes off 28 more and gives 1
  // March.
  int16_t rest = static_cast<int16_t>(dayIndex + 1);
  for (int16_t i = 1; i <= 12; ++i) {
    if (lengths[i] >= rest) {
      *month = i;
      *day = rest;
      return;
    }
    rest = static_cast<int16_t>(rest - lengths[i]);
  }
  *month = 0;
  *day = 0;
}

void DT_FromSeconds(uint32_t seconds, int16_t* month, int16_t* day, int16_t* year, int16_t* hour,
                    int16_t* minute, int16_t* second) {
  *year = kEpochYear;  // the caller's field counts the years
  // The test includes equality because a full year's seconds already belong to the next year:
  // 31536000 is 1 January 1971, 00:00:00. What is left is under one year, so the day index below
  // fits 16 bits.
  while (seconds >= DT_YearSeconds(*year)) {
    seconds -= DT_YearSeconds(*year);
    *year = static_cast<int16_t>(*year + 1);
  }
  DT_MonthDay(static_cast<int16_t>(seconds / kDaySeconds), month, day, *year);
  uint32_t rest = seconds % kDaySeconds;
  *hour = static_cast<int16_t>(rest / 3600);
  rest %= 3600;
  *minute = static_cast<int16_t>(rest / 60);
  *second = static_cast<int16_t>(rest % 60);
}

// A congruence of Zeller's kind in 16-bit arithmetic; January and February
// count as months 13 and 14 of the year before.
int16_t DT_DayOfWeek(int16_t month, int16_t day, int16_t year) {
  if (month <= 2) {
    month = static_cast<int16_t>(month + 12);
    year = static_cast<int16_t>(year - 1);
  }
  int16_t next = static_cast<int16_t>(month + 1);
  int16_t sum = static_cast<int16_t>(day + 2 * next);
  sum = static_cast<int16_t>(sum + static_cast<int16_t>(6 * next) / 10);
  sum = static_cast<int16_t>(sum + year);
  sum = static_cast<int16_t>(sum + year / 4);
  sum = static_cast<int16_t>(sum - year / 100);
  sum = static_cast<int16_t>(sum + year / 400);
  // Remainder 1 is Sunday and 0 is Saturday, hence the shift. 1 January 2000 counts as month 13 of
  // 1999: 1 + 28 + 8 + 1999 + 499 - 19 + 4 = 2520, remainder 0, so 6.
  int16_t rest = static_cast<int16_t>(sum % 7);
  return rest == 0 ? 6 : static_cast<int16_t>(rest - 1);
}
