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
};

class HostClock final : public Clock {
 public:
  uint64_t now_ns() override { return monotonic_ns(); }
  bool spin_until(uint64_t ns) override {
    while (now_ns() < ns) {
    }
    return true;
  }
};

// A clock that moves only when told to.
class StepClock final : public Clock {
 public:
  explicit StepClock(uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}
  uint64_t now_ns() override { return now_; }
  void advance_ns(uint64_t ns) { now_ += ns; }
  void advance_us(uint64_t us) { now_ += us * 1000; }
  void set_ns(uint64_t ns) { now_ = ns; }

 private:
  uint64_t now_;
};

}  // namespace pc
