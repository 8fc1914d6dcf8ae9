// SPDX-License-Identifier: MIT
// The driver core against the emulated PC: presence, open and close, line
// setup, the FIFO probe and the interrupt handler's receiving and sending.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <tuple>
#include <vector>

#include "com/com.h"
#include "pc/pc.h"
#include "tests/support/test_pc.h"
#include "tests/com/com_fixture.h"

namespace {

using crosstap_test::ResetDriver;

// An access without its time stamp: port, value, write.
using Access = std::tuple<uint16_t, uint8_t, bool>;
std::vector<Access> Plain(const std::vector<pc::BusAccess>& log) {
  std::vector<Access> out;
  for (const pc::BusAccess& a : log) out.emplace_back(a.port, a.value, a.write);
  return out;
}
// Writes to one UART's registers, in order.
std::vector<Access> UartWrites(const std::vector<pc::BusAccess>& log, uint16_t base) {
  return Plain(pc::TestPc::select(log, {.port = base, .ports = 8, .write = 1}));
}

// RBR reads per receive service: a group starts at every IIR read with a
// receive cause (data available or time-out).
std::vector<int> RxServices(const std::vector<pc::BusAccess>& log, uint16_t base) {
  std::vector<int> groups;
  for (const pc::BusAccess& a : log) {
    if (!a.write && a.port == base + 2 && !(a.value & 1) && (a.value & 0x0C)) groups.push_back(0);
    if (!a.write && a.port == base && !groups.empty()) groups.back()++;
  }
  return groups;
}

using Driver = crosstap_test::CleanDriver;

int oldHandlerRuns = 0;
void OldHandler() {
  oldHandlerRuns++;
  pc_outb(0x20, 0x20);
}

TEST_F(Driver, AbsentUartFailsOpenAndInitAndCloseLeavesVector) {
  pc::TestPc t({.absent = {true, false}, .pacing = false});
  pc_enable();
  uint32_t vector = pc_get_vector(0x0C);
  uint8_t imr = t.pic().imr();
  t.log_bus();
  EXPECT_EQ(COM_PortOpen(0, 64, 32, TX_QUEUED, nullptr), -1);
  EXPECT_EQ(Plain(t.bus()), (std::vector<Access>{{0x3FD, 0xFF, false}, {0x3F8, 0xFF, false},
                                                 {0x3FB, 0xFF, false}}));
  EXPECT_EQ(pc_get_vector(0x0C), vector);
  EXPECT_EQ(t.pic().imr(), imr);
  EXPECT_NE(COM_State[0].rxBuffer, nullptr);  // a failed open keeps what it allocated
  EXPECT_NE(COM_State[0].txBuffer, nullptr);
  EXPECT_EQ(COM_State[0].txMode, TX_QUEUED);
  EXPECT_EQ(COM_PortInit(0, 9600, 0, 8, 1), -1);

  t.log_bus();
  COM_PortClose(0);
  EXPECT_EQ(Plain(t.bus()), (std::vector<Access>{{0x21, imr, false}, {0x21, uint8_t(imr | 0x10), true}}));
  EXPECT_EQ(pc_get_vector(0x0C), vector);
  EXPECT_EQ(COM_State[0].rxBuffer, nullptr);
  EXPECT_EQ(COM_State[0].txBuffer, nullptr);
}

// A UART that answers at LSR is present whatever RBR holds, and the test
// takes no received byte from it.
TEST_F(Driver, LsrAnsweringMeansPresentAndNoByteIsTaken) {
  pc::TestPc t({.pacing = false});
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);  // FIFO on, trigger 14: bytes wait in it
  t.wire[0].peer_send("\xFF\xFF");
  t.advance_us(10);
  ASSERT_EQ(t.uart(0).rx_count(), 2);
  t.log_bus();
  EXPECT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);  // the IRQ is still masked
  pc_disable();  // keep the handler out once the port is open
  EXPECT_EQ(COM_PortOpen(0, 16, 16, TX_PACED, nullptr), 0);
  std::vector<Access> log = Plain(t.bus());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::get<0>(log[0]), 0x3FD);
  EXPECT_NE(std::get<1>(log[0]), 0xFF);
  EXPECT_EQ(std::get<0>(log[1]), 0x3FA);  // straight on to the FIFO probe
  EXPECT_TRUE(t.reads(0x3F8).empty());
  EXPECT_EQ(t.uart(0).rx_count(), 2);
}

TEST_F(Driver, OpenHooksTheVectorLastAndCloseMasksFirst) {
  pc::TestPc t({.pacing = false});
  pc_enable();
  pc_set_vector(0x0C, pc_handler_vector(&OldHandler));
  uint32_t old = pc_get_vector(0x0C);
  uint8_t imr = t.pic().imr();
  oldHandlerRuns = 0;
  t.log_bus();
  ASSERT_EQ(COM_PortOpen(0, 64, 32, TX_QUEUED, nullptr), 0);
  EXPECT_EQ(pc_get_vector(0x0C), pc_handler_vector(COM_Isr0));
  EXPECT_EQ(COM_State[0].savedVector, old);
  std::vector<Access> writes;
  for (const Access& a : Plain(t.bus()))
    if (std::get<2>(a)) writes.push_back(a);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(std::vector<Access>(writes.begin(), writes.begin() + 3),
            (std::vector<Access>{{0x3FC, 0x0B, true}, {0x3F9, 0x03, true}, {0x21, uint8_t(imr & 0xEF), true}}));
  EXPECT_EQ(t.thre_bursts(0x3F8), std::vector<int>{0});  // THRE on an empty queue sends nothing

  // A byte that arrives during close must meet a masked IRQ, never the old
  // handler on an open line nor our handler on freed storage.
  t.wire[0].peer_send("x");
  t.log_bus();
  COM_PortClose(0);
  t.advance_us(100);
  EXPECT_EQ(oldHandlerRuns, 0);
  EXPECT_EQ(pc_get_vector(0x0C), old);
  EXPECT_EQ(t.pic().imr() & 0x10, 0x10);
  EXPECT_EQ(t.uart(0).mcr(), 0x0B);  // close leaves the UART alone
  EXPECT_EQ(t.uart(0).ier(), 0x03);
  std::vector<Access> after = Plain(t.from({.port = 0x21, .value = uint8_t(imr | 0x10), .write = 1}));
  ASSERT_FALSE(after.empty()) << "close did not mask IRQ 4";
  EXPECT_EQ(after.size(), 1u) << "the bus was used after the IRQ was masked";
  EXPECT_EQ(COM_State[0].rxBuffer, nullptr);
}

// Opening an open port closes it first: the storage of the first open is
// given back, the vector saved is the one from before it, and the port works.
// (Storage sizes beyond the allocator's caches of small blocks, so that its
// count of bytes in use sees a leak; under the sanitizers the leak checker does.)
TEST_F(Driver, OpeningAnOpenPortClosesItFirst) {
  pc::TestPc t({.pacing = false});
  pc_enable();
  pc_set_vector(0x0C, pc_handler_vector(&OldHandler));
  uint32_t old = pc_get_vector(0x0C);
  size_t inUse = mallinfo2().uordblks;
  ASSERT_EQ(COM_PortOpen(0, 4096, 2048, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortOpen(0, 4096, 2048, TX_QUEUED, nullptr), 0);
  EXPECT_EQ(COM_State[0].savedVector, old);
  EXPECT_EQ(pc_get_vector(0x0C), pc_handler_vector(COM_Isr0));
  ASSERT_EQ(COM_PortInit(0, 38400, 0, 8, 1), 0);
  t.wire[0].peer_send("ok");
  t.advance_us(2000);
  ASSERT_EQ(COM_CharReady(0), 1);
  EXPECT_EQ(COM_GetChar(0), 'o');
  EXPECT_EQ(COM_GetChar(0), 'k');
  COM_PortClose(0);
  EXPECT_EQ(pc_get_vector(0x0C), old);
  EXPECT_EQ(mallinfo2().uordblks, inUse) << "storage of the first open leaked";
}

// A failed open keeps what it allocated; a later open gives that back first.
TEST_F(Driver, OpenAfterAFailedOpenLeaksNothing) {
  pc::TestPc t({.absent = {true, false}, .pacing = false});
  uint32_t vector = pc_get_vector(0x0C);
  size_t inUse = mallinfo2().uordblks;
  EXPECT_EQ(COM_PortOpen(0, 4096, 2048, TX_QUEUED, nullptr), -1);
  EXPECT_EQ(COM_PortOpen(0, 4096, 2048, TX_QUEUED, nullptr), -1);
  COM_PortClose(0);
  EXPECT_EQ(pc_get_vector(0x0C), vector);
  EXPECT_EQ(mallinfo2().uordblks, inUse) << "storage of the first open leaked";
}

TEST_F(Driver, ModeSetsInterruptEnablesAndStorage) {
  struct Row { int16_t mode; uint8_t ier; bool tx; };
  for (Row r : {Row{TX_QUEUED, 0x03, true}, Row{TX_PACED, 0x01, false}, Row{0, 0x01, false},
                Row{3, 0x01, false}, Row{-1, 0x01, false}}) {
    SCOPED_TRACE(r.mode);
    ResetDriver();
    pc::TestPc t({.pacing = false});
    ASSERT_EQ(COM_PortOpen(1, 16, 16, r.mode, nullptr), 0);
    EXPECT_EQ(t.uart(1).ier(), r.ier);
    EXPECT_EQ(COM_State[1].txBuffer != nullptr, r.tx);
    EXPECT_EQ(pc_get_vector(0x0B), pc_handler_vector(COM_Isr1));
    EXPECT_EQ(t.pic().imr() & 0x08, 0);
    COM_PortClose(1);
  }
}

TEST_F(Driver, LineControlAndDivisorForEveryBaud) {
  struct Row { uint16_t baud; int16_t parity, data, stop; uint8_t dll, dlm, lcr; int32_t charTime; };
  const Row rows[] = {
      {300, 0, 8, 1, 0x80, 0x01, 0x03, 40000}, {1200, 1, 7, 1, 0x60, 0x00, 0x0A, 10000},
      {2400, 2, 7, 1, 0x30, 0x00, 0x1A, 5000}, {4800, 3, 8, 2, 0x18, 0x00, 0x2F, 2500},
      {9600, 4, 8, 1, 0x0C, 0x00, 0x3B, 1250}, {19200, 0, 8, 2, 0x06, 0x00, 0x07, 625},
      {38400, 0, 5, 0, 0x03, 0x00, 0x00, 369}, {9600, 2, 6, 1, 0x0C, 0x00, 0x19, 1250},
  };
  pc::TestPc t({.pacing = false});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.baud);
    t.log_bus();
    ASSERT_EQ(COM_PortInit(1, r.baud, r.parity, r.data, r.stop), 0);
    EXPECT_EQ(UartWrites(t.from({.port = 0x2FB, .value = 0x80, .write = 1}), 0x2F8),
              (std::vector<Access>{{0x2FB, 0x80, true}, {0x2F8, r.dll, true}, {0x2F9, r.dlm, true},
                                   {0x2FB, r.lcr, true}}));
    EXPECT_EQ(t.uart(1).divisor(), r.dll | r.dlm << 8);
    EXPECT_EQ(t.uart(1).lcr(), r.lcr);
    EXPECT_EQ(COM_State[1].charTime, r.charTime);
  }
}

TEST_F(Driver, RejectedArgumentsLeaveTheLineAlone) {
  struct Row { int16_t port; uint16_t baud; int16_t data, stop; bool probes; };
  const Row rows[] = {{2, 9600, 8, 1, false}, {0, 110, 8, 1, true}, {0, 0, 8, 1, true},
                      {0, 9600, 9, 1, false}, {0, 9600, 8, 3, false}};
  pc::TestPc t({.pacing = false});
  ASSERT_EQ(COM_PortInit(0, 2400, 0, 8, 1), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.port) + " " + std::to_string(r.baud) + " " +
                 std::to_string(r.data) + " " + std::to_string(r.stop));
    t.log_bus();
    EXPECT_EQ(COM_PortInit(r.port, r.baud, 0, r.data, r.stop), -2);
    if (r.port == 2) {
      EXPECT_TRUE(t.bus().empty());
    }
    std::vector<Access> writes = UartWrites(t.bus(), 0x3F8);
    for (const Access& w : writes) EXPECT_EQ(std::get<0>(w), 0x3FA) << "only the FIFO probe writes";
    EXPECT_EQ(!writes.empty(), r.probes);
    EXPECT_EQ(t.uart(0).divisor(), 48);
    EXPECT_EQ(t.uart(0).lcr(), 0x03);
    EXPECT_EQ(COM_State[0].charTime, 5000);
  }
}

TEST_F(Driver, FifoProbe) {
  struct Row { pc::UartModel model; int inits; int16_t type; int16_t present; std::vector<uint8_t> fcr; int trigger; };
  const Row rows[] = {
      {pc::UartModel::Ns16550A, 1, 3, 1, {0xC1, 0x01}, 1},   // the first IIR byte is written back
      {pc::UartModel::Ns16550A, 2, 3, 1, {0xC1, 0xC1}, 14},
      {pc::UartModel::Ns16450, 1, 0, 0, {0xC1, 0x01}, 0},
      {pc::UartModel::Ins8250, 1, 0, 0, {0xC1, 0x01}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.model) * 10 + r.inits);
    ResetDriver();
    pc::TestPc t({.model = {r.model, r.model}, .pacing = false});
    for (int i = 1; i < r.inits; ++i) ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    t.log_bus();
    ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    EXPECT_EQ(COM_State[0].fifoPresent, r.present);
    EXPECT_EQ(t.writes(0x3FA), r.fcr);
    if (r.trigger) {
      EXPECT_EQ(t.uart(0).rx_trigger(), r.trigger);
    }
    EXPECT_EQ(COM_FifoType(0), r.type);
  }
  pc::TestPc absent({.absent = {true, true}});
  EXPECT_EQ(COM_FifoType(0), -1);
}

TEST_F(Driver, HandlerDrainsTheFifoIntoTheQueueInOrder) {
  pc::TestPc t;
  pc_enable();
  ASSERT_EQ(COM_PortOpen(0, 64, 32, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);  // now FIFO on, trigger 14
  const std::string sent = "The quick brown fox!";  // 20 bytes
  t.log_bus();
  t.wire[0].peer_send(sent);
  for (int i = 0; i < 40; ++i) t.advance_ns(t.uart(0).char_time_ns());
  std::string got;
  while (COM_CharReady(0)) got.push_back(char(COM_GetChar(0)));
  EXPECT_EQ(got, sent);
  // 14 at the trigger level in one service, the last 6 at the time-out.
  EXPECT_EQ(RxServices(t.bus(), 0x3F8), (std::vector<int>{14, 6}));
}

TEST_F(Driver, FullQueueDropsNewBytesKeepsQueuedOnes) {
  pc::TestPc t({.pacing = false});
  pc_enable();
  ASSERT_EQ(COM_PortOpen(0, 8, 8, TX_QUEUED, nullptr), 0);  // holds 7
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
  t.log_bus();
  t.wire[0].peer_send("ABCDEFGHIJKL");
  t.advance_us(1);
  EXPECT_EQ(t.reads(0x3F8).size(), 12u);  // all drained from the UART
  EXPECT_EQ(t.uart(0).rx_count(), 0);
  std::string got;
  while (COM_CharReady(0)) got.push_back(char(COM_GetChar(0)));
  EXPECT_EQ(got, "ABCDEFG");
  EXPECT_EQ(COM_GetChar(0), 0xFF);
}

std::string got_by_callback;
void Collect(uint8_t b) { got_by_callback.push_back(char(b)); }

TEST_F(Driver, CallbackModeTakesEveryByteAndAllocatesNoReceiveStorage) {
  pc::TestPc t({.pacing = false});
  pc_enable();
  got_by_callback.clear();
  ASSERT_EQ(COM_PortOpen(1, 64, 32, TX_QUEUED, &Collect), 0);
  ASSERT_EQ(COM_PortInit(1, 19200, 0, 8, 1), 0);
  EXPECT_EQ(COM_State[1].rxBuffer, nullptr);
  t.wire[1].peer_send(std::string("ab\0\xFF" "c", 5));
  t.advance_us(1);
  EXPECT_EQ(got_by_callback, std::string("ab\0\xFF" "c", 5));
  EXPECT_EQ(COM_CharReady(1), 0);
  EXPECT_EQ(COM_GetChar(1), 0xFF);
  COM_PortClose(1);
  EXPECT_EQ(COM_State[1].rxCallback, nullptr);
}

// 40 bytes waiting at a THRE interrupt leave in bursts the transmitter can
// hold: 16 into a working FIFO, one into a bare holding register.
TEST_F(Driver, QueuedBytesLeavePerThreInterrupt) {
  struct Row { const char* name; pc::UartModel model; bool fifoOff; std::vector<int> bursts; };
  std::vector<int> ones(40, 1);
  ones.push_back(0);
  const Row rows[] = {
      {"16550A", pc::UartModel::Ns16550A, false, {16, 16, 8, 0}},
      {"16450", pc::UartModel::Ns16450, false, ones},
      {"16550A, FIFOs switched off", pc::UartModel::Ns16550A, true, ones},
  };
  std::string sent;
  for (int i = 0; i < 40; ++i) sent.push_back(char('0' + i));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetDriver();
    pc::TestPc t({.model = {r.model, r.model}});
    pc_enable();
    ASSERT_EQ(COM_PortOpen(0, 64, 64, TX_QUEUED, nullptr), 0);
    ASSERT_EQ(COM_PortInit(0, 38400, 0, 8, 1), 0);
    if (r.fifoOff) COM_SetFifoTrigger(0, 1);
    pc_disable();
    ASSERT_EQ(Q_PutBlock(&COM_State[0].txQueue, reinterpret_cast<const uint8_t*>(sent.data()), 40), 1);
    t.log_bus();
    pc_outb(0x3F9, 0x01);  // re-arm THRE: the transmitter is empty
    pc_outb(0x3F9, 0x03);
    pc_enable();
    std::string out;
    for (int i = 0; i < 200 && out.size() < 40; ++i) {
      t.advance_ns(t.uart(0).char_time_ns());
      out += t.wire[0].peer_take();
    }
    t.advance_ns(4 * t.uart(0).char_time_ns());
    EXPECT_EQ(out, sent);
    EXPECT_EQ(t.thre_bursts(0x3F8), r.bursts);
  }
}

// The handler must never run while offset 0 is the divisor latch: with bytes
// streaming in, an interrupt inside that window would read the latch as data.
TEST_F(Driver, HandlerStaysOutOfTheDivisorLatchWindow) {
  pc::AutoPc m({.log_bus = true}, pc::AutoClock(20'000));
  pc_enable();
  ASSERT_EQ(COM_PortOpen(0, 4096, 64, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent.push_back(char('A' + i % 26));
  m.wire[0].peer_send(sent);
  m.machine.clear_bus_log();
  std::string got;
  int inits = 0;
  for (; inits < 6000 && got.size() < 1000; ++inits) {
    ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    while (COM_CharReady(0)) got.push_back(char(COM_GetChar(0)));
  }
  int windows = 0, deferred = 0;
  const auto& log = m.bus();
  for (size_t i = 0; i < log.size(); ++i) {
    if (!(log[i].write && log[i].port == 0x3FB && log[i].value == 0x80)) continue;
    windows++;
    size_t j = i + 1;
    for (; j < log.size() && !(log[j].write && log[j].port == 0x3FB); ++j)
      EXPECT_NE(log[j].port, 0x3FA) << "handler ran inside the latch window";
    if (j + 1 < log.size() && log[j + 1].port == 0x3FA && !log[j + 1].write) deferred++;
  }
  EXPECT_EQ(windows, inits);
  EXPECT_GT(deferred, 10) << "too few interrupts fell due in the window to mean anything";
  EXPECT_EQ(got, sent.substr(0, got.size()));
  EXPECT_GE(got.size(), 1000u);
}

// Line setup and a queued send keep the caller's interrupt flag as they found it.
TEST_F(Driver, InterruptFlagPutBackAsFound) {
  pc::TestPc t({.pacing = false});
  ASSERT_EQ(COM_PortOpen(0, 64, 64, TX_QUEUED, nullptr), 0);
  for (bool enabled : {false, true}) {
    enabled ? pc_enable() : pc_disable();
    ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    EXPECT_EQ(pc_interrupts_enabled(), enabled ? 1 : 0);
    COM_PutString("ab", 0);
    EXPECT_EQ(pc_interrupts_enabled(), enabled ? 1 : 0);
  }
  COM_PortClose(0);
}

// With pacing off the wire could refill the FIFO at every look at LSR, and
// the handler's "while data is ready" drain would never end. One entry takes
// what the FIFO held; the rest comes in the entries that follow.
TEST_F(Driver, UnpacedHandlerEntryEndsWithWhatTheFifoHeld) {
  pc::TestPc t({.pacing = false});
  pc_enable();
  ASSERT_EQ(COM_PortOpen(0, 4096, 64, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(0, 38400, 0, 8, 1), 0);
  pc_outb(0x3FA, 0x01);  // FIFO on, trigger 1
  t.wire[0].peer_send(std::string(1000, 'z'));
  t.advance_ns(1);
  int taken = 0;
  while (COM_CharReady(0)) COM_GetChar(0), ++taken;
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 32);
  for (int i = 0; i < 2000 && taken < 1000; ++i) {
    t.advance_ns(1);
    while (COM_CharReady(0)) COM_GetChar(0), ++taken;
  }
  EXPECT_EQ(taken, 1000);
}

}  // namespace
