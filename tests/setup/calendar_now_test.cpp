// SPDX-License-Identifier: MIT
// The DOS clock as a seconds count: the machine's local date and time taken
// without adjustment, so in a fixed zone it is the UTC count plus the offset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "setup/calendar.h"

namespace {

struct Zone {
  const char* tz;
  int64_t eastOfUtc;  // seconds
};

class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(CalendarNow, LocalClockWithoutAdjustment) {
  const Zone zones[] = {{"UTC0", 0}, {"EST5", -5 * 3600}, {"JST-9", 9 * 3600}};
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    ZoneScope scope(zone.tz);
    int64_t before = int64_t(time(nullptr)) + zone.eastOfUtc;
    int64_t now = DT_NowSeconds();
    int64_t after = int64_t(time(nullptr)) + zone.eastOfUtc;
    // A second's slack either way: host clocks of different grain.
    EXPECT_LE(before - 1, now);
    EXPECT_LE(now, after + 1);
  }
}

}  // namespace
