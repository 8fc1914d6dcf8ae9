// SPDX-License-Identifier: MIT
// Putting a line's settings on a host tty, its rate included, and whether the
// device took them.
//
// - A rate with a standard speed code (B9600, B115200, B921600, ...) goes
//   through termios alone.
// - Any other rate (an odd divisor, an odd clock multiple) gets the nearest
//   standard code first, with the rest of the settings, then its exact rate
//   through termios2.
// - Taken means the device reports running within 2% of the line's rate: a
//   serial driver reports the rate its own clock really gives, and a frame
//   of 10 or 11 bits tolerates that. A device that refuses the settings, or
//   reports another rate (the nearest standard one, say), has refused the
//   line: nothing on it would be true.
#pragma once

#include <termios.h>

#include "pc/chips/wire.h"

namespace pc {

struct LineResult {
  int error = 0;         // what the device said to the settings; 0: taken
  unsigned asked = 0;    // the line's rate, in bauds
  unsigned running = 0;  // the rate the device reports; 0: it cannot say
  unsigned tried = 0;    // the rate given when the device said no, where not the line's; 0: the line's
  bool ok() const;
};

// Sets fd to t (line_termios(base, line)), and the exact rate of line where
// no standard code has it.
LineResult apply_line(int fd, const termios& t, const LineSettings& line);
// A result that is not ok() in words, up to the device's name: the line's
// rate, the rate tried where that differs, and the device's answer. Empty
// for one that is ok().
void line_problem(const LineResult& r, char (&what)[96]);
// Notes a result that is not ok() as a host problem with name, one line.
void note_line_problem(const LineResult& r, const char* name);

}  // namespace pc
