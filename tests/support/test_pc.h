// A machine for unit tests: a clock that moves only when told, and two
// memory wires whose far end is the test.
//
//   pc::TestPc t;                       // both ports 16550A, pacing on
//   pc::TestPc t({.absent = {false, true}, .pacing = false});
//   t.log_bus();                        // record port accesses from now on
//   COM_PortInit(0, 9600, 2, 7, 1);
//   EXPECT_EQ(t.writes(0x3FB), (std::vector<uint8_t>{0x80, 0x1A}));
//   t.wire[0].peer_send("hi");          // the peer sends
//   t.advance_us(2 * 1042);             // two characters' time at 9600 7E1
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

namespace pc {

struct TestPcOptions {
  UartModel model[2] = {UartModel::Ns16550A, UartModel::Ns16550A};
  bool absent[2] = {false, false};  // true: nothing at that port's addresses
  bool pacing = true;
  HostLink* host = nullptr;
  Display* display = nullptr;
  CaptureRing* capture = nullptr;
};

struct TestPc {
  StepClock clock;
  MemoryWire wire[2];
  Machine machine;

  explicit TestPc(const TestPcOptions& o = {}) : machine(config(o, clock, wire)) {}

  // Move the clock on, then let the machine catch up (and run handlers).
  void advance_ns(uint64_t ns) {
    clock.advance_ns(ns);
    machine.sync();
  }
  void advance_us(uint64_t us) { advance_ns(us * 1000); }
  // Move to exactly n 8254 input clocks later than the current clock.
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
  // Values written to one port, in order.
  std::vector<uint8_t> writes(uint16_t port) const { return filter(port, true); }
  // Values read from one port, in order.
  std::vector<uint8_t> reads(uint16_t port) const { return filter(port, false); }
  // All writes, in order, as they happened.
  std::vector<BusAccess> all_writes() const {
    std::vector<BusAccess> out;
    for (const BusAccess& a : machine.bus_log())
      if (a.write) out.push_back(a);
    return out;
  }

 private:
  static MachineConfig config(const TestPcOptions& o, StepClock& clock, MemoryWire* wires) {
    MachineConfig c;
    c.clock = &clock;
    for (int i = 0; i < 2; ++i) {
      c.com[i] = o.absent[i] ? nullptr : &wires[i];
      c.model[i] = o.model[i];
    }
    c.pacing = o.pacing;
    c.host = o.host;
    c.display = o.display;
    c.capture = o.capture;
    return c;
  }
  std::vector<uint8_t> filter(uint16_t port, bool write) const {
    std::vector<uint8_t> out;
    for (const BusAccess& a : machine.bus_log())
      if (a.port == port && a.write == write) out.push_back(a.value);
    return out;
  }
};

}  // namespace pc
