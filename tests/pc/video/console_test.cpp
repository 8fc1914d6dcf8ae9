// SPDX-License-Identifier: MIT
// The console: replies read as numbers, console text before and after the
// first clear, and the key test's idle wait.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/video/console.h"
#include "pc/board/clock.h"
#include "pc/board/machine.h"
#include "pc/chips/wire.h"
#include "tests/support/memory_wire.h"
#include "pc/pc.h"

namespace {

using pc::TextScreen;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { pc::console_reset(); }
  void TearDown() override {
    pc::console_reset();
    for (int fd : fds_) close(fd);
  }

  // Standard input replaced by a pipe holding text; closed behind it unless keep_open.
  void input(const std::string& text, bool keep_open = false) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], text.data(), text.size()), ssize_t(text.size()));
    fds_.push_back(p[0]);
    if (keep_open)
      fds_.push_back(p[1]);
    else
      close(p[1]);
    pc::console_set_input_fd(p[0]);
  }

  std::vector<int> fds_;
};

// ---- replies ----

constexpr int kUnchanged = -1;

struct Read {
  int result;
  int value;  // kUnchanged: the word kept its old bits
};

struct ScanCase {
  const char* name;
  std::string input;
  std::vector<Read> reads;
};

const ScanCase kScanCases[] = {
    {"plain", "9600\n", {{1, 9600}, {-1, kUnchanged}}},
    {"blank_lines_do_not_end_the_reply", "  \n\n \t42", {{1, 42}}},
    {"plus_sign", "+7", {{1, 7}}},
    {"minus_one_is_all_ones", "-1", {{1, 65535}}},
    {"low_16_bits", "70000", {{1, 4464}}},
    {"unsigned_range", "38400\n", {{1, 38400}}},
    {"minus_zero", "-0\n", {{1, 0}}},
    {"two_on_one_line", "12 34\n", {{1, 12}, {1, 34}, {-1, kUnchanged}}},
    {"letter_stays_and_fails_again", "x", {{0, kUnchanged}, {0, kUnchanged}}},
    {"end_of_input", "", {{-1, kUnchanged}}},
    {"digits_then_letter", "5x", {{1, 5}, {0, kUnchanged}, {0, kUnchanged}}},
    {"sign_then_letter", "-x", {{0, kUnchanged}}},
};

class ScanTest : public ConsoleTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, StoresLow16BitsAndLeavesTheStopperUnread) {
  input(GetParam().input);
  int n = 0;
  for (const Read& r : GetParam().reads) {
    uint16_t word = 0xBEEF;
    EXPECT_EQ(con_scan_word(&word), r.result) << "read " << n;
    EXPECT_EQ(word, r.value == kUnchanged ? 0xBEEF : r.value) << "read " << n;
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(Console, ScanTest, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- console text ----

std::string row_text(int row, int col, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += char(pc::console_screen().cell(row, col + int(i)).ch);
  return out;
}

TEST_F(ConsoleTest, TextGoesToStandardOutputUntilTheFirstClearThenToTheScreen) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  pc::console_set_output(out);
  con_printf("baud %u : ", 9600u);
  EXPECT_EQ(row_text(1, 1, 4), "    ");

  scr_window(13, 1, 25, 80);
  scr_clear();
  con_printf("ERROR: COM%d - COM_PortInit failed\n", 1);
  con_printf("%s", std::string(85, 'w').c_str());  // wraps at the window's edge
  EXPECT_EQ(row_text(13, 1, 34), "ERROR: COM1 - COM_PortInit failed ");
  EXPECT_EQ(row_text(14, 1, 80), std::string(80, 'w'));
  EXPECT_EQ(row_text(15, 1, 6), "wwwww ");
  EXPECT_EQ(scr_row(), 3);
  EXPECT_EQ(scr_col(), 6);

  rewind(out);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, out);
  EXPECT_EQ(std::string(buf, n), "baud 9600 : ");
  fclose(out);
}

// ---- keys ----

TEST_F(ConsoleTest, WithoutAHostKeysComeFromTheTestRing) {
  EXPECT_EQ(con_key_ready(), 0);
  pc::console_test_keys().push(0xE0);
  pc::console_test_keys().push(72);
  EXPECT_EQ(con_key_ready(), 1);
  EXPECT_EQ(con_key_read(), 0xE0);
  EXPECT_EQ(con_key_read(), 72);
  EXPECT_EQ(con_key_read(), 27);  // nothing could ever come: ESC rather than a hang
}

class FakeHost : public pc::HostLink {
 public:
  void kick() override {}
  void wait_until(uint64_t deadline) override {
    ++waits;
    last_deadline = deadline;
    for (uint8_t b : arrive_on_wait) ring.push(b);
    arrive_on_wait.clear();
  }
  void start_keyboard() override { ++starts; }
  pc::ByteRing& keys() override { return ring; }
  bool termination_requested() const override { return terminate; }

  pc::ByteRing ring{64};
  std::vector<uint8_t> arrive_on_wait;
  int waits = 0, starts = 0;
  uint64_t last_deadline = 0;
  bool terminate = false;
};

class FakeDisplay : public pc::Display {
 public:
  void on_sync(uint64_t) override {}
  void flush() override { ++flushes; }
  uint64_t next_frame_ns(uint64_t now) const override { return paced_by ? now + paced_by : now; }
  void woke(uint64_t) override { wokes_after_waits.push_back(host ? host->waits : -1); }
  int flushes = 0;
  uint64_t paced_by = 0;  // a frame went out moments ago: the next one is this far off
  const FakeHost* host = nullptr;
  std::vector<int> wokes_after_waits;  // the host's waits so far at each woke()
};

class KeyTest : public ConsoleTest {
 protected:
  KeyTest() : machine_(config()) { display_.host = &host_; }
  pc::MachineConfig config() {
    pc::MachineConfig c;
    c.host = &host_;
    c.display = &display_;
    return c;
  }
  FakeHost host_;
  FakeDisplay display_;
  pc::Machine machine_;
};

TEST_F(KeyTest, AnIdleTurnWaitsForInputAfterDrawing) {
  EXPECT_EQ(con_key_ready(), 0);  // the first test has no turn to compare with
  EXPECT_EQ(host_.waits, 0);
  host_.arrive_on_wait = {'k'};
  int flushes = display_.flushes;
  EXPECT_EQ(con_key_ready(), 1);  // nothing happened since: wait, and the key wakes it
  EXPECT_EQ(host_.waits, 1);
  EXPECT_GT(display_.flushes, flushes);
  EXPECT_EQ(con_key_read(), 'k');
  EXPECT_EQ(host_.starts, 1);
}

TEST_F(KeyTest, AnIdleTurnRightAfterAFrameWaitsForTheNextFrame) {
  display_.paced_by = 5'000'000;
  host_.arrive_on_wait = {'k'};
  con_key_ready();
  int flushes = display_.flushes;
  uint64_t before = machine_.clock().now_ns();
  while (!con_key_ready()) {
  }
  EXPECT_EQ(host_.waits, 1);
  EXPECT_EQ(display_.flushes, flushes) << "no frame ahead of the pace";
  EXPECT_GE(host_.last_deadline, before + display_.paced_by) << "the wait ends when the frame may go";
  EXPECT_LE(host_.last_deadline, machine_.clock().now_ns() + display_.paced_by);
}

TEST_F(KeyTest, TheDisplayHearsOfEachWaitsEnd) {
  host_.arrive_on_wait = {'k'};
  con_key_ready();
  EXPECT_EQ(con_key_ready(), 1);
  EXPECT_EQ(display_.wokes_after_waits, std::vector<int>{1});
}

// A deadline close ahead (a character still being sent) does not hold back
// what the program has shown: a byte after a quiet spell is drawn at once.
class KeyTestWithAPort : public ConsoleTest {
 protected:
  KeyTestWithAPort() : machine_(config()) {
    pc_outb(0x3F8 + 3, 0x80);  // 9600 baud, 8N1: a character takes about a millisecond
    pc_outb(0x3F8, 12);
    pc_outb(0x3F8 + 1, 0);
    pc_outb(0x3F8 + 3, 0x03);
  }
  pc::MachineConfig config() {
    pc::MachineConfig c;
    c.host = &host_;
    c.display = &display_;
    c.com[0] = &wire_;
    return c;
  }
  FakeHost host_;
  FakeDisplay display_;
  pc::MemoryWire wire_;
  pc::Machine machine_;
};

TEST_F(KeyTestWithAPort, AShortWaitDrawsFirst) {
  pc_outb(0x3F8, 'x');
  con_key_ready();
  con_key_ready();
  uint64_t deadline = machine_.next_deadline_ns();
  ASSERT_NE(deadline, 0u);
  ASSERT_LT(deadline, machine_.clock().now_ns() + 8'000'000) << "the wait is short";
  int flushes = display_.flushes;
  host_.arrive_on_wait = {'k'};
  while (!con_key_ready()) {
  }
  EXPECT_GE(host_.waits, 1);
  EXPECT_GT(display_.flushes, flushes);
}

TEST_F(KeyTest, ABusyTurnDoesNotWait) {
  con_key_ready();
  scr_clear();
  scr_write("x");
  EXPECT_EQ(con_key_ready(), 0);
  EXPECT_EQ(host_.waits, 0);
}

TEST_F(KeyTest, KeyReadWaitsWithoutSpinning) {
  host_.arrive_on_wait = {0, 59};
  EXPECT_EQ(con_key_read(), 0);
  EXPECT_EQ(con_key_read(), 59);
  EXPECT_EQ(host_.waits, 1);
}

// Once the program has touched the machine, its own way out must run.
TEST_F(KeyTest, TerminationReadsAsEscapeEveryTime) {
  pc_outb(0x21, 0xFF);
  host_.terminate = true;
  EXPECT_EQ(con_key_ready(), 1);
  EXPECT_EQ(con_key_read(), 27);
  EXPECT_EQ(con_key_read(), 27);
  EXPECT_EQ(host_.waits, 0);
}

// Before any port is written or vector set there is nothing to undo: the
// run ends at once, at the key test and at the key read alike.
TEST_F(KeyTest, TerminationBeforeAnythingIsProgrammedEndsTheRunAtOnce) {
  host_.terminate = true;
  EXPECT_EXIT(con_key_read(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(con_key_ready(), ::testing::ExitedWithCode(0), "");
  host_.terminate = false;
  pc_set_vector(0x0C, 0);
  host_.terminate = true;
  EXPECT_EQ(con_key_read(), 27);
}

// An extended key's second byte would be sent whatever it is: a termination
// during that wait ends the run without one, unless the byte is there.
TEST_F(KeyTest, TerminationDuringTheSecondByteWaitGivesNoByte) {
  pc_outb(0x21, 0xFF);
  host_.ring.push(0xE0);  // a key that gives 0xE0 alone
  EXPECT_EQ(con_key_ready(), 1);
  EXPECT_EQ(con_key_read(), 0xE0);
  host_.terminate = true;
  EXPECT_EXIT(con_key_read(), ::testing::ExitedWithCode(0), "");
}

TEST_F(KeyTest, TerminationDuringTheSecondByteWaitTakesATypedByte) {
  pc_outb(0x21, 0xFF);
  host_.ring.push(0);
  host_.ring.push(59);  // F1
  EXPECT_EQ(con_key_ready(), 1);
  EXPECT_EQ(con_key_read(), 0);
  host_.terminate = true;
  EXPECT_EQ(con_key_read(), 59);  // the key was typed whole
  EXPECT_EQ(con_key_ready(), 1);
  EXPECT_EQ(con_key_read(), 27);  // then the way out
}

TEST_F(KeyTest, TerminationWhileAwaitingAReplyEndsTheProgram) {
  input("", /*keep_open=*/true);  // a reply that never comes
  host_.terminate = true;
  uint16_t word = 0;
  EXPECT_EXIT(con_scan_word(&word), ::testing::ExitedWithCode(0), "");
}

// A monitor turn that takes a byte out of its own queue and drops it does no
// work the machine can see. With several bytes in that queue the key test
// must not wait: nothing would wake it, and the rest would never show.
class IdleRuleTest : public ConsoleTest {
 protected:
  IdleRuleTest() : machine_(config()) {}
  pc::MachineConfig config() {
    pc::MachineConfig c;
    c.clock = &clock_;
    c.com[0] = &wire_;
    c.host = &host_;
    return c;
  }
  // What an interrupt handler would do: every received byte into the queue.
  void receive() {
    while (pc_inb(0x3FD) & 0x01) queue_.push_back(uint8_t(pc_inb(0x3F8)));
  }
  pc::StepClock clock_;
  pc::MemoryWire wire_;
  FakeHost host_;
  pc::Machine machine_;
  std::vector<uint8_t> queue_;
};

TEST_F(IdleRuleTest, NoWaitWhileDroppedBytesMayStillBeQueued) {
  con_key_ready();
  wire_.peer_send("\x07\x07\x07\x07\x07");
  for (int i = 0; i < 5; ++i) {  // one turn in which the handler ran five times
    clock_.advance_ns(2'000'000);
    receive();
  }
  ASSERT_EQ(queue_.size(), 5u);
  while (!queue_.empty()) {  // each turn drops one without showing it
    con_key_ready();
    EXPECT_EQ(host_.waits, 0) << queue_.size() << " bytes still queued";
    queue_.erase(queue_.begin());
  }
  for (int turn = 0; turn < 10 && !host_.waits; ++turn) con_key_ready();
  EXPECT_EQ(host_.waits, 1);  // all shown or dropped: idle again
}

}  // namespace

namespace {

// The machine notes which UART the program writes THR of after it takes a
// key: the port keys go out of, for the window title.
class SendPortTest : public ConsoleTest {
 protected:
  SendPortTest() : machine_(config()) {}
  pc::MachineConfig config() {
    pc::MachineConfig c;
    c.host = &host_;
    c.display = &display_;
    c.com[0] = &wires_[0];
    c.com[1] = &wires_[1];
    return c;
  }
  // The program's turn: a key taken, then (maybe) written to a port.
  void key_to(uint8_t key, int port) {
    host_.ring.push(key);
    ASSERT_EQ(con_key_read(), key);
    if (port >= 0) pc_outb(port == 0 ? 0x3F8 : 0x2F8, key);
    con_key_ready();
  }
  FakeHost host_;
  FakeDisplay display_;
  pc::MemoryWire wires_[2];
  pc::Machine machine_;
};

TEST_F(SendPortTest, ThePortWrittenAfterAKey) {
  EXPECT_EQ(pc::console_send_port(), -1) << "not known before a key went out";
  pc_outb(0x3F8, 'x');  // a write with no key before it tells nothing
  con_key_ready();
  EXPECT_EQ(pc::console_send_port(), -1);
  key_to('a', 1);
  EXPECT_EQ(pc::console_send_port(), 1);
  key_to('\t', 0);
  EXPECT_EQ(pc::console_send_port(), 0);
  key_to(0, -1);  // the first byte of an extended key goes nowhere
  EXPECT_EQ(pc::console_send_port(), 0);
  key_to(59, 0);
  EXPECT_EQ(pc::console_send_port(), 0);
  key_to('\t', 1);
  EXPECT_EQ(pc::console_send_port(), 1);
}

}  // namespace
