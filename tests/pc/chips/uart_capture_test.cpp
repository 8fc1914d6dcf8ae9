// SPDX-License-Identifier: MIT
// What the UARTs record for a capture: bytes at the instant they cross the
// wire, line and modem changes, overruns, lost bytes, and a full ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/chips/capture.h"
#include "tests/support/test_pc.h"

namespace {

using pc::CaptureEvent;
using pc::CaptureKind;

constexpr uint16_t kCom1 = 0x3F8, kCom2 = 0x2F8;
// Ten bits take 260416.67 ns, cut to whole nanoseconds. The tests compare time stamps for
// equality, so this must round as the UART does.
constexpr uint64_t kChar38400 = 260'416;  // 8N1

// Bit 7 of the line control register puts the divisor latch at offsets 0 and 1. The lcr passed in
// must have that bit clear, or later writes to the data port would change the divisor instead of
// sending.
void set_line(uint16_t base, uint16_t divisor, uint8_t lcr) {
  pc_outb(base + 3, 0x80);
  pc_outb(base + 0, uint8_t(divisor));
  pc_outb(base + 1, uint8_t(divisor >> 8));
  pc_outb(base + 3, lcr);
}

// Empties the ring, so each call returns just what was recorded since the last one. Tests call it
// and drop the result to discard the events of their own setup.
std::vector<CaptureEvent> take(pc::CaptureRing& ring) {
  std::vector<CaptureEvent> out;
  CaptureEvent e;
  while (ring.pop(e)) out.push_back(e);
  return out;
}

std::vector<CaptureEvent> only(const std::vector<CaptureEvent>& all, CaptureKind kind) {
  std::vector<CaptureEvent> out;
  for (auto& e : all)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// The ring is declared before the machine that holds a pointer to it: members are built in order
// and destroyed in reverse, so it outlives its user.
struct UartCapture : ::testing::Test {
  pc::CaptureRing ring{1024};
  pc::TestPc t{{.capture = &ring}};
};

TEST_F(UartCapture, LineSettingsOnceThePortIsSet) {
  t.machine.sync();
  take(ring);  // the modem inputs seen at the first sync
  set_line(kCom1, 3, 0x03);
  set_line(kCom2, 12, 0x1E);  // 9600 7E2
  auto lines = only(take(ring), CaptureKind::Line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].port, 0);
  EXPECT_EQ(pc::unpack_line(lines[0].value), t.uart(0).line());
  EXPECT_EQ(lines[1].port, 1);
  pc::LineSettings s = pc::unpack_line(lines[1].value);
  EXPECT_EQ(s.divisor, 12);
  EXPECT_EQ(s.data_bits, 7);
  EXPECT_EQ(s.parity, pc::Parity::Even);
  EXPECT_EQ(s.stop_bits, 2);
}

TEST_F(UartCapture, ALineChosenOutsideIsTheLinesWhileTheRegistersStay) {
  t.machine.sync();
  pc::LineSettings link;
  link.rate = 115200, link.data_bits = 7, link.parity = pc::Parity::Even;
  t.wire[0].choose_line(link);
  t.advance_us(10);
  EXPECT_TRUE(only(take(ring), CaptureKind::Line).empty());  // told once the program sets the line
  set_line(kCom1, 48, 0x03);  // the program's 2400 8N1
  auto lines = only(take(ring), CaptureKind::Line);
  ASSERT_EQ(lines.size(), 1u);
  pc::LineSettings s = pc::unpack_line(lines[0].value);
  EXPECT_EQ(s.rate, 115200u);
  EXPECT_EQ(s.data_bits, 7);
  EXPECT_EQ(s.parity, pc::Parity::Even);
  EXPECT_EQ(t.wire[0].line.rate, 115200u);
  EXPECT_EQ(t.uart(0).char_time_ns(), 10ull * 1000000000 / 115200);
  EXPECT_EQ(pc_inb(kCom1 + 3), 0x03);
  link.rate = 921600, link.data_bits = 8, link.parity = pc::Parity::None, link.stop_bits = 2;
  t.wire[0].choose_line(link);  // the link changes as the port runs: told at once
  t.advance_us(10);
  lines = only(take(ring), CaptureKind::Line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pc::unpack_line(lines[0].value).rate, 921600u);
  EXPECT_EQ(t.uart(0).char_time_ns(), 11ull * 1000000000 / 921600);
}

TEST_F(UartCapture, ModemLinesOutAndIn) {
  t.machine.sync();
  auto first = take(ring);
  ASSERT_EQ(only(first, CaptureKind::ModemIn).size(), 2u);  // one per port, as found
  pc_outb(kCom1 + 4, 0x0B);  // DTR, RTS, OUT2
  t.wire[0].msr_inputs = pc::kMsrCts | pc::kMsrRi;
  t.advance_us(10);
  auto all = take(ring);
  auto out = only(all, CaptureKind::ModemOut);
  ASSERT_EQ(out.size(), 1u);
  // Bits 0 and 1 are DTR and RTS. OUT2, also set by 0x0B, is not part of the recorded byte.
  EXPECT_EQ(out[0].byte, 3);
  auto in = only(all, CaptureKind::ModemIn);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].byte, pc::kMsrCts | pc::kMsrRi);
  pc_outb(kCom1 + 4, 0x1B);  // loopback: the wire sees its outputs drop, and no more inputs
  t.wire[0].msr_inputs = 0;
  t.advance_us(10);
  all = take(ring);
  ASSERT_EQ(only(all, CaptureKind::ModemOut).size(), 1u);
  EXPECT_EQ(only(all, CaptureKind::ModemOut)[0].byte, 0);
  EXPECT_TRUE(only(all, CaptureKind::ModemIn).empty());
}

// The capture holds what is on the wire: at 7 data bits a character's
// eighth bit is none of it, either way.
TEST_F(UartCapture, BytesAsTheWordLengthCarriesThem) {
  set_line(kCom1, 3, 0x1A);  // 38400 7E1
  take(ring);
  // 0x82 loses its top bit and goes out as 0x02; the 0xFF coming in is likewise recorded as 0x7F.
  pc_outb(kCom1, 0x82);
  t.wire[0].peer_send("\xFF");
  t.advance_ns(2 * t.uart(0).char_time_ns());
  auto all = take(ring);
  auto tx = only(all, CaptureKind::Tx), rx = only(all, CaptureKind::Rx);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].byte, 0x02);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].byte, 0x7F);
  EXPECT_EQ(t.wire[0].peer_take(), "\x02");
}

TEST_F(UartCapture, BytesAtTheirWireTimesBothWays) {
  set_line(kCom1, 3, 0x03);
  // With the FIFO on, three characters can arrive unread without an overrun, and 'B' can queue
  // behind 'A'.
  pc_outb(kCom1 + 2, 0x01);
  take(ring);
  uint64_t t0 = t.clock.now_ns();
  pc_outb(kCom1, 'A');
  pc_outb(kCom1, 'B');
  t.wire[0].peer_send("xyz");
  t.advance_ns(3 * kChar38400);
  auto all = take(ring);
  auto tx = only(all, CaptureKind::Tx), rx = only(all, CaptureKind::Rx);
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[0].byte, 'A');
  // A sent byte is stamped when its last bit has left, not when the program writes it: 'A' one
  // character time after t0, and 'B' a further one later, as it waits for the shift register.
  EXPECT_EQ(tx[0].ns, t0 + kChar38400);
  EXPECT_EQ(tx[1].byte, 'B');
  EXPECT_EQ(tx[1].ns, t0 + 2 * kChar38400);
  ASSERT_EQ(rx.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rx[i].byte, "xyz"[i]);
    // Received bytes are checked by their spacing from the first one, so the test does not fix
    // when the first one arrives.
    EXPECT_EQ(rx[i].ns - rx[0].ns, uint64_t(i) * kChar38400) << i;
    EXPECT_EQ(rx[i].port, 0);
  }
  EXPECT_EQ(t.wire[0].peer_take(), "AB");
  EXPECT_GE(ring.watermark(), rx.back().ns) << "every event recorded so far lies at or below the watermark";
}

TEST_F(UartCapture, LoopbackBytesNeverCrossTheWire) {
  set_line(kCom1, 3, 0x03);
  pc_outb(kCom1 + 4, 0x10);
  take(ring);
  pc_outb(kCom1, 'L');
  // Two character times are more than the byte needs, so an empty list means it was not recorded,
  // rather than not yet due.
  t.advance_ns(2 * kChar38400);
  auto all = take(ring);
  EXPECT_TRUE(only(all, CaptureKind::Tx).empty());
  EXPECT_TRUE(only(all, CaptureKind::Rx).empty());
}

TEST_F(UartCapture, OverrunsAndOverwrittenSendsAreCounted) {
  set_line(kCom1, 3, 0x03);  // no FIFO
  take(ring);
  // Nothing reads the receiver, so 'b' completes while 'a' still fills the single buffer and
  // overruns it. Both still count as Rx events, since both crossed the wire.
  t.wire[0].peer_send("ab");
  t.advance_ns(kChar38400);
  t.advance_ns(kChar38400);
  pc_outb(kCom1, '1');  // into the shift register
  pc_outb(kCom1, '2');  // the holding register
  pc_outb(kCom1, '3');  // overwrites it
  auto all = take(ring);
  EXPECT_EQ(only(all, CaptureKind::Rx).size(), 2u);
  auto over = only(all, CaptureKind::Overrun);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].value, 1u);
  auto lost = only(all, CaptureKind::Dropped);
  ASSERT_EQ(lost.size(), 1u);
  // A Dropped event carries its reason in the byte field, not the character that was lost.
  EXPECT_EQ(lost[0].byte, uint8_t(pc::DropReason::TransmitterFull));
}

TEST(CaptureRing, AFullRingCountsWhatItMissedAndAsksOncePerBatch) {
  pc::CaptureRing ring(4);
  // Four slots take events 0 to 3. Events 4 and 5 are counted as missed and leave the older ones
  // in place, so the pops below return 0 to 3 in order.
  for (int i = 0; i < 6; ++i) ring.record({uint64_t(i), CaptureKind::Rx, 0, uint8_t(i), 0});
  EXPECT_EQ(ring.missed(), 2u);
  EXPECT_TRUE(ring.take_kick());
  EXPECT_FALSE(ring.take_kick()) << "one kick until the consumer has emptied the ring";
  // The consumer announces the drain before it pops. The first event and the half-full mark had
  // both gone by, yet they merged into the one kick taken above.
  ring.begin_drain();
  pc::CaptureEvent e;
  int n = 0;
  while (ring.pop(e)) EXPECT_EQ(e.byte, n++);
  EXPECT_EQ(n, 4);
  ring.record({9, CaptureKind::Tx, 1, 0, 0});
  EXPECT_TRUE(ring.take_kick()) << "the first event after the drain asks again";
}

TEST(CaptureRing, AskedOnceMoreWhenItPassesHalfFull) {
  pc::CaptureRing ring(8);
  ring.record({0, CaptureKind::Rx, 0, 0, 0});
  EXPECT_TRUE(ring.take_kick());
  for (int i = 1; i < 3; ++i) ring.record({uint64_t(i), CaptureKind::Rx, 0, uint8_t(i), 0});
  EXPECT_FALSE(ring.take_kick());
  EXPECT_FALSE(ring.half_full());
  // Half of 8 is 4, so this fourth event raises the second kick although nothing has been drained.
  // The fifth asks for nothing more.
  ring.record({3, CaptureKind::Rx, 0, 3, 0});
  EXPECT_TRUE(ring.half_full());
  EXPECT_TRUE(ring.take_kick()) << "half full: the consumer is asked to come at once";
  ring.record({4, CaptureKind::Rx, 0, 4, 0});
  EXPECT_FALSE(ring.take_kick());
}

TEST(CaptureRing, LineSettingsPackBothWays) {
  for (pc::LineSettings s : {pc::LineSettings{}, pc::LineSettings{1, 5, pc::Parity::Space, 2, true},
                             pc::LineSettings{0, 7, pc::Parity::Mark, 1, false},
                             pc::LineSettings{3, 8, pc::Parity::None, 1, false, 24},
                             pc::LineSettings{1, 8, pc::Parity::Odd, 2, true, 64},
                             pc::LineSettings{12, 8, pc::Parity::None, 1, false, 1, 74'880},
                             pc::LineSettings{12, 5, pc::Parity::Mark, 2, true, 1, 4'000'000},
                             pc::LineSettings{12, 7, pc::Parity::Even, 1, false, 1, 50}})
    EXPECT_EQ(pc::unpack_line(pc::pack_line(s)), s);
  // A line at a set rate keeps its rate and format; its divisor is nobody's business.
  pc::LineSettings set{12, 7, pc::Parity::Odd, 2, false, 1, 250'000};
  pc::LineSettings back = pc::unpack_line(pc::pack_line(set));
  EXPECT_EQ(back.baud(), 250'000.0);
  EXPECT_EQ(back.char_ns(), set.char_ns());
  EXPECT_EQ(back.data_bits, 7);
  EXPECT_EQ(back.parity, pc::Parity::Odd);
  EXPECT_EQ(back.stop_bits, 2);
}

}  // namespace
