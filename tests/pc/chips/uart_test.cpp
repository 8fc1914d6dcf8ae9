// SPDX-License-Identifier: MIT
// The UART model against the 16550A/16450 datasheet rules, on a stepped clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_pc.h"
#include "tests/support/param_names.h"

namespace {

using pc::TestPc;
using pc::TestPcOptions;
using pc::UartModel;

constexpr uint16_t kBase = 0x3F8;
enum : uint16_t { kRbr = kBase, kIer, kIir, kLcr, kMcr, kLsr, kMsr, kScr };

// 8N1 character times.
constexpr uint64_t kChar9600 = 1'041'666;  // ns, 10 bits / 9600
constexpr uint64_t kChar38400 = 260'416;
constexpr uint64_t kChar2400 = 4'166'666;

void set_line(uint16_t divisor, uint8_t lcr) {
  pc_outb(kLcr, 0x80);
  pc_outb(kRbr, uint8_t(divisor));
  pc_outb(kIer, uint8_t(divisor >> 8));
  pc_outb(kLcr, lcr);
}

void set_line_at(uint16_t base, uint16_t divisor) {
  pc_outb(uint16_t(base + 3), 0x80);
  pc_outb(base, uint8_t(divisor));
  pc_outb(uint16_t(base + 1), uint8_t(divisor >> 8));
  pc_outb(uint16_t(base + 3), 0x03);
}

struct UartTest : ::testing::Test {
  explicit UartTest(TestPcOptions o = {}) : t(o) {}
  TestPc t;
  pc::Uart& u() { return t.uart(0); }
  // One received character from the peer, given a character time to arrive.
  void peer_bytes(const std::string& bytes) {
    for (char c : bytes) {
      t.wire[0].peer_send(std::string(1, c));
      t.advance_ns(u().char_time_ns());
    }
  }
};

TEST_F(UartTest, ResetState) {
  EXPECT_EQ(pc_inb(kIer), 0x00);
  EXPECT_EQ(pc_inb(kIir), 0x01);
  EXPECT_EQ(pc_inb(kLcr), 0x00);
  EXPECT_EQ(pc_inb(kMcr), 0x00);
  EXPECT_EQ(pc_inb(kLsr), 0x60);
  EXPECT_FALSE(u().fifo_enabled());
}

// ---- IIR priority and clearing -------------------------------------------

enum class Act { ReadIir, ReadRbr, ReadLsr, ReadMsr, WriteThr, Wait };

struct Step {
  Act act;
  uint8_t iir_after;  // what IIR would report next (looked at without side effects)
};

struct PriorityCase {
  const char* name;
  std::function<void(UartTest&)> setup;
  std::vector<Step> steps;
  friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }
};

struct IirPriority : UartTest, ::testing::WithParamInterface<PriorityCase> {};

TEST_P(IirPriority, ReportsAndClears) {
  const PriorityCase& c = GetParam();
  set_line(12, 0x03);
  c.setup(*this);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    switch (c.steps[i].act) {
      case Act::ReadIir: pc_inb(kIir); break;
      case Act::ReadRbr: pc_inb(kRbr); break;
      case Act::ReadLsr: pc_inb(kLsr); break;
      case Act::ReadMsr: pc_inb(kMsr); break;
      case Act::WriteThr: pc_outb(kRbr, 'x'); break;
      case Act::Wait: t.advance_ns(5 * kChar9600); break;
    }
    EXPECT_EQ(u().iir() & 0x0F, c.steps[i].iir_after) << c.name << " step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IirPriority,
    ::testing::Values(
        PriorityCase{"thre_cleared_by_iir_read",
                     [](UartTest&) { pc_outb(kIer, 0x02); },
                     {{Act::ReadIir, 0x01}}},
        PriorityCase{"thre_cleared_by_thr_write",
                     [](UartTest&) { pc_outb(kIer, 0x02); },
                     // the first byte moves into the shift register at once: THRE again;
                     // the second stays in THR until the first is out
                     {{Act::WriteThr, 0x02}, {Act::WriteThr, 0x01}, {Act::Wait, 0x02}, {Act::ReadIir, 0x01}}},
        PriorityCase{"rx_above_thre_and_iir_read_keeps_thre",
                     [](UartTest& f) {
                       pc_outb(kIer, 0x03);
                       f.peer_bytes("a");
                     },
                     {{Act::ReadIir, 0x04}, {Act::ReadRbr, 0x02}, {Act::ReadIir, 0x01}}},
        PriorityCase{"overrun_above_rx",
                     [](UartTest& f) {
                       pc_outb(kIer, 0x05);
                       f.peer_bytes("ab");
                     },
                     {{Act::ReadIir, 0x06}, {Act::ReadLsr, 0x04}, {Act::ReadRbr, 0x01}}},
        PriorityCase{"modem_status_lowest",
                     [](UartTest& f) {
                       pc_outb(kIer, 0x0B);
                       f.t.wire[0].msr_inputs ^= pc::kMsrCts;
                       f.peer_bytes("a");
                     },
                     {{Act::ReadRbr, 0x02}, {Act::ReadIir, 0x00}, {Act::ReadIir, 0x00}, {Act::ReadMsr, 0x01}}},
        PriorityCase{"causes_masked_by_ier",
                     [](UartTest& f) {
                       pc_outb(kIer, 0x00);
                       f.t.wire[0].msr_inputs ^= pc::kMsrDcd;
                       f.peer_bytes("ab");
                     },
                     {{Act::ReadIir, 0x01}}},
        PriorityCase{"fifo_timeout_cleared_by_rbr_read",
                     [](UartTest& f) {
                       pc_outb(kIir, 0x41);  // FIFO on, trigger 4
                       pc_outb(kIer, 0x01);
                       f.peer_bytes("ab");
                     },
                     {{Act::Wait, 0x0C}, {Act::ReadIir, 0x0C}, {Act::ReadRbr, 0x01}, {Act::Wait, 0x0C},
                      {Act::ReadRbr, 0x01}, {Act::Wait, 0x01}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- THRE ------------------------------------------------------------------

TEST_F(UartTest, ThreRaisedWhenIerBitGoesUpOnAnEmptyTransmitter) {
  set_line(12, 0x03);
  pc_outb(kIer, 0x02);
  EXPECT_EQ(u().iir(), 0x02);
  pc_inb(kIir);
  pc_outb(kIer, 0x02);  // no 0 -> 1 change: nothing new
  EXPECT_EQ(u().iir(), 0x01);
  pc_outb(kIer, 0x00);
  pc_outb(kIer, 0x02);
  EXPECT_EQ(u().iir(), 0x02);
}

TEST_F(UartTest, ThreRaisedWhenTheHoldingRegisterEmpties) {
  set_line(12, 0x03);
  pc_outb(kRbr, 'a');  // straight into the shift register
  pc_outb(kRbr, 'b');  // waits in the holding register
  EXPECT_EQ(pc_inb(kLsr) & 0x60, 0x00);
  pc_outb(kIer, 0x02);  // THR not empty: no interrupt yet
  EXPECT_EQ(u().iir(), 0x01);
  t.advance_ns(kChar9600);  // 'a' out, 'b' moves on
  EXPECT_EQ(u().iir(), 0x02);
  EXPECT_EQ(pc_inb(kLsr) & 0x60, 0x20);  // THRE, not TEMT
  t.advance_ns(kChar9600);
  EXPECT_EQ(pc_inb(kLsr) & 0x60, 0x60);
  EXPECT_EQ(t.wire[0].peer_take(), "ab");
}

// ---- FIFO --------------------------------------------------------------------

struct TriggerCase {
  uint8_t fcr;
  int level;
};

struct TriggerLevels : UartTest, ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerLevels, RxInterruptAtTheLevel) {
  set_line(3, 0x03);
  pc_outb(kIir, GetParam().fcr);
  pc_outb(kIer, 0x01);
  peer_bytes(std::string(size_t(GetParam().level - 1), 'x'));
  EXPECT_EQ(u().iir(), 0xC1);
  peer_bytes("y");
  EXPECT_EQ(u().iir(), 0xC4);
  pc_inb(kRbr);  // below the level again
  EXPECT_EQ(u().iir(), 0xC1);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerLevels,
                         ::testing::Values(TriggerCase{0x01, 1}, TriggerCase{0x41, 4}, TriggerCase{0x81, 8},
                                           TriggerCase{0xC1, 14}),
                         [](const auto& i) { return param_names::name("level", i.param.level); });

TEST_F(UartTest, TimeoutAfterFourCharacterTimesNotEarlier) {
  set_line(3, 0x03);
  pc_outb(kIir, 0xC1);
  pc_outb(kIer, 0x01);
  t.wire[0].peer_send("a");
  t.advance_ns(1);  // the byte lands now
  ASSERT_EQ(u().rx_count(), 1);
  t.advance_ns(4 * kChar38400 - 2);
  EXPECT_EQ(u().iir(), 0xC1);
  t.advance_ns(1);
  EXPECT_EQ(u().iir(), 0xCC);
}

TEST_F(UartTest, FcrBitsIgnoredUnlessEnableAndToggleFlushes) {
  set_line(12, 0x03);
  pc_outb(kIir, 0xC0);  // bit 0 clear: nothing happens
  EXPECT_FALSE(u().fifo_enabled());
  pc_outb(kIir, 0x81);
  peer_bytes("abc");
  EXPECT_EQ(u().rx_count(), 3);
  pc_outb(kIir, 0x83);  // RX reset
  EXPECT_EQ(u().rx_count(), 0);
  peer_bytes("de");
  pc_outb(kIir, 0x00);  // FIFOs off: flushed
  EXPECT_EQ(u().rx_count(), 0);
  EXPECT_EQ(pc_inb(kIir), 0x01);
}

struct ProbeCase {
  UartModel model;
  uint8_t iir_after_c1;
  uint8_t scr_readback;
};

struct ModelProbe : ::testing::TestWithParam<ProbeCase> {};

TEST_P(ModelProbe, FifoAndScratch) {
  TestPc t({.model = {GetParam().model, UartModel::Ns16550A}});
  pc_outb(kIir, 0xC1);
  EXPECT_EQ(pc_inb(kIir), GetParam().iir_after_c1);
  pc_outb(kScr, 0x5A);
  EXPECT_EQ(pc_inb(kScr), GetParam().scr_readback);
}

INSTANTIATE_TEST_SUITE_P(Table, ModelProbe,
                         ::testing::Values(ProbeCase{UartModel::Ns16550A, 0xC1, 0x5A},
                                           ProbeCase{UartModel::Ns16450, 0x01, 0x5A},
                                           ProbeCase{UartModel::Ins8250, 0x01, 0xFF}),
                         [](const auto& i) {
                           return std::string(i.param.model == UartModel::Ns16550A  ? "ns16550a"
                                              : i.param.model == UartModel::Ns16450 ? "ns16450"
                                                                                    : "ins8250");
                         });

// ---- overrun ---------------------------------------------------------------

TEST_F(UartTest, OverrunFullFifoKeepsItsBytes) {
  set_line(3, 0x03);
  pc_outb(kIir, 0x01);
  std::string sent = "0123456789abcdefX";
  peer_bytes(sent);
  EXPECT_EQ(u().rx_count(), 16);
  EXPECT_EQ(pc_inb(kLsr) & 0x03, 0x03);
  EXPECT_EQ(pc_inb(kLsr) & 0x02, 0x00);  // cleared by the read
  std::string got;
  while (pc_inb(kLsr) & 0x01) got.push_back(char(pc_inb(kRbr)));
  EXPECT_EQ(got, sent.substr(0, 16));
}

TEST_F(UartTest, OverrunWithoutFifoOverwritesTheHoldingRegister) {
  set_line(3, 0x03);
  peer_bytes("ab");
  EXPECT_EQ(pc_inb(kLsr) & 0x03, 0x03);
  EXPECT_EQ(pc_inb(kRbr), 'b');
  EXPECT_EQ(pc_inb(kLsr) & 0x03, 0x00);
}

// A host stall must not turn into an overrun that a running PC would not
// have had: the bytes that piled up meanwhile wait on the wire.
TEST_F(UartTest, HostStallCausesNoOverrun) {
  set_line(3, 0x03);  // no FIFO: the tightest case
  t.wire[0].peer_send(std::string(50, 'z'));
  t.advance_us(100'000);
  EXPECT_EQ(pc_inb(kLsr) & 0x03, 0x01);
  EXPECT_EQ(u().rx_count(), 1);
  pc_outb(kIir, 0x01);  // FIFO on: a stall fills it only partly
  t.advance_us(100'000);
  EXPECT_EQ(pc_inb(kLsr) & 0x02, 0x00);
  EXPECT_LE(u().rx_count(), 6);
  EXPECT_GE(u().rx_count(), 1);
}

// A peer, a program that reads every received byte at once, and a clock the
// test moves: when each byte reached the program.
struct LineRun {
  LineRun(TestPc& pc, std::string bytes) : t(pc), sent(std::move(bytes)), start(pc.clock.now_ns()) {}
  TestPc& t;
  std::string sent;
  uint64_t start;
  size_t pushed = 0;
  std::vector<uint64_t> read_at;  // machine time at which byte i was read

  // The peer at line rate: byte i is on the wire once its last bit is.
  void push_due(uint64_t char_ns) {
    for (; pushed < sent.size() && start + (pushed + 1) * char_ns <= t.clock.now_ns(); ++pushed)
      t.wire[0].peer_send(sent.substr(pushed, 1));
  }
  void read_all() {
    while (pc_inb(kLsr) & 0x01) {
      pc_inb(kRbr);
      read_at.push_back(t.clock.now_ns());
    }
  }
  size_t behind() const { return pushed - read_at.size(); }
};

// After a host stall the receiver makes up what the stall held back, faster
// than the line and one character at a time, so the program ends up no more
// than a character or two behind a peer that sends at line rate. Before, each
// stall longer than the catch-up reach stayed as lag for good.
TEST_F(UartTest, LagAfterAHostStallShrinks) {
  set_line(3, 0x03);
  pc_outb(kIir, 0x01);  // FIFO on, trigger 1
  LineRun run(t, std::string(6000, 'k'));
  const uint64_t ms = 1'000'000;
  int stalls = 0;
  size_t worst_after = 0;
  while (t.clock.now_ns() - run.start < 1200 * ms) {
    bool stall = stalls < 4 && t.clock.now_ns() - run.start >= (150 + 300 * uint64_t(stalls)) * ms;
    t.clock.advance_ns(stall ? 30 * ms : 100'000);  // 30 ms: 115 characters held back
    bool host_late = stall && stalls == 2;  // the held-back bytes come only after the first look
    if (!host_late) run.push_due(kChar38400);
    t.machine.sync();
    run.read_all();
    run.push_due(kChar38400);
    stalls += stall;
    uint64_t since_stall = t.clock.now_ns() - run.start - (150 + 300 * uint64_t(stalls - 1)) * ms;
    if (stalls && !stall && since_stall > 130 * ms) worst_after = std::max(worst_after, run.behind());
  }
  EXPECT_LE(run.behind(), 3u);
  EXPECT_LE(worst_after, 3u);  // caught up well before the next stall
  EXPECT_EQ(pc_inb(kLsr) & 0x02, 0x00);  // and nothing overran meanwhile
}

// However the program's turns fall (odd wake-ups, late ones, host stalls),
// no character reaches it before its own line time: a burst written at once
// takes as long as the line takes to carry it.
TEST_F(UartTest, NeverAheadOfTheLineWhateverTheWakeUps) {
  for (uint16_t divisor : {uint16_t(3), uint16_t(48)}) {
    SCOPED_TRACE(divisor);
    TestPc t2;
    set_line(divisor, 0x03);
    pc_outb(kIir, 0x01);
    uint64_t c = t2.uart(0).char_time_ns();
    LineRun run(t2, std::string(400, 'b'));
    t2.advance_ns(50'000'000);  // an idle line first
    run.start = t2.clock.now_ns();
    t2.wire[0].peer_send(run.sent);
    uint32_t x = 12345;
    while (run.read_at.size() < run.sent.size()) {
      x = x * 1103515245u + 12345u;
      uint64_t gap = (x >> 8) % 3 == 0 ? (x >> 4) % (3 * c) : (x >> 4) % (c / 3 + 1);
      if ((x >> 20) % 50 == 0) gap = 8 * c + (x >> 4) % (30 * c);  // now and then a late one
      t2.advance_ns(gap + 1);
      run.read_all();
    }
    for (size_t i = 0; i < run.read_at.size(); ++i) {
      // The first character may come from up to four character times back.
      ASSERT_GE(run.read_at[i] + 4 * c + 1'000'000, run.start + i * c) << "byte " << i;
    }
  }
}

// ---- pacing ----------------------------------------------------------------

struct PacingCase {
  uint16_t divisor;
  uint64_t char_ns;
  uint8_t lcr = 0x03;  // 8N1
};

struct Pacing : UartTest, ::testing::WithParamInterface<PacingCase> {};

TEST_P(Pacing, OneCharacterTimeOnTheWire) {
  set_line(GetParam().divisor, GetParam().lcr);
  EXPECT_EQ(u().char_time_ns(), GetParam().char_ns);
  const int mask = (1 << (5 + (GetParam().lcr & 3))) - 1;  // the data bits a character keeps
  auto kept = [mask](char c) { return std::string(1, char(c & mask)); };
  pc_outb(kRbr, 'A');
  pc_outb(kRbr, 'B');
  t.advance_ns(GetParam().char_ns - 1);
  EXPECT_EQ(t.wire[0].peer_take(), "");
  t.advance_ns(1);
  EXPECT_EQ(t.wire[0].peer_take(), kept('A'));
  t.advance_ns(GetParam().char_ns);
  EXPECT_EQ(t.wire[0].peer_take(), kept('B'));
  // Receiving: the first byte is taken when seen, the next one a character later.
  t.wire[0].peer_send("xy");
  t.advance_ns(1);
  EXPECT_EQ(u().rx_count(), 1);
  t.advance_ns(GetParam().char_ns - 2);
  EXPECT_EQ(u().rx_count(), 1);
  t.advance_ns(1);
  EXPECT_EQ(u().rx_count(), 1);  // no FIFO: the second overwrote the first
  EXPECT_EQ(pc_inb(kRbr), 'y' & mask);
}

INSTANTIATE_TEST_SUITE_P(Table, Pacing,
                         ::testing::Values(PacingCase{3, kChar38400}, PacingCase{48, kChar2400},
                                           PacingCase{0, 5'688'888'888},  // divisor 0 = 65536
                                           // At 9600: 8N2 is 11 bits, 5N1 7, and the "two" stop
                                           // bits of 5 data bits are one and a half (5N1.5, 5E1.5).
                                           PacingCase{12, 1'145'833, 0x07}, PacingCase{12, 729'166, 0x00},
                                           PacingCase{12, 781'250, 0x04}, PacingCase{12, 885'416, 0x1C}),
                         [](const auto& i) {
                           return param_names::name("divisor", i.param.divisor, "lcr", int(i.param.lcr));
                         });

// A faster clock: the program's divisor gives the multiple of its rate, and
// everything timed by the character follows (sending, receiving, the
// character time-out, the line the wire is told of). A port set to a rate
// runs at that rate whatever the divisor: its clock follows the divisor.
struct ClockCase {
  int clock;
  uint16_t divisor;
  double baud;
  uint64_t char_ns;  // 8N1
  uint32_t rate = 0;
};

struct FasterClock : ::testing::TestWithParam<ClockCase> {};

TEST_P(FasterClock, TheLineRunsAtTheMultiple) {
  const ClockCase& c = GetParam();
  TestPc t({.uart_clock = {c.clock, 1}, .uart_rate = {c.rate, 0}});
  set_line(c.divisor, 0x03);
  pc::Uart& u = t.uart(0);
  EXPECT_EQ(u.char_time_ns(), c.char_ns);
  EXPECT_EQ(u.divisor(), c.divisor) << "the program reads back its own divisor";
  EXPECT_EQ(t.wire[0].line.clock, c.clock);
  EXPECT_DOUBLE_EQ(t.wire[0].line.baud(), c.baud);
  pc_outb(kRbr, 'A');
  pc_outb(kRbr, 'B');
  t.advance_ns(c.char_ns - 1);
  EXPECT_EQ(t.wire[0].peer_take(), "");
  t.advance_ns(1);
  EXPECT_EQ(t.wire[0].peer_take(), "A");
  t.advance_ns(c.char_ns);
  EXPECT_EQ(t.wire[0].peer_take(), "B");
  // The time-out counts four of the line's characters, not the program's.
  pc_outb(kIir, 0x87);  // FIFOs on and cleared, trigger 8: one byte waits for the time-out
  pc_outb(kIer, 0x01);
  t.wire[0].peer_send("x");
  t.advance_ns(c.char_ns);
  EXPECT_EQ(u.rx_count(), 1);
  EXPECT_EQ(pc_inb(kIir) & 0x0F, 0x01) << "no time-out yet";
  t.advance_ns(4 * c.char_ns);
  EXPECT_EQ(pc_inb(kIir) & 0x0F, 0x0C) << "time-out after four line characters";
  // The other port keeps its own clock.
  set_line_at(0x2F8, 3);
  EXPECT_EQ(t.uart(1).char_time_ns(), kChar38400);
}

// A peer floods the wire: a program draining at every character time gets
// one character per line character time, never more, and nothing overruns.
TEST_P(FasterClock, AFloodArrivesAtTheLineRate) {
  const ClockCase& c = GetParam();
  TestPc t({.uart_clock = {c.clock, 1}, .uart_rate = {c.rate, 0}});
  set_line(c.divisor, 0x03);
  pc_outb(kIir, 0x87);
  t.wire[0].peer_send(std::string(300, 'f'));
  int got = 0;
  uint8_t lsr_seen = 0;
  for (int k = 0; k < 200; ++k) {
    t.advance_ns(c.char_ns);
    uint8_t lsr;
    while ((lsr = pc_inb(kLsr)) & 0x01) ++got, pc_inb(kRbr);
    lsr_seen |= lsr;
  }
  EXPECT_GE(got, 199);
  EXPECT_LE(got, 201);
  EXPECT_FALSE(lsr_seen & 0x02) << "no overrun";
}

INSTANTIATE_TEST_SUITE_P(Table, FasterClock,
                         ::testing::Values(ClockCase{3, 3, 115200.0, 86'805}, ClockCase{3, 6, 57600.0, 173'611},
                                           ClockCase{6, 3, 230400.0, 43'402}, ClockCase{24, 3, 921600.0, 10'850},
                                           ClockCase{64, 1, 7372800.0, 1'356},
                                           // Rates no whole multiple reaches, over the program's 9600, 2400, 38400.
                                           ClockCase{1, 12, 250000.0, 40'000, 250'000},
                                           ClockCase{1, 48, 74880.0, 133'547, 74'880},
                                           ClockCase{1, 3, 3000000.0, 3'333, 3'000'000},
                                           ClockCase{1, 12, 115200.0, 86'805, 115'200}),
                         [](const auto& i) {
                           return param_names::name("clock", i.param.clock, "divisor", i.param.divisor, "bauds",
                                                    int64_t(i.param.baud));
                         });

TEST(UartNoPacing, EverythingMovesAtOnceAndNothingOverruns) {
  TestPc t({.pacing = false});
  set_line(48, 0x03);
  pc_outb(kIir, 0x01);
  pc_outb(kRbr, 'A');
  EXPECT_EQ(t.wire[0].peer_take(), "A");
  EXPECT_EQ(pc_inb(kLsr) & 0x60, 0x60);
  t.wire[0].peer_send(std::string(40, 'q'));
  t.advance_ns(1);
  EXPECT_EQ(t.uart(0).rx_count(), 16);
  EXPECT_EQ(pc_inb(kLsr) & 0x02, 0x00);
  for (int i = 0; i < 16; ++i) pc_inb(kRbr);
  t.advance_ns(1);
  EXPECT_EQ(t.uart(0).rx_count(), 16);
  EXPECT_EQ(t.machine.next_deadline_ns(), 0u);  // full: nothing to do until the program reads
}

// ---- loopback and modem lines ------------------------------------------------

TEST_F(UartTest, LoopbackSendsTransmitterIntoReceiver) {
  set_line(12, 0x03);
  pc_outb(kMcr, 0x13);  // loop, DTR, RTS
  t.wire[0].peer_send("w");
  EXPECT_FALSE(t.wire[0].dtr);
  EXPECT_FALSE(t.wire[0].rts);
  pc_outb(kRbr, 'L');
  t.advance_ns(kChar9600 - 1);
  EXPECT_EQ(pc_inb(kLsr) & 0x01, 0x00);
  t.advance_ns(1);
  EXPECT_EQ(pc_inb(kLsr) & 0x01, 0x01);
  EXPECT_EQ(pc_inb(kRbr), 'L');
  EXPECT_EQ(t.wire[0].peer_take(), "");  // nothing reached the wire
  EXPECT_TRUE(t.wire[0].has_input());    // and the wire's input waited
  pc_outb(kMcr, 0x03);
  EXPECT_TRUE(t.wire[0].dtr);
  EXPECT_TRUE(t.wire[0].rts);
}

struct LoopMsrCase {
  uint8_t mcr;
  uint8_t msr_high;
};

struct LoopbackMsr : UartTest, ::testing::WithParamInterface<LoopMsrCase> {};

TEST_P(LoopbackMsr, MsrFollowsMcr) {
  t.wire[0].msr_inputs = 0;
  pc_outb(kMcr, 0x10);
  pc_inb(kMsr);
  pc_outb(kMcr, uint8_t(0x10 | GetParam().mcr));
  EXPECT_EQ(pc_inb(kMsr) & 0xF0, GetParam().msr_high);
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackMsr,
                         ::testing::Values(LoopMsrCase{0x01, 0x20}, LoopMsrCase{0x02, 0x10}, LoopMsrCase{0x04, 0x40},
                                           LoopMsrCase{0x08, 0x80}, LoopMsrCase{0x0F, 0xF0}),
                         [](const auto& i) { return param_names::name("mcr", param_names::hex(i.param.mcr)); });

TEST_F(UartTest, LoopbackGivesNoIrqEvenWithOut2) {
  pc_outb(kIer, 0x02);
  pc_outb(kMcr, 0x08);
  EXPECT_TRUE(u().irq());
  pc_outb(kMcr, 0x18);
  EXPECT_FALSE(u().irq());
  EXPECT_EQ(u().iir(), 0x02);  // the cause itself is still there
  pc_outb(kMcr, 0x00);
  EXPECT_FALSE(u().irq());
}

struct DeltaCase {
  uint8_t from, to, deltas;
};

struct MsrDeltas : UartTest, ::testing::WithParamInterface<DeltaCase> {};

TEST_P(MsrDeltas, SetOnChangeClearedOnRead) {
  t.wire[0].msr_inputs = GetParam().from;
  t.advance_ns(1);
  pc_inb(kMsr);
  t.wire[0].msr_inputs = GetParam().to;
  t.advance_ns(1);
  EXPECT_EQ(pc_inb(kMsr), GetParam().to | GetParam().deltas);
  EXPECT_EQ(pc_inb(kMsr), GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(Table, MsrDeltas,
                         ::testing::Values(DeltaCase{0x00, 0x10, 0x01}, DeltaCase{0x10, 0x00, 0x01},
                                           DeltaCase{0x00, 0x20, 0x02}, DeltaCase{0x00, 0x40, 0x00},
                                           DeltaCase{0x40, 0x00, 0x04}, DeltaCase{0x80, 0x00, 0x08},
                                           DeltaCase{0x00, 0xB0, 0x0B}),
                         [](const auto& i) {
                           return param_names::name("from", param_names::hex(i.param.from), "to", param_names::hex(i.param.to));
                         });

TEST_F(UartTest, McrReadsBackFiveBits) {
  pc_outb(kMcr, 0xFF);
  EXPECT_EQ(pc_inb(kMcr), 0x1F);
}

// ---- line settings to the wire -------------------------------------------------

TEST_F(UartTest, LineSettingsReachTheWireOnceTheLatchCloses) {
  pc_outb(kLcr, 0x80);
  pc_outb(kRbr, 0x0C);
  pc_outb(kIer, 0x00);
  EXPECT_EQ(t.wire[0].line_changes, 0);
  pc_outb(kLcr, 0x1A);
  EXPECT_EQ(t.wire[0].line_changes, 1);
  pc::LineSettings want;
  want.divisor = 12;
  want.data_bits = 7;
  want.parity = pc::Parity::Even;
  want.stop_bits = 1;
  EXPECT_EQ(t.wire[0].line, want);
  EXPECT_DOUBLE_EQ(t.wire[0].line.baud(), 9600.0);
  set_line(12, 0x1A);  // the same again: no news
  EXPECT_EQ(t.wire[0].line_changes, 1);
  pc_outb(kLcr, 0x5A);  // break on
  EXPECT_EQ(t.wire[0].line_changes, 2);
  EXPECT_TRUE(t.wire[0].line.break_on);
}

struct LcrCase {
  uint8_t lcr;
  int data_bits;
  pc::Parity parity;
  int stop_bits;
};

struct LcrDecode : UartTest, ::testing::WithParamInterface<LcrCase> {};

TEST_P(LcrDecode, Settings) {
  set_line(384, GetParam().lcr);
  EXPECT_EQ(t.wire[0].line.divisor, 384);
  EXPECT_EQ(t.wire[0].line.data_bits, GetParam().data_bits);
  EXPECT_EQ(t.wire[0].line.parity, GetParam().parity);
  EXPECT_EQ(t.wire[0].line.stop_bits, GetParam().stop_bits);
}

INSTANTIATE_TEST_SUITE_P(Table, LcrDecode,
                         ::testing::Values(LcrCase{0x03, 8, pc::Parity::None, 1}, LcrCase{0x07, 8, pc::Parity::None, 2},
                                           LcrCase{0x0A, 7, pc::Parity::Odd, 1}, LcrCase{0x1A, 7, pc::Parity::Even, 1},
                                           LcrCase{0x2B, 8, pc::Parity::Mark, 1}, LcrCase{0x38, 5, pc::Parity::Space, 1}),
                         [](const auto& i) { return param_names::name("lcr", param_names::hex(i.param.lcr)); });

// ---- word length ---------------------------------------------------------------

struct WordCase {
  uint8_t lcr;
  uint8_t mask;  // the data bits of a character
  friend void PrintTo(const WordCase& c, std::ostream* os) { *os << "lcr " << int(c.lcr); }
};

struct WordLength : UartTest, ::testing::WithParamInterface<WordCase> {
  // Bytes whose high bits differ, so a word too wide shows.
  const std::string sent = "\xFF\xA5\x5A\x80\x1F\xE0";
  std::string masked() const {
    std::string out;
    for (char c : sent) out += char(uint8_t(c) & GetParam().mask);
    return out;
  }
  std::string read_back(size_t n) {
    std::string got;
    for (size_t i = 0; i < n; ++i) {
      t.advance_ns(u().char_time_ns());
      EXPECT_TRUE(pc_inb(kLsr) & 0x01) << i;
      got += char(pc_inb(kRbr));
    }
    return got;
  }
};

// A character goes on to the wire with only its data bits.
TEST_P(WordLength, SentMaskedOnTheWire) {
  set_line(12, GetParam().lcr);
  for (char c : sent) {
    pc_outb(kRbr, uint8_t(c));
    t.advance_ns(u().char_time_ns());
  }
  EXPECT_EQ(t.wire[0].peer_take(), masked());
}

// A character from the wire shows in RBR with the bits above the word zero.
TEST_P(WordLength, ReceivedWithTheBitsAboveTheWordZero) {
  set_line(12, GetParam().lcr);
  std::string got;
  for (char c : sent) {
    t.wire[0].peer_send(std::string(1, c));
    got += read_back(1);
  }
  EXPECT_EQ(got, masked());
}

// In loopback the receiver hears what the transmitter sent: the data bits.
TEST_P(WordLength, LoopbackCarriesTheDataBits) {
  set_line(12, GetParam().lcr);
  pc_outb(kMcr, 0x10);
  std::string got;
  for (char c : sent) {
    pc_outb(kRbr, uint8_t(c));
    got += read_back(1);
  }
  EXPECT_EQ(got, masked());
}

INSTANTIATE_TEST_SUITE_P(Table, WordLength,
                         ::testing::Values(WordCase{0x00, 0x1F}, WordCase{0x01, 0x3F}, WordCase{0x02, 0x7F},
                                           WordCase{0x03, 0xFF}, WordCase{0x1A, 0x7F},  // 7E1
                                           WordCase{0x0F, 0xFF},                        // 8O2
                                           WordCase{0x3C, 0x1F}),                       // 5S1.5
                         [](const auto& i) { return param_names::name("lcr", param_names::hex(i.param.lcr)); });

// The word length counts from when the wire hears of the line: while the
// divisor latch is open (LCR 0x80, whose word bits say 5) a stream keeps the
// line it had; a line never set carries all eight bits.
TEST_F(UartTest, WordLengthCountsFromWhenTheLatchCloses) {
  t.wire[0].peer_send("\xFF");
  t.advance_ns(u().char_time_ns());
  EXPECT_EQ(pc_inb(kRbr), 0xFF) << "before any line";
  set_line(12, 0x02);  // 7N1
  pc_outb(kLcr, 0x80);
  t.wire[0].peer_send("\xFF");
  t.advance_ns(u().char_time_ns());
  pc_outb(kLcr, 0x02);
  EXPECT_EQ(pc_inb(kRbr), 0x7F) << "7 bits, not the 5 of LCR 0x80";
}

TEST_F(UartTest, ModemOutputsFollowMcr) {
  struct {
    uint8_t mcr;
    bool dtr, rts;
  } steps[] = {{0x0B, true, true}, {0x00, false, false}, {0xFF, false, false}, {0x0A, false, true}, {0x0B, true, true}};
  for (auto& s : steps) {
    pc_outb(kMcr, s.mcr);
    EXPECT_EQ(t.wire[0].dtr, s.dtr) << int(s.mcr);
    EXPECT_EQ(t.wire[0].rts, s.rts) << int(s.mcr);
  }
}

TEST_F(UartTest, DivisorLatchReadsBack) {
  set_line(0x1234, 0x83);
  EXPECT_EQ(pc_inb(kRbr), 0x34);
  EXPECT_EQ(pc_inb(kIer), 0x12);
  pc_outb(kLcr, 0x03);
  EXPECT_EQ(pc_inb(kIer), 0x00);  // IER again
}

}  // namespace

namespace {

// The way out's question: did the program begin a port's set-up and leave its
// line unset (a stored rate its table lacks)? Only a set-up begun counts.
TEST(UartLineLeftUnset, OnlyASetUpBegunAndNotFinished) {
  struct Case {
    bool fcr, line;
    bool unset;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  for (const Case& c : cases) {
    TestPc t;
    if (c.fcr) pc_outb(kIir, 0xC1);
    if (c.line) set_line(12, 0x03);
    EXPECT_EQ(t.uart(0).line_left_unset(), c.unset) << "fcr " << c.fcr << " line " << c.line;
    EXPECT_FALSE(t.uart(1).line_left_unset()) << "the other port untouched";
  }
}

}  // namespace
