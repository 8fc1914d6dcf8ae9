// SPDX-License-Identifier: MIT
// Line settings as the UART holds them, to the termios a host tty gets.
#include <gtest/gtest.h>

#include "pc/host/wires/termios_map.h"
#include "tests/support/param_names.h"

namespace {

using pc::LineSettings;
using pc::Parity;

struct Row {
  uint16_t divisor;
  int data_bits;
  Parity parity;
  int stop_bits;
  speed_t speed;
  tcflag_t size;
  tcflag_t parity_flags;  // of PARENB | PARODD | CMSPAR
  bool two_stops;
  int clock = 1;  // the UART's clock multiple
};

// Every standard divisor from 300 to 115200 bauds, each size, parity and stop count.
const Row kRows[] = {
    {384, 8, Parity::None, 1, B300, CS8, 0, false},
    {192, 7, Parity::Odd, 1, B600, CS7, PARENB | PARODD, false},
    {96, 6, Parity::Even, 2, B1200, CS6, PARENB, true},
    {48, 5, Parity::Mark, 2, B2400, CS5, PARENB | PARODD | CMSPAR, true},
    {24, 8, Parity::Space, 1, B4800, CS8, PARENB | CMSPAR, false},
    {12, 7, Parity::Even, 1, B9600, CS7, PARENB, false},
    {6, 8, Parity::Odd, 2, B19200, CS8, PARENB | PARODD, true},
    {3, 5, Parity::None, 1, B38400, CS5, 0, false},
    {2, 6, Parity::Space, 2, B57600, CS6, PARENB | CMSPAR, true},
    {1, 8, Parity::Mark, 1, B115200, CS8, PARENB | PARODD | CMSPAR, false},
    // Rates a plain termios cannot ask for go to the nearest standard one.
    {1047, 8, Parity::None, 1, B110, CS8, 0, false},   // 110.03 bauds
    {5, 8, Parity::None, 1, B19200, CS8, 0, false},    // 23040: nearer 19200 than 38400
    {4, 8, Parity::None, 1, B38400, CS8, 0, false},    // 28800: nearer 38400 by ratio
    {0, 8, Parity::None, 1, B50, CS8, 0, false},       // 65536: under 2 bauds, never B0
    // A faster UART clock: the program's divisors at today's rates.
    {6, 8, Parity::None, 1, B57600, CS8, 0, false, 3},      // 19200 x 3
    {3, 8, Parity::None, 1, B115200, CS8, 0, false, 3},     // 38400 x 3
    {3, 7, Parity::Even, 1, B230400, CS7, PARENB, false, 6},
    {3, 8, Parity::None, 2, B460800, CS8, 0, true, 12},
    {3, 8, Parity::None, 1, B921600, CS8, 0, false, 24},
    {1, 8, Parity::None, 1, B4000000, CS8, 0, false, 64},   // 7372800: the top of the table
    {3, 8, Parity::None, 1, B230400, CS8, 0, false, 5},     // 192000: no code, nearest by ratio
};

class TermiosMap : public ::testing::TestWithParam<Row> {};

TEST_P(TermiosMap, SpeedSizeParityStops) {
  const Row& r = GetParam();
  termios base{};
  base.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | HUPCL;  // everything the line must clear
  base.c_lflag = ECHO;
  LineSettings line;
  line.divisor = r.divisor;
  line.data_bits = r.data_bits;
  line.parity = r.parity;
  line.stop_bits = r.stop_bits;
  line.clock = uint8_t(r.clock);

  termios t = pc::line_termios(base, line);
  EXPECT_EQ(cfgetospeed(&t), r.speed);
  EXPECT_EQ(cfgetispeed(&t), r.speed);
  EXPECT_EQ(t.c_cflag & CSIZE, r.size);
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), r.parity_flags);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, r.two_stops);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_TRUE(t.c_cflag & HUPCL) << "flags the line does not own are kept";
  EXPECT_EQ(t.c_lflag, tcflag_t(ECHO));
}

INSTANTIATE_TEST_SUITE_P(Lines, TermiosMap, ::testing::ValuesIn(kRows), [](const auto& i) {
  static constexpr char kParity[] = "NOEMS";
  const Row& r = i.param;
  return param_names::name("divisor", r.divisor, "clock", r.clock,
                           std::to_string(r.data_bits) + kParity[int(r.parity)] + std::to_string(r.stop_bits));
});

}  // namespace
