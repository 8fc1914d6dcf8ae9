// SPDX-License-Identifier: MIT
// A line's rate on a real pty: the slave reports the rate it was given, a
// standard one through its speed code, any other through termios2.
#include "pc/host/wires/line_speed.h"

#include <gtest/gtest.h>

#include "pc/host/wires/exact_speed.h"
#include "pc/host/wires/pty_wire.h"
#include "pc/host/wires/termios_map.h"
#include "tests/support/host_test_util.h"
#include "tests/support/param_names.h"
#include "tests/support/refusing_device.h"

namespace {

constexpr speed_t kNoCode = 0;

struct Rate {
  uint16_t divisor;
  int clock;
  speed_t code;    // what tcgetattr reports; kNoCode: none of the standard ones
  unsigned bauds;  // what termios2 reports
  uint32_t rate = 0;  // a line set to a rate: the divisor does not count
};

const Rate kRates[] = {
    {12, 1, B9600, 9600},        {3, 1, B38400, 38400},        {6, 3, B57600, 57600},
    {3, 3, B115200, 115200},     {3, 6, B230400, 230400},      {3, 12, B460800, 460800},
    {3, 24, B921600, 921600},    {1, 32, kNoCode, 3686400},  // no code: the pty takes the exact rate
    {3, 5, kNoCode, 192000},      {5, 1, kNoCode, 23040},
    {12, 1, kNoCode, 250000, 250000}, {48, 1, kNoCode, 74880, 74880},
    {12, 1, B3000000, 3000000, 3000000}, {3, 1, B1000000, 1000000, 1000000},
};

pc::LineSettings line_at(const Rate& r) {
  pc::LineSettings s;
  s.divisor = r.divisor;
  s.clock = uint8_t(r.clock);
  s.rate = r.rate;
  return s;
}

class LineSpeed : public ::testing::TestWithParam<Rate> {};

TEST_P(LineSpeed, ThePtyReportsTheRateItWasSet) {
  const Rate& r = GetParam();
  host_test::PtyPair pty;
  ASSERT_GE(pty.slave, 0);
  termios base{};
  ASSERT_EQ(tcgetattr(pty.slave, &base), 0);
  pc::LineSettings s = line_at(r);
  pc::LineResult got = pc::apply_line(pty.slave, pc::line_termios(base, s), s);
  EXPECT_TRUE(got.ok()) << got.error << " asked " << got.asked << " running " << got.running;
  EXPECT_EQ(got.asked, r.bauds);
  EXPECT_EQ(pc::read_bauds(pty.slave), r.bauds);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  if (r.code == kNoCode) EXPECT_EQ(pc::speed_bauds(cfgetospeed(&t)), 0u);
  else EXPECT_EQ(cfgetospeed(&t), r.code);
}

INSTANTIATE_TEST_SUITE_P(Rates, LineSpeed, ::testing::ValuesIn(kRates),
                         [](const auto& i) { return param_names::name(i.param.bauds, "bauds"); });

// What the program's thread programs reaches the pty's slave at once.
TEST(LineSpeed, PtyWireGivesItsSlaveTheRate) {
  std::string reason;
  auto w = pc::open_pty("", reason);
  ASSERT_TRUE(w) << reason;
  for (const Rate& r : {kRates[3], kRates[6], kRates[8], kRates[10], kRates[11], kRates[0]}) {
    w->set_line(line_at(r));
    EXPECT_EQ(pc::read_bauds(w->line_fd()), r.bauds) << "divisor " << r.divisor << " clock " << r.clock;
  }
}

// A device that reports another rate than asked has not taken it.
TEST(LineSpeed, AnotherRateReportedIsARefusal) {
  EXPECT_TRUE((pc::LineResult{0, 921600, 921600}).ok());
  EXPECT_TRUE((pc::LineResult{0, 921600, 0}).ok()) << "a device that cannot say is taken at its word";
  EXPECT_TRUE((pc::LineResult{0, 115200, 115384}).ok()) << "within a frame's tolerance";
  EXPECT_FALSE((pc::LineResult{0, 921600, 115200}).ok());
  EXPECT_FALSE((pc::LineResult{EINVAL, 921600, 0}).ok());
}

// Devices that do not run at the line's rate, and what is said of them: the
// line's rate always, the rate tried where that was another.
struct Refusal {
  const char* name;
  refusing::Driver driver;
  uint16_t divisor;
  int clock;
  const char* said;  // "": taken
  int error;
};

const Refusal kRefusals[] = {
    {"below_the_top", {.top = 38400, .says_no = true}, 3, 1, "", 0},
    {"standard_rate_said_no", {.top = 38400, .says_no = true}, 3, 24, "cannot set 921600 bauds on", EINVAL},
    {"nearest_standard_said_no", {.top = 38400, .says_no = true}, 3, 4, "cannot set 153600 bauds (tried 115200) on",
     EINVAL},
    {"exact_rate_said_no", {.top = 60000, .says_no = true}, 3, 2, "cannot set 76800 bauds on", EINVAL},
    {"standard_rate_read_back_wrong", {.top = 38400}, 3, 24, "921600 bauds refused: running at 9600 on", 0},
    {"exact_rate_read_back_wrong", {.top = 38400}, 3, 4, "153600 bauds refused: running at 9600 on", 0},
    {"exact_rate_read_back_as_standard", {.exact_as_standard = true}, 16, 1,
     "7200 bauds refused: running at 9600 on", 0},
    {"standard_rate_of_such_a_device", {.exact_as_standard = true}, 12, 1, "", 0},
};

class RefusedRate : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedRate, TheLinesRateIsNamed) {
  const Refusal& c = GetParam();
  host_test::PtyPair pty;
  ASSERT_GE(pty.slave, 0);
  refusing::Driven device(pty.slave, c.driver);
  termios base{};
  ASSERT_EQ(tcgetattr(pty.slave, &base), 0);
  pc::LineSettings s = line_at({c.divisor, c.clock, 0, 0});
  pc::LineResult got = pc::apply_line(pty.slave, pc::line_termios(base, s), s);
  char said[96];
  pc::line_problem(got, said);
  EXPECT_STREQ(said, c.said);
  EXPECT_EQ(got.ok(), !*c.said);
  EXPECT_EQ(got.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Devices, RefusedRate, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
