// SPDX-License-Identifier: MIT
// Line settings as the UART holds them, translated to a host tty's termios.
//
// Pure functions: no descriptor is touched, so the mapping can be checked
// against a table without a device.
//
// Speed: the line's rate 115200 x clock / divisor is mapped to the nearest
// standard Bxxx speed (nearest by ratio, so 23040 bauds gives 19200). Every
// divisor a PC program normally uses (1, 2, 3, 6, 12, 24, 48, 96, 192, 384,
// 768, 1047, 1536, 2304) lands exactly, at clock multiples 1, 2, 3, 4, 6, 8,
// 12, 16 and 24 too (up to 921600); another rate gets the closest one a plain
// termios can ask for here, and its exact rate where the device takes one
// (pc/host/wires/line_speed.h). B0 is never chosen (it would hang up the line).
#pragma once

#include <termios.h>

#include <cstdint>

#include "pc/chips/wire.h"

namespace pc {

// The standard speed nearest to a rate in bauds.
speed_t nearest_speed(double baud);
// The bauds of a standard speed; 0 for one not in the table.
unsigned speed_bauds(speed_t code);

// base with its speed, character size, parity and stop bits taken from line;
// CLOCAL and CREAD are set. Everything else of base is kept.
termios line_termios(const termios& base, const LineSettings& line);

// A raw, non-echoing, non-canonical mode for a serial line or pty slave, with
// no hardware flow control (that is the program's business).
termios raw_line_termios(const termios& base);

}  // namespace pc
