// SPDX-License-Identifier: MIT
// The interval timer and the delay against the emulated 8254 and BIOS tick.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "com/com.h"
#include "pc/pc.h"
#include "tests/support/quiet_host.h"
#include "tests/support/test_pc.h"
#include "timer/timer.h"

namespace {

const uint64_t kClocksPerTick = 65536;

// The count latched by the latest reading, from the bus log.
template <class Pc>
uint16_t LastLatchedCount(const Pc& m) {
  std::vector<uint8_t> bytes = m.reads(0x40);
  return uint16_t(bytes[bytes.size() - 2] | bytes.back() << 8);
}


// Latched count C and ticks N since TMR_Start give these readings. The
// machine is first run close to the wrap of the 16-bit tick word, so the
// later rows count their ticks across it.
TEST(Timer, ReadingTable) {
  struct Row { uint16_t c; uint16_t n; uint32_t reading; };
  const Row rows[] = {
      {0xFFFF, 0, 0},      {0xFFB0, 0, 0},       {0xFFAF, 0, 0},        {0xFC17, 0, 771},
      {0xEC77, 0, 4124},   {0xFC2C, 0, 753},     {0x0000, 0, 54858},    {0xFFFF, 1, 54858},
      {0x0000, 1, 109783}, {0xFFF5, 2, 109791},  {0xFFFF, 13, 713958},  {0x0000, 1193, 65580383},
  };
  pc::TestPc t;
  t.advance_pit_clocks(65530 * kClocksPerTick + 12345);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.c) + " / " + std::to_string(r.n));
    t.log_bus();
    TMR_Start();
    EXPECT_EQ(t.writes(0x43), (std::vector<uint8_t>{0x34}));
    EXPECT_EQ(t.writes(0x40), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(t.pit().mode(), 2);
    t.advance_pit_clocks(r.n * kClocksPerTick + (65536u - r.c));  // the load clock shows 0
    EXPECT_EQ(TMR_Elapsed(), r.reading);
    EXPECT_EQ(LastLatchedCount(t), r.c);
  }
}

// A request of 0 or less ends after the first reading; 1 needs more.
TEST(Timer, DelayOfZeroOrLessTakesOneReading) {
  struct Row { int32_t us; bool one; };
  for (Row r : {Row{0, true}, Row{-1, true}, Row{-54925, true}, Row{INT32_MIN, true}, Row{1, false}}) {
    SCOPED_TRACE(r.us);
    pc::AutoPc m({.log_bus = true}, pc::AutoClock(1000));
    COM_Delay(r.us);
    EXPECT_EQ(int(m.select({.port = 0x43, .value = 0x34, .write = 1}).size()), 1);  // the timer is restarted even so
    int readings = int(m.select({.port = 0x43, .value = 0x00, .write = 1}).size());
    if (r.one) {
      EXPECT_EQ(readings, 1);
    } else {
      EXPECT_GT(readings, 1);
    }
  }
}

// Microseconds from the delay's restart of the 8254 to its last latch.
double TrueElapsedUs(const std::vector<pc::BusAccess>& log) {
  uint64_t start = 0, last = 0;
  for (const pc::BusAccess& a : log) {
    if (a.write && a.port == 0x40) start = a.ns;
    if (a.write && a.port == 0x43 && a.value == 0x00) last = a.ns;
  }
  return double(last - start) / 1000.0;
}

TEST(Timer, OneSecondEndsInTheNineteenthPeriod) {
  pc::AutoPc m({.log_bus = true}, pc::AutoClock(2000));
  TMR_Start();
  uint16_t before = pc_bios_word(0x6C);
  m.machine.clear_bus_log();
  COM_Delay(1000000);
  EXPECT_EQ(uint16_t(pc_bios_word(0x6C) - before), 18);  // 18 ticks are 988,650 us
  uint16_t d = uint16_t(65535 - LastLatchedCount(m));
  EXPECT_GT(d * 0.8381, 1000000 - 988650);
  double us = TrueElapsedUs(m.bus());
  EXPECT_GE(us, 1000000.0);
  EXPECT_LT(us, 1000200.0);
}

// A tick that falls due while interrupts are off is not yet counted: the
// latched count is already in the new period, so the reading comes out one
// tick short. The next reading, after interrupts were on again, is whole.
TEST(Timer, TickHeldOffGivesAReadingOneTickShort) {
  pc::TestPc t;
  pc_enable();
  TMR_Start();
  t.advance_pit_clocks(kClocksPerTick + 100);  // tick 1 counted
  pc_disable();
  t.advance_pit_clocks(kClocksPerTick - 100 + (65536u - 0xFFF5));  // tick 2 due, held off
  EXPECT_EQ(TMR_Elapsed(), 109791u - 54925u);
  EXPECT_EQ(TMR_Elapsed(), 109791u);
}

// However the readings fall against the period boundaries, a delay never
// ends before its time: a reading may come out short, never long.
TEST(Timer, DelayNeverEndsEarly) {
  for (uint64_t step : {700u, 1000u, 1300u, 2900u, 7100u}) {
    for (int32_t request : {30000, 54900, 54990, 60000, 100000, 250000}) {
      SCOPED_TRACE(std::to_string(step) + " ns per look, " + std::to_string(request) + " us");
      pc::AutoPc m({.log_bus = true}, pc::AutoClock(step));
      COM_Delay(request);
      double us = TrueElapsedUs(m.bus());
      EXPECT_GE(us, double(request));
      EXPECT_LT(us, double(request) + 54925.0 + 200.0);
    }
  }
}

// On the host's clock a reading follows TMR_Start within a microsecond or
// less, often inside the 8254's load clock, which shows the loaded count 0
// (a whole period to the timer's arithmetic). The bus waits that clock out,
// so the first reading is never a period long and a short delay never ends
// before its time.
TEST(TimerOnTheHostClock, FirstReadingAfterStartIsNeverAWholePeriod) {
  pc::Machine machine{pc::MachineConfig{}};
  for (int i = 0; i < 2000; ++i) {
    TMR_Start();
    uint32_t reading = TMR_Elapsed();
    ASSERT_LT(reading, 54858u) << "try " << i;
  }
  for (int32_t n : {10, 20, 50, 100}) {
    for (int i = 0; i < 50; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      COM_Delay(n);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      ASSERT_GE(us, n) << "COM_Delay(" << n << ")";
    }
  }
}

// A busy line holds the machine's clock at its latest read, once a slice.
// The delay still lasts its time on the machine's clock, and on the host's
// at most a slice more (the hold moves on with every slice's read).
struct SliceHost : pc::QuietHost {
  pc::AutoClock* clock = nullptr;
  uint64_t start = 0;
  uint64_t hold_ns() const override {
    uint64_t t = clock->now_ns();
    return start + (t - start) / pc::kSliceNs * pc::kSliceNs;  // the slice's read
  }
};

TEST(Timer, DelayOnABusyLineLastsItsTimeOnTheMachineAndASliceMoreAtMost) {
  for (int32_t request : {1000, 20000, 100000}) {
    SCOPED_TRACE(request);
    SliceHost host;
    pc::AutoPc m({.host = &host, .log_bus = true}, pc::AutoClock(1000));
    host.clock = &m.clock;
    host.start = m.clock.now_ns();
    pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xEF));  // COM1's IRQ open: the line's hold applies
    uint64_t host_before = m.clock.now_ns();
    m.machine.clear_bus_log();
    COM_Delay(request);
    uint64_t host_us = (m.clock.now_ns() - host_before) / 1000;
    double us = TrueElapsedUs(m.bus());
    EXPECT_GE(us, double(request));
    EXPECT_LE(host_us, uint64_t(request) + pc::kSliceNs / 1000 + 200);
  }
}

}  // namespace
