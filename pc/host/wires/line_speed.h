// Putting a line's settings on a host tty, its rate included, and whether the
// device took them.
//
// - A rate with a standard speed code (B9600, B115200, B921600, ...) goes
//   through termios alone.
// - Any other rate (an odd divisor, an odd clock multiple) gets the nearest
//   standard code first, then its exact rate through termios2 where the
//   device takes one; where it does not, the nearest standard rate stays.
// - Taken means the device reports running within 2% of the rate asked for:
//   a serial driver reports the rate its own clock really gives, and a frame
//   of 10 or 11 bits tolerates that. A device that refuses the settings, or
//   reports another rate, has refused the line.
#pragma once

#include <termios.h>

#include "pc/chips/wire.h"

namespace pc {

struct LineResult {
  int error = 0;         // what the device said to the settings; 0: taken
  unsigned asked = 0;    // the rate the line was given, in bauds
  unsigned running = 0;  // the rate the device reports; 0: it cannot say
  bool ok() const;
};

// Sets fd to t (line_termios(base, line)), and the exact rate of line where
// no standard code has it.
LineResult apply_line(int fd, const termios& t, const LineSettings& line);
// Notes a result that is not ok() as a host problem with name, one line:
// the rate asked for and the device's answer.
void note_line_problem(const LineResult& r, const char* name);

}  // namespace pc
