// SPDX-License-Identifier: MIT
// Calendar arithmetic: Gregorian dates and times against a 32-bit count of
// seconds since 1970-01-01 00:00:00. No time zone is ever applied, and no
// argument is checked: outside a routine's domain the arithmetic runs on.
#pragma once

#include <cstdint>

// Days of each month, by row DT_IsLeapYear(year) and column month (column 0 is 0).
extern const int16_t DT_MonthLengths[2][13];

int16_t DT_IsLeapYear(int16_t year);  // 1 leap, 0 common
int16_t DT_DayOfYear(int16_t month, int16_t day, int16_t year);  // 1 is 1 January
// Seconds since 1970-01-01 00:00:00, modulo 2^32; exact up to 2106-02-07 06:28:15.
uint32_t DT_ToSeconds(int16_t month, int16_t day, int16_t year, int16_t hour, int16_t minute,
                      int16_t second);
// Month and day of a zero-based day index within year; 0, 0 past the year's end.
void DT_MonthDay(int16_t dayIndex, int16_t* month, int16_t* day, int16_t year);
void DT_FromSeconds(uint32_t seconds, int16_t* month, int16_t* day, int16_t* year, int16_t* hour,
                    int16_t* minute, int16_t* second);
int16_t DT_DayOfWeek(int16_t month, int16_t day, int16_t year);  // 0 Sunday .. 6 Saturday
// The DOS clock's local date and time, as a seconds count without adjustment.
uint32_t DT_NowSeconds();
