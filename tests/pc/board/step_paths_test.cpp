// SPDX-License-Identifier: MIT
// A handler a step runs: its accesses take short ways while nothing about
// them can differ from the long way (the entry's look, then the access),
// and each access still sees what the long way would show, whatever the
// handler does in between: enables interrupts, reaches the divisor latch,
// looks at the other port, or meets input the host put on its wire.
// A test's entry hook makes every access take the long way: the same run
// with and without one must give the same bus log, instants included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/param_names.h"
#include "tests/support/test_pc.h"

namespace {

constexpr uint64_t kChar9600 = 1'041'666;  // 10 bits at 9600 baud, ns

// What the handlers do besides draining their port, per case.
struct Mix {
  bool sti_early = false;     // enable interrupts right after the first IIR read
  bool divisor_look = false;  // read the divisor latch amid the drain
  bool other_port = false;    // read the other port's LSR and MSR amid the drain
  bool host_input = false;    // the host puts a byte on the own wire amid the drain
  bool send = false;          // answer a byte with four while THR is empty (THRE interrupts)
  bool fifo = false;          // FIFO on, trigger 4: time-outs too
};

Mix g_mix;
pc::MemoryWire* g_wire[2] = {nullptr, nullptr};
int g_host_bytes = 0;
std::string g_received;

void serve(int port) {
  uint16_t base = port ? 0x2F8 : 0x3F8;
  bool first = true;
  for (;;) {
    uint8_t iir = pc_inb(uint16_t(base + 2));
    if (iir & 0x01) break;
    if (first && g_mix.sti_early) pc_enable();
    first = false;
    while (pc_inb(uint16_t(base + 5)) & 0x01) {
      char c = char(pc_inb(base));
      g_received += c;
      if (g_mix.divisor_look) {
        pc_outb(uint16_t(base + 3), 0x83);
        pc_inb(base);
        pc_inb(uint16_t(base + 1));
        pc_outb(uint16_t(base + 3), 0x03);
      }
      if (g_mix.other_port) {
        uint16_t other = port ? 0x3F8 : 0x2F8;
        pc_inb(uint16_t(other + 5));
        pc_inb(uint16_t(other + 6));
      }
      if (g_mix.host_input && g_host_bytes < 40 && g_received.size() % 3 == 1)
        g_wire[port]->peer_send(std::string(1, char('A' + g_host_bytes++ % 26)));
      if (g_mix.send && (pc_inb(uint16_t(base + 5)) & 0x20))  // a burst: THRE comes at a later step
        for (int n = 0; n < 4; ++n) pc_outb(base, uint8_t(c));
    }
  }
  pc_outb(0x20, 0x20);
}

void serve_com1() { serve(0); }
void serve_com2() { serve(1); }

void open_port(int port) {
  uint16_t base = port ? 0x2F8 : 0x3F8;
  pc_set_vector(port ? 0x0B : 0x0C, pc_handler_vector(port ? serve_com2 : serve_com1));
  pc_outb(uint16_t(base + 3), 0x80);
  pc_outb(base, 12);
  pc_outb(uint16_t(base + 1), 0);
  pc_outb(uint16_t(base + 3), 0x03);
  pc_outb(uint16_t(base + 2), g_mix.fifo ? 0x41 : 0x00);
  pc_outb(uint16_t(base + 4), 0x0B);
  pc_outb(uint16_t(base + 1), g_mix.send ? 0x03 : 0x01);
}

void no_hook() {}

// Both ports streaming at uneven times, COM2 above COM1; each sync steps
// through several characters.
std::vector<pc::BusAccess> run(const Mix& mix, bool long_way) {
  g_mix = mix;
  g_received.clear();
  g_host_bytes = 0;
  pc::TestPc t({.entry_hook = long_way ? no_hook : nullptr});
  g_wire[0] = &t.wire[0];
  g_wire[1] = &t.wire[1];
  open_port(0);
  open_port(1);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & ~0x18));
  t.log_bus();
  for (int i = 0; i < 120; ++i) {
    if (i % 5 == 0) t.wire[0].peer_send(std::string(size_t(i % 7 + 1), char('a' + i % 26)));
    if (i % 3 == 1) t.wire[1].peer_send(std::string(size_t(i % 4 + 1), char('0' + i % 10)));
    t.advance_ns(uint64_t(i * 7919 % 17 + 1) * kChar9600 / 3);
  }
  EXPECT_GT(g_received.size(), 150u);
  return t.bus();
}

struct PathCase {
  const char* name;
  Mix mix;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

struct StepPaths : ::testing::TestWithParam<PathCase> {};

TEST_P(StepPaths, SeeWhatTheLongWayShows) {
  std::vector<pc::BusAccess> long_way = run(GetParam().mix, true);
  std::string received = g_received;
  std::vector<pc::BusAccess> short_ways = run(GetParam().mix, false);
  EXPECT_EQ(g_received, received);
  ASSERT_EQ(short_ways.size(), long_way.size());
  for (size_t i = 0; i < long_way.size(); ++i)
    ASSERT_EQ(short_ways[i], long_way[i]) << "access " << i << " port " << std::hex << long_way[i].port;
}

INSTANTIATE_TEST_SUITE_P(Table, StepPaths,
                         ::testing::Values(PathCase{"plain", {}}, PathCase{"sti_early", {.sti_early = true}},
                                           PathCase{"divisor_look", {.divisor_look = true}},
                                           PathCase{"other_port", {.other_port = true}},
                                           PathCase{"host_input", {.host_input = true}},
                                           PathCase{"host_input_sending", {.host_input = true, .send = true}},
                                           PathCase{"sending", {.send = true}},
                                           PathCase{"fifo", {.fifo = true}},
                                           PathCase{"fifo_sending", {.send = true, .fifo = true}},
                                           PathCase{"fifo_host_input", {.host_input = true, .fifo = true}},
                                           PathCase{"all_at_once",
                                                    {true, true, true, true, true, true}}),
                         [](const auto& i) { return param_names::name(i.param.name); });

}  // namespace
