// SPDX-License-Identifier: MIT
// Time for the machine: the host's monotonic clock, or a clock a test steps.
#pragma once

#include <cstdint>
#include <ctime>

namespace pc {

// The host's monotonic clock in nanoseconds (vDSO: no system call).
inline uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_ns() = 0;  // monotonic nanoseconds
  // Busy-wait until the clock reaches ns (a sub-microsecond bus stall);
  // false when this clock cannot be waited on and the caller goes on at once.
  virtual bool spin_until(uint64_t /*ns*/) { return false; }
  // How long the calling thread has been held off a CPU so far: ready to
  // run while the host ran something else (nanoseconds, from an origin of
  // its own). Its waits and other blocking are not in it. A clock that
  // cannot tell says 0: a thread never held off.
  virtual uint64_t held_off_ns() { return 0; }
};

class HostClock final : public Clock {
 public:
  HostClock() = default;
  ~HostClock() override;
  HostClock(const HostClock&) = delete;
  HostClock& operator=(const HostClock&) = delete;
  uint64_t now_ns() override { return monotonic_ns(); }
  bool spin_until(uint64_t ns) override {
    while (now_ns() < ns) {
    }
    return true;
  }
  // The scheduler's run-queue delay of the thread that first asks (the
  // kernel's schedstat, a read of a few microseconds). Async-signal-safe.
  uint64_t held_off_ns() override;

 private:
  int schedstat_fd_ = -1;  // opened at the first ask, on the asking thread
  bool tried_ = false;
};

// A clock that moves only when told to; its thread held off its CPU only
// when the test says.
class StepClock final : public Clock {
 public:
  explicit StepClock(uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}
  uint64_t now_ns() override { return now_; }
  uint64_t held_off_ns() override { return held_off_; }
  void advance_ns(uint64_t ns) { now_ += ns; }
  void advance_us(uint64_t us) { now_ += us * 1000; }
  void set_ns(uint64_t ns) { now_ = ns; }
  // Time passes with the thread held off its CPU: the host runs something else.
  void advance_held_off_ns(uint64_t ns) { now_ += ns, held_off_ += ns; }

 private:
  uint64_t now_;
  uint64_t held_off_ = 0;
};

}  // namespace pc
