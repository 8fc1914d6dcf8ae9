// SPDX-License-Identifier: MIT
// The UART's line settings as a host tty's termios, and back.
#include "pc/host/wires/termios_map.h"

#include <cmath>
#include <iterator>

namespace pc {

namespace {

// Lays the UART's line settings over a tty's termios in two stages: raw_line_termios makes the
// fixed raw mode, then line_termios puts speed, character size, parity and stop bits on a copy of
// it. The speed comes from a search of one table, which speed_bauds reads the other way. Packing
// and unpacking are a separate pair that must agree bit for bit on the layout of one word.
struct Speed {
  speed_t code;
  unsigned bauds;
};

constexpr Speed kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

unsigned speed_bauds(speed_t code) {
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.bauds;
  return 0;
}

speed_t nearest_speed(double baud) {
  // Negated so that a NaN rate lands here too; the logarithm below needs a rate above zero.
  if (!(baud > 0)) return B50;
  const Speed* best = &kSpeeds[0];
  double best_distance = INFINITY;
  for (const Speed& s : kSpeeds) {
    // 28800 bauds (divisor 4) lies midway between 19200 and 38400 in bauds, but the ratios are 1.5
    // and 1.33, so B38400 wins.
    double d = std::fabs(std::log(baud / s.bauds));  // by ratio: 110 is far from 150
    if (d < best_distance) best_distance = d, best = &s;
  }
  return best->code;
}

termios line_termios(const termios& base, const LineSettings& line) {
  termios t = base;
  speed_t sp = nearest_speed(line.baud());
  cfsetospeed(&t, sp);
  cfsetispeed(&t, sp);
  // The size codes share bits, so CS7 laid over a CS8 left from base would still read as CS8;
  // clear first.
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  switch (line.data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (line.parity) {
    case Parity::None: break;
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;   // stick parity, bit set
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;           // stick parity, bit clear
  }
  if (line.stop_bits >= 2) t.c_cflag |= CSTOPB;
  t.c_cflag |= CLOCAL | CREAD;
  return t;
}

termios raw_line_termios(const termios& base) {
  termios t = base;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~tcflag_t(CRTSCTS);  // flow control is the program's business
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace pc
