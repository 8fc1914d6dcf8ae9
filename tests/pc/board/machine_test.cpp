// SPDX-License-Identifier: MIT
// The machine as the program meets it: bus, vectors, interrupt delivery.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/quiet_host.h"
#include "tests/support/test_pc.h"

namespace {

using pc::Machine;
using pc::TestPc;

// What the handlers below saw; reset by each test.
struct Seen {
  std::vector<int> order;
  std::vector<bool> if_inside;
  std::vector<int> depth;
};
Seen seen;

void note(int who) {
  Machine* m = Machine::current();
  seen.order.push_back(who);
  seen.if_inside.push_back(m->interrupts_enabled());
  seen.depth.push_back(m->interrupt_depth());
}

// A minimal serial handler: drain, then EOI (as a driver would).
void com1_handler() {
  note(1);
  while (pc_inb(0x3FD) & 1) pc_inb(0x3F8);
  pc_inb(0x3FA);
  pc_outb(0x20, 0x20);
}

void com2_handler() {
  note(2);
  while (pc_inb(0x2FD) & 1) pc_inb(0x2F8);
  pc_inb(0x2FA);
  pc_outb(0x20, 0x20);
}

// Enables interrupts early, then makes COM2 interrupt it by sending a byte
// there; COM2 (IRQ 3) outranks COM1 (IRQ 4) and so nests.
void com1_nesting_handler() {
  note(1);
  while (pc_inb(0x3FD) & 1) pc_inb(0x3F8);
  pc_enable();
  static_cast<pc::MemoryWire&>(Machine::current()->uart(1)->wire()).peer_send("n");
  pc_inb(0x2FD);  // any machine entry delivers
  pc_outb(0x20, 0x20);
}

// Open a port the way a driver does: vector, receive interrupt, OUT2, unmask.
void open_port(int port, pc_handler h) {
  uint16_t base = port == 0 ? 0x3F8 : 0x2F8;
  pc_set_vector(port == 0 ? 0x0C : 0x0B, pc_handler_vector(h));
  pc_outb(base + 3, 0x03);
  pc_outb(base + 4, 0x0B);
  pc_outb(base + 1, 0x01);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & (port == 0 ? 0xEF : 0xF7)));
}

struct MachineTest : ::testing::Test {
  MachineTest() { seen = {}; }
  TestPc t{{.pacing = false}};
};

TEST(MachineBus, UnmappedAndAbsentPortsReadFF) {
  TestPc t({.absent = {false, true}});
  for (uint16_t port : {0x2F8, 0x2FB, 0x2FD, 0x2FF, 0x300, 0x3F7, 0x41, 0x43, 0x60})
    EXPECT_EQ(pc_inb(port), 0xFF) << std::hex << port;
  pc_outb(0x2FB, 0x03);  // ignored
  EXPECT_EQ(pc_inb(0x2FB), 0xFF);
  EXPECT_EQ(pc_inb(0x3FD), 0x60);  // COM1 is there
  EXPECT_EQ(t.machine.uart(1), nullptr);
  EXPECT_EQ(pc_bios_word(0x00), 0x3F8);
  EXPECT_EQ(pc_bios_word(0x02), 0);
}

TEST(MachineBus, LogRecordsAccessesWithTime) {
  TestPc t;
  t.log_bus();
  pc_outb(0x3FC, 0x00);
  t.advance_us(10);
  pc_outb(0x3FC, 0x0B);
  EXPECT_EQ(pc_inb(0x3FC), 0x0B);
  ASSERT_EQ(t.bus().size(), 3u);
  EXPECT_EQ(t.bus()[1].ns - t.bus()[0].ns, 10'000u);
  EXPECT_EQ(t.writes(0x3FC), (std::vector<uint8_t>{0x00, 0x0B}));
  EXPECT_EQ(t.reads(0x3FC), (std::vector<uint8_t>{0x0B}));
}

TEST(MachineVectors, RoundTripAndStableHandlerAddresses) {
  TestPc t;
  EXPECT_EQ(pc_get_vector(0x0C), pc::kBiosIrqDefault);
  EXPECT_EQ(pc_get_vector(0x21), pc::kBiosIret);
  uint32_t a = pc_handler_vector(com1_handler);
  uint32_t b = pc_handler_vector(com2_handler);
  EXPECT_NE(a, b);
  EXPECT_EQ(pc_handler_vector(com1_handler), a);
  EXPECT_EQ(t.machine.handler_at(a), com1_handler);
  for (uint32_t v : {0u, 0x12345678u, 0xFFFFFFFFu, a}) {
    pc_set_vector(0x0C, v);
    EXPECT_EQ(pc_get_vector(0x0C), v);
  }
}

// A vector holding an address before any handler has it (a value saved
// from an earlier run) reaches the handler once one is registered there.
TEST_F(MachineTest, AVectorSetBeforeItsHandlerIsKnownReachesIt) {
  uint32_t first = pc::kHandlerSegment << 16 | 16;  // where the first handler registered lives
  open_port(0, com1_handler);
  pc_set_vector(0x0B, first + 16);  // the second's
  EXPECT_EQ(pc_handler_vector(com2_handler), first + 16);
  pc_outb(0x2FB, 0x03);
  pc_outb(0x2FC, 0x0B);
  pc_outb(0x2F9, 0x01);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xF7));
  t.wire[1].peer_send("b");
  t.advance_ns(1);
  EXPECT_EQ(seen.order, (std::vector<int>{2}));
}

TEST_F(MachineTest, HandlerRunsWithInterruptsOffAndTheFlagComesBack) {
  open_port(0, com1_handler);
  t.wire[0].peer_send("a");
  t.advance_ns(1);
  ASSERT_EQ(seen.order, (std::vector<int>{1}));
  EXPECT_FALSE(seen.if_inside[0]);
  EXPECT_EQ(seen.depth[0], 1);
  EXPECT_TRUE(t.machine.interrupts_enabled());
  EXPECT_EQ(t.pic().isr(), 0x00);
  EXPECT_EQ(t.uart(0).rx_count(), 0);
}

// A request that comes while something holds it back is delivered the moment
// that goes: the interrupt flag, OUT2 gating the UART's line, the 8259's mask.
TEST_F(MachineTest, HeldBackRequestDeliveredWhenReleased) {
  struct Row {
    const char* what;
    void (*hold)();
    void (*release)();
  };
  const Row rows[] = {
      {"interrupt flag", [] { pc_disable(); }, [] { pc_enable(); }},
      {"OUT2", [] { pc_outb(0x3FC, 0x03); }, [] { pc_outb(0x3FC, 0x0B); }},
      {"8259 mask", [] { pc_outb(0x21, 0xFF); }, [] { pc_outb(0x21, 0xEF); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    seen = {};
    open_port(0, com1_handler);
    r.hold();
    t.wire[0].peer_send("a");
    t.advance_ns(1);
    pc_inb(0x21);  // an entry, with the request still held
    EXPECT_TRUE(seen.order.empty());
    r.release();
    EXPECT_EQ(seen.order, (std::vector<int>{1}));
    EXPECT_TRUE(t.machine.interrupts_enabled());
    pc_inb(0x3F8);  // the byte taken: the next row starts quiet
  }
}

// CLI takes what was already due first: a request raised while interrupts
// were still enabled is delivered before the flag goes off.
TEST_F(MachineTest, CliFirstDeliversWhatWasAlreadyDue) {
  open_port(0, com1_handler);
  t.wire[0].peer_send("a");
  t.clock.advance_ns(1);  // no entry in between
  pc_disable();
  EXPECT_EQ(seen.order, (std::vector<int>{1}));
  EXPECT_FALSE(t.machine.interrupts_enabled());
  t.wire[0].peer_send("b");
  t.advance_ns(1);
  pc_disable();
  EXPECT_EQ(seen.order, (std::vector<int>{1}));  // now it waits for STI
  pc_enable();
  EXPECT_EQ(seen.order, (std::vector<int>{1, 1}));
}

TEST_F(MachineTest, Com2BeforeCom1WhenBothAreDue) {
  open_port(0, com1_handler);
  open_port(1, com2_handler);
  pc_disable();
  t.wire[0].peer_send("a");
  t.wire[1].peer_send("b");
  t.advance_ns(1);
  pc_enable();
  EXPECT_EQ(seen.order, (std::vector<int>{2, 1}));
}

TEST_F(MachineTest, HigherPriorityNestsInsideAHandlerThatEnabledInterrupts) {
  open_port(0, com1_nesting_handler);
  open_port(1, com2_handler);
  t.wire[0].peer_send("a");
  t.advance_ns(1);
  EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen.depth, (std::vector<int>{1, 2}));
  EXPECT_EQ(t.pic().isr(), 0x00);
  EXPECT_EQ(t.machine.interrupt_depth(), 0);
}

TEST_F(MachineTest, DefaultIrqVectorJustSendsEoi) {
  pc_outb(0x3FC, 0x08);
  pc_outb(0x3F9, 0x01);
  pc_outb(0x21, 0xEF);
  t.wire[0].peer_send("a");
  t.advance_ns(1);
  EXPECT_EQ(t.pic().isr(), 0x00);
  EXPECT_EQ(t.uart(0).rx_count(), 1);  // nobody read it; the line stays up, no new edge
  t.advance_ns(1);
  EXPECT_EQ(t.pic().isr(), 0x00);
}

TEST_F(MachineTest, WorkCountAndDeadlines) {
  uint64_t w = t.machine.work_count();
  pc_inb(0x3F8);  // nothing received: no work
  EXPECT_EQ(t.machine.work_count(), w);
  pc_outb(0x3F8, 'x');
  t.machine.note_work();
  EXPECT_EQ(t.machine.work_count(), w + 2);
  EXPECT_EQ(t.machine.next_deadline_ns(), 0u);
}

TEST(MachineDeadline, NextCharacterAndTimeout) {
  TestPc t;
  pc_outb(0x3FB, 0x80);
  pc_outb(0x3F8, 3);
  pc_outb(0x3FB, 0x03);
  pc_outb(0x3FA, 0x01);
  uint64_t now = t.clock.now_ns();
  pc_outb(0x3F8, 'x');
  EXPECT_EQ(t.machine.next_deadline_ns(), now + 260'416);
  t.advance_ns(260'416);
  EXPECT_EQ(t.machine.next_deadline_ns(), 0u);
  t.wire[0].peer_send("ab");
  t.advance_ns(1);  // 'a' lands, 'b' one character later
  EXPECT_EQ(t.machine.next_deadline_ns(), t.clock.now_ns() - 1 + 260'416);
  t.advance_ns(260'416);
  EXPECT_EQ(t.machine.next_deadline_ns(), t.clock.now_ns() - 1 + 4 * 260'416);  // the time-out
}

// Entries that find nothing to do take the cheap way (no port access since
// the last full look, no host input, nothing due): what falls due meanwhile
// still comes at the first entry at or after its instant.
TEST_F(MachineTest, QuietEntriesStillDeliverWhatFallsDue) {
  pc::TestPc p;  // paced: 38400 baud, one character 260,416 ns
  open_port(0, com1_handler);
  pc_outb(0x3FB, 0x80);
  pc_outb(0x3F8, 3);
  pc_outb(0x3F9, 0);
  pc_outb(0x3FB, 0x03);
  pc_outb(0x3FA, 0x81);  // FIFO on, trigger at 8: one byte waits for the time-out
  p.wire[0].peer_send("a");
  p.advance_ns(1);
  uint16_t ticks = pc_bios_word(0x6C);
  for (int i = 0; i < 100; ++i) {
    p.clock.advance_ns(20'000);  // 2 ms in all: past the four-character time-out
    pc_bios_word(0x6C);          // an entry without a port access
  }
  EXPECT_EQ(seen.order, (std::vector<int>{1})) << "the time-out's interrupt came at a quiet entry";
  p.clock.advance_ns(60'000'000);
  EXPECT_EQ(uint16_t(pc_bios_word(0x6C) - ticks), 1) << "a BIOS tick counted at a quiet entry";
  p.wire[0].peer_send("b");
  pc_bios_word(0x6C);  // host input: the full look
  p.clock.advance_ns(2'000'000);
  pc_bios_word(0x6C);
  EXPECT_EQ(seen.order, (std::vector<int>{1, 1}));
}

// Ticks that fall due while interrupts are off merge into one, whether or
// not the program calls into the machine before it enables them again: the
// CLI itself marks the ticks as held.
TEST_F(MachineTest, TicksHeldOffByCliCountOnce) {
  for (bool entry_between : {true, false}) {
    SCOPED_TRACE(entry_between ? "an entry between" : "no entry between");
    pc::TestPc p;
    uint16_t before = pc_bios_word(0x6C);
    pc_disable();
    p.clock.advance_ns(5 * 54'925'494 + 1'000'000);  // five ticks' time, no call into the machine
    if (entry_between) pc_inb(0x21);
    pc_enable();
    EXPECT_EQ(uint16_t(pc_bios_word(0x6C) - before), 1);
  }
}

using CountingHost = pc::QuietHost;

struct CountingDisplay : pc::Display {
  int syncs = 0;
  uint64_t last = 0;
  void on_sync(uint64_t now) override { ++syncs, last = now; }
  void flush() override {}
};

TEST(MachineHost, KickOncePerSyncWhenBytesWentOutAndDisplaySeesEverySync) {
  CountingHost host;
  CountingDisplay display;
  TestPc t({.pacing = false, .host = &host, .display = &display});
  uint64_t now = t.clock.now_ns();
  t.uart(0).write(0, 'a', now);  // straight at the devices: no sync in between
  t.uart(1).write(0, 'b', now);
  EXPECT_EQ(host.kicks, 0);
  t.advance_ns(1);
  EXPECT_EQ(host.kicks, 1);
  t.advance_ns(1);
  EXPECT_EQ(host.kicks, 1);
  pc_outb(0x3F8, 'c');  // the next entry kicks
  pc_inb(0x3FD);
  EXPECT_EQ(host.kicks, 2);
  EXPECT_EQ(display.syncs, 4);
  EXPECT_EQ(display.last, t.clock.now_ns());
}

}  // namespace
