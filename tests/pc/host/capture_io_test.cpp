// SPDX-License-Identifier: MIT
// The capture on the host I/O thread: a batch written soon after it is asked
// for, then no wake-up while nothing happens; a line that hangs up recorded
// as gone, with the bytes sent to it lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/host_test_util.h"
#include "pc/host/capture_writer.h"
#include "pc/host/wires/device_wire.h"
#include "pc/host/io_thread.h"
#include "pc/host/wiring.h"

namespace {

using host_test::ms;
using host_test::now_ns;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CaptureIo : ::testing::Test {
  host_test::PtyPair pty;
  std::string dir, file;
  std::unique_ptr<pc::DeviceWire> wire;
  std::unique_ptr<pc::CaptureWriter> capture;
  std::unique_ptr<pc::HostIo> io;

  void SetUp() override {
    char tmpl[] = "/tmp/crosstap-capio-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/cap";
    // Through a link of the test's own: a device that hung up waits for its
    // path to come back, and a pty number is soon another program's.
    std::string link = dir + "/tty";
    ASSERT_EQ(symlink(pty.slave_path.c_str(), link.c_str()), 0);
    std::string reason;
    wire = pc::open_device(link, reason);
    ASSERT_TRUE(wire) << reason;
    capture = pc::CaptureWriter::open(file, reason);
    ASSERT_TRUE(capture) << reason;
    std::string wires[2] = {wire->describe(), ""};
    capture->begin(wires, now_ns());
    wire->set_event_sink(capture.get(), 0);
    io = std::make_unique<pc::HostIo>(wire.get(), nullptr, -1);
    io->set_capture(capture.get());
    io->start();
  }
  void TearDown() override {
    io.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  // What the machine does after recording: publish, and kick once per batch.
  void machine_records(pc::CaptureEvent e) {
    capture->ring().record(e);
    capture->ring().publish(e.ns);
    if (capture->ring().take_kick()) io->kick();
  }
  bool file_has(const std::string& text, uint64_t within_ns) {
    uint64_t deadline = now_ns() + within_ns;
    while (now_ns() < deadline) {
      if (slurp(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(CaptureIo, ABatchIsWrittenThenTheThreadSleeps) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  machine_records({now_ns(), pc::CaptureKind::ModemOut, 0, 3, 0});
  EXPECT_TRUE(file_has("\tCOM1\tmodem-out\tDTR=1 RTS=1\n", ms(5000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t turns = io->poll_turns();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(io->poll_turns() - turns, 1u) << "nothing waits to be written: no wake-up";
}

// Both lines at 921,600 baud: 184,320 events a second, more in a batch's
// time than the ring holds. It is emptied as it passes half full, so none
// is missed.
TEST_F(CaptureIo, EventsAtTwiceTheByteRateOf921600AreNoneMissed) {
  constexpr int kPerMs = 2 * 92'160 / 1000 + 1;
  constexpr int kMs = 300;
  uint64_t start = now_ns();
  for (int m = 0; m < kMs; ++m) {
    while (now_ns() < start + ms(uint64_t(m))) std::this_thread::sleep_for(std::chrono::microseconds(100));
    uint64_t at = now_ns();
    for (int i = 0; i < kPerMs; ++i) machine_records({at + uint64_t(i), pc::CaptureKind::Rx, uint8_t(i & 1), uint8_t(i), 0});
  }
  io->stop();
  EXPECT_EQ(capture->ring().missed(), 0u);
  EXPECT_EQ(slurp(file).find("\tmissed\t"), std::string::npos);
}

TEST_F(CaptureIo, AHungUpLineIsGoneAndWhatIsSentThereIsLost) {
  close(pty.master);
  pty.master = -1;
  io->wait_until(now_ns() + ms(100));
  for (int i = 0; i < 100; ++i) wire->send('z');
  io->kick();
  EXPECT_TRUE(file_has("\tCOM1\twire\tgone\n", ms(5000)));
  io->stop();  // what the capture holds is written
  std::string text = slurp(file);
  int lost = 0;  // in one line or a few, as the I/O thread came round
  for (size_t at = text.find("\tCOM1\tdrop\t"); at != std::string::npos; at = text.find("\tCOM1\tdrop\t", at + 1)) {
    size_t count = at + 11;
    lost += std::atoi(text.c_str() + count);
    EXPECT_EQ(text.substr(text.find('\t', count), 11), "\tline down\n");
  }
  EXPECT_EQ(lost, 100) << text;
}

}  // namespace
