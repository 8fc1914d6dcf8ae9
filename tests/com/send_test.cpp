// SPDX-License-Identifier: MIT
// Queued and paced sending against the emulated PC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/com.h"
#include "pc/board/machine.h"
#include "pc/pc.h"
#include "tests/support/test_pc.h"
#include "tests/com/com_fixture.h"

namespace {

using crosstap_test::ResetDriver;

std::vector<uint8_t> ThrWrites(const std::vector<pc::BusAccess>& log, uint16_t base) {
  std::vector<uint8_t> out;
  for (const pc::BusAccess& a : log)
    if (a.write && a.port == base) out.push_back(a.value);
  return out;
}

std::string Numbered(int n, char first = 'a') {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char(first + i % 26));
  return s;
}

class Send : public crosstap_test::CleanDriver {
 protected:

  // Port 0 opened queued at 9600 on a 16550A, its first THRE serviced.
  void OpenQueued(pc::TestPc& t, int16_t txSize) {
    pc_enable();
    ASSERT_EQ(COM_PortOpen(0, 256, txSize, TX_QUEUED, nullptr), 0);
    ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    t.advance_us(10);
    t.log_bus();
  }
  // Runs the line until it is quiet; everything the UART sent.
  std::string Drain(pc::TestPc& t) {
    std::string out;
    for (int i = 0; i < 400; ++i) {
      t.advance_ns(t.uart(0).char_time_ns());
      out += t.wire[0].peer_take();
    }
    return out;
  }
};

TEST_F(Send, IdlePortSendsTheFirstByteAndQueuesTheRest) {
  pc::TestPc t;
  OpenQueued(t, 64);
  EXPECT_EQ(COM_PutString("AB", 0), 65);
  // 'A' went straight to THR before any transmit interrupt; 'B' came from
  // the queue in the service of the THRE that followed.
  EXPECT_EQ(ThrWrites(t.bus(), 0x3F8), (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(t.thre_bursts(0x3F8).at(0), 1);
  EXPECT_EQ(Drain(t), "AB");
}

TEST_F(Send, FirstByteIsTheResultAsASignedByte) {
  struct Row { const char* text; int16_t result; };
  for (Row r : {Row{"\xFE" "A", -2}, Row{"\xFF", -1}, Row{"\x80xyz", -128}, Row{"z", 'z'}}) {
    SCOPED_TRACE(r.text);
    ResetDriver();
    pc::TestPc t;
    OpenQueued(t, 64);
    EXPECT_EQ(COM_PutString(r.text, 0), r.result);
    EXPECT_EQ(Drain(t), r.text);  // every byte was taken all the same
  }
}

// With the FIFO full and the clock held, the queue stays busy between calls.
TEST_F(Send, BusyQueueTakesExactlyItsFreeSpace) {
  pc::TestPc t;
  OpenQueued(t, 64);
  const std::string first = Numbered(18, 'A');  // 1 direct, 16 into the FIFO, 1 left queued
  ASSERT_EQ(COM_PutString(first.c_str(), 0), 'A');
  ASSERT_EQ(Q_IsEmpty(&COM_State[0].txQueue), 0);
  int16_t free = Q_FreeSpace(&COM_State[0].txQueue);
  ASSERT_EQ(free, 62);
  const std::string fits = Numbered(free, 'a');
  const std::string tooLong = Numbered(free + 1, '0');
  EXPECT_EQ(COM_PutString(tooLong.c_str(), 0), -2);
  EXPECT_EQ(Q_FreeSpace(&COM_State[0].txQueue), free);
  EXPECT_EQ(COM_PutString(fits.c_str(), 0), 1);
  EXPECT_EQ(Q_IsFull(&COM_State[0].txQueue), 1);
  EXPECT_EQ(COM_PutBuffer(reinterpret_cast<const uint8_t*>("x"), 0, 1), -2);
  EXPECT_EQ(Drain(t), first + fits);
}

TEST_F(Send, FortyQueuedBytesLeaveInBurstsOfTheFifoDepth) {
  pc::TestPc t;
  OpenQueued(t, 64);
  const std::string text = Numbered(41, 'A');  // the first goes directly, 40 are queued
  ASSERT_EQ(COM_PutString(text.c_str(), 0), 'A');
  EXPECT_EQ(Drain(t), text);
  EXPECT_EQ(t.thre_bursts(0x3F8), (std::vector<int>{16, 16, 8, 0}));
}

// The mended case: when what follows the first byte does not fit an empty
// queue, the whole call is refused and nothing goes out.
TEST_F(Send, TooLongForAnEmptyQueueIsRefusedWhole) {
  pc::TestPc t;
  OpenQueued(t, 16);  // holds 15
  const std::string tooLong = Numbered(17);
  EXPECT_EQ(COM_PutString(tooLong.c_str(), 0), -2);
  EXPECT_EQ(COM_PutBuffer(reinterpret_cast<const uint8_t*>(tooLong.data()), 0, 17), -2);
  EXPECT_TRUE(ThrWrites(t.bus(), 0x3F8).empty());
  EXPECT_EQ(Drain(t), "");
  const std::string fits = Numbered(16);  // the queue's size: 15 queued plus the first
  EXPECT_EQ(COM_PutString(fits.c_str(), 0), 'a');
  EXPECT_EQ(Drain(t), fits);
}

TEST_F(Send, NothingToSendGivesZero) {
  for (int16_t mode : {int16_t(TX_QUEUED), int16_t(TX_PACED), int16_t(0), int16_t(7)}) {
    SCOPED_TRACE(mode);
    ResetDriver();
    pc::TestPc t;
    pc_enable();
    ASSERT_EQ(COM_PortOpen(0, 64, 64, mode, nullptr), 0);
    ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    t.log_bus();
    EXPECT_EQ(COM_PutString("", 0), 0);
    EXPECT_EQ(COM_PutBuffer(reinterpret_cast<const uint8_t*>("abc"), 0, 0), 0);
    if (mode != TX_QUEUED && mode != TX_PACED) {
      EXPECT_EQ(COM_PutString("abc", 0), 0);
      EXPECT_EQ(COM_PutBuffer(reinterpret_cast<const uint8_t*>("abc"), 0, 3), 0);
    }
    EXPECT_TRUE(ThrWrites(t.bus(), 0x3F8).empty());
  }
}

TEST_F(Send, BuffersCarryZeroBytes) {
  const std::string data("a\0b\0\0c", 6);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  pc::TestPc t;
  OpenQueued(t, 64);
  EXPECT_EQ(COM_PutBuffer(bytes, 0, 6), 'a');
  EXPECT_EQ(Drain(t), data);
  EXPECT_EQ(COM_PutString(data.c_str(), 0), 'a');  // a string stops at its first zero
  EXPECT_EQ(Drain(t), "a");

  ResetDriver();
  pc::AutoPc m({.log_bus = true});
  ASSERT_EQ(COM_PortOpen(1, 64, 64, TX_PACED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(1, 38400, 0, 8, 1), 0);
  EXPECT_EQ(COM_PutBuffer(bytes, 1, 6), 'c');
  for (int i = 0; i < 5000; ++i) pc_inb(0x2FD);  // let the last bytes leave
  EXPECT_EQ(m.wire[1].peer_take(), data);
}

// Per byte: microseconds from the restart of the 8254 to the THR write, and
// the number of readings taken in between.
struct Pause { double us; int readings; };
std::vector<Pause> Pauses(const std::vector<pc::BusAccess>& log, uint16_t base) {
  std::vector<Pause> out;
  uint64_t start = 0;
  int readings = 0;
  for (const pc::BusAccess& a : log) {
    if (a.write && a.port == 0x40) start = a.ns, readings = 0;
    if (a.write && a.port == 0x43 && a.value == 0x00) readings++;
    if (a.write && a.port == base) out.push_back({double(a.ns - start) / 1000.0, readings});
  }
  return out;
}

TEST_F(Send, PacedBytesWaitTheirTimeFirst) {
  struct Row { int16_t factor; double pauseUs; };  // pause 0: one reading, no wait
  for (Row r : {Row{2, 2500}, Row{1, 1250}, Row{0, 0}, Row{-3, 0}}) {
    SCOPED_TRACE(r.factor);
    ResetDriver();
    pc::AutoPc m({.log_bus = true}, pc::AutoClock(1000));
    pc_enable();
    ASSERT_EQ(COM_PortOpen(0, 64, 64, TX_PACED, nullptr), 0);
    ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
    EXPECT_EQ(COM_SetPaceFactor(0, r.factor), r.factor);
    m.machine.clear_bus_log();
    EXPECT_EQ(COM_PutString("pace", 0), 'e');
    std::vector<Pause> pauses = Pauses(m.bus(), 0x3F8);
    ASSERT_EQ(pauses.size(), 4u);
    for (const Pause& p : pauses) {
      if (r.pauseUs > 0) {
        EXPECT_GE(p.us, r.pauseUs);
        EXPECT_LT(p.us, r.pauseUs + 200);
      } else {
        EXPECT_EQ(p.readings, 1);
      }
    }
    for (int i = 0; i < 5000; ++i) pc_inb(0x3FD);
    EXPECT_EQ(m.wire[0].peer_take(), "pace");
  }
}

// MCR loopback: the transmitter feeds the receiver inside the UART. A PC
// card gives no IRQ in loopback, so the paced bytes are read back polled.
TEST_F(Send, PacedSendingInMcrLoopbackComesBack) {
  pc::AutoPc m({.log_bus = true});
  ASSERT_EQ(COM_PortOpen(0, 64, 64, TX_PACED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(0, 9600, 0, 8, 1), 0);
  pc_outb(0x3FC, 0x1B);
  COM_SetPaceFactor(0, 1);
  EXPECT_EQ(COM_PutString("loop", 0), 'p');
  std::string back;
  for (int i = 0; i < 20000 && back.size() < 4; ++i)
    if (pc_inb(0x3FD) & 1) back.push_back(char(pc_inb(0x3F8)));
  EXPECT_EQ(back, "loop");
  EXPECT_EQ(m.wire[0].peer_take(), "");  // nothing reached the line
}

// A loopback plug on the line: queued sending and interrupt-driven receiving
// meet in the port's own queues.
class LoopPlug : public pc::MemoryWire {
 public:
  bool send(uint8_t b) override { return rx_.push(b); }
};

TEST_F(Send, QueuedSendingThroughALoopPlugComesBack) {
  pc::AutoClock clock(2000);
  LoopPlug plug;
  pc::MachineConfig c;
  c.clock = &clock;
  c.com[0] = &plug;
  pc::Machine machine(c);
  pc_enable();
  ASSERT_EQ(COM_PortOpen(0, 256, 64, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(0, 19200, 0, 8, 1), 0);
  const std::string text = Numbered(50, 'A');
  ASSERT_EQ(COM_PutString(text.c_str(), 0), 'A');
  std::string back;
  for (int i = 0; i < 100000 && back.size() < text.size(); ++i) {
    pc_bios_word(0x6C);  // time passes, and interrupts come, only inside the machine
    if (COM_CharReady(0)) back.push_back(char(COM_GetChar(0)));
  }
  EXPECT_EQ(back, text);
}

// The direct send of a queued call waits for the holding register. That wait
// can last many character times (the transmit FIFO full at 1200 baud), and
// the other port's receiver must be served meanwhile: at 38400 it would
// overrun its FIFO many times over with interrupts held off.
TEST_F(Send, WaitForTheHoldingRegisterLeavesInterruptsOn) {
  pc::AutoPc m({.log_bus = true}, pc::AutoClock(1000));
  pc_enable();
  ASSERT_EQ(COM_PortOpen(0, 256, 64, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortOpen(1, 4096, 64, TX_QUEUED, nullptr), 0);
  ASSERT_EQ(COM_PortInit(0, 1200, 0, 8, 1), 0);
  ASSERT_EQ(COM_PortInit(1, 38400, 0, 8, 1), 0);
  pc_outb(0x3FA, 0x01);  // FIFOs on, trigger 1
  pc_outb(0x2FA, 0x01);
  for (int i = 0; i < 17; ++i) pc_outb(0x3F8, 'f');  // shift register and FIFO full: 140 ms
  const std::string sent = Numbered(600);
  m.wire[1].peer_send(sent);
  EXPECT_EQ(COM_PutString("AB", 0), 'A');
  std::string got;
  for (int i = 0; i < 2'000'000 && got.size() < sent.size(); ++i) {
    pc_bios_word(0x6C);
    if (COM_CharReady(1)) got.push_back(char(COM_GetChar(1)));
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
}

}  // namespace
