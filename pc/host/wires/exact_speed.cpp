// SPDX-License-Identifier: MIT
// termios2 on a host tty: a rate in plain bauds, set and read back.
#include "pc/host/wires/exact_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace pc {

int set_exact_bauds(int fd, unsigned bauds) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER | BOTHER << IBSHIFT;
  t.c_ospeed = t.c_ispeed = bauds;
  return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

unsigned read_bauds(int fd) {
  termios2 t{};
  return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
}

}  // namespace pc
