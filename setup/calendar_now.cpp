// SPDX-License-Identifier: MIT
// The DOS clock as a seconds count. Kept apart from the arithmetic so that a
// program that never reads the clock does not pull in the clock service.
#include "pc/pc.h"
#include "setup/calendar.h"

// The date is asked first, then the time. A reading that straddles midnight
// would pair the old date with the new day's time, almost a day early, so
// the date is asked again and the time taken anew when it has moved on.
uint32_t DT_NowSeconds() {
  dos_date date;
  dos_time time;
  dos_get_date(&date);
  dos_get_time(&time);
  dos_date after;
  dos_get_date(&after);
  if (after.year != date.year || after.month != date.month || after.day != date.day) {
    date = after;
    dos_get_time(&time);
  }
  return DT_ToSeconds(date.month, date.day, date.year, time.hour, time.minute, time.second);
}
