// SPDX-License-Identifier: MIT
// The user's terminal, as the machine takes it: where it is, and the mode
// the keyboard is read in. Taking and putting back its settings goes through
// pc/host/resources/restore.h, like every terminal device the machine touches.
#pragma once

#include <termios.h>

namespace pc {

// The user's terminal: /dev/tty, or -1 (errno set) without one.
int open_controlling_terminal();
// Keyboard mode: input raw (no line editing, echo, signals, flow control or
// CR translation), output processing kept so text printed with '\n' still
// starts a new line.
termios keyboard_termios(const termios& base);

}  // namespace pc
