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

// LineSettings in one word, so the program's thread can hand them to the I/O
// thread with a single store: divisor, data bits, parity, stop bits, break,
// clock multiple; or, for a line with a rate of its own (LineSettings::rate,
// bit 30 set), that rate (up to 4,194,303 bauds) in the divisor's and the
// clock's bits.
// Bit 31 is always set: 0 stands for "never programmed".
constexpr uint32_t kPackedLineSet = 0x8000'0000u;
constexpr uint32_t kPackedLineRate = 1u << 30;
constexpr uint32_t kPackedLineBreak = 1u << 22;
constexpr int kPackedLineClockShift = 23;  // 6 bits: the clock multiple less one
constexpr uint32_t kPackedLineFormat = kPackedLineSet | kPackedLineRate | (kPackedLineBreak - 1) |
                                       63u << kPackedLineClockShift;  // all but break
uint32_t pack_line(const LineSettings& s);
LineSettings unpack_line(uint32_t packed);

}  // namespace pc
