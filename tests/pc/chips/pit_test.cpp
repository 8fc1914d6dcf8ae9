// SPDX-License-Identifier: MIT
// Channel 0 of the 8254 and the BIOS tick, counted in whole input clocks.
#include <gtest/gtest.h>

#include "pc/chips/pit.h"
#include "tests/support/test_pc.h"
#include "tests/support/param_names.h"

namespace {

using pc::Pit;

constexpr uint64_t kStart = 5'000'000'000;

struct Timer {
  Pit pit{kStart};
  uint64_t ns(uint64_t clock) const { return pit.ns_at(clock); }
  void program(uint64_t clock, uint8_t control, uint16_t count) {
    pit.write(0x43, control, ns(clock));
    pit.write(0x40, uint8_t(count), ns(clock));
    pit.write(0x40, uint8_t(count >> 8), ns(clock));
  }
  uint16_t latched(uint64_t clock) {
    pit.write(0x43, 0x00, ns(clock));
    uint8_t lo = pit.read(0x40, ns(clock));
    uint8_t hi = pit.read(0x40, ns(clock));
    return uint16_t(lo | hi << 8);
  }
};

struct PitTest : Timer, ::testing::Test {};

TEST_F(PitTest, ClockConversionRoundTrips) {
  for (uint64_t c : {0ull, 1ull, 65535ull, 1193181ull, 1193182ull, 123456789012ull})
    EXPECT_EQ(pit.clock_at(pit.ns_at(c)), c);
  EXPECT_EQ(pit.clock_at(kStart + 1'000'000'000), Pit::kHz);
}

TEST_F(PitTest, PowerOnMode3Count65536FromStart) {
  EXPECT_EQ(pit.mode(), 3);
  EXPECT_EQ(pit.ticks(ns(0)), 0u);
  EXPECT_EQ(pit.ticks(ns(65536)), 1u);
  EXPECT_EQ(pit.ticks(ns(65536 * 10 + 5)), 10u);
}

// After 0x34 and count 0 at clock W: reads at W + k, and the tick count.
struct ReadCase {
  uint64_t k;
  uint16_t count;
  uint64_t ticks;
};

struct Mode2Reads : PitTest, ::testing::WithParamInterface<ReadCase> {};

TEST_P(Mode2Reads, LatchedCountAcrossReloads) {
  const uint64_t w = 1000;
  program(w, 0x34, 0);
  EXPECT_EQ(latched(w + GetParam().k), GetParam().count);
  EXPECT_EQ(pit.ticks(ns(w + GetParam().k)), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Table, Mode2Reads,
                         ::testing::Values(ReadCase{0, 0x0000, 0},  // the load clock shows the loaded count
                                           ReadCase{1, 0xFFFF, 0}, ReadCase{1001, 0xFC17, 0},
                                           ReadCase{65535, 0x0001, 0},
                                           ReadCase{65536, 0x0000, 0},  // reload; the tick follows a clock later
                                           ReadCase{65537, 0xFFFF, 1}, ReadCase{65536 + 11, 0xFFF5, 1},
                                           ReadCase{65536 * 1193 + 65536, 0x0000, 1193}),
                         [](const auto& i) { return param_names::name("clock", i.param.k); });

TEST_F(PitTest, ControlAndCountStartANewPeriodAndTheCutPeriodGivesNoTick) {
  program(0, 0x34, 0);
  EXPECT_EQ(pit.ticks(ns(65536 + 30000)), 1u);
  program(65536 + 40000, 0x34, 0);  // 40000 clocks into the second period
  EXPECT_EQ(latched(65536 + 40000), 0x0000);
  EXPECT_EQ(latched(65536 + 40001), 0xFFFF);
  EXPECT_EQ(pit.ticks(ns(65536 + 40000 + 65536)), 1u);
  EXPECT_EQ(pit.ticks(ns(65536 + 40000 + 65537)), 2u);
}

TEST_F(PitTest, SmallCountAndMode3Accepted) {
  program(0, 0x36, 1000);  // mode 3
  EXPECT_EQ(pit.mode(), 3);
  EXPECT_EQ(latched(0), 1000);
  EXPECT_EQ(latched(1), 999);
  EXPECT_EQ(latched(999), 1);
  EXPECT_EQ(latched(1000), 1000);  // reads N at the reload, never 0
  EXPECT_EQ(pit.ticks(ns(1000 * 7)), 6u);
  EXPECT_EQ(pit.ticks(ns(1000 * 7 + 1)), 7u);
}

TEST_F(PitTest, CountRewrittenWithoutControlWordWaitsForTheReload) {
  program(0, 0x34, 1000);
  pit.write(0x40, 0xF4, ns(300));  // 500, no control word
  pit.write(0x40, 0x01, ns(300));
  EXPECT_EQ(latched(300), 1000 - 300);
  EXPECT_EQ(latched(999), 1);
  EXPECT_EQ(latched(1000), 500);  // the reload takes the new count
  EXPECT_EQ(latched(1001), 499);
  EXPECT_EQ(pit.ticks(ns(1000)), 0u);
  EXPECT_EQ(pit.ticks(ns(1001)), 1u);
  EXPECT_EQ(pit.ticks(ns(1500)), 1u);
  EXPECT_EQ(pit.ticks(ns(1501)), 2u);
  EXPECT_EQ(pit.ticks(ns(1001 + 500 * 9)), 10u);
}

TEST_F(PitTest, LatchHoldsUntilReadAndSecondLatchIgnored) {
  program(0, 0x34, 0);
  pit.write(0x43, 0x00, ns(100));
  pit.write(0x43, 0x00, ns(200));  // ignored: the first is not read yet
  EXPECT_EQ(pit.read(0x40, ns(300)), 0x9C);  // 65536 - 100 = 0xFF9C
  EXPECT_EQ(pit.read(0x40, ns(400)), 0xFF);
  EXPECT_EQ(latched(400), 0x10000 - 400);  // a new latch after reading
}

TEST_F(PitTest, ControlWordStopsCountingUntilACountIsWritten) {
  program(0, 0x34, 0);
  pit.write(0x43, 0x34, ns(500));
  EXPECT_EQ(latched(500 + 70000), 0x10000 - 500);
  EXPECT_EQ(pit.ticks(ns(500 + 200000)), 0u);
}

// next_tick_ns: no tick falls due before it, and (but at a reload that
// takes a rewritten count, where it may look early) one falls due at it.
// Each instant gets a timer of its own, programmed the same way, since the
// counter settles forward as it is read.
struct NextTickCase {
  const char* name;
  void (*setup)(Timer&);
  bool exact;
};

struct NextTick : ::testing::TestWithParam<NextTickCase> {};

TEST_P(NextTick, NoTickBeforeItAndOneAtIt) {
  for (uint64_t c = 0; c < 3200; c += 7) {
    Timer a, b;
    GetParam().setup(a);
    GetParam().setup(b);
    uint64_t before = a.pit.ticks(a.ns(c));
    uint64_t next = b.pit.next_tick_ns(b.ns(c));
    ASSERT_GT(next, b.ns(c)) << c;
    if (next == UINT64_MAX) {
      EXPECT_EQ(a.pit.ticks(a.ns(c + 1'000'000)), before) << c;
      continue;
    }
    EXPECT_EQ(a.pit.ticks(next - 1), before) << c;
    if (GetParam().exact) EXPECT_GT(a.pit.ticks(next), before) << c;
    else EXPECT_GE(a.pit.ticks(next), before) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextTick,
    ::testing::Values(NextTickCase{"PowerOn", [](Timer&) {}, true},
                      NextTickCase{"Count1000", [](Timer& t) { t.program(0, 0x34, 1000); }, true},
                      NextTickCase{"Rewritten", [](Timer& t) {
                                     t.program(0, 0x34, 1000);
                                     t.pit.write(0x40, 0xF4, t.ns(300));  // 500 from the next reload
                                     t.pit.write(0x40, 0x01, t.ns(300));
                                   }, false},
                      NextTickCase{"Stopped", [](Timer& t) { t.pit.write(0x43, 0x34, t.ns(0)); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PitTick, BiosTickWordAdvancesOncePerPeriod) {
  pc::TestPc t;
  EXPECT_EQ(pc_bios_word(0x6C), 0);
  t.advance_pit_clocks(65536);
  EXPECT_EQ(pc_bios_word(0x6C), 1);
  t.advance_pit_clocks(65536 * 100 - 1);
  EXPECT_EQ(pc_bios_word(0x6C), 100);
  EXPECT_EQ(pc_bios_word(0x6E), 0);
  // The timer's own sequence: a fresh period, then readings from it.
  pc_outb(0x43, 0x34);
  pc_outb(0x40, 0);
  pc_outb(0x40, 0);
  uint16_t start = pc_bios_word(0x6C);
  t.advance_pit_clocks(65536 * 2 + 9);
  pc_outb(0x43, 0x00);
  uint8_t lo = pc_inb(0x40);
  uint8_t hi = pc_inb(0x40);
  EXPECT_EQ(lo | hi << 8, 0xFFF7);
  EXPECT_EQ(uint16_t(pc_bios_word(0x6C) - start), 2);
}

// The tick handler runs only with interrupts enabled: ticks that fall due
// while they are off wait, and several merge into one.
TEST(PitTick, TicksHeldOffWhileInterruptsAreDisabledMerge) {
  pc::TestPc t;
  pc_disable();
  t.advance_pit_clocks(65536 * 3);
  EXPECT_EQ(pc_bios_word(0x6C), 0);
  pc_enable();
  EXPECT_EQ(pc_bios_word(0x6C), 1);
  t.advance_pit_clocks(65536 * 2);
  EXPECT_EQ(pc_bios_word(0x6C), 3);
}

// Ticks that fell due while interrupts were enabled and the program was not
// in the machine are all counted by the CLI that comes next.
TEST(PitTick, CliCountsEveryTickThatFellDueWhileEnabled) {
  pc::TestPc t;
  t.clock.set_ns(t.pit().ns_at(t.pit().clock_at(t.clock.now_ns()) + 65536 * 5));
  pc_disable();
  EXPECT_EQ(pc_bios_word(0x6C), 5);
  pc_enable();
  EXPECT_EQ(pc_bios_word(0x6C), 5);
}

}  // namespace
