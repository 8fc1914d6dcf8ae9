// SPDX-License-Identifier: MIT
// The host I/O thread against a pty whose far end the test plays: bytes both
// ways, kicks and waits without wasted system calls, keys from a terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <atomic>
#include <fstream>
#include <set>

#include <functional>
#include <string>
#include <thread>

#include "tests/support/host_test_util.h"
#include "pc/host/io_thread.h"
#include "pc/host/wires/device_wire.h"
#include "pc/host/wires/exact_speed.h"
#include "pc/host/wiring.h"
#include "tests/support/refusing_device.h"

namespace {

using host_test::ms;
using host_test::now_ns;

std::string take_all(pc::ByteRing& ring) {
  std::string out;
  uint8_t b;
  while (ring.pop(b)) out.push_back(char(b));
  return out;
}

// Collects count bytes from a ring the I/O thread fills, waiting as the
// machine would, for 5 s at most.
std::string collect(pc::HostIo& io, pc::ByteRing& ring, size_t count) {
  std::string out;
  uint64_t deadline = now_ns() + ms(5000);
  while (out.size() < count && now_ns() < deadline) {
    out += take_all(ring);
    if (out.size() < count) io.wait_until(now_ns() + ms(200));
  }
  return out;
}

// Reads what reached the far end until count bytes came or 5 s passed.
std::string read_far_end(int fd, size_t count) {
  std::string out;
  uint64_t deadline = now_ns() + ms(5000);
  char buf[4096];
  while (out.size() < count && now_ns() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A serial device wire on the slave of a pty the test holds the master of,
// reached through a link in a folder of the test's own: a device that hung
// up watches its folder, and /dev/pts sees every pty other programs make.
struct DeviceLine : ::testing::Test {
  host_test::PtyPair pty;
  std::string dir, link;
  std::unique_ptr<pc::DeviceWire> wire;
  std::unique_ptr<pc::HostIo> io;

  void SetUp() override {
    ASSERT_GE(pty.slave, 0);
    char tmpl[] = "/tmp/crosstap-line-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    link = dir + "/tty";
    ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
    std::string reason;
    wire = pc::open_device(link, reason);
    ASSERT_TRUE(wire) << reason;
    if (line_first()) wire->set_line(pc::LineSettings{});  // the program's first step
    io = std::make_unique<pc::HostIo>(wire.get(), nullptr, -1);
    io->start();
  }
  virtual bool line_first() const { return true; }
  void TearDown() override {
    io.reset();
    unlink(link.c_str());
    rmdir(dir.c_str());
  }

  // Collects count received bytes, waiting as the machine would.
  std::string receive(size_t count) { return collect(*io, wire->rx_ring(), count); }
};

TEST_F(DeviceLine, BytesBothWays) {
  const std::string in("from the far end\xff\x00", 18);
  ASSERT_EQ(write(pty.master, in.data(), in.size()), ssize_t(in.size()));
  EXPECT_EQ(receive(in.size()), in);

  const std::string out("\x00\x01to the far end\xff", 17);
  for (char c : out) wire->send(uint8_t(c));
  EXPECT_TRUE(wire->take_tx_pending());
  io->kick();
  EXPECT_EQ(read_far_end(pty.master, out.size()), out);
}

TEST_F(DeviceLine, AtMostOneKickWritePerWake) {
  const size_t n = 3000;
  std::thread far([&] { EXPECT_EQ(read_far_end(pty.master, n).size(), n); });
  for (size_t i = 0; i < n; ++i) {
    wire->send(uint8_t('a' + i % 26));
    io->kick();
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it fall asleep
  }
  far.join();
  io->stop();
  EXPECT_GT(io->kick_writes(), 0u);
  EXPECT_LE(io->kick_writes(), io->poll_turns()) << "a kick writes the eventfd only to a sleeping thread, once";
}

// Bytes that keep coming are left to gather between reads: none is lost or
// reordered, whether they come one by one, in bursts, or past a full ring.
TEST_F(DeviceLine, ABusyLineGathersWithoutLoss) {
  std::string in;
  for (int i = 0; i < 6000; ++i) in.push_back(char(i % 251));
  std::thread far([&] {
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(write(pty.master, &in[i], 1), 1);
      if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i % 2000 == 1999) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // quiet again
    }
  });
  std::string got;
  uint64_t deadline = now_ns() + ms(20000);
  while (got.size() < in.size() && now_ns() < deadline) {
    if (got.size() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(3));  // let the ring fill
    got += take_all(wire->rx_ring());
    if (got.size() < in.size()) io->wait_until(now_ns() + ms(200));
  }
  far.join();
  EXPECT_EQ(got, in);
}

TEST_F(DeviceLine, WaitWakesForBytes) {
  std::thread far([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(pty.master, "x", 1), 1);
  });
  uint64_t start = now_ns();
  while (wire->rx_ring().empty() && now_ns() - start < ms(20000)) io->wait_until(start + ms(20000));
  far.join();
  EXPECT_EQ(take_all(wire->rx_ring()), "x");
  EXPECT_LT(now_ns() - start, ms(10000)) << "woken by the byte, not by the deadline";
}

// A byte on a quiet line ends the wait through the line's own readiness
// (not a second wake-up through the I/O thread's eventfd), and what that
// leaves behind (the eventfd write landing after the wait) ends no later
// wait at once.
TEST_F(DeviceLine, AQuietLineWakesTheWaitAndLeavesNothingBehind) {
  std::string got;
  auto by_line = [&] { return io->line_reads() + io->line_wakes(); };
  for (int i = 0; i < 50 && (i < 10 || by_line() == 0); ++i) {
    std::thread far([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // quiet: the wait sleeps
      EXPECT_EQ(write(pty.master, "q", 1), 1);
    });
    uint64_t start = now_ns();
    size_t before = got.size();
    while (got.size() == before && now_ns() - start < ms(10000)) {
      io->wait_until(start + ms(10000));
      got += take_all(wire->rx_ring());
    }
    far.join();
  }
  EXPECT_GT(by_line(), 0u);
  EXPECT_GE(got.size(), 10u);
  EXPECT_EQ(got, std::string(got.size(), 'q'));
  int returns = 0;
  for (uint64_t end = now_ns() + ms(100); now_ns() < end && returns < 1000; ++returns)
    io->wait_until(std::min(end, now_ns() + ms(10)));
  EXPECT_LE(returns, 20) << "a count left in the eventfd ends every wait at once";
}

// The waiting program reads only a quiet line's first byte: once bytes come
// less than a slice apart, the line is the I/O thread's, read once a slice.
TEST_F(DeviceLine, ABusyLineIsNotReadByTheWait) {
  const std::string in(200, 'b');
  std::thread far([&] {
    for (char c : in) {
      ASSERT_EQ(write(pty.master, &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string got;
  uint64_t deadline = now_ns() + ms(20000);
  while (got.size() < in.size() && now_ns() < deadline) {
    io->wait_until(now_ns() + ms(200));
    got += take_all(wire->rx_ring());
  }
  far.join();
  EXPECT_EQ(got, in);
  EXPECT_LE(io->line_reads(), 10u) << "the wait read a busy line's bytes";
}

// The machine's door lets an entry through only once the change count has
// moved: it moves for every byte delivered, whoever read it (this thread,
// or the waiting program from a quiet line), and for a termination request.
TEST_F(DeviceLine, DeliveriesAndTerminationMoveTheChangeCount) {
  const std::atomic<uint64_t>* count = io->changes();
  ASSERT_NE(count, nullptr);
  for (int i = 0; i < 10; ++i) {
    uint64_t before = count->load();
    std::thread far([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(write(pty.master, "c", 1), 1);
    });
    std::string got;
    uint64_t start = now_ns();
    while (got.empty() && now_ns() - start < ms(10000)) {
      io->wait_until(start + ms(10000));
      got = take_all(wire->rx_ring());
    }
    far.join();
    EXPECT_EQ(got, "c");
    while (count->load() == before && now_ns() - start < ms(10000)) std::this_thread::yield();
    EXPECT_NE(count->load(), before) << "byte " << i;
  }
  uint64_t before = count->load();
  io->request_termination();
  EXPECT_NE(count->load(), before);
}

TEST_F(DeviceLine, WaitEndsAtTheDeadline) {
  uint64_t deadline = now_ns() + ms(30);
  while (now_ns() < deadline) io->wait_until(deadline);  // early returns may come; none late
  EXPECT_GE(now_ns(), deadline);
  io->wait_until(now_ns() - ms(1));  // a deadline gone by: at once
}

TEST_F(DeviceLine, TerminationWakesAWaitWithoutDeadline) {
  std::thread sig([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io->request_termination();
  });
  uint64_t start = now_ns();
  io->wait_until(0);
  while (!io->termination_requested() && now_ns() - start < ms(10000)) io->wait_until(0);
  sig.join();
  EXPECT_TRUE(io->termination_requested());
  EXPECT_LT(now_ns() - start, ms(10000));
}

TEST_F(DeviceLine, SettingsAndModemLinesOfAPtyDevice) {
  // The I/O thread applies what the program set, after a kick.
  auto program = [&](const pc::LineSettings& s, speed_t speed) {
    wire->set_line(s);
    EXPECT_TRUE(wire->take_tx_pending()) << "a new setting asks for a kick";
    io->kick();
    termios t{};
    uint64_t deadline = now_ns() + ms(5000);
    while ((tcgetattr(pty.slave, &t) != 0 || cfgetospeed(&t) != speed) && now_ns() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return t;
  };
  pc::LineSettings s;
  s.divisor = 6;  // 19200
  s.data_bits = 7;
  s.parity = pc::Parity::Even;
  s.stop_bits = 2;
  termios t = program(s, B19200);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  // The pty driver forces 8 data bits and no parity; speed and stop bits stick.
  s.divisor = 48;  // 2400
  s.stop_bits = 1;
  t = program(s, B2400);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
  EXPECT_FALSE(t.c_cflag & CSTOPB);

  EXPECT_FALSE(wire->modem_pollable()) << "a pty refuses TIOCMGET";
  EXPECT_EQ(wire->modem_inputs(), pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
  wire->set_modem_outputs(true, false);  // refused quietly
  io->kick();
}

// Under a faster UART clock the device gets the rate on the line.
TEST_F(DeviceLine, AFasterClockGivesTheDeviceTheLineRate) {
  struct Case {
    uint16_t divisor;
    int clock;
    unsigned bauds;
  } cases[] = {{3, 3, 115200}, {3, 24, 921600}, {3, 5, 192000}, {12, 1, 9600}};
  for (const Case& c : cases) {
    pc::LineSettings s;
    s.divisor = c.divisor;
    s.clock = uint8_t(c.clock);
    wire->set_line(s);
    io->kick();
    uint64_t deadline = now_ns() + ms(5000);
    while (pc::read_bauds(pty.slave) != c.bauds && now_ns() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(pc::read_bauds(pty.slave), c.bauds) << "divisor " << c.divisor << " clock " << c.clock;
  }
  EXPECT_FALSE(wire->line_refused());
}

// An unplugged device (here: the far end of the pty closed) hangs up. The
// I/O thread must neither spin on the hang-up nor let sends pile up.
TEST_F(DeviceLine, HungUpLineIsDroppedWithoutSpinning) {
  close(pty.master);
  pty.master = -1;
  io->wait_until(now_ns() + ms(100));
  uint64_t turns = io->poll_turns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(io->poll_turns() - turns, 2u);

  for (int i = 0; i < 100; ++i) wire->send('z');
  io->kick();
  uint64_t deadline = now_ns() + ms(5000);
  while (!wire->tx_ring().empty() && now_ns() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(wire->tx_ring().empty()) << "what is sent to a dead line is lost, not queued";
}

// A line the test nudges (an eventfd): at its first turn it runs, on the I/O
// thread, what the test gave it.
class NudgedWire final : public pc::HostWire {
 public:
  explicit NudgedWire(std::function<void()> then) : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), then_(std::move(then)) {}
  ~NudgedWire() override { close(fd_); }
  void nudge() { eventfd_write(fd_, 1); }
  int fd() const override { return fd_; }
  std::string describe() const override { return "nudged"; }
  bool self_driven() const override { return true; }
  short prepare(uint64_t, uint64_t&) override { return POLLIN; }
  bool service(short revents, uint64_t) override {
    eventfd_t n;
    if ((revents & POLLIN) && eventfd_read(fd_, &n) == 0 && then_) std::exchange(then_, nullptr)();
    return false;
  }

 private:
  int fd_;
  std::function<void()> then_;
};

// A device that refuses the line's rate ends the run, whenever the I/O thread
// finds out. Here the program's new rate lands after this turn has served
// the device and before the thread sleeps (COM2's turn sets COM1's line, as
// the program's thread can at that moment): the device is given it on the
// way to sleep, and its refusal must still wake the program.
TEST_F(DeviceLine, ARateRefusedOnTheWayToSleepEndsTheRun) {
  io.reset();
  refusing::Driven device(wire->fd(), {.top = 38400});
  pc::LineSettings fast;
  fast.divisor = 3;
  fast.clock = 24;  // 921600 on the line
  NudgedWire com2([&] { wire->set_line(fast); });
  io = std::make_unique<pc::HostIo>(wire.get(), &com2, -1);
  io->start();
  com2.nudge();
  uint64_t deadline = now_ns() + ms(3000);
  while (!io->termination_requested() && now_ns() < deadline) io->wait_until(deadline);
  EXPECT_TRUE(wire->line_refused());
  EXPECT_TRUE(io->termination_requested()) << "the program sleeps on with a dead line";
  io.reset();
}

// ---- keyboard ----------------------------------------------------------------------

// Before the program has set the line nothing is read from the device:
// what the peer sent waits in the kernel's buffer, then comes in whole.
struct DeviceLineUnset : DeviceLine {
  bool line_first() const override { return false; }
};

TEST_F(DeviceLineUnset, NothingTakenBeforeTheLineIsSet) {
  std::string banner;
  for (int i = 0; i < 3000; ++i) banner += char('A' + i % 26);
  ASSERT_EQ(write(pty.master, banner.data(), banner.size()), ssize_t(banner.size()));
  io->wait_until(now_ns() + ms(300));
  EXPECT_TRUE(wire->rx_ring().empty());
  wire->set_line(pc::LineSettings{});
  ASSERT_TRUE(wire->take_tx_pending()) << "the first line setting asks for a kick";
  io->kick();
  EXPECT_EQ(receive(banner.size()), banner);
}

struct Keyboard : ::testing::Test {
  host_test::PtyPair term;  // slave: the user's terminal; master: the user
  std::unique_ptr<pc::HostIo> io;

  void SetUp() override {
    ASSERT_GE(term.slave, 0);
    io = std::make_unique<pc::HostIo>(nullptr, nullptr, term.slave);
    io->start();
  }
  void TearDown() override { io.reset(); }

  std::string keys(size_t count) { return collect(*io, io->keys(), count); }
  void type(const std::string& s) { ASSERT_EQ(write(term.master, s.data(), s.size()), ssize_t(s.size())); }
};

TEST_F(Keyboard, RawModeThenKeys) {
  io->start_keyboard();
  termios t;
  ASSERT_EQ(tcgetattr(term.slave, &t), 0);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_iflag & (IXON | ICRNL));
  EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), tcflag_t(OPOST | ONLCR)) << "printed newlines still start a line";

  type("\x1b[A\x1b[15~q\x03\r");
  EXPECT_EQ(keys(7), std::string("\xe0\x48\x00\x3f" "q\x03\r", 7));
}

TEST_F(Keyboard, LoneEscapeAfterTheWait) {
  io->start_keyboard();
  type("\x1b");
  EXPECT_EQ(keys(1), "\x1b");
  type("\x1b");
  type("[B");  // the rest of a sequence that came in a second read
  EXPECT_EQ(keys(2), "\xe0\x50");
}

TEST_F(Keyboard, NothingReadBeforeTheKeyboardStarts) {
  type("a");
  io->wait_until(now_ns() + ms(50));
  EXPECT_TRUE(io->keys().empty());
  io->start_keyboard();
  EXPECT_EQ(keys(1), "a");
}

TEST_F(Keyboard, TerminalGoneEndsTheRun) {
  io->start_keyboard();
  close(term.master);
  term.master = -1;
  uint64_t start = now_ns();
  while (!io->termination_requested() && now_ns() - start < ms(5000)) io->wait_until(now_ns() + ms(200));
  EXPECT_TRUE(io->termination_requested());
}

// The threads of this process, by task id.
std::set<int> tasks() {
  std::set<int> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') out.insert(atoi(e->d_name));
  if (d) closedir(d);
  return out;
}

// The signals a thread blocks, from its status line.
uint64_t blocked_by(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

bool blocks(uint64_t mask, int sig) { return mask >> (sig - 1) & 1; }

// A stop or a resize sent to the process must reach the program's thread:
// its handler puts the terminal back, and a frame the program's thread wrote
// after that would put the shell's line inside the picture.
TEST(HostIoThread, SignalsToTheProcessReachTheProgramsThread) {
  pc::HostIo io(nullptr, nullptr, -1);
  std::set<int> before = tasks();
  io.start();
  std::set<int> started;
  for (int tid : tasks())
    if (!before.count(tid)) started.insert(tid);
  ASSERT_EQ(started.size(), 1u);
  // While the C library sets a new thread up it blocks everything: its own
  // mask is the one it has once that is over (a fault no longer blocked).
  uint64_t io_thread = blocked_by(*started.begin());
  for (uint64_t start = now_ns(); blocks(io_thread, SIGSEGV) && now_ns() - start < ms(2000);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io_thread = blocked_by(*started.begin());
  }
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1}) {
    EXPECT_TRUE(blocks(io_thread, sig)) << strsignal(sig) << " may land on the I/O thread";
    EXPECT_FALSE(blocks(blocked_by(gettid()), sig)) << strsignal(sig) << " blocked on the program's thread";
  }
  EXPECT_FALSE(blocks(io_thread, SIGSEGV)) << "a fault stays with its thread";
  EXPECT_FALSE(blocks(io_thread, SIGABRT));
  io.stop();
}

}  // namespace
