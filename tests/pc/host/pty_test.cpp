// SPDX-License-Identifier: MIT
// A pty wire with a real peer (python3-serial) on its slave: bytes both ways,
// a peer that comes and goes, a flood held back rather than dropped.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/host_test_util.h"
#include "pc/host/io_thread.h"
#include "pc/host/wires/pty_wire.h"
#include "pc/host/wiring.h"

namespace {

using host_test::ms;
using host_test::now_ns;

constexpr const char* kPython = "/usr/bin/python3";

// Peer scripts; argv[1] is the slave path.
// Sends six bytes, then prints in hex what it reads (argv[2] bytes).
constexpr const char* kExchange =
    "import serial,sys\n"
    "p=serial.Serial(sys.argv[1],9600,timeout=5)\n"
    "p.write(bytes([102,114,111,109,255,0]))\n"
    "print(p.read(int(sys.argv[2])).hex(),flush=True)\n"
    "p.close()\n";
// Opens, sends one byte and closes, argv[2] times.
constexpr const char* kComeAndGo =
    "import serial,sys\n"
    "for i in range(int(sys.argv[2])):\n"
    "  p=serial.Serial(sys.argv[1],9600,timeout=1); p.write(b'x'); p.flush(); p.close()\n";
// Sends argv[2] bytes as fast as the line takes them.
constexpr const char* kFlood =
    "import serial,sys\n"
    "p=serial.Serial(sys.argv[1],115200,timeout=10,write_timeout=10)\n"
    "p.write(bytes(i%251 for i in range(int(sys.argv[2]))))\n"
    "p.close()\n";

// Runs a peer script in the background; finish() waits and gives its output.
class Peer {
 public:
  Peer(const char* script, const std::string& path, size_t arg) {
    std::string cmd = std::string(kPython) + " -c \"" + script + "\" " + path + " " + std::to_string(arg);
    f_ = popen(cmd.c_str(), "r");
  }
  ~Peer() { finish(); }
  std::string finish() {
    if (!f_) return out_;
    char buf[256];
    while (fgets(buf, sizeof buf, f_)) out_ += buf;
    status_ = pclose(f_);
    f_ = nullptr;
    return out_;
  }
  int status() const { return status_; }

 private:
  FILE* f_ = nullptr;
  std::string out_;
  int status_ = -1;
};

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct PtyLine : ::testing::Test {
  std::unique_ptr<pc::PtyWire> wire;
  std::unique_ptr<pc::HostIo> io;

  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not there";
    std::string reason;
    wire = pc::open_pty("", reason);
    ASSERT_TRUE(wire) << reason;
    if (line_first()) wire->set_line(pc::LineSettings{});  // the program's first step
    io = std::make_unique<pc::HostIo>(wire.get(), nullptr, -1);
    io->start();
  }
  void TearDown() override { io.reset(); }
  virtual bool line_first() const { return true; }

  // Takes received bytes as the UART would, kicking when the wire asks.
  std::string receive(size_t count, uint64_t timeout_ms = 10000) {
    std::string out;
    uint64_t deadline = now_ns() + ms(timeout_ms);
    while (out.size() < count && now_ns() < deadline) {
      uint8_t b;
      bool any = false;
      while (out.size() < count && wire->receive(b)) out.push_back(char(b)), any = true;
      if (wire->take_tx_pending()) io->kick();
      if (!any) io->wait_until(now_ns() + ms(200));
    }
    return out;
  }
  void send(const std::string& s) {
    for (char c : s) wire->send(uint8_t(c));
    if (wire->take_tx_pending()) io->kick();
  }
  void exchange() {
    Peer peer(kExchange, wire->pty_path(), 5);
    EXPECT_EQ(receive(6), std::string("from\xff\x00", 6));
    send("hello");
    EXPECT_EQ(peer.finish(), "68656c6c6f\n");
    EXPECT_EQ(peer.status(), 0);
  }
};

TEST_F(PtyLine, BytesBothWays) { exchange(); }

TEST_F(PtyLine, PeerComesAndGoesWithoutSpinning) {
  Peer peer(kComeAndGo, wire->pty_path(), 6);
  EXPECT_EQ(receive(6), "xxxxxx");
  peer.finish();
  EXPECT_EQ(peer.status(), 0);

  // Idle with nobody on the slave: the I/O thread sleeps (a hang-up it kept
  // seeing would show as poll turns and CPU time).
  uint64_t turns = io->poll_turns();
  double cpu = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(io->poll_turns() - turns, 2u);
  EXPECT_LT(cpu_seconds() - cpu, 0.1);

  exchange();  // and the line still works
}

TEST_F(PtyLine, FloodIsHeldBackNotDropped) {
  const size_t n = 40000;  // ten times the wire's receive ring
  Peer peer(kFlood, wire->pty_path(), n);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the ring fills, reading stops
  EXPECT_EQ(wire->rx_ring().space(), 0u);
  std::string got = receive(n, 30000);
  peer.finish();
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(got[i]) != i % 251) FAIL() << "byte " << i << " is " << int(uint8_t(got[i]));
}

// Before the program has set the line nothing is taken from the pty: what
// the peer sent (more than the wire's ring holds, less than the kernel
// surely buffers for a pty: 8 KiB) waits in the kernel, then comes in
// whole, in order.
struct PtyLineUnset : PtyLine {
  bool line_first() const override { return false; }
};

TEST_F(PtyLineUnset, NothingTakenBeforeTheLineIsSet) {
  const size_t n = 6000;
  Peer peer(kFlood, wire->pty_path(), n);
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.status(), 0) << "the peer wrote everything";
  io->wait_until(now_ns() + ms(200));
  EXPECT_TRUE(wire->rx_ring().empty());
  wire->set_line(pc::LineSettings{});
  std::string got = receive(n);  // kicks as the machine does
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(got[i]) != i % 251) FAIL() << "byte " << i << " is " << int(uint8_t(got[i]));
}

}  // namespace
