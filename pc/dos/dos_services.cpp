// SPDX-License-Identifier: MIT
// DOS services on the host: the date and time as local time, and program exit.
#include <stdlib.h>
#include <time.h>

#include "pc/pc.h"
#include "pc/host/resources/restore.h"

namespace {

tm local_now(long* nanoseconds) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tzset();  // localtime_r need not read TZ itself
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  if (nanoseconds) *nanoseconds = ts.tv_nsec;
  return t;
}

}  // namespace

void dos_get_date(dos_date* date) {
  tm t = local_now(nullptr);
  date->year = int16_t(t.tm_year + 1900);
  date->month = int16_t(t.tm_mon + 1);
  date->day = int16_t(t.tm_mday);
}

void dos_get_time(dos_time* time) {
  long ns = 0;
  tm t = local_now(&ns);
  time->hour = int16_t(t.tm_hour);
  time->minute = int16_t(t.tm_min);
  time->second = int16_t(t.tm_sec > 59 ? 59 : t.tm_sec);  // a leap second reads as :59, as DOS knew no :60
  time->hundredths = int16_t(ns / 10'000'000);
}

// The last frame is drawn, the I/O thread stopped, every terminal device put
// back and every pty link removed (pc::teardown) before the process ends.
void dos_exit(int status) {
  pc::teardown();
  exit(status);
}
