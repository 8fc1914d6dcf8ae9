// SPDX-License-Identifier: MIT
// The door's reckoning that needs neither DOS nor the BIOS: where the text
// screen is, what the environment block holds, and the local time a file's
// directory entry is given. Plain functions of their arguments, in 32-bit
// arithmetic at most, so the host's tests can run them too.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace door {

// ---- the text screen -------------------------------------------------------

// A monochrome adapter (video mode 7) keeps its text at B000, a colour one at B800.
constexpr uint16_t text_segment(uint8_t video_mode) { return video_mode == 7 ? 0xB000 : 0xB800; }

// ---- the environment block -------------------------------------------------
// Strings of NAME=value, each ended by a zero, and one more zero after the
// last (with no strings, that zero is the block's first byte); from DOS 3
// on a word count of further strings follows, then the program's full path.
// read(offset) gives the block's byte at offset, below limit.

template <class Read>
uint16_t env_strings_end(Read read, uint16_t limit) {
  uint16_t at = 0;
  while (at < limit && read(at) != 0) {
    while (at < limit && read(at) != 0) ++at;
    ++at;  // its zero
  }
  return at;  // at the closing zero
}

// Copies the string at offset at, at most size - 1 bytes of it, and a zero;
// true when the whole string fitted.
template <class Read>
bool copy_string(Read read, uint16_t at, uint16_t limit, char* out, size_t size) {
  size_t n = 0;
  for (; at < limit && n + 1 < size; ++at, ++n) {
    uint8_t c = read(at);
    if (c == 0) break;
    out[n] = char(c);
  }
  out[n] = 0;
  return at < limit && read(at) == 0;
}

// The program's path; false (out empty) when the block has none (before DOS
// 3) or it does not fit out.
template <class Read>
bool program_path(Read read, uint16_t limit, char* out, size_t size) {
  out[0] = 0;
  uint32_t at = uint32_t(env_strings_end(read, limit)) + 1;
  if (at + 2 >= limit) return false;
  uint16_t count = uint16_t(read(uint16_t(at)) | (read(uint16_t(at + 1)) << 8));
  if (count == 0) return false;
  if (copy_string(read, uint16_t(at + 2), limit, out, size) && out[0]) return true;
  out[0] = 0;
  return false;
}

// The start of the value of the variable name (upper case, as DOS stores
// names), cut to fit out; false when there is no such variable.
template <class Read>
bool env_value(Read read, uint16_t limit, const char* name, char* out, size_t size) {
  out[0] = 0;
  uint16_t at = 0;
  while (at < limit && read(at) != 0) {
    uint16_t i = 0;
    while (name[i] && at + i < limit && read(uint16_t(at + i)) == uint8_t(name[i])) ++i;
    if (!name[i] && at + i < limit && read(uint16_t(at + i)) == '=') {
      copy_string(read, uint16_t(at + i + 1), limit, out, size);
      return true;
    }
    while (at < limit && read(at) != 0) ++at;
    ++at;
  }
  return false;
}

// ---- the calendar ------------------------------------------------------------

constexpr bool leap_year(uint16_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

inline uint16_t month_length(uint16_t year, uint8_t month) {  // month from 1
  static const uint8_t kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return uint16_t(kLength[month - 1] + (month == 2 && leap_year(year) ? 1 : 0));
}

struct Date {
  uint16_t year;
  uint8_t month, day;  // from 1
};

// Days since 1970-01-01 as a date.
inline Date civil(uint32_t days) {
  Date d{1970, 1, 1};
  for (uint16_t length; days >= (length = leap_year(d.year) ? 366 : 365); ++d.year) days -= length;
  for (uint16_t length; days >= (length = month_length(d.year, d.month)); ++d.month) days -= length;
  d.day = uint8_t(days + 1);
  return d;
}

// A date as days since 1970-01-01 (from 1970 on).
inline uint32_t day_number(uint16_t year, uint8_t month, uint8_t day) {
  uint32_t days = 0;
  for (uint16_t y = 1970; y < year; ++y) days += leap_year(y) ? 366 : 365;
  for (uint8_t m = 1; m < month; ++m) days += month_length(year, m);
  return days + day - 1;
}

constexpr uint8_t weekday(uint32_t days) { return uint8_t((days + 4) % 7); }  // 0 Sunday; 1970-01-01 a Thursday

// ---- the zone of TZ and a file's stamp -------------------------------------
// TZ is a zone name of three letters, the hours west of UTC (a minus sign
// for east of it), and optionally three letters naming a daylight-saving
// zone (what follows those is not read). Missing, empty or not of that form,
// it is PST8PDT.

struct Zone {
  int32_t west;   // seconds west of UTC
  bool daylight;  // a daylight-saving zone is named
};

constexpr bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }

inline Zone zone_of(const char* tz) {
  const Zone kDefault{8 * 3600, true};
  if (!tz || !letter(tz[0]) || !letter(tz[1]) || !letter(tz[2])) return kDefault;
  const char* p = tz + 3;
  bool east = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!digit(*p)) return kDefault;
  int32_t hours = *p++ - '0';
  if (digit(*p)) hours = hours * 10 + (*p++ - '0');
  if (hours > 24) return kDefault;
  bool daylight = letter(p[0]) && letter(p[1]) && letter(p[2]);
  return Zone{(east ? -hours : hours) * 3600, daylight};
}

// Daylight saving time runs from 02:00 on the first Sunday in April to 02:00
// daylight time (01:00 standard) on the last Sunday in October; standard is
// the local standard time in seconds since 1970.
inline bool daylight_saving(uint32_t standard) {
  uint16_t year = civil(standard / 86400).year;
  uint32_t april = day_number(year, 4, 1);
  uint32_t october = day_number(year, 10, 31);
  uint32_t start = (april + (7 - weekday(april)) % 7) * 86400 + 2 * 3600;
  uint32_t end = (october - weekday(october)) * 86400 + 1 * 3600;
  return standard >= start && standard < end;
}

struct Stamp {
  uint16_t date;  // (year - 1980) << 9 | month << 5 | day
  uint16_t time;  // hours << 11 | minutes << 5 | seconds / 2
};

// The directory entry's words for a time in seconds since 1970 UTC, in the
// zone's local time; false when that local time is outside what the words
// hold (1980 to 2107).
inline bool dos_stamp(uint32_t utc, Zone zone, Stamp* out) {
  const uint32_t kSeconds1980 = 315532800;
  uint32_t local = utc - uint32_t(zone.west);  // modulo 2^32: checked below
  if (zone.west >= 0 ? utc < uint32_t(zone.west) : local < utc) return false;
  if (zone.daylight && daylight_saving(local)) {
    if (local + 3600 < local) return false;
    local += 3600;
  }
  if (local < kSeconds1980) return false;
  Date d = civil(local / 86400);
  uint32_t rest = local % 86400;
  out->date = uint16_t(((d.year - 1980) << 9) | (d.month << 5) | d.day);
  out->time = uint16_t(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
  return true;
}

}  // namespace door
