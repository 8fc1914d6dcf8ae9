// SPDX-License-Identifier: MIT
// The refusing driver's stand-in for ioctl(): a rate in plain bauds set
// (TCSETS2) and read back (TCGETS2). Apart from the rest: the kernel's
// termios2 and the C library's termios cannot meet in one file.
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include "tests/support/refusing_device.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  using Real = int (*)(int, unsigned long, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TCSETS2 && refusing::says_no(fd, static_cast<const termios2*>(arg)->c_ospeed))
    return errno = EINVAL, -1;
  int result = real(fd, request, arg);
  if (request == TCGETS2 && result == 0) {
    auto* t = static_cast<termios2*>(arg);
    t->c_ospeed = refusing::reported(fd, t->c_ospeed);
    t->c_ispeed = refusing::reported(fd, t->c_ispeed);
  }
  return result;
}
