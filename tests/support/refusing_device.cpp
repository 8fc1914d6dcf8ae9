// SPDX-License-Identifier: MIT
// The refusing driver's table of descriptors, and the stand-in for
// tcsetattr(), which sets rates with standard codes.
#include "tests/support/refusing_device.h"

#include <dlfcn.h>
#include <errno.h>
#include <termios.h>

#include <atomic>

#include "pc/host/wires/termios_map.h"

namespace refusing {

namespace {

constexpr int kSlots = 8;
std::atomic<int> g_fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
Driver g_drivers[kSlots];

const Driver* driver_of(int fd) {
  if (fd < 0) return nullptr;
  for (int i = 0; i < kSlots; ++i)
    if (g_fds[i].load(std::memory_order_acquire) == fd) return &g_drivers[i];
  return nullptr;
}

}  // namespace

void drive(int fd, const Driver& driver) {
  for (int i = 0; i < kSlots; ++i)
    if (g_fds[i].load() == -1) {
      g_drivers[i] = driver;
      g_fds[i].store(fd, std::memory_order_release);
      return;
    }
}

void release(int fd) {
  for (auto& slot : g_fds)
    if (slot.load() == fd) slot.store(-1);
}

bool says_no(int fd, unsigned bauds) {
  const Driver* d = driver_of(fd);
  return d && d->says_no && d->top && bauds > d->top;
}

unsigned reported(int fd, unsigned bauds) {
  const Driver* d = driver_of(fd);
  if (!d) return bauds;
  if (d->top && bauds > d->top) return d->fallback;
  if (d->exact_as_standard && bauds && pc::speed_bauds(pc::nearest_speed(bauds)) != bauds)
    return pc::speed_bauds(pc::nearest_speed(bauds));
  return bauds;
}

}  // namespace refusing

extern "C" int tcsetattr(int fd, int action, const struct termios* t) noexcept {
  using Real = int (*)(int, int, const struct termios*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (refusing::says_no(fd, pc::speed_bauds(cfgetospeed(t)))) return errno = EINVAL, -1;
  return real(fd, action, t);
}
