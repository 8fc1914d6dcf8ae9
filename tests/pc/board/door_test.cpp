// SPDX-License-Identifier: MIT
// The machine's door: an entry that finds nothing new returns at once, yet
// nothing the host changes (it says so by its change count) and nothing of
// the machine's own that falls due is missed by the entry after it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/param_names.h"
#include "tests/support/quiet_host.h"
#include "tests/support/test_pc.h"

namespace {

constexpr uint64_t kChar9600 = 1'041'666;  // 10 bits at 9600 baud, ns

// A host that tells of what it changed, as the I/O thread does.
struct CountingHost : pc::QuietHost {
  uint64_t hold = 0;
  std::atomic<uint64_t> count{0};
  uint64_t hold_ns() const override { return hold; }
  const std::atomic<uint64_t>* changes() const override { return &count; }
  void changed() { count.fetch_add(1, std::memory_order_release); }
};

// Draws whenever it is asked after its quiet time, which a frame sets.
struct PacedDisplay : pc::Display {
  uint64_t interval = 0;
  int frames = 0;
  uint64_t quiet = 0;
  void on_sync(uint64_t now_ns) override {
    if (now_ns < quiet) return;
    ++frames;
    quiet = now_ns + interval;
  }
  void flush() override {}
  uint64_t quiet_until_ns() const override { return quiet; }
};

// What the handler took: received bytes and MSR reads.
std::string g_received;
std::vector<uint8_t> g_msr;

void handler() {
  for (;;) {
    uint8_t iir = pc_inb(0x3FA);
    if (iir & 0x01) break;
    switch (iir & 0x0E) {
      case 0x04:  // data, time-out
      case 0x0C:
        while (pc_inb(0x3FD) & 0x01) g_received += char(pc_inb(0x3F8));
        break;
      case 0x00: g_msr.push_back(pc_inb(0x3FE)); break;  // modem status
      case 0x06: pc_inb(0x3FD); break;                   // line status
      default: break;                                    // THRE: the IIR read took it
    }
  }
  pc_outb(0x20, 0x20);
}

// COM1 at 9600 8N1, the handler on its vector, receive and modem status
// interrupts, IRQ 4 unmasked.
void open_com1() {
  pc_set_vector(0x0C, pc_handler_vector(handler));
  pc_outb(0x3FB, 0x80);
  pc_outb(0x3F8, 12);
  pc_outb(0x3F9, 0);
  pc_outb(0x3FB, 0x03);
  pc_outb(0x3FC, 0x0B);
  pc_outb(0x3F9, 0x09);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & 0xEF));
}

struct Door : ::testing::Test {
  CountingHost host;
  PacedDisplay display;
  pc::TestPc t{{.host = &host, .display = &display}};

  // COM1 at 9600 8N1, FIFO off, receive and modem interrupts; then entries
  // until the machine is settled and the door open. Frames a second apart
  // unless said otherwise: the display's quiet time bounds the door too.
  explicit Door(uint64_t frame_ns = 1'000'000'000) {
    display.interval = frame_ns;
    g_received.clear();
    g_msr.clear();
    open_com1();
    g_msr.clear();  // the modem lines as the port found them
    settle();
  }
  void settle() {
    t.advance_ns(1000);
    t.advance_ns(1000);
  }
  // Entries every quarter character for n characters' time.
  void run_chars(int n) {
    for (int i = 0; i < 4 * n; ++i) t.advance_ns(kChar9600 / 4);
  }
};

// Without its count moving, the host has told the machine of nothing: a
// byte put on the wire then waits at the door. (Else the cases below would
// not show the door lets through what it must.)
TEST_F(Door, IsThereForAnEntryWithNothingNew) {
  t.wire[0].peer_send("x");
  run_chars(3);
  EXPECT_EQ(g_received, "");
  host.changed();
  run_chars(2);
  EXPECT_EQ(g_received, "x");
}

// ---- nothing the program sees changes ----

// A run of host input, modem changes, sends and entries at uneven times,
// as the program would see it: every port access with its instant. (The
// host's count also lets a step skip a look at lines the host left alone.)
// With held, a busy line's host: every third turn it reads a slice and
// holds the clock there (a change too), so between reads the present
// stands and the door holds it.
std::vector<pc::BusAccess> scripted_run(CountingHost& host, bool counted, bool held = false) {
  pc::TestPc t({.host = &host});
  auto changed = [&] {
    if (counted) host.changed();
  };
  host.hold = 0;
  g_received.clear();
  open_com1();
  t.log_bus();
  for (int i = 0; i < 400; ++i) {
    // Mostly less than a character apart; now and then several characters,
    // which the sync steps through.
    t.clock.advance_ns(i % 10 == 9 ? 5 * kChar9600 : uint64_t(i * 7919 % 13 + 1) * 61'000);
    if (i % 10 == 7 || i % 23 == 5) t.wire[0].peer_send(std::string(size_t(i % 4 + 1), char('a' + i % 26))), changed();
    if (i % 30 == 9 || i % 61 == 17) t.wire[0].msr_inputs ^= pc::kMsrDsr, changed();  // some amid a stream
    if (held && i % 3 == 0) host.hold = t.clock.now_ns(), changed();
    if (i % 37 == 0) pc_outb(0x3F8, uint8_t('0' + i % 10));
    if (i % 7 == 3) pc_bios_word(0x6C);
    for (int n = 0; n < 1 + i % 3; ++n) t.machine.sync();
  }
  EXPECT_GT(g_received.size(), 40u);
  return t.bus();
}

// A host with no count has no door: every entry looks.
struct UncountedHost : CountingHost {
  const std::atomic<uint64_t>* changes() const override { return nullptr; }
};

struct DoorRun : ::testing::TestWithParam<bool> {};

TEST_P(DoorRun, IsTheSameAsWithoutTheDoor) {
  UncountedHost plain;
  std::vector<pc::BusAccess> without = scripted_run(plain, false, GetParam());
  std::string received = g_received;
  CountingHost counting;
  std::vector<pc::BusAccess> with = scripted_run(counting, true, GetParam());
  EXPECT_EQ(g_received, received);
  ASSERT_EQ(with.size(), without.size());
  for (size_t i = 0; i < with.size(); ++i)
    ASSERT_EQ(with[i], without[i]) << "access " << i << " port " << std::hex << with[i].port;
}

INSTANTIATE_TEST_SUITE_P(Table, DoorRun, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "busy_line_held" : "host_clock"); });

// ---- what the host changes ----

struct HostCase {
  const char* name;
  std::function<void(Door&)> change;  // on the host's side, before its count moves
  std::function<void(Door&)> seen;    // what the next entries show
  friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

struct DoorHost : Door, ::testing::WithParamInterface<HostCase> {};

TEST_P(DoorHost, ChangeIsSeenAtTheNextEntry) {
  GetParam().change(*this);
  host.changed();
  GetParam().seen(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoorHost,
    ::testing::Values(
        HostCase{"input_on_the_wire", [](Door& d) { d.t.wire[0].peer_send("ab"); },
                 [](Door& d) {
                   d.run_chars(3);
                   EXPECT_EQ(g_received, "ab");
                 }},
        HostCase{"modem_lines", [](Door& d) { d.t.wire[0].msr_inputs &= uint8_t(~pc::kMsrCts); },
                 [](Door& d) {
                   d.t.advance_ns(1000);
                   ASSERT_EQ(g_msr.size(), 1u);
                   EXPECT_EQ(g_msr[0], (pc::kMsrDsr | pc::kMsrDcd | pc::Uart::kMsrDeltaCts));
                 }},
        HostCase{"line_chosen_outside",
                 [](Door& d) {
                   pc::LineSettings s;
                   s.rate = 19200;
                   d.t.wire[0].choose_line(s);
                 },
                 [](Door& d) {
                   d.t.advance_ns(1000);
                   EXPECT_EQ(d.t.uart(0).char_time_ns(), 520'833u) << "19200 bauds";
                 }},
        HostCase{"hold",
                 [](Door& d) { d.host.hold = d.t.machine.now_ns() + 5000; },
                 [](Door& d) {
                   d.t.advance_ns(1'000'000);
                   EXPECT_EQ(d.t.machine.now_ns(), d.host.hold) << "the clock stops at the new hold";
                 }}),
    [](const auto& i) { return param_names::name(i.param.name); });

// ---- what falls due in the machine itself ----

struct DueCase {
  const char* name;
  std::function<void(Door&)> start;  // an access that schedules something
  std::function<void(Door&)> seen;   // it happens while the door is open
  uint64_t frame_ns = 1'000'000'000;
  friend void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }
};

struct DoorDue : Door, ::testing::WithParamInterface<DueCase> {
  DoorDue() : Door(GetParam().frame_ns) {}
};

TEST_P(DoorDue, ComesAtItsInstant) {
  GetParam().start(*this);
  settle();
  GetParam().seen(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoorDue,
    ::testing::Values(
        DueCase{"character_sent", [](Door&) { pc_outb(0x3F8, 'z'); },
                [](Door& d) {
                  d.run_chars(2);
                  EXPECT_EQ(d.t.wire[0].peer_take(), "z");
                }},
        DueCase{"fifo_time_out",
                [](Door& d) {
                  pc_outb(0x3FA, 0x81);  // FIFO on, trigger 8: three bytes wait for the time-out
                  d.t.wire[0].peer_send("abc");
                  d.host.changed();
                },
                [](Door& d) {
                  d.run_chars(5);
                  EXPECT_EQ(g_received, "");
                  d.run_chars(4);
                  EXPECT_EQ(g_received, "abc");
                }},
        DueCase{"bios_tick", [](Door&) {},
                [](Door& d) {
                  uint16_t before = pc_bios_word(0x6C);
                  for (int i = 0; i < 60; ++i) d.t.advance_ns(1'000'000);
                  EXPECT_EQ(pc_bios_word(0x6C), uint16_t(before + 1));
                }},
        DueCase{"frame", [](Door&) {},
                [](Door& d) {
                  int before = d.display.frames;
                  for (int i = 0; i < 12; ++i) d.t.advance_ns(1'000'000);
                  EXPECT_EQ(d.display.frames, before + 2) << "a frame each interval";
                },
                5'000'000}),
    [](const auto& i) { return param_names::name(i.param.name); });

}  // namespace
