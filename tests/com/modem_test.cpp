// SPDX-License-Identifier: MIT
// FIFO and modem-control utilities against the emulated UART.
#include <gtest/gtest.h>

#include <vector>

#include "com/com.h"
#include "pc/pc.h"
#include "tests/support/test_pc.h"
#include "tests/com/com_fixture.h"

namespace {

using crosstap_test::ResetDriver;

using Utilities = crosstap_test::CleanDriver;

// Levels 4, 8 and 14 have an FCR value; anything else, 1 included, writes 0x00 and so switches the
// FIFOs off. For 8 the value is 0x81: bits 7-6 hold 10 for the trigger, bit 0 the FIFO enable.
TEST_F(Utilities, FifoTriggerLevels) {
  struct Row { int16_t level; uint8_t fcr; int trigger; };
  const Row rows[] = {{4, 0x41, 4},  {8, 0x81, 8},  {14, 0xC1, 14}, {1, 0x00, 0}, {0, 0x00, 0},
                      {2, 0x00, 0},  {15, 0x00, 0}, {16, 0x00, 0},  {-1, 0x00, 0}};
  pc::TestPc t({.pacing = false});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    t.log_bus();
    EXPECT_EQ(COM_SetFifoTrigger(1, r.level), r.fcr);
    EXPECT_EQ(t.writes(0x2FA), std::vector<uint8_t>{r.fcr});
    EXPECT_EQ(t.uart(1).fifo_enabled(), r.trigger != 0);
    if (r.trigger) {
      EXPECT_EQ(t.uart(1).rx_trigger(), r.trigger);
    }
  }
}

// The FCR gets the IIR as read plus the clear bit, whatever that implies.
TEST_F(Utilities, ClearFifoWritesTheIdentificationPlusTheClearBit) {
  // ThrePending makes IIR read 0xC2 instead of 0xC1, so its bit 0 is clear.
  enum Setup { FifoOnIdle, FifoOffIdle, ThrePending };
  struct Row { const char* name; Setup setup; bool rx; uint8_t iir, fcr; bool fifoAfter; };
  // The clear bit (2 for rx, 4 for tx) is ORed in: 0xC1 gives 0xC3, while 0xC2 already has bit 1
  // and stays 0xC2. IIR bit 0, "no interrupt pending", lands on the FIFO enable of FCR, so a
  // pending cause turns the FIFOs off.
  const Row rows[] = {
      {"on, rx", FifoOnIdle, true, 0xC1, 0xC3, true},   {"on, tx", FifoOnIdle, false, 0xC1, 0xC5, true},
      {"off, rx", FifoOffIdle, true, 0x01, 0x03, true}, {"off, tx", FifoOffIdle, false, 0x01, 0x05, true},
      {"pending, rx", ThrePending, true, 0xC2, 0xC2, false},
      {"pending, tx", ThrePending, false, 0xC2, 0xC6, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    pc::TestPc t({.pacing = false});
    if (r.setup != FifoOffIdle) COM_SetFifoTrigger(0, 14);
    t.wire[0].peer_send("xyz");  // below the trigger level: no cause with IER 0
    t.advance_us(1);
    // Enabling THRE with the transmitter empty raises its cause at once.
    if (r.setup == ThrePending) pc_outb(0x3F9, 0x02);
    int before = t.uart(0).rx_count();
    t.log_bus();
    EXPECT_EQ(r.rx ? COM_ClearRxFifo(0) : COM_ClearTxFifo(0), r.fcr);
    EXPECT_EQ(t.reads(0x3FA), std::vector<uint8_t>{r.iir});
    EXPECT_EQ(t.writes(0x3FA), std::vector<uint8_t>{r.fcr});
    EXPECT_EQ(t.uart(0).fifo_enabled(), r.fifoAfter);
    // The count is compared only where the FIFO was on and stays on; there a transmit clear must
    // keep the received bytes.
    if (r.setup == FifoOnIdle) {
      EXPECT_EQ(t.uart(0).rx_count(), r.rx ? 0 : before);
    }
  }
}

// The result is the DCD bit of MSR as it stands, 128 and not 1, with CTS and DSR masked out.
TEST_F(Utilities, CarrierDetectAndStatusPort) {
  pc::TestPc t({.pacing = false});
  t.wire[1].msr_inputs = pc::kMsrDcd | pc::kMsrCts;
  t.advance_us(1);
  EXPECT_EQ(COM_CarrierDetect(1), 128);
  t.wire[1].msr_inputs = pc::kMsrCts | pc::kMsrDsr;
  t.advance_us(1);
  EXPECT_EQ(COM_CarrierDetect(1), 0);
  EXPECT_EQ(COM_ModemStatusPort(0), 0x3FE);
  EXPECT_EQ(COM_ModemStatusPort(1), 0x2FE);
}


TEST_F(Utilities, ModemResetDropsDtrForOneSecond) {
  struct Row { bool open; std::vector<uint8_t> writes; int16_t result; };
  // The last two writes are the MCR from before the call with DTR (bit 0) cleared, then set: 0x0B
  // gives 0x0A, 0x0B.
  for (const Row& r : {Row{true, {0x00, 0xFF, 0x0A, 0x0B}, 0x0B}, Row{false, {0x00, 0xFF, 0x00, 0x01}, 1}}) {
    SCOPED_TRACE(r.open ? "opened port" : "MCR 0");
    ResetDriver();
    // The call returns only after its one-second wait, so the clock must move without the test
    // advancing it.
    pc::AutoPc m({.log_bus = true}, pc::AutoClock(2000));
    pc_enable();
    if (r.open) {
      ASSERT_EQ(COM_PortOpen(0, 64, 64, TX_QUEUED, nullptr), 0);
    }
    // Drops the MCR write made by the open, which would spoil the count of four.
    m.machine.clear_bus_log();
    EXPECT_EQ(COM_ModemReset(0), r.result);
    std::vector<pc::BusAccess> w = m.select({.port = 0x3FC, .write = 1});
    ASSERT_EQ(w.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(w[i].value, r.writes[i]);
    double dtrOffUs = double(w[3].ns - w[2].ns) / 1000.0;
    EXPECT_GE(dtrOffUs, 1000000.0);
    EXPECT_LT(dtrOffUs, 1000300.0);
    EXPECT_EQ(m.uart(0).mcr(), r.result);
    EXPECT_TRUE(m.wire[0].dtr);
  }
}

}  // namespace
