// SPDX-License-Identifier: MIT
// The host clock's look at how long its thread was held off a CPU.
#include "pc/board/clock.h"

#include <fcntl.h>
#include <unistd.h>

namespace pc {

HostClock::~HostClock() {
  if (schedstat_fd_ >= 0) close(schedstat_fd_);
}

// The thread's schedstat reads "time on a CPU, time waiting on a run
// queue, time slices", in nanoseconds: the second field. A kernel without
// it gives 0 for ever: the thread counts as never held off.
uint64_t HostClock::held_off_ns() {
  if (!tried_) {
    tried_ = true;
    schedstat_fd_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  }
  if (schedstat_fd_ < 0) return 0;
  char text[96];
  ssize_t n = pread(schedstat_fd_, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  int field = 0;
  uint64_t value = 0;
  for (ssize_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      if (field == 1) value = value * 10 + uint64_t(c - '0');
    } else if (++field > 1) {
      break;
    }
  }
  return value;
}

}  // namespace pc
