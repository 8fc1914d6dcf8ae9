// SPDX-License-Identifier: MIT
// The capture file: bursts, time order across ports, the line forms, lost
// events, a disk that fills, and reading a capture back for replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "pc/host/capture_writer.h"
#include "pc/host/wires/replay_wire.h"

namespace {

using pc::CaptureKind;
using pc::CaptureWriter;

constexpr uint64_t kT0 = 5'000'000'000;
constexpr uint64_t kChar38400 = 260'416;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/crosstap-capture-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

std::vector<std::vector<std::string>> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == '\t') f.emplace_back();
      else f.back() += c;
    }
    out.push_back(f);
  }
  return out;
}

// Columns 2 and after of every line but the header and the wire lines.
std::vector<std::string> events(const std::string& path) {
  std::vector<std::string> out;
  for (auto& f : read_lines(path)) {
    if (f.size() < 3 || f[2] == "wire") continue;
    std::string s = f[1];
    for (size_t i = 2; i < f.size(); ++i) s += "|" + f[i];
    out.push_back(s);
  }
  return out;
}

struct Writer : ::testing::Test {
  TempDir dir;
  std::string file = dir.path + "/cap";
  std::unique_ptr<CaptureWriter> w;
  void SetUp() override {
    std::string reason;
    w = CaptureWriter::open(file, reason);
    ASSERT_TRUE(w) << reason;
    std::string wires[2] = {"/dev/pts/1", ""};
    w->begin(wires, kT0);
  }
  void rec(uint64_t ns, CaptureKind k, int port, uint8_t byte = 0, uint32_t value = 0) {
    w->ring().record({ns, k, uint8_t(port), byte, value});
  }
  void bytes(uint64_t ns, int port, CaptureKind k, const std::string& s, uint64_t step = kChar38400) {
    for (char c : s) rec(ns, k, port, uint8_t(c)), ns += step;
  }
};

TEST_F(Writer, HeaderThenTheWiresMade) {
  w->finish(kT0);
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][0], CaptureWriter::kHeader);
  ASSERT_EQ(lines[1].size(), 5u);
  EXPECT_EQ(lines[1][1], "COM1");
  EXPECT_EQ(lines[1][2], "wire");
  EXPECT_EQ(lines[1][3], "connected");
  EXPECT_EQ(lines[1][4], "/dev/pts/1");
  EXPECT_EQ(lines[1][0].size(), std::string("2026-12-23T19:45:01.123456Z").size());
  EXPECT_EQ(lines[1][0].back(), 'Z');
}

// A wire's name may hold anything a file name can: control bytes are
// written out, so the file keeps its columns and lines, and plays.
TEST(CaptureOpen, AWiresNameKeepsToItsColumn) {
  TempDir dir;
  std::string f = dir.path + "/cap", reason;
  auto w = CaptureWriter::open(f, reason);
  ASSERT_TRUE(w) << reason;
  std::string wires[2] = {"replay:/tmp/a\nb\tc\x1b[2J\x7f:COM1", "/dev/pts/1"};
  w->begin(wires, kT0);
  w->ring().record({kT0 + 1, CaptureKind::Rx, 1, 'x', 0});
  w->finish(kT0 + 1'000'000);
  auto lines = read_lines(f);
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(lines[1].size(), 5u);
  EXPECT_EQ(lines[1][4], "replay:/tmp/a\\nb\\tc\\x1b[2J\\x7f:COM1");
  EXPECT_EQ(lines[2][4], "/dev/pts/1");
  std::vector<pc::CaptureBurst> out;
  ASSERT_TRUE(pc::read_capture(f, 1, out, reason)) << reason;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, "x");
}

TEST_F(Writer, EveryEventForm) {
  rec(kT0 + 1, CaptureKind::Line, 0, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false}));
  rec(kT0 + 2, CaptureKind::Line, 1, 0, pc::pack_line({12, 7, pc::Parity::Even, 2, false}));
  rec(kT0 + 3, CaptureKind::Line, 1, 0, pc::pack_line({7, 5, pc::Parity::Mark, 2, true}));
  rec(kT0 + 4, CaptureKind::ModemOut, 0, 3);
  rec(kT0 + 5, CaptureKind::ModemIn, 1, pc::kMsrCts | pc::kMsrDcd);
  rec(kT0 + 6, CaptureKind::Overrun, 0, 0, 1);
  rec(kT0 + 7, CaptureKind::Overrun, 0, 0, 1);
  rec(kT0 + 8, CaptureKind::Dropped, 1, uint8_t(pc::DropReason::WireRefused), 1);
  w->wire_dropped(0, 12, kT0 + 9);
  w->wire_event(1, pc::WireEvent::Gone, kT0 + 10);
  w->finish(kT0 + 11);
  EXPECT_EQ(events(file), (std::vector<std::string>{
                              "COM1|line|38400 8N1",
                              "COM2|line|9600 7E2",
                              "COM2|line|16457.1 5M1.5 break",
                              "COM1|modem-out|DTR=1 RTS=1",
                              "COM2|modem-in|CTS=1 DSR=0 RI=0 DCD=1",
                              "COM1|overrun|2",
                              "COM2|drop|1|not taken by the wire",
                              "COM1|drop|12|line down",
                          }));
  auto lines = read_lines(file);
  EXPECT_EQ(lines.back()[2], "wire");
  EXPECT_EQ(lines.back()[3], "gone");
}

// A tap's line: the link's own rate (any, not a divisor's), and a device
// that refused one.
TEST_F(Writer, ATapsRateAndARefusal) {
  pc::LineSettings link{12, 7, pc::Parity::Even, 1, false};
  link.rate = 250000;
  rec(kT0 + 1, CaptureKind::Line, 0, 0, pc::pack_line(link));
  link.rate = 3000000, link.data_bits = 8, link.parity = pc::Parity::None;
  rec(kT0 + 2, CaptureKind::Line, 1, 0, pc::pack_line(link));
  w->wire_refused(0, 921600, kT0 + 3);
  w->finish(kT0 + 4);
  EXPECT_EQ(events(file), (std::vector<std::string>{"COM1|line|250000 7E1", "COM2|line|3000000 8N1"}));
  auto lines = read_lines(file);
  ASSERT_EQ(lines.back().size(), 5u);
  EXPECT_EQ(lines.back()[1], "COM1");
  EXPECT_EQ(lines.back()[2], "wire");
  EXPECT_EQ(lines.back()[3], "refused");
  EXPECT_EQ(lines.back()[4], "921600");
}

// After a host stall a receiver takes what was held back faster than the
// line: the capture says so where it happens, with the bytes and the stall.
TEST_F(Writer, ACatchUpAfterAHostStallIsOneLine) {
  w->ring().record({kT0 + 5, CaptureKind::CatchUp, 1, 0, 960, 3'000'250});
  w->finish(kT0 + 6);
  EXPECT_EQ(events(file), (std::vector<std::string>{"COM2|catch-up|960|after a 3.000 s stall"}));
}

// Bytes sent to a line that is down are lost as the I/O thread comes round,
// one by one or in lumps some way apart: those that follow each other
// closely are one line, as bytes are.
TEST_F(Writer, LossesOnALineDownMakeOneLinePerBurst) {
  constexpr uint64_t kMs = 1'000'000;
  rec(kT0, CaptureKind::Line, 1, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false}));
  bytes(kT0 + 10, 1, CaptureKind::Tx, "123456789");
  for (int i = 0; i < 5; ++i) w->wire_dropped(1, 1, kT0 + 20 + uint64_t(i) * kChar38400);
  w->wire_dropped(1, 4, kT0 + 24 * kMs);  // the rest, a turn later
  w->wire_dropped(1, 2, kT0 + 400 * kMs);  // typed after a pause: a line of its own
  w->finish(kT0 + 500 * kMs);
  EXPECT_EQ(events(file), (std::vector<std::string>{
                              "COM2|line|38400 8N1",
                              "COM2|tx|31 32 33 34 35 36 37 38 39|123456789",
                              "COM2|drop|9|line down",
                              "COM2|drop|2|line down",
                          }));
}

TEST_F(Writer, BurstsOfSixteenSplitAtAGapAndShowText) {
  rec(kT0, CaptureKind::Line, 0, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false}));
  std::string first = "0123456789abcdefgh\r\n";  // 20 back to back: 16 + 4
  bytes(kT0 + 10, 0, CaptureKind::Rx, first);
  uint64_t later = kT0 + 10 + 20 * kChar38400 + 3 * kChar38400;  // more than two character times apart
  bytes(later, 0, CaptureKind::Rx, "\tZ");
  w->finish(later + kChar38400);
  EXPECT_EQ(events(file), (std::vector<std::string>{
                              "COM1|line|38400 8N1",
                              "COM1|rx|30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66|0123456789abcdef",
                              "COM1|rx|67 68 0D 0A|gh..",
                              "COM1|rx|09 5A|.Z",
                          }));
}

// Under a faster UART clock the file shows the rate on the line, and a burst
// ends at a gap of two of the line's characters, not the program's.
TEST_F(Writer, AFasterClockShowsTheLineRateAndItsGaps) {
  rec(kT0, CaptureKind::Line, 0, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false, 24}));
  rec(kT0, CaptureKind::Line, 1, 0, pc::pack_line({6, 8, pc::Parity::None, 1, false, 3}));
  rec(kT0, CaptureKind::Line, 1, 0, pc::pack_line({7, 7, pc::Parity::Odd, 1, false, 5}));
  constexpr uint64_t kChar921600 = 10'850;
  bytes(kT0 + 10, 0, CaptureKind::Rx, "ab", kChar921600);
  bytes(kT0 + 10 + 5 * kChar921600, 0, CaptureKind::Rx, "c", kChar921600);  // far apart at this rate only
  w->finish(kT0 + kChar38400 * 10);
  EXPECT_EQ(events(file), (std::vector<std::string>{
                              "COM1|line|921600 8N1",
                              "COM2|line|57600 8N1",
                              "COM2|line|82285.7 7O1",
                              "COM1|rx|61 62|ab",
                              "COM1|rx|63|c",
                          }));
}

// The UARTs record their catch-up in any order; the file has one timeline.
TEST_F(Writer, BothPortsOnOneTimeline) {
  for (int p = 0; p < 2; ++p) rec(kT0, CaptureKind::Line, p, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false}));
  uint64_t a = kT0 + 1'000'000;
  bytes(a + 3 * kChar38400, 0, CaptureKind::Rx, "late");  // COM1 recorded first, but later on the wire
  bytes(a, 1, CaptureKind::Tx, "early");
  w->ring().publish(a + 20 * kChar38400);
  w->service(kT0 + CaptureWriter::kBatchNs + 1);  // nothing asked for a batch yet: the ring waits
  uint64_t wake = 0;
  w->prepare(kT0, wake);
  EXPECT_EQ(wake, kT0 + CaptureWriter::kBatchNs);
  w->service(wake);
  auto got = events(file);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "COM2|tx|65 61 72 6C 79|early");
  EXPECT_EQ(got[3], "COM1|rx|6C 61 74 65|late");
  auto lines = read_lines(file);
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_LE(lines[i - 1][0], lines[i][0]);
}

TEST_F(Writer, ALineWaitsForTheWatermarkOrItsHoldTime) {
  rec(kT0 + 100, CaptureKind::ModemOut, 0, 1);
  w->ring().publish(kT0 + 50);  // the machine may still record something earlier
  uint64_t wake = 0;
  w->prepare(kT0, wake);
  w->service(wake);
  EXPECT_TRUE(events(file).empty());
  wake = 0;
  w->prepare(wake, wake);
  EXPECT_EQ(wake, kT0 + 100 + CaptureWriter::kHoldNs) << "one wake-up to write it, then none";
  w->service(wake);
  EXPECT_EQ(events(file), std::vector<std::string>{"COM1|modem-out|DTR=1 RTS=0"});
  wake = 0;
  w->prepare(wake + kT0 + 1'000'000'000, wake);
  EXPECT_EQ(wake, 0u) << "nothing held: no wake-up";
}

TEST_F(Writer, AFullRingSaysHowManyEventsItMissed) {
  for (size_t i = 0; i < w->ring().capacity() + 5; ++i) rec(kT0 + i * 100'000'000, CaptureKind::ModemOut, 0, uint8_t(i & 3));
  w->finish(kT0);
  auto lines = read_lines(file);
  ASSERT_GE(lines.size(), 3u);
  auto& last = lines.back();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[1], "-");
  EXPECT_EQ(last[2], "missed");
  EXPECT_EQ(last[3], "5");
}

TEST(CaptureOpen, AFileThatCannotBeOpenedSaysWhy) {
  std::string reason;
  EXPECT_FALSE(CaptureWriter::open("/nonexistent-dir/cap", reason));
  EXPECT_EQ(reason, "cannot open /nonexistent-dir/cap: No such file or directory");
}

TEST(CaptureOpen, AFullDiskStopsTheRecording) {
  std::string reason;
  auto w = CaptureWriter::open("/dev/full", reason);
  ASSERT_TRUE(w) << reason;
  std::string wires[2] = {"loop", "loop"};
  w->begin(wires, kT0);
  EXPECT_EQ(w->failure(), "recording in /dev/full stopped: No space left on device");
  w->ring().record({kT0 + 1, CaptureKind::Tx, 0, 'x', 0});
  w->finish(kT0 + 2);  // goes on quietly
  EXPECT_EQ(w->failure(), "recording in /dev/full stopped: No space left on device");
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A disk that fills at a chosen byte of the file: writes beyond it fail as
// on a full disk (a write that crosses it stops short, the next one fails),
// through the file size limit, which binds root too.
struct DiskFullAt {
  rlimit before{};
  struct sigaction was{};
  explicit DiskFullAt(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &was);
    rlimit cut = before;
    cut.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &cut);
  }
  ~DiskFullAt() {
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &was, nullptr);
  }
};

// One run into f: a header, a wire, bursts both ways on both ports.
void record_run(const std::string& f, const std::string& com1_rx, std::string* failure = nullptr) {
  std::string reason;
  auto w = CaptureWriter::open(f, reason);
  ASSERT_TRUE(w) << reason;
  std::string wires[2] = {"loop", "/dev/pts/1"};
  w->begin(wires, kT0);
  w->ring().record({kT0 + 1, CaptureKind::Line, 0, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false})});
  uint64_t t = kT0 + 2;
  for (char c : com1_rx) w->ring().record({t += kChar38400, CaptureKind::Rx, 0, uint8_t(c), 0});
  for (char c : std::string("to the other port")) w->ring().record({t += kChar38400, CaptureKind::Tx, 1, uint8_t(c), 0});
  w->finish(t + 1'000'000);
  if (failure) *failure = w->failure();
}

std::string received(const std::string& f, int port) {
  std::vector<pc::CaptureBurst> out;
  std::string reason, got;
  EXPECT_TRUE(pc::read_capture(f, port, out, reason)) << reason;
  for (auto& b : out) got += b.bytes;
  return got;
}

// Wherever the disk fills, the file keeps whole lines only, its run plays,
// and so does a run added to it once there is room again.
TEST(CaptureOpen, ADiskFullAtAnyByteLeavesWholeLinesAndTheNextRunPlays) {
  TempDir dir;
  const std::string first = "the first run, cut short by a full disk";
  std::string whole = dir.path + "/whole";
  record_run(whole, first);
  const size_t size = file_text(whole).size();
  for (size_t cut = 0; cut < size; ++cut) {
    std::string f = dir.path + "/cut" + std::to_string(cut), failure;
    {
      DiskFullAt full(cut);
      record_run(f, first, &failure);
    }
    EXPECT_EQ(failure, "recording in " + f + " stopped: File too large") << cut;
    std::string text = file_text(f);
    EXPECT_LE(text.size(), cut);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "cut at " << cut << ": " << text;
    if (!text.empty()) {
      EXPECT_TRUE(first.starts_with(received(f, 0))) << cut;
    }
    record_run(f, "the next run");
    EXPECT_EQ(received(f, 0), "the next run") << cut;
  }
}

// Replay plays the last run whatever the runs before it hold: a line cut
// short, lines that are no capture's. The file's own last line, cut short,
// ends the run: taken when it is whole, else left out.
TEST(CaptureRead, TheLastRunPlaysWhateverCameBeforeAndATornLastLineEndsIt) {
  TempDir dir;
  const std::string h = std::string(CaptureWriter::kHeader) + "\n";
  const std::string rx = "2026-12-23T19:45:01.100000Z\tCOM1\trx\t41 42 43\tABC";
  struct Row {
    std::string text, got;
  } rows[] = {
      {h + "2026-12-23T19:4\n" + h + rx + "\n", "ABC"},
      {h + "2026-12-23T19:45:00.000000Z\tCOM1\trx\t4\n" + h + "garbage\n" + h + rx + "\n", "ABC"},
      {h + rx + "\n" + rx, "ABCABC"},                       // whole, without its newline
      {h + rx + "\n" + rx.substr(0, rx.size() - 1), "ABC"},  // its text cut short
      {h + rx + "\n" + rx.substr(0, rx.size() - 5), "ABC"},  // its bytes
      {h + rx + "\n" + rx.substr(0, 12), "ABC"},             // its time
  };
  std::string f = dir.path + "/c";
  for (const Row& row : rows) {
    std::ofstream(f) << row.text;
    EXPECT_EQ(received(f, 0), row.got) << row.text;
  }
  std::ofstream(f) << h << rx.substr(0, 12) << "\n" << rx << "\n";
  std::vector<pc::CaptureBurst> out;
  std::string reason;
  EXPECT_FALSE(pc::read_capture(f, 0, out, reason)) << "a line cut short within the last run";
  EXPECT_EQ(reason, f + " line 2 is not a capture line");
}

// A capture file that exists is added to: each run after the last, with its
// own header, and the runs before it stay as they were.
TEST(CaptureOpen, AnExistingCaptureGetsTheNextRunAfterIt) {
  TempDir dir;
  std::string f = dir.path + "/cap";
  std::string wires[2] = {"loop", ""};
  std::string first;
  for (int run = 0; run < 3; ++run) {
    std::string reason;
    auto w = CaptureWriter::open(f, reason);
    ASSERT_TRUE(w) << reason;
    w->begin(wires, kT0);
    w->ring().record({kT0 + 1, CaptureKind::Tx, 0, uint8_t('a' + run), 0});
    w->finish(kT0 + 1'000'000);
    w.reset();
    if (run == 0) first = file_text(f);
  }
  std::string all = file_text(f);
  EXPECT_TRUE(all.starts_with(first)) << all;
  auto lines = read_lines(f);
  int headers = 0;
  std::string sent;
  for (auto& l : lines) {
    if (l[0] == CaptureWriter::kHeader) ++headers;
    if (l.size() > 3 && l[2] == "tx") sent += l[4];
  }
  EXPECT_EQ(headers, 3);
  EXPECT_EQ(lines[0][0], CaptureWriter::kHeader);
  EXPECT_EQ(sent, "abc");
}

// A run cut off mid-line (the program killed) leaves a line without its
// newline: the next run's header still starts a line of its own.
TEST(CaptureOpen, TheNextRunStartsOnALineOfItsOwn) {
  TempDir dir;
  std::string f = dir.path + "/cap";
  std::ofstream(f) << CaptureWriter::kHeader << "\n2026-12-23T19:45:01.000000Z\tCOM1\trx\t41";
  std::string reason;
  auto w = CaptureWriter::open(f, reason);
  ASSERT_TRUE(w) << reason;
  std::string wires[2] = {"loop", ""};
  w->begin(wires, kT0);
  w->finish(kT0);
  auto lines = read_lines(f);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].back(), "41");
  EXPECT_EQ(lines[2][0], CaptureWriter::kHeader);
}

// What is not a capture is never written into: a file of something else
// (a mistyped name), the file a port replays, a capture another run is
// writing. Each stays as it was.
TEST(CaptureOpen, WhatMustNotBeWrittenIntoIsRefusedAndStaysAsItWas) {
  TempDir dir;
  std::string notes = dir.path + "/notes.txt", played = dir.path + "/played.cap", busy = dir.path + "/busy.cap";
  std::string newer = dir.path + "/newer.cap";
  std::ofstream(notes) << "my notes\n";
  std::ofstream(newer) << "# crosstap capture 2: what a later format holds\n";
  std::ofstream(played) << CaptureWriter::kHeader << "\n";
  std::string reason;
  auto other_run = CaptureWriter::open(busy, reason);
  ASSERT_TRUE(other_run) << reason;
  std::string none[2], replay_com2[2] = {"", played};
  struct Row {
    std::string path;
    std::string* replayed;
    std::string why;
  } rows[] = {
      {notes, none, notes + " is not a capture; nothing written into it"},
      {newer, none, newer + " is a capture of another format; nothing written into it"},
      {played, replay_com2, "cannot write into " + played + ": it is the capture COM2 replays"},
      {busy, none, "another run is writing into " + busy},
  };
  for (const Row& row : rows) {
    std::string before = file_text(row.path);
    reason.clear();
    EXPECT_FALSE(CaptureWriter::open(row.path, reason, std::span<const std::string>(row.replayed, 2))) << row.path;
    EXPECT_EQ(reason, row.why);
    EXPECT_EQ(file_text(row.path), before);
  }
  other_run.reset();  // that run has ended: the file may be added to now
  EXPECT_TRUE(CaptureWriter::open(busy, reason)) << reason;
}

// Replay plays a file's last run: the one just captured.
TEST(CaptureRead, AFileOfSeveralRunsGivesTheLast) {
  TempDir dir;
  std::string f = dir.path + "/c";
  std::ofstream(f) << CaptureWriter::kHeader << "\n"
                   << "2026-12-23T19:45:01.000000Z\tCOM1\tline\t9600 8N1\n"
                   << "2026-12-23T19:45:01.500000Z\tCOM1\trx\t6F 6C 64\told\n"
                   << CaptureWriter::kHeader << "\n"
                   << "2026-12-23T20:10:00.000000Z\tCOM2\twire\tconnected\tx\n"
                   << "2026-12-23T20:10:02.000000Z\tCOM1\tline\t9600 8N1\n"
                   << "2026-12-23T20:10:02.250000Z\tCOM1\trx\t6E 65 77\tnew\n";
  std::vector<pc::CaptureBurst> out;
  std::string reason;
  bool from_line = false;
  ASSERT_TRUE(pc::read_capture(f, 0, out, reason, &from_line)) << reason;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, "new");
  EXPECT_EQ(out[0].offset_ns, 250'000'000u) << "counted from the last run's line setting";
  EXPECT_TRUE(from_line);
}

TEST_F(Writer, ReadBackForReplayGivesEachPortsReceivedBursts) {
  rec(kT0, CaptureKind::Line, 0, 0, pc::pack_line({3, 8, pc::Parity::None, 1, false}));
  bytes(kT0 + 2'000'000, 0, CaptureKind::Rx, "one");
  bytes(kT0 + 3'000'000, 1, CaptureKind::Rx, "two");
  bytes(kT0 + 4'000'000, 0, CaptureKind::Tx, "sent");
  bytes(kT0 + 9'000'000, 0, CaptureKind::Rx, std::string("\x00\xFF", 2));
  w->finish(kT0 + 10'000'000);
  std::vector<pc::CaptureBurst> com1, com2;
  std::string reason;
  ASSERT_TRUE(pc::read_capture(file, 0, com1, reason)) << reason;
  ASSERT_TRUE(pc::read_capture(file, 1, com2, reason)) << reason;
  ASSERT_EQ(com1.size(), 2u);
  EXPECT_EQ(com1[0].bytes, "one");
  EXPECT_EQ(com1[1].bytes, std::string("\x00\xFF", 2));
  // Times to the microsecond, from the capture's first line (the wire made at kT0).
  EXPECT_NEAR(double(com1[0].offset_ns), 2e6, 1e3);
  EXPECT_NEAR(double(com1[1].offset_ns), 9e6, 1e3);
  ASSERT_EQ(com2.size(), 1u);
  EXPECT_EQ(com2[0].bytes, "two");
}

TEST(CaptureRead, WhatIsNotACaptureIsRefused) {
  TempDir dir;
  std::string f = dir.path + "/x";
  std::ofstream(f) << "hello\n";
  std::vector<pc::CaptureBurst> out;
  std::string reason;
  EXPECT_FALSE(pc::read_capture(f, 0, out, reason));
  EXPECT_EQ(reason, f + " is not a capture of format 1");
  std::ofstream(f) << CaptureWriter::kHeader << "\n2026-12-23T19:45:01.123456Z\tCOM1\trx\t4G\tx\n";
  EXPECT_FALSE(pc::read_capture(f, 0, out, reason));
  EXPECT_EQ(reason, f + " line 2 has no bytes in hex");
  EXPECT_FALSE(pc::read_capture(dir.path + "/none", 0, out, reason));
  // Of another format, first or last: its reader is not this one.
  std::ofstream(f) << "# crosstap capture 2: later\n2026-12-23T19:45:01.123456Z\tCOM1\trx\t41\tA\n";
  EXPECT_FALSE(pc::read_capture(f, 0, out, reason));
  EXPECT_EQ(reason, f + " is not a capture of format 1");
  std::ofstream(f) << CaptureWriter::kHeader << "\n# crosstap capture 2: later\n2026-12-23T19:45:01.123456Z\tCOM1\trx\t41\tA\n";
  EXPECT_FALSE(pc::read_capture(f, 0, out, reason));
  EXPECT_EQ(reason, f + " line 2 begins a run of another capture format than 1");
}

TEST(Replay, BurstsAtTheirTimesThenNoWakeUp) {
  TempDir dir;
  std::string f = dir.path + "/c";
  std::ofstream(f) << CaptureWriter::kHeader << "\n"
                   << "2026-12-23T19:45:01.000000Z\tCOM1\twire\tconnected\tx\n"
                   << "2026-12-23T19:45:01.010000Z\tCOM2\trx\t41 42\tAB\n"
                   << "2026-12-23T19:45:01.020000Z\tCOM1\trx\t43\tC\n"
                   << "2026-12-23T19:45:01.500000Z\tCOM2\trx\t44\tD\n";
  std::string reason;
  auto w = pc::ReplayWire::open(f, 1, kT0, reason);
  ASSERT_TRUE(w) << reason;
  uint64_t wake = 0;
  w->prepare(kT0, wake);
  EXPECT_EQ(wake, 0u) << "nothing before the program sets the line";
  EXPECT_FALSE(w->service(0, kT0 + 10'000'000));
  w->set_line(pc::LineSettings{});  // the times still count from the wire's making
  w->prepare(kT0, wake);
  EXPECT_EQ(wake, kT0 + 10'000'000);
  EXPECT_FALSE(w->service(0, wake - 1));
  EXPECT_TRUE(w->service(0, wake));
  uint8_t b;
  std::string got;
  while (w->receive(b)) got += char(b);
  EXPECT_EQ(got, "AB");
  wake = 0;
  w->prepare(kT0 + 10'000'000, wake);
  EXPECT_EQ(wake, kT0 + 500'000'000);
  w->send('z');
  EXPECT_TRUE(w->service(0, wake));
  EXPECT_TRUE(w->receive(b));
  EXPECT_EQ(b, 'D');
  EXPECT_TRUE(w->played_out());
  wake = 0;
  w->prepare(wake, wake);
  EXPECT_EQ(wake, 0u);
  EXPECT_TRUE(w->tx_ring().empty()) << "what is sent goes nowhere";
}

}  // namespace

namespace {

// A slower start than the captured one still finds the port ready: the
// playing counts from the program's first line setting on that port.
TEST(Replay, PlaysFromTheLineSettingLikeTheCapture) {
  TempDir dir;
  std::string f = dir.path + "/c";
  std::ofstream(f) << CaptureWriter::kHeader << "\n"
                   << "2026-12-23T19:45:01.000000Z\tCOM1\twire\tconnected\tx\n"
                   << "2026-12-23T19:45:01.005000Z\tCOM1\trx\t40\t@\n"
                   << "2026-12-23T19:45:01.100000Z\tCOM1\tline\t38400 8N1\n"
                   << "2026-12-23T19:45:01.130000Z\tCOM1\trx\t41\tA\n";
  std::string reason;
  auto w = pc::ReplayWire::open(f, 0, kT0, reason);
  ASSERT_TRUE(w) << reason;
  uint64_t wake = 0;
  w->prepare(kT0 + 1'000'000'000, wake);
  EXPECT_EQ(wake, 0u) << "nothing plays before the line is set";
  EXPECT_FALSE(w->service(0, kT0 + 1'000'000'000));
  w->set_line(pc::LineSettings{});
  EXPECT_TRUE(w->take_tx_pending()) << "the I/O thread is kicked to start the playing";
  wake = 0;
  w->prepare(kT0, wake);
  ASSERT_NE(wake, 0u);
  EXPECT_TRUE(w->service(0, wake)) << "a byte from before the line setting comes at once";
  uint64_t first = wake;
  wake = 0;
  w->prepare(first, wake);
  EXPECT_EQ(wake - first, 30'000'000u);
  w->set_line(pc::LineSettings{3});  // a later change does not start again
  EXPECT_TRUE(w->programmed_known() && w->programmed().divisor == 3) << "the title shows the line";
  EXPECT_TRUE(w->service(0, wake));
  std::string got;
  uint8_t b;
  while (w->receive(b)) got += char(b);
  EXPECT_EQ(got, "@A");
}

}  // namespace
