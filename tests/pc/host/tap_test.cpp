// SPDX-License-Identifier: MIT
// A tap on the host I/O thread between a device (a pty whose far end the
// test plays) and the pty the tap makes for the host program (opened by the
// test as the program would): bytes both ways, each direction fed to one
// port, the program's settings followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "pc/host/io_thread.h"
#include "pc/host/tap.h"
#include "pc/host/wires/exact_speed.h"
#include "pc/host/wires/tap_pty.h"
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
