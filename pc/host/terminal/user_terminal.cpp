// SPDX-License-Identifier: MIT
// The user's terminal: opening it and its keyboard mode.
#include "pc/host/terminal/user_terminal.h"

#include <fcntl.h>

namespace pc {

int open_controlling_terminal() { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

termios keyboard_termios(const termios& base) {
  termios t = base;
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  t.c_oflag |= OPOST | ONLCR;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace pc
