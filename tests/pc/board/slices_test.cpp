// SPDX-License-Identifier: MIT
// The machine on a busy line: characters the host read at once still enter
// the receiver, raise their interrupt and run their handler at their own
// line times, and the machine's clock waits where a busy line's input is
// known (the host's hold) instead of running ahead of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pc/board/machine.h"
#include "pc/chips/pit.h"
#include "pc/host/io_thread.h"
#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/pty_wire.h"
#include "tests/support/driver_port.h"
#include "tests/support/memory_wire.h"
#include "tests/support/quiet_host.h"
#include "tests/support/test_pc.h"

namespace {

using pc::Machine;

constexpr uint64_t kChar38400 = 260'416;  // 10 bits at 38400 baud, ns

// What the handler saw: the 8254's count at each character and the byte.
std::vector<uint16_t> g_counts;
std::vector<uint8_t> g_bytes;
std::atomic<int> g_overruns{0};

uint16_t latch_channel0() {
  pc_outb(0x43, 0x00);
  uint16_t lo = pc_inb(0x40);
  return uint16_t(lo | pc_inb(0x40) << 8);
}

void timing_handler() {
  for (;;) {
    uint8_t lsr = pc_inb(0x3FD);
    if (lsr & 0x02) g_overruns.fetch_add(1, std::memory_order_relaxed);
    if (!(lsr & 0x01)) break;
    g_counts.push_back(latch_channel0());
    g_bytes.push_back(pc_inb(0x3F8));
  }
  pc_inb(0x3FA);
  pc_outb(0x20, 0x20);
}

// 38400 8N1, FIFO off (the tightest case), receive interrupts on IRQ 4, and
// channel 0 in mode 2 over the full count, so a latch reads the clock.
void open_com1_at_38400() {
  g_counts.clear();
  g_bytes.clear();
  g_overruns = 0;
  pc_outb(0x43, 0x34);
  pc_outb(0x40, 0x00);
  pc_outb(0x40, 0x00);
  pc_set_vector(0x0C, pc_handler_vector(timing_handler));
  pc_outb(0x3FB, 0x80);
  pc_outb(0x3F8, 0x03);
  pc_outb(0x3F9, 0x00);
  pc_outb(0x3FB, 0x03);
  pc_outb(0x3FC, 0x0B);
  pc_outb(0x3F9, 0x01);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xEF));
}

// 8254 counts between consecutive characters (the count goes down).
std::vector<int> gaps(const std::vector<uint16_t>& counts) {
  std::vector<int> out;
  for (size_t i = 1; i < counts.size(); ++i) out.push_back(uint16_t(counts[i - 1] - counts[i]));
  return out;
}

// 8254 counts in n character times (some 310.7 each).
int counts_in(int n) { return int((n * kChar38400 * pc::Pit::kHz + 500'000'000) / 1'000'000'000); }
const int kCharCounts = counts_in(1);

// A host whose busy line holds the machine's clock where the test says.
struct HoldingHost : pc::QuietHost {
  uint64_t hold = 0;
  uint64_t hold_ns() const override { return hold; }
};

TEST(Slices, CharactersReadAtOnceRunTheirHandlersOneCharacterTimeApart) {
  pc::TestPc t;
  open_com1_at_38400();
  t.advance_ns(1000);  // the 8254's load clock is over
  t.wire[0].peer_send(std::string(20, 'q'));  // as the host hands over a slice: all at once
  t.advance_ns(21 * kChar38400);              // one entry after the slice
  ASSERT_EQ(g_bytes.size(), 20u);
  EXPECT_EQ(g_overruns.load(), 0) << "a handler that keeps up never overruns";
  for (int gap : gaps(g_counts)) {
    EXPECT_GE(gap, kCharCounts - 1);
    EXPECT_LE(gap, kCharCounts + 1);
  }
}

// FIFO at 8: the handler runs at each trigger and at the time-out, each at
// its own instant, whatever the entry that came after them.
TEST(Slices, TriggerLevelAndTimeOutComeAtTheirOwnInstants) {
  pc::TestPc t;
  open_com1_at_38400();
  t.advance_ns(1000);  // the 8254's load clock is over
  pc_outb(0x3FA, 0x81);  // FIFO on, trigger 8
  t.wire[0].peer_send(std::string(12, 'f'));
  t.advance_ns(40 * kChar38400);
  ASSERT_EQ(g_bytes.size(), 12u);
  // Eight came at the trigger (read within one run of the handler), four at
  // the time-out four character times after the twelfth.
  std::vector<int> g = gaps(g_counts);
  for (int i = 0; i < 7; ++i) EXPECT_LE(g[i], 2) << i;
  EXPECT_NEAR(g[7], counts_in(8), 1);  // from the 8th character to 4 after the 12th
}

TEST(Slices, TheClockWaitsAtTheHoldAndStepsOnWhenItMoves) {
  HoldingHost host;
  pc::TestPc t({.host = &host});
  open_com1_at_38400();
  t.advance_ns(1000);  // the 8254's load clock is over
  uint64_t start = t.machine.now_ns();
  host.hold = start;
  t.wire[0].peer_send(std::string(10, 'h'));
  t.advance_ns(30 * kChar38400);
  EXPECT_EQ(t.machine.now_ns(), start) << "nothing passes the hold";
  EXPECT_LE(g_bytes.size(), 1u);
  host.hold = start + 5 * kChar38400 + 1;
  t.machine.sync();
  EXPECT_EQ(t.machine.now_ns(), host.hold);
  EXPECT_EQ(g_bytes.size(), 6u) << "the characters due by the hold, at their own times";
  host.hold = 0;  // the line went quiet: the machine catches up with its clock
  t.machine.sync();
  EXPECT_EQ(g_bytes.size(), 10u);
  for (int gap : gaps(g_counts)) EXPECT_NEAR(gap, kCharCounts, 1);
  EXPECT_EQ(g_overruns.load(), 0);
}

// A polled port is not held: the program's own reads drain it.
TEST(Slices, APolledPortFollowsTheClockDespiteAHold) {
  HoldingHost host;
  pc::TestPc t({.host = &host});
  uint64_t start = t.machine.now_ns();
  host.hold = start;
  t.advance_ns(kChar38400);
  EXPECT_EQ(t.machine.now_ns(), start + kChar38400);
}

// ---- on the host: a pty peer at 38400's byte rate ----

// The far end of a pty wire, raw, as a peer program opens it.
pc::UniqueFd open_peer(const std::string& path) {
  pc::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw;
  if (fd.valid() && tcgetattr(fd.get(), &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(fd.get(), TCSANOW, &raw);
  }
  return fd;
}

// The peer writes a byte at a time at line rate; the host reads the busy line
// once a slice, handing over many at once. The handler still sees them one
// character time apart, in order, none lost, and the I/O thread went round
// far fewer times than there were characters.
TEST(SlicesHostIo, ABusyLineIsReadOnceASliceAndItsCharactersKeepTheirLineTimes) {
  std::string reason;
  std::unique_ptr<pc::PtyWire> wire = pc::open_pty("", reason);
  ASSERT_TRUE(wire) << reason;
  pc::UniqueFd peer = open_peer(wire->pty_path());
  ASSERT_TRUE(peer.valid());
  pc::HostIo io(wire.get(), nullptr, -1);
  ASSERT_TRUE(io.ok());
  pc::MachineConfig c;
  c.com[0] = wire.get();
  c.host = &io;
  Machine m(c);
  io.start();
  open_com1_at_38400();
  constexpr int kBytes = 400;
  std::thread writer([&] {
    uint64_t start = pc::monotonic_ns();
    for (int i = 0; i < kBytes; ++i) {
      while (pc::monotonic_ns() < start + uint64_t(i) * kChar38400) {
        timespec ts{0, 50'000};
        nanosleep(&ts, nullptr);
      }
      uint8_t b = uint8_t('0' + i % 64);
      if (write(peer.get(), &b, 1) != 1) return;
    }
  });
  uint64_t until = pc::monotonic_ns() + 20'000'000'000;
  uint64_t turns_before = io.poll_turns();
  while (g_bytes.size() < size_t(kBytes) && pc::monotonic_ns() < until) {
    m.sync();
    io.wait_until(m.wake_ns() ? m.wake_ns() : pc::monotonic_ns() + 50'000'000);
  }
  writer.join();
  uint64_t turns = io.poll_turns() - turns_before;
  pc_outb(0x21, 0xFF);
  io.stop();
  ASSERT_EQ(g_bytes.size(), size_t(kBytes));
  for (int i = 0; i < kBytes; ++i) ASSERT_EQ(g_bytes[size_t(i)], uint8_t('0' + i % 64)) << i;
  EXPECT_EQ(g_overruns.load(), 0);
  // Most at the line's pace. The first characters after a quiet spell, and
  // those after a host stall longer than the machine steps through, come as
  // the receiver's catch-up rules allow (faster, held back, never lost); a
  // machine that handed a slice over at the instant of its read would put
  // most of them at one instant.
  std::vector<int> g = gaps(g_counts);
  std::nth_element(g.begin(), g.begin() + long(g.size() / 2), g.end());
  EXPECT_NEAR(g[g.size() / 2], kCharCounts, 1) << "most characters one character time apart";
  EXPECT_LT(turns, uint64_t(kBytes) / 4) << "the busy line was read once a character, not once a slice";
}

}  // namespace

// ---- both lines at 921600 baud: the program's 38400 at a 24 times clock ----

namespace fast {

constexpr int kPorts = 2;
constexpr uint16_t kBase[kPorts] = {0x3F8, 0x2F8};
std::vector<uint8_t> g_got[kPorts];
std::atomic<int> g_lost[kPorts];

// As a program's handler does it: every cause in one entry, each receive
// drained while data is ready, then interrupts on and the EOI.
// take(byte) gets each byte read.
template <class Take>
void serve(int port, Take take) {
  uint16_t base = kBase[port];
  for (;;) {
    uint8_t iir = pc_inb(uint16_t(base + 2));
    if (iir & 0x01) break;
    for (;;) {
      uint8_t lsr = pc_inb(uint16_t(base + 5));
      if (lsr & 0x02) g_lost[port].fetch_add(1, std::memory_order_relaxed);
      if (!(lsr & 0x01)) break;
      take(pc_inb(base));
    }
  }
  pc_enable();
  pc_outb(0x20, 0x20);
}
void service(int port) {
  serve(port, [port](uint8_t b) { g_got[port].push_back(b); });
}
void service1() { service(0); }
void service2() { service(1); }

// 38400 8N1 (divisor 3), FIFO on at trigger 14, receive interrupts.
void open_fast(int port) {
  g_got[port].clear();
  g_lost[port] = 0;
  driver_port::open(port, 3, 0xC1, port == 0 ? service1 : service2);
}

}  // namespace fast

// Both lines flooded at once from quiet, as a peer at 921600 baud writes:
// a millisecond's bytes every millisecond. A handler that keeps up never
// overruns, from the first character of the flood to the last.
TEST(SlicesHostIo, AFloodFromQuietAt921600OnBothLinesNeverOverrunsAHandlerThatKeepsUp) {
  std::string reason;
  std::unique_ptr<pc::PtyWire> wire[2] = {pc::open_pty("", reason), pc::open_pty("", reason)};
  ASSERT_TRUE(wire[0] && wire[1]) << reason;
  pc::UniqueFd peer[2] = {open_peer(wire[0]->pty_path()), open_peer(wire[1]->pty_path())};
  ASSERT_TRUE(peer[0].valid() && peer[1].valid());
  pc::HostIo io(wire[0].get(), wire[1].get(), -1);
  ASSERT_TRUE(io.ok());
  pc::MachineConfig c;
  c.com[0] = wire[0].get();
  c.com[1] = wire[1].get();
  c.uart_clock[0] = c.uart_clock[1] = 24;
  c.host = &io;
  Machine m(c);
  io.start();
  fast::open_fast(0);
  fast::open_fast(1);
  constexpr int kRate = 92'160;  // bytes a second
  constexpr int kBytes = kRate / 4;
  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go.load()) std::this_thread::yield();
    uint64_t start = pc::monotonic_ns();
    int sent = 0;
    while (sent < kBytes) {
      int due = std::min(kBytes, int((pc::monotonic_ns() - start) * kRate / 1'000'000'000));
      uint8_t chunk[kRate / 100];
      int n = std::min(due - sent, int(sizeof chunk));
      for (int i = 0; i < n; ++i) chunk[i] = uint8_t((sent + i) * 7);
      for (auto& p : peer)
        if (write(p.get(), chunk, size_t(n)) != n) return;
      sent += n;
      timespec ts{0, 1'000'000};
      nanosleep(&ts, nullptr);
    }
  });
  // Quiet for a while first, as a monitor waits for its lines.
  uint64_t until = pc::monotonic_ns() + 100'000'000;
  while (pc::monotonic_ns() < until) {
    m.sync();
    io.wait_until(m.wake_ns() ? m.wake_ns() : pc::monotonic_ns() + 20'000'000);
  }
  go = true;
  until = pc::monotonic_ns() + 5'000'000'000;  // a quarter second's flood, with room for a slow host
  while ((fast::g_got[0].size() < size_t(kBytes) || fast::g_got[1].size() < size_t(kBytes)) &&
         pc::monotonic_ns() < until) {
    m.sync();
    io.wait_until(m.wake_ns() ? m.wake_ns() : pc::monotonic_ns() + 20'000'000);
  }
  writer.join();
  pc_outb(0x21, 0xFF);
  io.stop();
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(fast::g_lost[p].load(), 0) << "COM" << p + 1 << " overran";
    ASSERT_EQ(fast::g_got[p].size(), size_t(kBytes)) << "COM" << p + 1;
    for (int i = 0; i < kBytes; ++i) ASSERT_EQ(fast::g_got[p][size_t(i)], uint8_t(i * 7)) << "COM" << p + 1 << " " << i;
  }
}

// ---- one line going quiet while the other stays busy ----

namespace quiet {

// The receive entries of a port, in the order and at the instants the
// receiver took them, from the machine's capture.
struct Entries {
  std::vector<uint64_t> at[2];
  std::vector<uint8_t> bytes[2];
  uint64_t told_fast[2] = {0, 0};  // characters the catch-up events say came faster than the line
  void take(pc::CaptureRing& ring) {
    pc::CaptureEvent e;
    while (ring.pop(e)) {
      if (e.kind == pc::CaptureKind::Rx) at[e.port].push_back(e.ns), bytes[e.port].push_back(e.byte);
      if (e.kind == pc::CaptureKind::CatchUp) told_fast[e.port] += e.value;
    }
  }
};

}  // namespace quiet

// On the stepped clock, a slice at a time: COM1's stream ends within a
// slice, and COM2's characters still enter one character time apart, none
// held back to the slice's end (where they would then come faster).
TEST(Slices, AStreamEndingOnOneLineLeavesTheOtherAtItsPace) {
  pc::CaptureRing ring(1 << 12);
  pc::TestPc t({.capture = &ring});
  fast::open_fast(0);
  fast::open_fast(1);
  t.advance_ns(1000);
  t.wire[0].peer_send(std::string(10, 'a'));
  t.wire[1].peer_send(std::string(200, 'b'));
  quiet::Entries got;
  for (int i = 0; i < 10; ++i) {
    t.advance_ns(pc::kSliceNs);
    got.take(ring);
  }
  ASSERT_EQ(fast::g_got[0].size(), 10u);
  ASSERT_EQ(fast::g_got[1].size(), 200u);
  const std::vector<uint64_t>& at = got.at[1];
  ASSERT_EQ(at.size(), 200u);
  for (size_t i = 1; i < at.size(); ++i) ASSERT_NEAR(double(at[i] - at[i - 1]), double(kChar38400), 1000.0) << i;
}

// A host stall longer than the machine steps through: what the line
// brought meanwhile comes faster than the line once the program runs again,
// and the capture has one catch-up event that counts every such character.
TEST(Slices, ACatchUpAfterAHostStallIsRecordedWithItsBytes) {
  pc::CaptureRing ring(1 << 12);
  pc::TestPc t({.capture = &ring});
  fast::open_fast(1);
  t.advance_ns(1000);
  t.wire[1].peer_send(std::string(100, 'c'));
  t.advance_ns(20 * kChar38400);  // a stream flows
  t.wire[1].peer_send(std::string(400, 'd'));
  t.advance_ns(50'000'000);  // the program's thread held off for 50 ms
  for (int i = 0; i < 40; ++i) t.advance_ns(kChar38400);
  for (int i = 0; i < 100; ++i) t.advance_ns(pc::kSliceNs);
  ASSERT_EQ(fast::g_got[1].size(), 500u);
  EXPECT_EQ(fast::g_lost[1].load(), 0);
  pc::CaptureEvent e;
  uint64_t prev = 0, fast_ones = 0, told = 0, stall = 0;
  int events = 0;
  while (ring.pop(e)) {
    if (e.kind == pc::CaptureKind::CatchUp) ++events, told += e.value, stall = e.extra;
    if (e.kind != pc::CaptureKind::Rx) continue;
    if (prev && e.ns < prev + kChar38400 - 1000) ++fast_ones;
    prev = e.ns;
  }
  EXPECT_EQ(events, 1);
  EXPECT_GT(fast_ones, 0u);
  EXPECT_EQ(told, fast_ones) << "every character faster than the line is told";
  EXPECT_GT(stall, 20'000u) << "the stall's length, us";
}

// Both ports at 38400, a peer writes 300 bytes to COM1 and 3000 to COM2 at
// once. When COM1 has taken its last, COM2 goes on at its line's pace: no
// character after a stall of the other line, none sooner than a character
// time after the one before.
TEST(SlicesHostIo, ALineGoingQuietNeverStallsTheOther) {
  std::string reason;
  std::unique_ptr<pc::PtyWire> wire[2] = {pc::open_pty("", reason), pc::open_pty("", reason)};
  ASSERT_TRUE(wire[0] && wire[1]) << reason;
  pc::UniqueFd peer[2] = {open_peer(wire[0]->pty_path()), open_peer(wire[1]->pty_path())};
  ASSERT_TRUE(peer[0].valid() && peer[1].valid());
  pc::HostIo io(wire[0].get(), wire[1].get(), -1);
  ASSERT_TRUE(io.ok());
  pc::CaptureRing ring(1 << 14);
  pc::MachineConfig c;
  c.com[0] = wire[0].get();
  c.com[1] = wire[1].get();
  c.host = &io;
  c.capture = &ring;
  Machine m(c);
  io.start();
  fast::open_fast(0);
  fast::open_fast(1);
  const int kBytes[2] = {300, 3000};
  quiet::Entries got;
  for (int p = 0; p < 2; ++p) {
    std::string data;
    for (int i = 0; i < kBytes[p]; ++i) data += char(i * 7 + p);
    ASSERT_EQ(write(peer[p].get(), data.data(), data.size()), ssize_t(data.size()));
  }
  uint64_t until = pc::monotonic_ns() + 10'000'000'000;
  // A host that held this thread off (a loaded test run) is told apart from
  // the machine's own bookkeeping: a wake-up or a sync a millisecond late.
  bool host_stalled = false;
  while ((fast::g_got[0].size() < size_t(kBytes[0]) || fast::g_got[1].size() < size_t(kBytes[1])) &&
         pc::monotonic_ns() < until) {
    uint64_t before = pc::monotonic_ns();
    m.sync();
    got.take(ring);
    uint64_t wake = m.wake_ns() ? m.wake_ns() : pc::monotonic_ns() + 20'000'000;
    if (pc::monotonic_ns() > before + 1'000'000) host_stalled = true;
    io.wait_until(wake);
    if (pc::monotonic_ns() > wake + 1'000'000) host_stalled = true;
  }
  got.take(ring);
  pc_outb(0x21, 0xFF);
  io.stop();
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(fast::g_lost[p].load(), 0) << "COM" << p + 1 << " overran";
    ASSERT_EQ(fast::g_got[p].size(), size_t(kBytes[p])) << "COM" << p + 1;
    for (int i = 0; i < kBytes[p]; ++i) ASSERT_EQ(fast::g_got[p][size_t(i)], uint8_t(i * 7 + p)) << i;
  }
  const std::vector<uint64_t>& at = got.at[1];
  ASSERT_EQ(at.size(), size_t(kBytes[1]));
  uint64_t fast_ones = 0;
  int stalls = 0;
  for (size_t i = 1; i < at.size(); ++i) {
    uint64_t gap = at[i] - at[i - 1];
    if (gap + 1000 < kChar38400) ++fast_ones;
    if (gap > 4 * kChar38400) ++stalls;
    if (!host_stalled && (gap + 1000 < kChar38400 || gap > 4 * kChar38400))
      ADD_FAILURE() << "COM2 byte " << i << " after " << gap << " ns";
  }
  EXPECT_EQ(got.told_fast[1], fast_ones) << "every character faster than the line is told in the capture";
  if (host_stalled && (fast_ones || stalls)) std::printf("the host held the test off: COM2 caught up on %llu\n", (unsigned long long)fast_ones);
}

// ---- the program's thread held off mid-flood at the top rates ----

namespace held {

// Where the host holds the program's thread off.
enum class Where { InHandler, InCli, Outside, AtEntries };
const char* name(Where w) {
  switch (w) {
    case Where::InHandler: return "in the handler";
    case Where::InCli: return "with interrupts off";
    case Where::Outside: return "outside the machine";
    case Where::AtEntries: return "at an entry, then briefly at the next ones";
  }
  return "";
}

Where g_where = Where::Outside;
uint64_t g_hold_ns = 0;
size_t g_hold_at = 0;  // bytes COM1 has received when the hold comes
bool g_held = false;

int g_again = 0;  // in the handler: the next accesses held off briefly too

void sleep_ns(uint64_t ns) {
  timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  nanosleep(&ts, nullptr);
}

void hold_off() {
  g_held = true;
  sleep_ns(g_hold_ns);
}

// As the driver's handler: every cause in one entry, each receive drained
// while data is ready, then interrupts on and the EOI.
// The machine's entry hook: the first entry after the hold's byte holds
// the thread off, the next few a little (a loaded host).
void at_entry() {
  if (g_where != Where::AtEntries) return;
  if (g_again > 0) --g_again, sleep_ns(30'000);
  if (!g_held && fast::g_got[0].size() >= g_hold_at) hold_off(), g_again = 8;
}

void service(int port) {
  uint16_t base = fast::kBase[port];
  for (;;) {
    uint8_t iir = pc_inb(uint16_t(base + 2));
    if (iir & 0x01) break;
    for (;;) {
      if (g_again > 0) --g_again, sleep_ns(50'000);  // the host keeps the thread busy a little longer
      uint8_t lsr = pc_inb(uint16_t(base + 5));
      if (lsr & 0x02) fast::g_lost[port].fetch_add(1, std::memory_order_relaxed);
      if (!(lsr & 0x01)) break;
      if (g_where == Where::InHandler && !g_held && fast::g_got[0].size() >= g_hold_at) hold_off(), g_again = 3;
      fast::g_got[port].push_back(pc_inb(base));
    }
  }
  pc_enable();
  pc_outb(0x20, 0x20);
}
void service1() { service(0); }
void service2() { service(1); }

// 38400 8N1 (divisor 3) at the port's clock, the FIFO on at trigger 1 as
// the program leaves it, receive interrupts.
void open_port(int port) {
  fast::g_got[port].clear();
  fast::g_lost[port] = 0;
  driver_port::open(port, 3, 0x01, port == 0 ? service1 : service2);
}

}  // namespace held

// Both lines flooded at 38400 on a 24 or 64 times clock (921,600 and
// 2,457,600 on the line), a millisecond's bytes a write, and the program's
// thread held off once mid-flood, inside the handler, with interrupts off
// or outside the machine: a handler that keeps up on the machine's clock
// loses nothing, and every byte comes in order.
TEST(SlicesHostIo, AProgramHeldOffMidFloodAtTheTopRatesLosesNothing) {
  for (int clock : {24, 64}) {
    for (held::Where where :
         {held::Where::InHandler, held::Where::InCli, held::Where::Outside, held::Where::AtEntries}) {
      for (uint64_t hold_us : {200, 500, 2000, 20000}) {
        SCOPED_TRACE("clock x" + std::to_string(clock) + ", held " + std::to_string(hold_us) + " us " +
                     held::name(where));
        std::string reason;
        std::unique_ptr<pc::PtyWire> wire[2] = {pc::open_pty("", reason), pc::open_pty("", reason)};
        ASSERT_TRUE(wire[0] && wire[1]) << reason;
        pc::UniqueFd peer[2] = {open_peer(wire[0]->pty_path()), open_peer(wire[1]->pty_path())};
        ASSERT_TRUE(peer[0].valid() && peer[1].valid());
        pc::HostIo io(wire[0].get(), wire[1].get(), -1);
        ASSERT_TRUE(io.ok());
        pc::MachineConfig c;
        c.com[0] = wire[0].get();
        c.com[1] = wire[1].get();
        c.uart_clock[0] = c.uart_clock[1] = clock;
        c.host = &io;
        c.entry_hook = held::at_entry;
        Machine m(c);
        io.start();
        held::open_port(0);
        held::open_port(1);
        const int rate = 3840 * clock;  // bytes a second
        const int bytes = rate / 10;    // a tenth of a second's flood
        held::g_where = where;
        held::g_hold_ns = hold_us * 1000;
        held::g_hold_at = size_t(bytes / 2);
        held::g_held = false;
        held::g_again = 0;
        std::thread writer([&] {
          uint64_t start = pc::monotonic_ns();
          int sent = 0;
          std::vector<uint8_t> chunk(size_t(rate / 100));
          while (sent < bytes) {
            int due = std::min(bytes, int((pc::monotonic_ns() - start) * uint64_t(rate) / 1'000'000'000));
            int n = std::min(due - sent, int(chunk.size()));
            for (int i = 0; i < n; ++i) chunk[size_t(i)] = uint8_t((sent + i) * 7);
            for (auto& p : peer)
              if (n > 0 && write(p.get(), chunk.data(), size_t(n)) != n) return;
            sent += n;
            timespec ts{0, 1'000'000};
            nanosleep(&ts, nullptr);
          }
        });
        uint64_t until = pc::monotonic_ns() + 10'000'000'000;
        while ((fast::g_got[0].size() < size_t(bytes) || fast::g_got[1].size() < size_t(bytes)) &&
               pc::monotonic_ns() < until) {
          m.sync();
          if (!held::g_held && fast::g_got[0].size() >= held::g_hold_at) {
            if (where == held::Where::InCli) {
              pc_disable();
              held::hold_off();
              pc_enable();
            } else if (where == held::Where::Outside) {
              held::hold_off();
            }
          }
          io.wait_until(m.wake_ns() ? m.wake_ns() : pc::monotonic_ns() + 20'000'000);
        }
        writer.join();
        pc_outb(0x21, 0xFF);
        io.stop();
        EXPECT_TRUE(held::g_held);
        for (int p = 0; p < 2; ++p) {
          EXPECT_EQ(fast::g_lost[p].load(), 0) << "COM" << p + 1 << " overran";
          ASSERT_EQ(fast::g_got[p].size(), size_t(bytes)) << "COM" << p + 1;
          for (int i = 0; i < bytes; ++i)
            ASSERT_EQ(fast::g_got[p][size_t(i)], uint8_t(i * 7)) << "COM" << p + 1 << " " << i;
        }
      }
    }
  }
}

// On the host's clock with no busy line, input that comes while a stream
// still flows is taken at the sync that finds it. Characters whose line
// time fell before that sync, where no step ran a handler, must not fill
// the FIFO there: the handler entered at the sync, held off a little by
// the host, would find the next one overrun.
TEST(SlicesOnTheHostClock, InputFoundLateNeverFillsTheFifoWhereNoHandlerRan) {
  for (bool cli : {false, true})
  for (uint64_t late_us : {200, 400, 600}) {
    SCOPED_TRACE(std::to_string(late_us) + " us late" + (cli ? ", found with interrupts off" : ""));
    pc::MemoryWire wire;
    pc::MachineConfig c;
    c.com[0] = &wire;
    c.uart_clock[0] = 24;
    c.entry_hook = held::at_entry;
    Machine m(c);
    held::open_port(0);
    held::g_where = held::Where::AtEntries;
    held::g_held = true;  // no long hold: only the brief ones after the late sync
    held::g_again = 0;
    std::string data;
    for (int i = 0; i < 200; ++i) data += char(i * 7);
    wire.peer_send(data.substr(0, 4));
    while (fast::g_got[0].size() < 4) m.sync();  // the stream flows, then pauses
    if (cli) pc_disable();
    wire.peer_send(data.substr(4));
    held::sleep_ns(late_us * 1000);
    if (cli) pc_inb(0x21), pc_enable();  // an entry that finds the input, then the STI
    held::g_again = 4;  // the handler's first accesses come late too
    uint64_t until = pc::monotonic_ns() + 1'000'000'000;
    while (fast::g_got[0].size() < data.size() && pc::monotonic_ns() < until) m.sync();
    held::g_again = 0;
    pc_outb(0x21, 0xFF);
    EXPECT_EQ(fast::g_lost[0].load(), 0) << "overran";
    ASSERT_EQ(fast::g_got[0].size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(fast::g_got[0][i], uint8_t(data[i])) << i;
  }
}

// ---- a handler above the line's own in service ----

namespace above {

bool g_at_eoi = false;  // where COM2's handler is held off: at its EOI, else at its STI
bool g_armed = false;   // the hold is still to come
bool g_now = false;     // the next entry is held off
uint64_t g_moved = 0;   // the machine's clock across the hold

void at_entry() {
  if (g_now) g_now = false, held::sleep_ns(300'000);
}

// COM2's handler as the driver's, held off once by the host between its
// STI and its EOI, where COM1's interrupt, below it, cannot come.
void service2() {
  uint16_t base = fast::kBase[1];
  for (;;) {
    uint8_t iir = pc_inb(uint16_t(base + 2));
    if (iir & 0x01) break;
    for (;;) {
      uint8_t lsr = pc_inb(uint16_t(base + 5));
      if (lsr & 0x02) fast::g_lost[1].fetch_add(1, std::memory_order_relaxed);
      if (!(lsr & 0x01)) break;
      fast::g_got[1].push_back(pc_inb(base));
    }
  }
  bool hold = g_armed;
  g_armed = false;
  uint64_t before = Machine::current()->now_ns();
  g_now = hold && !g_at_eoi;  // the STI's entry
  pc_enable();
  g_now = hold && g_at_eoi;  // the EOI's entry
  pc_outb(0x20, 0x20);
  if (hold) g_moved = Machine::current()->now_ns() - before;
}

}  // namespace above

// On the host's clock, COM2's handler enables interrupts before its EOI,
// as the driver's does, and the host holds the thread off right there for
// more than a FIFO's worth of COM1's characters. COM1's interrupt, below
// COM2's in the 8259, cannot come before that EOI: those characters must
// not fill COM1's FIFO at instants at which no handler could run for them.
TEST(SlicesOnTheHostClock, ALineBelowAHandlerInServiceNeverOverruns) {
  for (int clock : {24, 64})
  for (bool at_eoi : {false, true}) {
    SCOPED_TRACE("clock x" + std::to_string(clock) + ", held at COM2's " + (at_eoi ? "EOI" : "STI"));
    pc::MemoryWire wire[2];
    pc::MachineConfig c;
    c.com[0] = &wire[0];
    c.com[1] = &wire[1];
    c.uart_clock[0] = c.uart_clock[1] = clock;
    c.entry_hook = above::at_entry;
    Machine m(c);
    held::open_port(0);
    held::open_port(1);
    pc_set_vector(0x0B, pc_handler_vector(above::service2));
    for (int i = 0; i < 4; ++i) m.sync();  // the machine idles
    above::g_at_eoi = at_eoi;
    above::g_armed = true;
    above::g_now = false;
    above::g_moved = 0;
    std::string data;
    for (int i = 0; i < 1000; ++i) data += char(i * 7);
    wire[0].peer_send(data);
    wire[1].peer_send(data);  // COM2's handler comes first, at the sync that finds the input
    uint64_t until = pc::monotonic_ns() + 1'000'000'000;
    while ((fast::g_got[0].size() < data.size() || fast::g_got[1].size() < data.size()) &&
           pc::monotonic_ns() < until)
      m.sync();
    pc_outb(0x21, 0xFF);
    EXPECT_GE(above::g_moved, 300'000u) << "COM2's handler held off with the machine's clock running";
    for (int p = 0; p < 2; ++p) {
      std::string got(fast::g_got[p].begin(), fast::g_got[p].end());
      EXPECT_EQ(fast::g_lost[p].load(), 0) << "COM" << p + 1 << " overran";
      EXPECT_TRUE(got == data) << "COM" << p + 1 << ": " << got.size() << " of " << data.size()
                               << " bytes, or not in order";
    }
  }
}

// ---- a host stall longer than the machine steps through ----

// The host holds the program's thread off a little longer than the machine
// steps through at one sync (three slices): COM1's stream was due all the
// while, COM2's first burst came meanwhile. No handler could run in the
// time the machine did not step: nothing may enter a receiver there. What
// came due enters from the first instant the machine steps again, COM1's
// held-back characters at the catch-up pace, which the capture tells.
TEST(SlicesOnTheHostClock, AStallPastTheStepSpanDatesNothingWhereNoHandlerRan) {
  constexpr uint64_t kStepSpan = 3 * pc::kSliceNs;  // the latest part of a gap the machine steps through
  for (int clock : {24, 64})
  for (uint64_t beyond_us : {200, 500, 2000}) {
    SCOPED_TRACE("clock x" + std::to_string(clock) + ", held " + std::to_string(beyond_us) + " us beyond the span");
    pc::MemoryWire wire[2];
    pc::CaptureRing ring(1 << 16);
    pc::MachineConfig c;
    c.com[0] = &wire[0];
    c.com[1] = &wire[1];
    c.uart_clock[0] = c.uart_clock[1] = clock;
    c.capture = &ring;
    Machine m(c);
    held::open_port(0);
    held::open_port(1);
    held::g_held = true;  // the handler itself is never held off
    held::g_again = 0;
    std::string data[2];
    for (int i = 0; i < 4000; ++i) data[0] += char(i * 7);  // as much as the wire holds
    for (int i = 0; i < 1000; ++i) data[1] += char(i * 5);
    wire[0].peer_send(data[0]);
    quiet::Entries got;
    while (fast::g_got[0].size() < 2000) m.sync(), got.take(ring);  // the stream flows
    uint64_t last = m.now_ns();
    // A host that held the test off in the flow above may have let COM1's
    // stream run out already: then nothing of it is held back by the stall.
    bool flowing = wire[0].has_input();
    wire[1].peer_send(data[1]);
    held::sleep_ns(kStepSpan + beyond_us * 1000);
    uint64_t unstepped_until = pc::monotonic_ns() - kStepSpan;  // the machine steps from here on at most
    uint64_t until = pc::monotonic_ns() + 2'000'000'000;
    while ((fast::g_got[0].size() < data[0].size() || fast::g_got[1].size() < data[1].size()) &&
           pc::monotonic_ns() < until)
      m.sync(), got.take(ring);
    got.take(ring);
    pc_outb(0x21, 0xFF);
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE("COM" + std::to_string(p + 1));
      size_t inside = size_t(std::count_if(got.at[p].begin(), got.at[p].end(),
                                           [&](uint64_t at) { return at > last && at < unstepped_until; }));
      EXPECT_EQ(inside, 0u) << "characters entered where the machine did not step";
      std::string in(fast::g_got[p].begin(), fast::g_got[p].end());
      EXPECT_EQ(fast::g_lost[p].load(), 0) << "overran";
      EXPECT_TRUE(in == data[p]) << in.size() << " of " << data[p].size() << " bytes, or not in order";
    }
    if (flowing) {
      EXPECT_GT(got.told_fast[0], 0u) << "COM1's held-back characters came at the catch-up pace, and the capture says so";
    }
  }
}

// ---- characters due while interrupts were off ----

void spin_ns(uint64_t ns) {
  uint64_t end = pc::monotonic_ns() + ns;
  while (pc::monotonic_ns() < end) {
  }
}

// On the host's clock, a flowing line's FIFO fills one character at a time
// while the program keeps interrupts off, and the next character comes due
// just before its STI. No handler could run before that STI: what came due
// meanwhile is the held-off line's, and the handler the STI lets in finds
// the FIFO full but nothing lost.
TEST(SlicesOnTheHostClock, CharactersDueWithInterruptsOffNeverOverrunAtTheSti) {
  for (int clock : {24, 64}) {
    SCOPED_TRACE("clock x" + std::to_string(clock));
    pc::MemoryWire wire;
    pc::MachineConfig c;
    c.com[1] = &wire;
    c.uart_clock[1] = clock;
    Machine m(c);
    held::open_port(1);
    held::g_held = true;  // the handler itself is never held off
    held::g_again = 0;
    std::string data;
    for (int i = 0; i < 1000; ++i) data += char(i * 7);
    wire.peer_send(data);
    while (fast::g_got[1].size() < 200) m.sync();  // the stream flows
    const uint64_t ch = m.uart(1)->char_time_ns();
    pc_disable();
    // Entries with interrupts off until the FIFO is full, or the stream has
    // run out (a host that held the test off above may have let it end).
    while (m.uart(1)->rx_count() < 16 && wire.has_input()) spin_ns(ch / 2), pc_inb(0x21);
    spin_ns(ch + ch / 2);  // the next character is due
    pc_enable();
    uint64_t until = pc::monotonic_ns() + 1'000'000'000;
    while (fast::g_got[1].size() < data.size() && pc::monotonic_ns() < until) m.sync();
    pc_outb(0x21, 0xFF);
    std::string got(fast::g_got[1].begin(), fast::g_got[1].end());
    EXPECT_EQ(fast::g_lost[1].load(), 0) << "overran";
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or not in order";
  }
}

// ---- the clock making up a host stall, with the program's main loop ----

namespace behind {

// The driver's way: each character its handler takes goes into a queue of
// the program's own, 4 KB a line; what does not fit is dropped.
constexpr size_t kQueue = 4096;
std::vector<uint8_t> g_queue[2];
size_t g_head[2] = {0, 0};
int g_dropped[2] = {0, 0};

size_t queued(int port) { return g_queue[port].size() - g_head[port]; }

pc::StepClock* g_clock = nullptr;  // the host's time, as the test moves it
uint64_t g_handler_ns = 0;

void service(int port) {
  fast::serve(port, [port](uint8_t b) {
    if (g_clock) g_clock->advance_ns(g_handler_ns);
    if (queued(port) < kQueue)
      g_queue[port].push_back(b);
    else
      ++g_dropped[port];
  });
}
void service1() { service(0); }
void service2() { service(1); }

void open_port(int port) {
  g_queue[port].clear();
  g_head[port] = 0;
  g_dropped[port] = 0;
  fast::g_lost[port] = 0;
  driver_port::open(port, 3, 0x01, port == 0 ? service1 : service2);
}

// The main loop's turn for a line: one byte out of the queue with
// interrupts off, as the program takes it, then a look at the machine.
void take_one(Machine& m, int port, std::string& shown) {
  pc_disable();
  if (queued(port)) shown.push_back(char(g_queue[port][g_head[port]++]));
  pc_enable();
  m.sync();
}

// Both lines flooded at 38400 on a clock multiple, a tenth of a second's
// bytes, into a machine on a clock the test moves as the host's would, the
// driver-shaped handlers open. read_due() plays the I/O thread's read of a
// busy line: once a slice, what the peer has sent by then, through the
// wire's 4 KB ring (the rest waits in the kernel; a full ring ends the hold).
struct Flood {
  static constexpr uint64_t kTurnNs = 1'000;   // the main loop's turn, both lines
  static constexpr uint64_t kHandlerNs = 200;  // the handler's work for a character

  explicit Flood(int clock, pc::CaptureRing* capture = nullptr)
      : rate(3840 * uint64_t(clock)), bytes(size_t(rate / 10)), m(config(clock, capture)) {
    g_clock = &host_clock;
    g_handler_ns = kHandlerNs;
    open_port(0);
    open_port(1);
    for (size_t i = 0; i < bytes; ++i) data += char(i * 7);
    start = host_clock.now_ns();
  }

  pc::MachineConfig config(int clock, pc::CaptureRing* capture) {
    pc::MachineConfig c;
    c.clock = &host_clock;
    c.clock_stands_for_host = true;
    c.com[0] = &wire[0];
    c.com[1] = &wire[1];
    c.uart_clock[0] = c.uart_clock[1] = clock;
    c.capture = capture;
    c.host = &host;
    return c;
  }

  bool shown_all() const { return shown[0].size() >= bytes && shown[1].size() >= bytes; }

  void read_due() {
    uint64_t now = host_clock.now_ns();
    if (now < read_at) return;
    size_t due = std::min(bytes, size_t((now - start) * rate / 1'000'000'000));
    size_t n = std::min(due - sent, wire[0].rx_ring().space());
    for (auto& w : wire) w.peer_send(data.substr(sent, n));
    sent += n;
    host.hold = sent == due ? now : 0;  // a full ring ends the hold: the machine follows the host
    read_at = now + (sent == due ? pc::kSliceNs : 1'000'000);
  }

  // A turn of the main loop: a byte a line, then the turn's own time.
  void turn() {
    read_due();
    for (int p = 0; p < 2; ++p) take_one(m, p, shown[p]);
    host_clock.advance_ns(kTurnNs);
  }

  // Every byte came, in order, none overran, none found the queue full.
  void expect_whole() {
    pc_outb(0x21, 0xFF);
    g_clock = nullptr;
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE("COM" + std::to_string(p + 1));
      EXPECT_EQ(fast::g_lost[p].load(), 0) << "overran";
      EXPECT_EQ(g_dropped[p], 0) << "bytes the program's queue had no room for";
      EXPECT_TRUE(shown[p] == data) << shown[p].size() << " of " << bytes << " bytes, or not in order";
    }
  }

  pc::StepClock host_clock;
  pc::MemoryWire wire[2];
  HoldingHost host;
  const uint64_t rate;  // bytes a second
  const size_t bytes;
  Machine m;
  std::string data;
  std::string shown[2];
  uint64_t start = 0;
  uint64_t read_at = 0;
  size_t sent = 0;
};

}  // namespace behind

// Both lines flooded at 38400 on a 24 or 64 times clock, read a slice at a
// time as the host's I/O thread reads a busy line (the machine's clock held
// at the slice read last; a full wire ends the hold), and the program's
// thread held off once outside the machine, mid-flood, for longer than a
// slice. The machine then lags the host by the hold and a slice. A main
// loop that keeps up with the line loses nothing from its own queue: the
// catch-up must leave it host time between the handlers. Every byte comes
// in order, no receiver overruns, and the capture tells the catch-up.
// The host's time is a clock the test moves: so much a turn of the main
// loop, so much a character the handler takes.
TEST(SlicesOnTheHostClock, AMainLoopThatKeepsUpLosesNothingWhileTheClockCatchesUp) {
  for (int clock : {24, 64})
  for (uint64_t hold_ms : {16, 20, 30}) {
    SCOPED_TRACE("clock x" + std::to_string(clock) + ", held " + std::to_string(hold_ms) + " ms outside");
    pc::CaptureRing ring(1 << 16);
    behind::Flood f(clock, &ring);
    quiet::Entries got;
    bool held = false;
    for (int turn = 0; turn < 2'000'000 && !f.shown_all(); ++turn) {
      f.turn();
      got.take(ring);
      if (!held && f.shown[0].size() >= f.bytes / 2) held = true, f.host_clock.advance_ns(hold_ms * 1'000'000);
    }
    got.take(ring);
    EXPECT_TRUE(held);
    f.expect_whole();
    EXPECT_GT(got.told_fast[0] + got.told_fast[1], 0u) << "the capture tells the catch-up";
  }
}

// Both lines flooded at 38400 on a 24 or 64 times clock, read a slice at a
// time as in the test above, while the host shares the program's CPU with
// busy tasks: the thread runs so long, then is held off its CPU so long,
// again and again (each time shorter than a stall, so no catch-up starts on its
// own). On a PC the main loop would run between the interrupts all along;
// here it has only the thread's turns. A main loop that keeps up on the
// machine's clock loses nothing from its own queue however the host splits
// its time: the machine's clock may run ahead of the program's own time by
// the catch-up's pace alone, and lags the host by the rest (the peer's
// bytes wait for the wire's room). Every byte comes in order, no receiver
// overruns. The host's time is a clock the test moves: so much a turn of
// the main loop, so much a character the handler takes, so much held off.
TEST(SlicesOnTheHostClock, AMainLoopTheHostHoldsOffAgainAndAgainLosesNothing) {
  struct Share {
    int clock;
    uint64_t on_us, off_us;  // on a CPU, then held off it
  };
  for (Share share : {Share{24, 1'000, 7'000}, Share{64, 4'000, 4'000}, Share{64, 2'000, 6'000},
                      Share{64, 1'000, 7'000}, Share{64, 3'000, 9'000}}) {
    SCOPED_TRACE("clock x" + std::to_string(share.clock) + ", " + std::to_string(share.on_us) + " us on a CPU, " +
                 std::to_string(share.off_us) + " us held off");
    behind::Flood f(share.clock);
    auto on_cpu = [&f] { return f.host_clock.now_ns() - f.host_clock.held_off_ns(); };
    uint64_t on_since = on_cpu();
    for (int turn = 0; turn < 4'000'000 && !f.shown_all(); ++turn) {
      f.turn();
      if (on_cpu() - on_since >= share.on_us * 1'000) {
        f.host_clock.advance_held_off_ns(share.off_us * 1'000);
        on_since = on_cpu();
      }
    }
    f.expect_whole();
  }
}

// A line flooded at 38400 on a 64 times clock, read a slice at a time as the
// host's I/O thread reads a busy line. A program that drains its queue and
// then waits for the next slice asked the machine to wait for most of the
// span the next step covers: no hold-off the host could report would shorten
// that step, so the machine does not ask for it (on the host, a system call
// a slice). A program that spins instead of waiting is asked at each slice.
// Either way every byte comes, in order.
TEST(SlicesOnTheHostClock, AWaitThatCoversTheStepAsksNoHoldOff) {
  struct CountingClock final : pc::Clock {
    uint64_t now = 1'000'000'000;
    uint64_t reads = 0;
    uint64_t now_ns() override { return now; }
    uint64_t held_off_ns() override { return ++reads, 0; }
  };
  constexpr int kSlices = 20;
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the program waits" : "the program spins");
    CountingClock clock;
    pc::MemoryWire wire;
    HoldingHost host;
    pc::MachineConfig c;
    c.clock = &clock;
    c.clock_stands_for_host = true;
    c.com[0] = &wire;
    c.uart_clock[0] = 64;
    c.host = &host;
    Machine m(c);
    behind::open_port(0);
    const size_t per_slice = size_t(3840 * 64 * pc::kSliceNs / 1'000'000'000);
    std::string data, shown;
    for (size_t i = 0; i < per_slice * kSlices; ++i) data += char(i * 7);
    for (int slice = 0; slice < kSlices; ++slice) {
      wire.peer_send(data.substr(slice * per_slice, per_slice));
      host.hold = clock.now;
      const uint64_t next_read = clock.now + pc::kSliceNs;
      while (clock.now < next_read) {
        if (waits && !behind::queued(0)) {  // as the console's wait does
          uint64_t wake = m.wake_ns();
          uint64_t end = wake && wake > clock.now && wake < next_read ? wake : next_read;
          m.waiting(clock.now, end);
          clock.now = end;
          m.sync();
          continue;
        }
        behind::take_one(m, 0, shown);
        clock.now += 1'000;  // a turn of the main loop
      }
    }
    const uint64_t reads = clock.reads;
    host.hold = 0;
    for (int turn = 0; turn < 100'000 && shown.size() < data.size(); ++turn, clock.now += 1'000)
      behind::take_one(m, 0, shown);
    pc_outb(0x21, 0xFF);
    EXPECT_EQ(fast::g_lost[0].load(), 0) << "overran";
    EXPECT_EQ(behind::g_dropped[0], 0) << "bytes the program's queue had no room for";
    EXPECT_TRUE(shown == data) << shown.size() << " of " << data.size() << " bytes, or not in order";
    if (waits)
      EXPECT_LE(reads, 1u) << "only the first sync's";
    else
      EXPECT_GE(reads, uint64_t(kSlices - 1));
  }
}
