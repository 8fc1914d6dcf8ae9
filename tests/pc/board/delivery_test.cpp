// SPDX-License-Identifier: MIT
// Interrupts on their own: the machine's half (the signal's entry, what an
// exit tells the I/O thread). The machine runs on the host clock here, as in
// a real run; the tests raise the signal themselves.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "pc/board/machine.h"
#include "pc/chips/pic.h"
#include "pc/chips/wire.h"
#include "pc/host/io_thread.h"
#include "pc/host/signals.h"
#include "pc/host/wires/loop_wire.h"
#include "pc/host/wiring.h"
#include "tests/support/quiet_host.h"
#include "tests/support/test_pc.h"

namespace {

using pc::DeliveryShare;
using pc::Machine;

// Handler runs, counted without allocating: the handler may run in a signal.
volatile int g_handled = 0;
bool g_drawn_in_handler = false;
bool g_drawing = false;

void com1_handler() {
  g_handled = g_handled + 1;
  while (pc_inb(0x3FD) & 1) pc_inb(0x3F8);
  pc_inb(0x3FA);
  pc_outb(0x20, 0x20);
}

struct DeliveryHost : pc::QuietHost {
  DeliveryShare share;
  DeliveryShare* delivery() override { return &share; }
};

// Draws nothing; runs a test's hook inside the machine's sync.
struct HookDisplay : pc::Display {
  std::function<void()> hook;
  void on_sync(uint64_t) override {
    if (g_drawing) g_drawn_in_handler = true;
    if (auto h = std::move(hook)) h();
  }
  void flush() override {}
};

struct Delivery : ::testing::Test {
  DeliveryHost host;
  HookDisplay display;
  pc::MemoryWire wire;
  Machine machine{config()};

  Delivery() {
    g_handled = 0;
    g_drawn_in_handler = false;
    pc::install_interrupt_handler();
  }
  pc::MachineConfig config() {
    pc::MachineConfig c;  // no clock: the host's
    c.com[0] = &wire;
    c.pacing = false;
    c.host = &host;
    c.display = &display;
    return c;
  }
  void open_com1() {
    pc_set_vector(0x0C, pc_handler_vector(com1_handler));
    pc_outb(0x3FB, 0x03);
    pc_outb(0x3FC, 0x0B);
    pc_outb(0x3F9, 0x01);
    pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xEF));
  }
  // The signal as the I/O thread sends it; its handler runs before raise returns.
  static void signal() {
    g_drawing = true;
    raise(pc::kInterruptSignal);
    g_drawing = false;
  }
};

TEST_F(Delivery, SignalOutsideTheMachineDeliversAsAnEntryWould) {
  open_com1();
  wire.peer_send("a");
  EXPECT_EQ(g_handled, 0);
  signal();
  EXPECT_EQ(g_handled, 1);
  EXPECT_FALSE(g_drawn_in_handler);  // drawing waits for the program's own entry
  EXPECT_TRUE(machine.interrupts_enabled());
  EXPECT_EQ(machine.uart(0)->rx_count(), 0);
}

TEST_F(Delivery, SignalInsideTheMachineIsTakenOnTheWayOut) {
  open_com1();
  display.hook = [this] {  // inside a sync, after its delivery
    wire.peer_send("a");
    raise(pc::kInterruptSignal);
    EXPECT_EQ(g_handled, 0);
  };
  pc_inb(0x21);
  EXPECT_EQ(g_handled, 1);
}

TEST_F(Delivery, SignalWithInterruptsOffWaitsForSti) {
  open_com1();
  pc_disable();
  wire.peer_send("a");
  signal();
  EXPECT_EQ(g_handled, 0);
  pc_enable();
  EXPECT_EQ(g_handled, 1);
}

// The exit tells when the next request is due, only for an open serial IRQ
// with interrupts on, and wakes the I/O thread only when its watch would be
// too late.
TEST_F(Delivery, ExitPublishesTheDueInstantAndWakesALateWatch) {
  pc::MachineConfig c = config();
  c.pacing = true;
  Machine paced(c);  // the current machine from here on
  open_com1();
  pc_outb(0x3F8, 'x');  // a character on the wire: due when it is through
  uint64_t due = host.share.due_ns.load();
  EXPECT_NE(due, 0u);
  EXPECT_EQ(due, paced.next_deadline_ns());
  EXPECT_TRUE(host.share.listening.load());
  int kicks = host.kicks;
  EXPECT_GT(kicks, 0);  // nobody watched
  host.share.watch_ns = due + DeliveryShare::kGraceNs;
  pc_inb(0x21);
  pc_inb(0x21);
  EXPECT_EQ(host.kicks, kicks);  // the same instant, watched in time: nothing to say
  host.share.answer = true;      // a signal went out: its exit answers
  pc_inb(0x21);
  EXPECT_EQ(host.kicks, kicks + 1);
  EXPECT_FALSE(host.share.answer.load());

  uint64_t exits = host.share.exits.load();
  pc_disable();
  EXPECT_EQ(host.share.due_ns.load(), 0u);
  EXPECT_FALSE(host.share.listening.load());
  pc_enable();
  pc_outb(0x21, 0xFF);  // every IRQ masked
  EXPECT_EQ(host.share.due_ns.load(), 0u);
  EXPECT_FALSE(host.share.listening.load());
  EXPECT_EQ(host.share.exits.load(), exits + 3);  // one per call
}

// The whole path with the real I/O thread: a program that only watches
// memory gets its receive interrupts by signal.
std::atomic<int> g_received{0};

void counting_handler() {
  while (pc_inb(0x3FD) & 1) {
    pc_inb(0x3F8);
    g_received.fetch_add(1, std::memory_order_relaxed);
  }
  pc_inb(0x3FA);
  pc_outb(0x20, 0x20);
}

// A machine on the host clock with the real I/O thread and COM1 on a loop.
class DeliveryHostIo : public ::testing::Test {
 protected:
  static pc::MachineConfig config(pc::LoopWire* loop, pc::HostIo* io) {
    pc::install_interrupt_handler();
    io->enable_async_delivery(pc::kInterruptSignal);
    pc::MachineConfig c;
    c.com[0] = loop;
    c.host = io;
    return c;
  }

  pc::LoopWire loop;
  pc::HostIo io{&loop, nullptr, -1};
  Machine m{config(&loop, &io)};
};

TEST_F(DeliveryHostIo, AProgramWatchingOnlyMemoryGetsItsBytes) {
  io.start();
  g_received = 0;
  pc_set_vector(0x0C, pc_handler_vector(counting_handler));
  pc_outb(0x3FB, 0x80);
  pc_outb(0x3F8, 0x30);  // 2400: slow enough that a loaded host loses nothing
  pc_outb(0x3F9, 0x00);
  pc_outb(0x3FB, 0x03);
  pc_outb(0x3FA, 0x41);  // FIFO at 4: the two come by the time-out
  pc_outb(0x3FC, 0x0B);
  pc_outb(0x3F9, 0x01);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xEF));
  pc_outb(0x3F8, 'a');  // back on the loop one character time from now
  pc_outb(0x3F8, 'b');
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_received.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(g_received.load(), 2);
  EXPECT_GE(io.signals_sent(), 1u);
  pc_outb(0x21, 0xFF);
  io.stop();
}

// The wait timer stands in for the I/O thread's watch after a wait: a wait
// with nothing due takes it down first, so it never cuts a wait short, and
// a program that stays out gets its signal.
TEST_F(DeliveryHostIo, TheWaitTimerNeverCutsAWaitShortAndComesWhenTheProgramStaysOut) {
  using Clock = std::chrono::steady_clock;
  auto waited = [&](uint64_t ns) {
    auto t0 = Clock::now();
    io.wait_until(pc::monotonic_ns() + ns);
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  };
  for (uint64_t ns : {2'000'000u, 30'000'000u}) {  // shorter and longer than its grace
    io.left_wait(true);
    EXPECT_GE(waited(ns), ns);
    auto until = Clock::now() + std::chrono::milliseconds(20);
    while (Clock::now() < until) {
    }
    EXPECT_EQ(m.signals_taken(), 0u) << "a wait took it down";
  }
  io.left_wait(true);
  auto until = Clock::now() + std::chrono::seconds(5);
  while (m.signals_taken() == 0 && Clock::now() < until) {
  }
  EXPECT_EQ(m.signals_taken(), 1u) << "out of any wait, its signal comes";
}

// A wait with a request due sets the timer for its deadline plus a slice,
// past the wait's end; the exit after it has the signal come between half
// a slice and a slice later: kept as the wait set it when the wait ran to
// its deadline, set anew when it ended early, taken down with nothing due.
TEST_F(DeliveryHostIo, TheWaitSetsTheTimerForItsEndAndTheExitKeepsOrMovesIt) {
  constexpr uint64_t kSlice = DeliveryShare::kDueGraceNs;
  struct Case {
    const char* name;
    bool due_at_wait;
    uint64_t wait_ns;   // its deadline from now; 0: none
    bool woken;         // input ends the wait at once
    bool due_at_exit;
  };
  const Case cases[] = {
      {"ran to its deadline", true, 2'000'000, false, true},
      {"ended early", true, 30'000'000, true, true},
      {"nothing due at the exit", true, 2'000'000, false, false},
      {"nothing due at the wait", false, 2'000'000, false, true},
      {"no deadline", true, 0, true, true},
  };
  DeliveryShare* share = io.delivery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share->due_ns.store(c.due_at_wait ? pc::monotonic_ns() + 1'000'000 : 0);
    if (c.woken) io.wake_program();
    uint64_t start = pc::monotonic_ns();
    uint64_t deadline = c.wait_ns ? start + c.wait_ns : 0;
    io.wait_until(deadline);
    uint64_t end = pc::monotonic_ns();
    if (!c.woken) {
      EXPECT_GE(end, deadline) << "never cut short";
    }
    bool set = c.due_at_wait && deadline;
    EXPECT_EQ(io.wait_timer_ns(), set ? deadline + kSlice : 0);
    io.left_wait(c.due_at_exit);
    uint64_t after = pc::monotonic_ns();
    if (!c.due_at_exit) {
      EXPECT_EQ(io.wait_timer_ns(), 0u);
      continue;
    }
    EXPECT_GE(io.wait_timer_ns(), end + kSlice / 2);
    EXPECT_LE(io.wait_timer_ns(), after + kSlice);
    if (set && !c.woken && end < deadline + kSlice / 2) {  // not woken late
      EXPECT_EQ(io.wait_timer_ns(), deadline + kSlice) << "kept";
    }
    io.left_wait(false);
  }
}

// A test's own clock keeps delivery at entries: nothing is published.
TEST(DeliveryStepped, StepClockMachinesHaveNoWatch) {
  DeliveryHost host;
  pc::TestPc t({.host = &host});
  pc_outb(0x3F8, 'x');
  EXPECT_EQ(host.share.exits.load(), 0u);
  EXPECT_EQ(host.kicks, 0);
}

}  // namespace
