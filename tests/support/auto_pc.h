// A test machine whose clock moves on by itself: every look at the clock
// advances it a fixed step, so busy-waits (the delay, the polled send)
// finish as they would on a real PC while staying deterministic.
#pragma once

#include <cstdint>

#include "pc/board/clock.h"
#include "pc/board/machine.h"
#include "pc/chips/pit.h"
#include "pc/chips/uart.h"
#include "pc/chips/wire.h"

namespace crosstap_test {

class AutoClock final : public pc::Clock {
 public:
  explicit AutoClock(uint64_t step_ns) : step_ns_(step_ns) {}
  uint64_t now_ns() override { return now_ += step_ns_; }
  void jump_ns(uint64_t ns) { now_ += ns; }
  void set_step_ns(uint64_t ns) { step_ns_ = ns; }

 private:
  uint64_t now_ = 1'000'000'000;
  uint64_t step_ns_;
};

struct AutoPcOptions {
  uint64_t step_ns = 1000;
  bool pacing = true;
  pc::UartModel model[2] = {pc::UartModel::Ns16550A, pc::UartModel::Ns16550A};
};

struct AutoPc {
  AutoClock clock;
  pc::MemoryWire wire[2];
  pc::Machine machine;

  explicit AutoPc(const AutoPcOptions& o = {}) : clock(o.step_ns), machine(config(o, clock, wire)) {
    machine.clear_bus_log();
    machine.enable_bus_log(true);
  }

  pc::Uart& uart(int i) { return *machine.uart(i); }
  const std::vector<pc::BusAccess>& bus() const { return machine.bus_log(); }

 private:
  static pc::MachineConfig config(const AutoPcOptions& o, AutoClock& clock, pc::MemoryWire* w) {
    pc::MachineConfig c;
    c.clock = &clock;
    for (int i = 0; i < 2; ++i) {
      c.com[i] = &w[i];
      c.model[i] = o.model[i];
    }
    c.pacing = o.pacing;
    return c;
  }
};

}  // namespace crosstap_test
