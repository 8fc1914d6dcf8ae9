// SPDX-License-Identifier: MIT
// A host tty's rate in plain bauds, through termios2, for rates that have no
// standard speed code. Kept apart from <termios.h>: the kernel's termios2
// header and the C library's termios cannot meet in one file.
#pragma once

namespace pc {

// Asks fd's line for exactly bauds (BOTHER), keeping everything else of its
// settings. 0, or the error the device gave.
int set_exact_bauds(int fd, unsigned bauds);
// The output rate fd's line runs at as the device reports it; 0 when it
// cannot say (not a tty, no termios2).
unsigned read_bauds(int fd);

}  // namespace pc
