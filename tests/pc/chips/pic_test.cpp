// SPDX-License-Identifier: MIT
// The master 8259 against the datasheet rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/chips/pic.h"

namespace {

using pc::Pic;

// Writing 0x21 with no initialisation sequence before it sets the mask alone, so these tests run
// on the chip's power-on vector base and end-of-interrupt mode.
Pic open_pic(uint8_t mask = 0x00) {
  Pic p;
  p.write(0x21, mask);
  return p;
}

TEST(Pic, PowerOnMaskLeavesSerialLinesMasked) {
  Pic p;
  // 0xB8 has bits 3, 4, 5 and 7 set, so IRQ 4 starts masked. The mask blocks delivery only: the
  // edge below still latches as 1 << 4 = 0x10 in the IRR.
  EXPECT_EQ(p.read(0x21), 0xB8);
  p.set_line(4, true);
  EXPECT_EQ(p.deliverable(), -1);
  EXPECT_EQ(p.irr(), 0x10);
}

struct Arrival {
  const char* name;
  uint8_t mask;
  uint8_t in_service;  // IRQs acknowledged first (and left in service)
  std::vector<int> raised;
  int expect;  // deliverable IRQ, or -1
  friend void PrintTo(const Arrival& a, std::ostream* os) { *os << a.name; }
};

struct PicArrivals : ::testing::TestWithParam<Arrival> {};

TEST_P(PicArrivals, Priority) {
  const Arrival& a = GetParam();
  Pic p = open_pic(a.mask);
  // The line is dropped again after each acknowledge so that raising the same IRQ later makes a
  // fresh edge. Without that, "same_level_waits" would have no request pending and would prove
  // nothing.
  for (int irq = 0; irq < 8; ++irq)
    if (a.in_service & (1 << irq)) {
      p.set_line(irq, true);
      p.acknowledge(irq);
      p.set_line(irq, false);
    }
  for (int irq : a.raised) p.set_line(irq, true);
  EXPECT_EQ(p.deliverable(), a.expect) << a.name;
}

// In the masks bit n is IRQ n, and a lower number wins. With 0x08 in service, IRQ 3 holds back IRQ
// 4; with 0x10 in service, IRQ 3 still gets through.
INSTANTIATE_TEST_SUITE_P(
    Table, PicArrivals,
    ::testing::Values(Arrival{"single", 0x00, 0x00, {4}, 4}, Arrival{"com2_beats_com1", 0x00, 0x00, {4, 3}, 3},
                      Arrival{"timer_beats_all", 0x00, 0x00, {4, 3, 0}, 0},
                      Arrival{"masked_waits", 0x08, 0x00, {3, 4}, 4}, Arrival{"all_masked", 0x18, 0x00, {3, 4}, -1},
                      Arrival{"lower_waits_for_in_service", 0x00, 0x08, {4}, -1},
                      Arrival{"same_level_waits", 0x00, 0x10, {4}, -1},
                      Arrival{"higher_nests", 0x00, 0x10, {3}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pic, EdgeTriggeredAndWithdrawnWhenTheLineFalls) {
  Pic p = open_pic();
  p.set_line(4, true);
  p.acknowledge(4);
  p.set_line(4, true);  // still high: no new edge
  EXPECT_EQ(p.irr(), 0x00);
  p.set_line(3, true);
  p.set_line(3, false);  // fell before acknowledge
  EXPECT_EQ(p.irr(), 0x00);
  p.set_line(4, false);
  p.set_line(4, true);  // a fresh edge while in service latches
  EXPECT_EQ(p.deliverable(), -1);
  // The EOI takes IRQ 4 out of service, which was all that held back the edge latched above.
  p.write(0x20, 0x20);
  EXPECT_EQ(p.deliverable(), 4);
}

TEST(Pic, MaskedRequestDeliveredOnUnmask) {
  Pic p = open_pic(0x10);
  p.set_line(4, true);
  EXPECT_EQ(p.deliverable(), -1);
  p.write(0x21, 0x00);
  EXPECT_EQ(p.deliverable(), 4);
  EXPECT_EQ(p.vector(4), 0x0C);
}

TEST(Pic, NonSpecificEoiClearsTheHighestInService) {
  Pic p = open_pic();
  p.set_line(4, true);
  p.acknowledge(4);
  p.set_line(3, true);
  p.acknowledge(3);  // nested above IRQ 4
  // 0x18 is IRQs 3 and 4 together. The first EOI clears bit 3, the higher priority, and leaves
  // 0x10 for the interrupted handler's own EOI.
  EXPECT_EQ(p.isr(), 0x18);
  p.write(0x20, 0x20);
  EXPECT_EQ(p.isr(), 0x10);
  p.write(0x20, 0x20);
  EXPECT_EQ(p.isr(), 0x00);
  p.write(0x20, 0x20);  // nothing in service: harmless
  EXPECT_EQ(p.isr(), 0x00);
}

TEST(Pic, Ocw3SelectsIrrOrIsrAndSpecificEoi) {
  Pic p = open_pic(0x10);
  p.set_line(4, true);  // masked: stays in IRR
  p.set_line(3, true);
  p.acknowledge(3);
  EXPECT_EQ(p.read(0x20), 0x10);  // IRR after reset
  // The register choice sticks: the read after the EOI below still shows the ISR, until 0x0A
  // switches back to the IRR.
  p.write(0x20, 0x0B);
  EXPECT_EQ(p.read(0x20), 0x08);
  p.write(0x20, 0x63);  // specific EOI, level 3
  EXPECT_EQ(p.read(0x20), 0x00);
  p.write(0x20, 0x0A);
  EXPECT_EQ(p.read(0x20), 0x10);
}

TEST(Pic, InitialisationSetsTheVectorBase) {
  Pic p = open_pic(0x00);
  // ICW1 turns the next three writes to 0x21 into ICW2 to ICW4. The mask reading 0x00 afterwards
  // shows that none of them landed in it. IRQ 3 then gets 0x50 + 3 = 0x53.
  p.write(0x20, 0x11);  // ICW1: edge, cascade, ICW4 needed
  p.write(0x21, 0x50);  // ICW2
  p.write(0x21, 0x04);  // ICW3
  p.write(0x21, 0x01);  // ICW4
  EXPECT_EQ(p.read(0x21), 0x00);
  p.write(0x21, 0xFE);  // now OCW1 again
  EXPECT_EQ(p.read(0x21), 0xFE);
  EXPECT_EQ(p.vector(3), 0x53);
}

}  // namespace
