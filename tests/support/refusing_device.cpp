// SPDX-License-Identifier: MIT
// The refusing driver's table of descriptors, and the stand-in for
// tcsetattr(), which sets rates with standard codes.
#include "tests/support/refusing_device.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "pc/host/wires/termios_map.h"

namespace refusing {

namespace {

constexpr int kSlots = 8;
std::atomic<int> g_fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
Driver g_drivers[kSlots];

// Laid over a process from outside (LD_PRELOAD, for the built executable):
// the device REFUSING_DEVICE names, whichever descriptor it is open on, has
// the driver REFUSING_TOP, REFUSING_SAYS_NO and REFUSING_EXACT_AS_STANDARD
// (1: yes) describe.
char g_device[PATH_MAX];
Driver g_device_driver;

__attribute__((constructor)) void from_environment() {
  const char* path = getenv("REFUSING_DEVICE");
  if (!path || !realpath(path, g_device)) return void(g_device[0] = 0);
  auto flag = [](const char* name) { const char* v = getenv(name); return v && strcmp(v, "1") == 0; };
  const char* top = getenv("REFUSING_TOP");
  g_device_driver.top = top ? unsigned(strtoul(top, nullptr, 10)) : 0;
  g_device_driver.says_no = flag("REFUSING_SAYS_NO");
  g_device_driver.exact_as_standard = flag("REFUSING_EXACT_AS_STANDARD");
}

bool is_the_device(int fd) {
  char link[32], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  return strcmp(target, g_device) == 0;
}

const Driver* driver_of(int fd) {
  if (fd < 0) return nullptr;
  for (int i = 0; i < kSlots; ++i)
    if (g_fds[i].load(std::memory_order_acquire) == fd) return &g_drivers[i];
  if (g_device[0] && is_the_device(fd)) return &g_device_driver;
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
