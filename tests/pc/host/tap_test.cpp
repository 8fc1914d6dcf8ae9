// SPDX-License-Identifier: MIT
// A tap on the host I/O thread between a device (a pty whose far end the
// test plays) and the pty the tap makes for the host program (opened by the
// test as the program would): bytes both ways, each direction fed to one
// port, the program's settings followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "pc/board/machine.h"
#include "pc/host/io_thread.h"
#include "pc/host/signals.h"
#include "pc/host/tap.h"
#include "pc/host/wires/exact_speed.h"
#include "pc/host/wires/tap_pty.h"
#include "tests/support/driver_port.h"
#include "tests/support/host_test_util.h"

namespace {

using host_test::ms;
using host_test::now_ns;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() & 0xFF);
  return s;
}

void pollfd_wait(int fd) {
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, 100);
}

// Waits up to 5 s for done() to hold.
template <class F>
void host_test_wait(F done) {
  uint64_t deadline = now_ns() + ms(5000);
  while (!done() && now_ns() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done());
}

// Writes all of data to a non-blocking fd while reading what comes back on
// another, for 10 s at most: both directions at once.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  uint64_t deadline = now_ns() + ms(10000);
  while (done < data.size() && now_ns() < deadline) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) done += size_t(n);
    else pollfd_wait(fd);
  }
}

std::string read_count(int fd, size_t count, uint64_t timeout_ms = 10000) {
  std::string out;
  uint64_t deadline = now_ns() + ms(timeout_ms);
  char buf[4096];
  while (out.size() < count && now_ns() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
  }
  return out;
}

std::string take_feed(pc::HostWire& port, size_t count) {
  std::string out;
  uint64_t deadline = now_ns() + ms(10000);
  uint8_t b;
  while (out.size() < count && now_ns() < deadline) {
    if (port.receive(b)) out.push_back(char(b));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

void raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

struct TapLine : ::testing::Test {
  host_test::PtyPair device;  // the test plays the device on its master
  std::unique_ptr<pc::Tap> tap;
  std::unique_ptr<pc::HostIo> io;
  int program = -1;  // the host program's end of the tap's pty

  void SetUp() override {
    raw(device.slave);
    pc::TapChoice choice;
    choice.device = device.slave_path;
    std::string reason;
    tap = pc::Tap::open(choice, reason);
    ASSERT_TRUE(tap) << reason;
    io = std::make_unique<pc::HostIo>(tap->port(0), tap->port(1), -1);
    io->set_tap(tap.get());
    io->start();
    for (int i = 0; i < 2; ++i) tap->port(i)->set_line(pc::LineSettings{});  // the program set its lines
    program = open_program();
    fcntl(device.master, F_SETFL, O_NONBLOCK);
  }
  int open_program() {
    int fd = open(tap->program_pty()->pty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  void TearDown() override {
    if (io) io->stop();
    if (program >= 0) close(program);
  }
};

}  // namespace

TEST_F(TapLine, TenThousandBytesEachWayAtOnceUnchangedAndEachPortHearsItsDirection) {
  std::string to_device = random_bytes(10000, 1), to_program = random_bytes(10000, 2);
  std::thread program_writes([&] { write_all(program, to_device); });
  std::thread device_writes([&] { write_all(device.master, to_program); });
  std::string at_device, at_program;
  std::thread device_reads([&] { at_device = read_count(device.master, to_device.size()); });
  at_program = read_count(program, to_program.size());
  program_writes.join();
  device_writes.join();
  device_reads.join();
  EXPECT_TRUE(at_device == to_device) << at_device.size() << " of " << to_device.size();
  EXPECT_TRUE(at_program == to_program) << at_program.size() << " of " << to_program.size();
  // COM1 hears the device, COM2 the program, each whole and in order.
  EXPECT_TRUE(take_feed(*tap->port(0), 10000) == to_program);
  EXPECT_TRUE(take_feed(*tap->port(1), 10000) == to_device);
  EXPECT_EQ(tap->port(0)->lost() + tap->port(1)->lost(), 0u);
}

TEST_F(TapLine, WhatAPortSendsGoesNowhere) {
  EXPECT_FALSE(tap->port(1)->send('x'));
  EXPECT_FALSE(tap->port(0)->send('y'));
  io->kick();
  EXPECT_EQ(read_count(device.master, 1, 300), "");
  EXPECT_EQ(read_count(program, 1, 300), "");
}

TEST_F(TapLine, ProgramsSettingsAreGivenToTheDeviceAndBothPortsFollow) {
  termios t{};
  ASSERT_EQ(tcgetattr(program, &t), 0);
  cfsetospeed(&t, B115200);
  cfsetispeed(&t, B115200);
  t.c_cflag |= CSTOPB;
  ASSERT_EQ(tcsetattr(program, TCSANOW, &t), 0);
  host_test_wait([&] {
    termios d{};
    tcgetattr(device.slave, &d);
    return cfgetospeed(&d) == B115200 && (d.c_cflag & CSTOPB);
  });
  for (int i = 0; i < 2; ++i) {
    pc::LineSettings s = tap->port(i)->outside_line();
    EXPECT_EQ(s.rate, 115200u) << i;
    EXPECT_EQ(s.stop_bits, 2) << i;
    EXPECT_GE(tap->port(i)->outside_line_changes(), 2u) << i;  // the device's line at the start, then this
  }
  // A rate with no speed code reaches the device exactly.
  ASSERT_EQ(pc::set_exact_bauds(program, 250000), 0);
  host_test_wait([&] { return pc::read_bauds(device.slave) == 250000; });
  EXPECT_EQ(tap->port(0)->outside_line().rate, 250000u);
  // B0 (a program hanging up) is no rate: the link keeps its own.
  ASSERT_EQ(tcgetattr(program, &t), 0);
  cfsetospeed(&t, B0);
  t.c_cflag &= ~tcflag_t(CSTOPB);
  ASSERT_EQ(tcsetattr(program, TCSANOW, &t), 0);
  host_test_wait([&] { return tap->port(0)->outside_line().stop_bits == 1; });
  EXPECT_EQ(pc::read_bauds(device.slave), 250000u);
  EXPECT_EQ(tap->port(1)->outside_line().rate, 250000u);
}

TEST_F(TapLine, ProgramClosingAndOpeningAgainLosesNothingOfEitherWay) {
  ASSERT_EQ(write(program, "ab", 2), 2);
  EXPECT_EQ(read_count(device.master, 2), "ab");
  close(program);
  ASSERT_EQ(write(device.master, "while away", 10), 10);
  EXPECT_EQ(take_feed(*tap->port(0), 10), "while away");  // COM1 hears it all the same
  program = open_program();
  EXPECT_EQ(read_count(program, 10), "while away");  // it waited in the pty
  ASSERT_EQ(write(program, "cd", 2), 2);
  EXPECT_EQ(read_count(device.master, 2), "cd");
  EXPECT_EQ(take_feed(*tap->port(1), 4), "abcd");
}

// A device that takes no rate above 115200: a pty takes any, so the
// refusal a real adapter gives is played by a wire of the test's own.
class FussyDevice final : public pc::HostWire {
 public:
  void set_line(const pc::LineSettings& s) override {
    if (s.rate > 115200) note_line_refused();
    else taken = s.rate;
  }
  std::string describe() const override { return "fussy"; }
  bool self_driven() const override { return true; }
  std::atomic<uint32_t> taken{0};  // the I/O thread's, read by the test
};

struct RefusalSink final : pc::WireEventSink {
  void wire_event(int, pc::WireEvent, uint64_t) override {}
  void wire_dropped(int, uint64_t, uint64_t) override {}
  void wire_refused(int port, uint32_t bauds, uint64_t) override { told_port = port, told = bauds; }
  std::atomic<int> told_port{-1};  // the I/O thread's, read by the test
  std::atomic<uint32_t> told{0};
};

// A device whose modem lines the test sets, and that goes away when it is
// written to: what a device shows arrives during its own service on the I/O
// thread, as a real one's does.
class ScriptedDevice final : public pc::HostWire {
 public:
  std::string describe() const override { return "scripted"; }
  bool self_driven() const override { return true; }
  uint8_t modem_inputs() const override { return msr_.load(std::memory_order_relaxed); }
  bool service(short, uint64_t now) override {
    if (int m = next_msr.exchange(-1); m >= 0) msr_.store(uint8_t(m), std::memory_order_relaxed);
    if (!tx_ring().empty() && present()) drop_tx(), tell(pc::WireEvent::Gone, now);
    return false;
  }
  std::atomic<int> next_msr{-1};  // the test's, taken at the next service

 private:
  std::atomic<uint8_t> msr_{0x30};
};

TEST(TapEnds, WhatTheDeviceShowsReachesItsPort) {
  auto device = std::make_unique<ScriptedDevice>();
  ScriptedDevice* scripted = device.get();
  std::string reason;
  auto tap = pc::Tap::join(std::move(device), pc::TapPty::open("", reason));
  ASSERT_TRUE(tap) << reason;
  pc::HostIo io(tap->port(0), tap->port(1), -1);
  io.set_tap(tap.get());
  io.start();
  EXPECT_EQ(tap->port(0)->modem_inputs(), 0x30);
  scripted->next_msr = 0xB0;  // DCD comes
  io.kick();
  host_test_wait([&] { return tap->port(0)->modem_inputs() == 0xB0; });
  // Gone on the write that forwards the program's byte, in the same turn.
  int program = open(tap->program_pty()->pty_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  ASSERT_EQ(write(program, "x", 1), 1);
  host_test_wait([&] { return !tap->port(0)->present(); });
  EXPECT_TRUE(tap->port(1)->present());
  io.stop();
  close(program);
}

TEST(TapRefusal, ADeviceRefusingTheProgramsRateKeepsTheOneBeforeAndSaysSo) {
  auto device = std::make_unique<FussyDevice>();
  FussyDevice* fussy = device.get();
  RefusalSink sink;
  device->set_event_sink(&sink, 0);
  std::string reason;
  auto tap = pc::Tap::join(std::move(device), pc::TapPty::open("", reason));
  ASSERT_TRUE(tap) << reason;
  pc::HostIo io(tap->port(0), tap->port(1), -1);
  io.set_tap(tap.get());
  io.start();
  int program = open(tap->program_pty()->pty_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  auto set_speed = [&](speed_t sp) {
    termios t{};
    tcgetattr(program, &t);
    cfsetospeed(&t, sp);
    cfsetispeed(&t, sp);
    tcsetattr(program, TCSANOW, &t);
  };
  set_speed(B230400);
  host_test_wait([&] { return tap->refusals() == 1; });
  EXPECT_EQ(sink.told_port, 0);
  EXPECT_EQ(sink.told, 230400u);
  host_test_wait([&] {  // the program's pty is put back: termios can say it
    termios t{};
    tcgetattr(program, &t);
    return cfgetospeed(&t) == B9600;
  });
  EXPECT_EQ(tap->port(0)->outside_line().rate, 9600u);  // the line goes on as before
  set_speed(B57600);
  host_test_wait([&] { return tap->port(1)->outside_line().rate == 57600; });
  EXPECT_EQ(fussy->taken, 57600u);
  EXPECT_EQ(tap->refusals(), 1u);
  io.stop();
  close(program);
}

// ---- a tapped link at 921600 both ways, heard by a machine ----

namespace flood {

constexpr int kRate = 92'160;        // 921600 baud's bytes a second
constexpr int kBytes = kRate / 4;    // a quarter second each way
constexpr uint16_t kBase[2] = {0x3F8, 0x2F8};
// What each port's handler took, without allocating: it may run in a signal.
uint8_t g_got[2][kBytes];
std::atomic<int> g_count[2], g_overruns[2];

void service(int port) {
  uint16_t base = kBase[port];
  while (!(pc_inb(uint16_t(base + 2)) & 0x01)) {
    for (;;) {
      uint8_t lsr = pc_inb(uint16_t(base + 5));
      if (lsr & 0x02) g_overruns[port].fetch_add(1, std::memory_order_relaxed);
      if (!(lsr & 0x01)) break;
      uint8_t b = pc_inb(base);
      int n = g_count[port].load(std::memory_order_relaxed);
      if (n < kBytes) g_got[port][n] = b;
      g_count[port].store(n + 1, std::memory_order_relaxed);
    }
  }
  pc_outb(0x20, 0x20);
}
void service1() { service(0); }
void service2() { service(1); }

// 8N1, FIFO on at 14, receive interrupts; the rate is the link's.
void open_port(int port) {
  g_count[port] = 0;
  g_overruns[port] = 0;
  driver_port::open(port, 1, 0xC1, port == 0 ? service1 : service2);
}

uint8_t pattern(int port, int i) { return uint8_t(i * (port ? 7 : 13) + port); }

// Writes kBytes of port's pattern to fd at kRate, a millisecond's bytes every millisecond.
void send_paced(int fd, int port) {
  uint64_t start = now_ns();
  int sent = 0;
  while (sent < kBytes) {
    int due = std::min(kBytes, int((now_ns() - start) * kRate / 1'000'000'000));
    uint8_t chunk[kRate / 100];
    int n = std::min(due - sent, int(sizeof chunk));
    for (int i = 0; i < n; ++i) chunk[i] = pattern(port, sent + i);
    if (n > 0 && write(fd, chunk, size_t(n)) != n) return;
    sent += n;
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
}

bool got_all(int port) { return g_count[port].load(std::memory_order_relaxed) >= kBytes; }

}  // namespace flood

// A program that waits in the machine (the monitor between frames), and one
// that only watches memory while its handlers run from the I/O thread's
// signals. The tap forwards every byte of both directions at once; each
// port's handler hears its direction whole, in order and without overrun;
// and the program's thread is told of a busy direction about once a slice,
// not once a chunk (waits), nor signalled over and over while the machine's
// clock is held at what it was told (signals).
TEST(TapFlood, BothWaysAt921600ReachTheHandlersWholeToldOnceASlice) {
  constexpr int kChunks = flood::kBytes * 1000 / flood::kRate;  // each way
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the program waits" : "the program watches memory");
    host_test::PtyPair device;
    raw(device.slave);
    pc::TapChoice choice;
    choice.device = device.slave_path;
    std::string reason;
    auto tap = pc::Tap::open(choice, reason);
    ASSERT_TRUE(tap) << reason;
    int program = open(tap->program_pty()->pty_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    raw(program);
    ASSERT_EQ(pc::set_exact_bauds(program, 921600), 0);
    pc::install_interrupt_handler();
    pc::HostIo io(tap->port(0), tap->port(1), -1);
    io.set_tap(tap.get());
    if (!waits) io.enable_async_delivery(pc::kInterruptSignal);
    pc::MachineConfig c;
    c.com[0] = tap->port(0);
    c.com[1] = tap->port(1);
    c.host = &io;
    pc::Machine m(c);
    io.start();
    flood::open_port(0);
    flood::open_port(1);
    host_test_wait([&] { return tap->port(0)->outside_line().rate == 921600 && tap->port(1)->outside_line().rate == 921600; });
    std::string at_device, at_program;
    std::thread device_reads([&] { at_device = read_count(device.master, flood::kBytes); });
    std::thread program_reads([&] { at_program = read_count(program, flood::kBytes); });
    std::thread device_sends([&] { flood::send_paced(device.master, 0); });
    std::thread program_sends([&] { flood::send_paced(program, 1); });
    uint64_t until = now_ns() + ms(10000), waited = 0;
    while (!(flood::got_all(0) && flood::got_all(1)) && now_ns() < until) {
      if (!waits) continue;  // the handlers run from the signals
      m.sync();
      io.wait_until(m.wake_ns() ? m.wake_ns() : now_ns() + ms(20));
      ++waited;
    }
    device_sends.join();
    program_sends.join();
    device_reads.join();
    program_reads.join();
    pc_outb(0x21, 0xFF);
    io.stop();
    close(program);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(flood::g_overruns[p].load(), 0) << "COM" << p + 1 << " overran";
      ASSERT_EQ(flood::g_count[p].load(), flood::kBytes) << "COM" << p + 1;
      for (int i = 0; i < flood::kBytes; ++i)
        ASSERT_EQ(flood::g_got[p][i], flood::pattern(p, i)) << "COM" << p + 1 << " " << i;
    }
    ASSERT_EQ(at_program.size(), size_t(flood::kBytes));
    ASSERT_EQ(at_device.size(), size_t(flood::kBytes));
    for (int i = 0; i < flood::kBytes; ++i) {
      ASSERT_EQ(uint8_t(at_program[size_t(i)]), flood::pattern(0, i)) << i;
      ASSERT_EQ(uint8_t(at_device[size_t(i)]), flood::pattern(1, i)) << i;
    }
    if (waits) EXPECT_LT(waited, uint64_t(kChunks)) << "woken once a chunk, not once a slice";
    else EXPECT_LT(io.signals_sent(), uint64_t(kChunks)) << "signalled again and again";
  }
}

TEST(TapChoice, ReadsADeviceOrTwoEndsAndRefusesTheRest) {
  struct Case {
    const char* value;
    bool ok;
    const char* device;
    const char* a;
    const char* b;
  } cases[] = {
      {"/dev/ttyUSB0", true, "/dev/ttyUSB0", "", ""},
      {"/dev/ttyUSB0,/dev/ttyUSB1", true, "", "/dev/ttyUSB0", "/dev/ttyUSB1"},
      {"pty:/tmp/x,tcp:host:23", true, "", "pty:/tmp/x", "tcp:host:23"},
      {"rfc2217:h:2217,/dev/ttyS0", true, "", "rfc2217:h:2217", "/dev/ttyS0"},
      {"", false, "", "", ""},
      {"ttyUSB0", false, "", "", ""},
      {"/dev/ttyUSB0,pty", false, "", "", ""},  // a pty nobody can find
      {"loop,/dev/ttyUSB0", false, "", "", ""},
      {"/dev/ttyUSB0,replay:f", false, "", "", ""},
      {"/dev/ttyUSB0,/dev/ttyUSB0", false, "", "", ""},
  };
  for (const Case& c : cases) {
    pc::TapParse p = pc::parse_tap(c.value);
    EXPECT_EQ(p.ok(), c.ok) << c.value << ": " << p.error;
    if (!p.ok() || !c.ok) continue;
    EXPECT_EQ(p.value.device, c.device) << c.value;
    EXPECT_EQ(p.value.ends[0], c.a) << c.value;
    EXPECT_EQ(p.value.ends[1], c.b) << c.value;
  }
}
