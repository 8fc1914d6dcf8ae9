// SPDX-License-Identifier: MIT
// A machine for unit tests, on a clock of the test's choosing, with two
// memory wires whose far end is the test.
//
//   pc::TestPc t;                       // a stepped clock; both ports 16550A, pacing on
//   pc::TestPc t({.absent = {false, true}, .pacing = false});
//   pc::AutoPc m({.log_bus = true}, pc::AutoClock(2000));  // the clock moves 2 us per look
//   t.log_bus();                        // record port accesses from now on
//   COM_PortInit(0, 9600, 2, 7, 1);
//   EXPECT_EQ(t.writes(0x3FB), (std::vector<uint8_t>{0x80, 0x1A}));
//   t.wire[0].peer_send("hi");          // the peer sends
//   t.advance_us(2 * 1042);             // two characters' time at 9600 7E1 (stepped clock)
//   EXPECT_EQ(t.wire[0].peer_take(), "...");   // what the UART sent
//   t.uart(0).lsr();                    // white-box looks, no side effects
//
// The machine is the latest constructed, so pc_inb() and friends reach it.
#pragma once

#include <cstdint>
#include <vector>

#include "pc/board/clock.h"
#include "pc/board/machine.h"
#include "pc/chips/pic.h"
#include "pc/chips/pit.h"
#include "pc/chips/uart.h"
#include "pc/chips/wire.h"
#include "tests/support/memory_wire.h"

namespace pc {

// A clock that moves on by itself: every look advances it a fixed step, so
// busy-waits (the delay, the polled send) finish as they would on a PC while
// staying deterministic.
class AutoClock final : public Clock {
 public:
  explicit AutoClock(uint64_t step_ns = 1000) : step_ns_(step_ns) {}
  uint64_t now_ns() override { return now_ += step_ns_; }
  void jump_ns(uint64_t ns) { now_ += ns; }
  void set_step_ns(uint64_t ns) { step_ns_ = ns; }

 private:
  uint64_t now_ = 1'000'000'000;
  uint64_t step_ns_;
};

struct TestPcOptions {
  UartModel model[2] = {UartModel::Ns16550A, UartModel::Ns16550A};
  bool absent[2] = {false, false};  // true: nothing at that port's addresses
  bool pacing = true;
  int uart_clock[2] = {1, 1};  // multiples of 1.8432 MHz
  uint32_t uart_rate[2] = {0, 0};  // nonzero: a line at a set rate
  HostLink* host = nullptr;
  Display* display = nullptr;
  CaptureRing* capture = nullptr;
  bool log_bus = false;  // record port accesses from the start
  void (*entry_hook)() = nullptr;  // MachineConfig::entry_hook
};

// Which bus accesses a query selects; -1: any.
struct BusQuery {
  int port = -1;
  int ports = 1;  // how many ports from port on (8: a whole UART)
  int value = -1;
  int write = -1;  // 1 writes, 0 reads
  bool matches(const BusAccess& a) const {
    return (port < 0 || (a.port >= port && a.port < port + ports)) && (value < 0 || a.value == value) &&
           (write < 0 || a.write == bool(write));
  }
};

template <class ClockT>
struct BasicTestPc {
  ClockT clock;
  MemoryWire wire[2];
  Machine machine;

  explicit BasicTestPc(const TestPcOptions& o = {}, ClockT c = ClockT())
      : clock(c), machine(config(o, clock, wire)) {
    if (o.log_bus) log_bus();
  }

  // Stepped clock: move it on, then let the machine catch up (and run handlers).
  void advance_ns(uint64_t ns) {
    clock.advance_ns(ns);
    machine.sync();
  }
  void advance_us(uint64_t us) { advance_ns(us * 1000); }
  // Stepped clock: move to exactly n 8254 input clocks later.
  void advance_pit_clocks(uint64_t n) {
    uint64_t target = machine.pit().clock_at(clock.now_ns()) + n;
    clock.set_ns(machine.pit().ns_at(target));
    machine.sync();
  }

  Uart& uart(int i) { return *machine.uart(i); }
  Pic& pic() { return machine.pic(); }
  Pit& pit() { return machine.pit(); }

  // ---- bus log ----
  void log_bus(bool on = true) {
    machine.clear_bus_log();
    machine.enable_bus_log(on);
  }
  const std::vector<BusAccess>& bus() const { return machine.bus_log(); }
  // The accesses a query selects, in order.
  std::vector<BusAccess> select(const BusQuery& q) const { return select(bus(), q); }
  static std::vector<BusAccess> select(const std::vector<BusAccess>& log, const BusQuery& q) {
    std::vector<BusAccess> out;
    for (const BusAccess& a : log)
      if (q.matches(a)) out.push_back(a);
    return out;
  }
  // Everything from the first access a query selects on.
  std::vector<BusAccess> from(const BusQuery& q) const {
    for (size_t i = 0; i < bus().size(); ++i)
      if (q.matches(bus()[i])) return std::vector<BusAccess>(bus().begin() + long(i), bus().end());
    return {};
  }
  // Values written to (read from) one port, in order.
  std::vector<uint8_t> writes(uint16_t port) const { return values({.port = port, .write = 1}); }
  std::vector<uint8_t> reads(uint16_t port) const { return values({.port = port, .write = 0}); }
  std::vector<uint8_t> values(const BusQuery& q) const {
    std::vector<uint8_t> out;
    for (const BusAccess& a : select(q)) out.push_back(a.value);
    return out;
  }
  // Bytes written to THR by each transmit service: a group starts at every
  // IIR read that reports THRE.
  std::vector<int> thre_bursts(uint16_t base) const {
    std::vector<int> bursts;
    for (const BusAccess& a : bus()) {
      if (!a.write && a.port == base + Uart::kIir && (a.value & Uart::kIirCause) == 0x02) bursts.push_back(0);
      if (a.write && a.port == base && !bursts.empty()) bursts.back()++;
    }
    return bursts;
  }

 private:
  static MachineConfig config(const TestPcOptions& o, Clock& clock, MemoryWire* wires) {
    MachineConfig c;
    c.clock = &clock;
    for (int i = 0; i < 2; ++i) {
      c.com[i] = o.absent[i] ? nullptr : &wires[i];
      c.model[i] = o.model[i];
      c.uart_clock[i] = o.uart_clock[i];
      c.uart_rate[i] = o.uart_rate[i];
    }
    c.pacing = o.pacing;
    c.host = o.host;
    c.display = o.display;
    c.capture = o.capture;
    c.entry_hook = o.entry_hook;
    return c;
  }
};

using TestPc = BasicTestPc<StepClock>;
using AutoPc = BasicTestPc<AutoClock>;

}  // namespace pc
