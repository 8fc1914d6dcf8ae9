// SPDX-License-Identifier: MIT
// A serial driver that does not take every rate, laid over a pty's slave:
// the test program's own tcsetattr() and ioctl() (TCSETS2, TCGETS2) stand in
// front of the C library's for the descriptors a test hands over, and answer
// as such a driver does, by refusing a rate outright or by taking it and
// reporting the rate it really runs at. Every other descriptor goes straight
// through. Built as a module of its own too, it is laid over the built
// executable with LD_PRELOAD, the device and its driver named in the
// environment (refusing_device.cpp).
#pragma once

namespace refusing {

struct Driver {
  unsigned top = 0;       // rates above this are beyond the device; 0: none are
  bool says_no = false;   // such a rate is refused (EINVAL); else it is taken and reads back fallback
  unsigned fallback = 9600;
  bool exact_as_standard = false;  // a rate without a standard code reads back as the nearest standard one
};

// fd's line now behaves as driver says, until released (or the test ends).
void drive(int fd, const Driver& driver);
void release(int fd);

// For the stand-ins: whether fd's driver refuses a rate outright, and the
// rate it reports for a line set to bauds.
bool says_no(int fd, unsigned bauds);
unsigned reported(int fd, unsigned bauds);

// RAII: a driver on fd for one scope.
struct Driven {
  int fd;
  Driven(int f, const Driver& d) : fd(f) { drive(fd, d); }
  ~Driven() { release(fd); }
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;
};

}  // namespace refusing
