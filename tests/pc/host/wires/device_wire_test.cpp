// SPDX-License-Identifier: MIT
// A host serial device that goes away and comes back. Ptys of the test's own
// play the device (closing the master hangs it up and removes its node),
// reached through a link in a folder of the test's own, as udev makes
// /dev/serial/by-id/... (a pty's own node cannot stand in for /dev/ttyUSB0:
// its number is free for any program on the host to take meanwhile).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/host_test_util.h"
#include "pc/chips/uart.h"
#include "pc/host/resources/device_lock.h"
#include "pc/host/wires/device_wire.h"
#include "pc/host/io_thread.h"
#include "pc/host/wiring.h"

namespace {

namespace fs = std::filesystem;
using host_test::ms;
using host_test::now_ns;

bool eventually(const std::function<bool()>& done, uint64_t timeout_ms = 10000) {
  uint64_t deadline = now_ns() + ms(timeout_ms);
  while (!done()) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string read_far_end(int fd, size_t count) {
  std::string out;
  uint64_t deadline = now_ns() + ms(5000);
  char buf[256];
  while (out.size() < count && now_ns() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string digits_as_n(std::string s) {
  for (char& c : s)
    if (c >= '0' && c <= '9') c = 'N';
  return s;
}

speed_t speed_of(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0 ? cfgetospeed(&t) : speed_t(0);
}

// How a device is made reachable at its path again.
enum class Return { LinkMade, LinkMovedIn, FolderAndLinkMade };

struct DeviceComesAndGoes : ::testing::Test {
  fs::path dir, path;
  std::unique_ptr<host_test::PtyPair> device;  // the device plugged in now
  std::unique_ptr<pc::DeviceWire> wire;
  std::unique_ptr<pc::HostIo> io;
  pc::LineSettings line;

  void SetUp() override {
    char tmpl[] = "/tmp/crosstap-device-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    line.divisor = 12;  // 9600, not a fresh pty's 38400
  }
  void TearDown() override {
    io.reset();
    wire.reset();
    device.reset();
    fs::remove_all(dir);
  }

  // Plugs a new device in at path; false when this host cannot make it so.
  bool plug(Return how) {
    device = std::make_unique<host_test::PtyPair>();
    if (device->slave < 0) return false;
    fs::create_directories(path.parent_path());
    switch (how) {
      case Return::LinkMade:
      case Return::FolderAndLinkMade: fs::create_symlink(device->slave_path, path); return true;
      case Return::LinkMovedIn: {
        fs::path beside = dir / "new-link";
        fs::create_symlink(device->slave_path, beside);
        fs::rename(beside, path);
        return true;
      }
    }
    return false;
  }
  // Pulls the device: its far end closes, its path goes (with its folder).
  void pull(Return how) {
    close(device->master);
    device->master = -1;
    ASSERT_TRUE(eventually([&] { return !wire->present(); })) << "the hang-up was seen";
    fs::remove(path);
    if (how == Return::FolderAndLinkMade) fs::remove_all(path.parent_path());
    device.reset();
  }
  bool start(Return how) {
    path = dir / "by-id" / "usb-Test_Adapter-if00";
    if (!plug(how)) return false;
    std::string reason;
    wire = pc::open_device(path, reason);
    if (!wire) {
      ADD_FAILURE() << reason;
      return false;
    }
    io = std::make_unique<pc::HostIo>(wire.get(), nullptr, -1);
    io->start();
    wire->set_line(line);
    wire->set_modem_outputs(true, true);
    io->kick();
    EXPECT_TRUE(eventually([&] { return speed_of(device->slave) == B9600; }));
    return true;
  }

  void both_ways(const std::string& tag) {
    SCOPED_TRACE(tag);
    std::string in = "in " + tag;
    ASSERT_EQ(write(device->master, in.data(), in.size()), ssize_t(in.size()));
    std::string got;
    EXPECT_TRUE(eventually([&] {
      uint8_t b;
      while (wire->receive(b)) got.push_back(char(b));
      return got.size() >= in.size();
    }));
    EXPECT_EQ(got, in);
    std::string out = "out " + tag;
    for (char c : out) EXPECT_TRUE(wire->send(uint8_t(c)));
    io->kick();
    EXPECT_EQ(read_far_end(device->master, out.size()), out);
  }
};

TEST_F(DeviceComesAndGoes, BytesBeforeAndAfterSettingsGivenAgain) {
  const std::pair<Return, const char*> cases[] = {
      {Return::LinkMade, "a link made anew"},
      {Return::LinkMovedIn, "a link moved in"},
      {Return::FolderAndLinkMade, "its folder and link made anew"},
  };
  for (auto [how, what] : cases) {
    SCOPED_TRACE(what);
    TearDown();
    SetUp();
    ASSERT_TRUE(start(how));
    both_ways("before");
    pull(how);

    EXPECT_EQ(wire->modem_inputs(), 0) << "CTS, DSR, RI and DCD off while gone";
    uint64_t dropped = wire->dropped();
    for (int i = 0; i < 10; ++i) wire->send('x');
    io->kick();
    EXPECT_TRUE(eventually([&] { return wire->dropped() == dropped + 10; })) << "sends to a gone line dropped, counted";
    EXPECT_TRUE(eventually([&] { return io->line_log().state(0).gone; })) << "noted in the log";
    EXPECT_EQ(io->line_log().state(0).what, path.string());

    // Gone, its path absent: nothing wakes the I/O thread.
    uint64_t turns = io->poll_turns();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(io->poll_turns() - turns, 1u);

    ASSERT_TRUE(plug(how));
    ASSERT_TRUE(eventually([&] { return wire->present(); })) << "noticed without polling";
    EXPECT_EQ(wire->returns(), 1u);
    EXPECT_EQ(speed_of(device->slave), speed_t(B9600)) << "the programmed speed given again";
    EXPECT_EQ(wire->modem_inputs(), pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
    both_ways("after");

    ASSERT_TRUE(eventually([&] { return !io->line_log().state(0).gone; }));
    auto report = io->line_log().report();
    ASSERT_EQ(report.size(), 1u);
    std::string head = "COM1: " + path.string() + " gone at ";
    ASSERT_TRUE(report[0].starts_with(head)) << report[0];
    EXPECT_EQ(digits_as_n(report[0].substr(head.size())), "NN:NN:NN, back at NN:NN:NN") << report[0];
  }
}

// A device that comes back locked by another program is not taken until the
// lock goes: the same rule as at the start.
TEST_F(DeviceComesAndGoes, ReturnWaitsForAnotherProgramsLock) {
  ASSERT_TRUE(start(Return::LinkMade));
  pull(Return::LinkMade);
  device = std::make_unique<host_test::PtyPair>();
  int other = open(device->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  fs::create_symlink(device->slave_path, path);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(wire->present()) << "taken while another program holds it";
  close(other);
  ASSERT_TRUE(eventually([&] { return wire->present(); })) << "taken once the lock went (slow retry)";
  int again = open(device->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0) << "and locked again";
  close(again);
  both_ways("after");
}

// The UUCP lock file goes with the device and comes back with it (a lock
// folder of the test's own; a new pty has a new name, so a new file).
TEST_F(DeviceComesAndGoes, TheLockFileGoesAndComesWithTheDevice) {
  fs::path locks = dir / "locks";
  fs::create_directory(locks);
  pc::set_device_lock_folder(locks.c_str());
  auto lock_of = [&] { return locks / ("LCK.." + fs::path(device->slave_path).filename().string()); };
  auto holder = [](const fs::path& file) {
    std::ifstream f(file);
    int pid = 0;
    f >> pid;
    return pid;
  };
  ASSERT_TRUE(start(Return::LinkMade));
  fs::path first = lock_of();
  EXPECT_EQ(holder(first), getpid());
  pull(Return::LinkMade);
  EXPECT_FALSE(fs::exists(first)) << "gone with the device";
  ASSERT_TRUE(plug(Return::LinkMade));
  ASSERT_TRUE(eventually([&] { return wire->present(); }));
  EXPECT_EQ(holder(lock_of()), getpid()) << "taken again with it";
  io.reset();
  wire.reset();
  EXPECT_TRUE(fs::is_empty(locks)) << "and removed at the end";
  pc::set_device_lock_folder("/var/lock");
}

// What a program watching the modem lines sees: the cable goes.
TEST_F(DeviceComesAndGoes, UartShowsTheLinesDropWithTheirChangeBits) {
  ASSERT_TRUE(start(Return::LinkMade));
  pc::Uart uart(pc::UartModel::Ns16550A, *wire, false, now_ns());
  EXPECT_EQ(uart.read(pc::Uart::kMsr, now_ns()), pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
  pull(Return::LinkMade);
  uart.advance(now_ns());
  EXPECT_EQ(uart.read(pc::Uart::kMsr, now_ns()), 0x0B) << "all off; delta CTS, DSR and DCD";
  EXPECT_EQ(uart.read(pc::Uart::kMsr, now_ns()), 0x00) << "change bits cleared on read";
  ASSERT_TRUE(plug(Return::LinkMade));
  ASSERT_TRUE(eventually([&] { return wire->present(); }));
  uart.advance(now_ns());
  EXPECT_EQ(uart.read(pc::Uart::kMsr, now_ns()), pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd | 0x0B);
}

TEST(LineLog, KeepsFirstAndLastPairsOfAFlakyLine) {
  pc::LineLog log;
  uint64_t g = log.generation();
  const int pairs = int(pc::LineLog::kKeptPairs) * 2 + 5;
  for (int i = 0; i < pairs; ++i) {
    log.note(1, "/dev/ttyUSB1", false, 1000 + 2 * i);
    log.note(1, "/dev/ttyUSB1", false, 1000 + 2 * i);  // no change: not noted
    log.note(1, "/dev/ttyUSB1", true, 1001 + 2 * i);
  }
  log.note(1, "/dev/ttyUSB1", false, 5000);
  EXPECT_EQ(log.generation() - g, uint64_t(2 * pairs + 1));
  EXPECT_TRUE(log.state(1).gone);
  EXPECT_EQ(log.state(1).since, 5000);
  EXPECT_FALSE(log.state(0).gone);
  auto report = log.report();
  ASSERT_EQ(report.size(), 2 * pc::LineLog::kKeptPairs + 1);
  EXPECT_EQ(report[pc::LineLog::kKeptPairs], "COM2: 6 more times gone and back");
  EXPECT_TRUE(report.back().starts_with("COM2: /dev/ttyUSB1 gone at "));
  EXPECT_TRUE(report.back().ends_with(", not back"));
  EXPECT_NE(report.front().find(", back at "), std::string::npos);
}

}  // namespace
