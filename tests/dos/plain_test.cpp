// SPDX-License-Identifier: MIT
// The real-PC door's reckoning, run on the host: the file stamp in the zone
// TZ names, the environment block's strings and path, the text screen's
// memory. (DOSBox stores no stamp, and shows neither a monochrome adapter's
// memory nor an environment without strings to the program as a real DOS can.)
#include <gtest/gtest.h>

#include <string>

#include "realpc/plain.h"

namespace {

const uint32_t kSetupStamp = 662688000 + 25200;  // 1991-01-01 07:00:00 UTC

struct StampCase {
  const char* name;
  const char* tz;
  uint32_t utc;
  bool stored;
  uint16_t date, time;
};

constexpr uint16_t Date(int y, int m, int d) { return uint16_t(((y - 1980) << 9) | (m << 5) | d); }
constexpr uint16_t Time(int h, int m, int s) { return uint16_t((h << 11) | (m << 5) | (s / 2)); }

// 1991: daylight saving time from 7 April, 02:00 PST, to 27 October, 02:00 PDT.
const StampCase kStamps[] = {
    {"unset", nullptr, kSetupStamp, true, 0x159F, 0xB800},
    {"empty", "", kSetupStamp, true, 0x159F, 0xB800},
    {"PST8PDT", "PST8PDT", kSetupStamp, true, 0x159F, 0xB800},
    {"EST5", "EST5", kSetupStamp, true, Date(1991, 1, 1), Time(2, 0, 0)},
    {"MST7", "MST7", kSetupStamp, true, Date(1991, 1, 1), Time(0, 0, 0)},
    {"UTC0", "UTC0", kSetupStamp, true, 0x1621, 0x3800},
    {"east_CET_1CEST", "CET-1CEST", kSetupStamp, true, Date(1991, 1, 1), Time(8, 0, 0)},
    {"plus_sign", "EST+5", kSetupStamp, true, Date(1991, 1, 1), Time(2, 0, 0)},
    {"two_digits", "XXX11", kSetupStamp, true, Date(1990, 12, 31), Time(20, 0, 0)},
    {"not_a_zone", "5", kSetupStamp, true, 0x159F, 0xB800},
    {"no_hours", "EST", kSetupStamp, true, 0x159F, 0xB800},
    {"summer_PDT", "PST8PDT", 678369600, true, Date(1991, 7, 1), Time(5, 0, 0)},  // 12:00 UTC
    {"summer_EST5_no_daylight", "EST5", 678369600, true, Date(1991, 7, 1), Time(7, 0, 0)},
    {"before_start", "PST8PDT", 671018398, true, Date(1991, 4, 7), Time(1, 59, 58)},
    {"at_start", "PST8PDT", 671018400, true, Date(1991, 4, 7), Time(3, 0, 0)},
    {"before_end", "PST8PDT", 688553998, true, Date(1991, 10, 27), Time(1, 59, 58)},
    {"at_end", "PST8PDT", 688554000, true, Date(1991, 10, 27), Time(1, 0, 0)},
    {"odd_second_rounds_down", "UTC0", kSetupStamp + 3, true, 0x1621, Time(7, 0, 2)},
    {"local_before_1980", "PST8PDT", 315532800, false, 0, 0},
    {"first_local_1980", "UTC0", 315532800, true, Date(1980, 1, 1), Time(0, 0, 0)},
    {"before_the_zone_offset", "PST8", 3600, false, 0, 0},
    {"last_count", "UTC0", 0xFFFFFFFF, true, Date(2106, 2, 7), Time(6, 28, 14)},
    {"east_past_the_last_count", "CET-1", 0xFFFFFFFF, false, 0, 0},
};

class Stamp : public testing::TestWithParam<StampCase> {};

TEST_P(Stamp, DirectoryWords) {
  const StampCase& c = GetParam();
  door::Stamp s{0, 0};
  ASSERT_EQ(door::dos_stamp(c.utc, door::zone_of(c.tz), &s), c.stored);
  if (!c.stored) return;
  EXPECT_EQ(s.date, c.date) << std::hex << s.date;
  EXPECT_EQ(s.time, c.time) << std::hex << s.time;
}

INSTANTIATE_TEST_SUITE_P(Zones, Stamp, testing::ValuesIn(kStamps),
                         [](const auto& info) { return std::string(info.param.name); });

// An environment block as DOS lays it out, read as the door reads it.
struct Block {
  std::string bytes;
  uint16_t limit() const { return uint16_t(bytes.size()); }
  uint8_t operator()(uint16_t at) const { return uint8_t(bytes.at(at)); }
};

Block Env(const std::string& strings, const std::string& after) {
  return Block{strings + std::string(1, '\0') + after};
}

struct PathCase {
  const char* name;
  Block block;
  bool found;
  std::string path;
};

const std::string kCount1("\x01\x00", 2);

const PathCase kPaths[] = {
    {"strings", Env(std::string("PATH=C:\\\0COMSPEC=C:\\COMMAND.COM\0", 32), kCount1 + "C:\\CROSSTAP.COM" + '\0'),
     true, "C:\\CROSSTAP.COM"},
    {"no_strings", Env("", kCount1 + "C:\\CROSSTAP.COM" + '\0'), true, "C:\\CROSSTAP.COM"},
    {"one_byte_string", Env(std::string("A\0", 2), kCount1 + "B:\\X.COM" + '\0'), true, "B:\\X.COM"},
    {"no_count_before_dos_3", Env(std::string("A=1\0", 4), ""), false, ""},
    {"count_zero", Env("", std::string("\0\0", 2) + "C:\\X.COM" + '\0'), false, ""},
    {"path_without_its_zero", Env("", kCount1 + "C:\\X.COM"), false, ""},
    {"path_too_long", Env("", kCount1 + std::string(40, 'P') + '\0'), false, ""},
    {"empty_path", Env("", kCount1 + '\0'), false, ""},
    {"strings_never_end", Block{std::string("A=1\0B=2", 7)}, false, ""},
};

class ProgramPath : public testing::TestWithParam<PathCase> {};

TEST_P(ProgramPath, AfterTheStrings) {
  const PathCase& c = GetParam();
  char out[32];
  EXPECT_EQ(door::program_path(c.block, c.block.limit(), out, sizeof out), c.found);
  EXPECT_EQ(std::string(out), c.path);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ProgramPath, testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

struct ValueCase {
  const char* name;
  Block block;
  bool found;
  std::string value;
};

const ValueCase kValues[] = {
    {"first", Env(std::string("TZ=EST5\0PATH=C:\\\0", 17), kCount1 + "C:\\X.COM" + '\0'), true, "EST5"},
    {"later", Env(std::string("PATH=C:\\\0TZ=UTC0\0", 17), kCount1 + "C:\\X.COM" + '\0'), true, "UTC0"},
    {"empty", Env(std::string("TZ=\0", 4), ""), true, ""},
    {"missing", Env(std::string("PATH=C:\\\0", 9), ""), false, ""},
    {"longer_name_is_another", Env(std::string("TZX=EST5\0", 9), ""), false, ""},
    {"the_path_is_no_string", Env("", kCount1 + "TZ=EST5" + '\0'), false, ""},
    {"cut_to_fit", Env(std::string("TZ=EST5EDT,M3.2.0,M11.1.0\0", 26), ""), true, "EST5EDT,M3.2.0,"},
};

class EnvironmentValue : public testing::TestWithParam<ValueCase> {};

TEST_P(EnvironmentValue, ByName) {
  const ValueCase& c = GetParam();
  char out[16];
  EXPECT_EQ(door::env_value(c.block, c.block.limit(), "TZ", out, sizeof out), c.found);
  EXPECT_EQ(std::string(out), c.value);
}

INSTANTIATE_TEST_SUITE_P(Blocks, EnvironmentValue, testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextScreen, MonochromeModeAtB000ColourAtB800) {
  const struct {
    uint8_t mode;
    uint16_t segment;
  } cases[] = {{7, 0xB000}, {3, 0xB800}, {2, 0xB800}, {1, 0xB800}, {0x0F, 0xB800}};
  for (auto c : cases) EXPECT_EQ(door::text_segment(c.mode), c.segment) << int(c.mode);
}

}  // namespace
