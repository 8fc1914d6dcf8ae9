// SPDX-License-Identifier: MIT
// The receive path inside one process: bytes put on the wire side of a UART
// go through the driver's interrupt handler into its queue, and the
// monitor's turn takes them out onto the text screen's cells. The turn is
// the monitor's own: the key test, then each port's character shown in its
// window (COM1 as hex pairs, COM2 as characters), with the same driver and
// screen calls. Reports bytes a second per port.
//
// Two machines:
// - unpaced (BM_Com1Hex, ...): pacing off, so a handler drains a FIFO-full
//   an interrupt and the machine never steps;
// - paced (BM_Paced...): the path the live monitor runs on a busy line, on a
//   stepped clock: a slice's characters handed over at once, the machine
//   stepping through them at their line times, the handler run for each
//   with the FIFO as the program leaves it, then the monitor's turns with
//   the clock held, as a busy line's hold keeps it. Its host does what the
//   I/O thread does for a busy line: a slice's bytes, the hold at the
//   slice's read and a move of the change count, once a slice.
//
//   path_benchmark [--benchmark_min_time=...]
//   path_benchmark --count com1|com2|both BYTES   the paced case once, for
//                                                 bench/instructions (callgrind)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com/com.h"
#include "pc/board/machine.h"
#include "tests/support/memory_wire.h"
#include "pc/pc.h"

namespace {

struct WindowPos {
  int row = 1, col = 1;
};

void show_com1(WindowPos& pos) {
  char hexText[8];
  scr_window(1, 1, 11, 80);
  scr_set_pos(pos.row, pos.col);
  snprintf(hexText, sizeof hexText, "%2.2X", unsigned(COM_GetChar(0)));
  scr_write(hexText);
  pos.row = scr_row();
  pos.col = scr_col();
}

void show_com2(WindowPos& pos) {
  char charText[2] = {0, 0};
  scr_window(13, 1, 25, 80);
  scr_set_pos(pos.row, pos.col);
  charText[0] = char(COM_GetChar(1));
  if (uint8_t(charText[0]) >= 32) scr_write(charText);
  pos.row = scr_row();
  pos.col = scr_col();
}

// The host of the paced case: no keys, no waits; a busy line's hold and
// the change count, moved by the bench once a slice as the I/O thread does.
struct SliceHost : pc::HostLink {
  pc::ByteRing key_ring{16};
  uint64_t hold = 0;
  std::atomic<uint64_t> count{0};
  void kick() override {}
  void wait_until(uint64_t) override {}
  void start_keyboard() override {}
  pc::ByteRing& keys() override { return key_ring; }
  bool termination_requested() const override { return false; }
  uint64_t hold_ns() const override { return hold; }
  const std::atomic<uint64_t>* changes() const override { return &count; }
  void delivered(uint64_t hold_at) {
    hold = hold_at;
    count.fetch_add(1, std::memory_order_release);
  }
};

// The machine with both ports on memory wires and the monitor's ports open at
// 38400 baud, as after its start; paced: on a stepped clock.
struct Bench {
  bool paced;
  pc::StepClock clock;
  SliceHost host;
  pc::MemoryWire wire[2];
  pc::Machine machine{config()};
  WindowPos top, bottom;

  pc::MachineConfig config() {
    pc::MachineConfig c;
    c.com[0] = &wire[0];
    c.com[1] = &wire[1];
    c.pacing = paced;
    if (paced) c.clock = &clock, c.host = &host;
    return c;
  }

  explicit Bench(bool paced_path = false) : paced(paced_path) {
    scr_clear();
    for (int16_t port = 0; port < 2; ++port) {
      if (COM_PortOpen(port, 4096, 1024, TX_QUEUED, nullptr) < 0 || COM_PortInit(port, 38400, 0, 8, 1) < 0) {
        fprintf(stderr, "path_benchmark: COM%d does not open\n", port + 1);
        exit(1);
      }
    }
  }
  ~Bench() {
    COM_PortClose(0);
    COM_PortClose(1);
  }

  // Feeds count bytes to each chosen port and runs monitor turns until all
  // of them are on the screen.
  void run(bool com1, bool com2, size_t count) {
    size_t fed[2] = {0, 0};
    uint64_t shown[2] = {0, 0};
    uint64_t want[2] = {com1 ? count : 0, com2 ? count : 0};
    while (shown[0] < want[0] || shown[1] < want[1]) {
      for (int p = 0; p < 2; ++p)
        while (fed[p] < want[p] && wire[p].rx_ring().push(uint8_t(33 + fed[p] % 89))) ++fed[p];
      if (con_key_ready()) con_key_read();
      if (COM_CharReady(0)) show_com1(top), ++shown[0];
      if (COM_CharReady(1)) show_com2(bottom), ++shown[1];
    }
  }
  // The paced path, a slice at a time: the slice's characters are on the
  // wire at its start, the clock moves a slice (the sync steps through
  // them, a handler for each), then turns show them with the clock held.
  void run_paced(bool com1, bool com2, size_t count) {
    constexpr uint64_t kSlice = 8'000'000;
    constexpr size_t kPerSlice = 30;  // 38400 baud: 30.7 characters a slice
    size_t fed[2] = {0, 0};
    uint64_t shown[2] = {0, 0};
    uint64_t want[2] = {com1 ? count : 0, com2 ? count : 0};
    while (shown[0] < want[0] || shown[1] < want[1]) {
      for (int p = 0; p < 2; ++p)
        for (size_t n = 0; n < kPerSlice && fed[p] < want[p]; ++n) wire[p].rx_ring().push(uint8_t(33 + fed[p]++ % 89));
      clock.advance_ns(kSlice);
      host.delivered(clock.now_ns());
      for (;;) {
        if (con_key_ready()) con_key_read();
        bool any = false;
        if (COM_CharReady(0)) show_com1(top), ++shown[0], any = true;
        if (COM_CharReady(1)) show_com2(bottom), ++shown[1], any = true;
        if (!any) break;
      }
    }
  }
};

// Less than the driver queue holds: with pacing off the wire hands the UART
// a FIFO-full at every machine entry, faster than one turn shows one byte.
constexpr size_t kBatch = 2048;

void BM_Com1Hex(benchmark::State& state) {
  Bench b;
  for (auto _ : state) b.run(true, false, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch));
}

void BM_Com2Text(benchmark::State& state) {
  Bench b;
  for (auto _ : state) b.run(false, true, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch));
}

// Both ports at once: the rate is per port.
void BM_BothPorts(benchmark::State& state) {
  Bench b;
  for (auto _ : state) b.run(true, true, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch));
  state.SetLabel("bytes/s per port");
}

void BM_PacedCom1Hex(benchmark::State& state) {
  Bench b(true);
  for (auto _ : state) b.run_paced(true, false, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch));
}

void BM_PacedCom2Text(benchmark::State& state) {
  Bench b(true);
  for (auto _ : state) b.run_paced(false, true, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch));
}

void BM_PacedBothPorts(benchmark::State& state) {
  Bench b(true);
  for (auto _ : state) b.run_paced(true, true, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch));
  state.SetLabel("bytes/s per port");
}

BENCHMARK(BM_Com1Hex);
BENCHMARK(BM_Com2Text);
BENCHMARK(BM_BothPorts);
BENCHMARK(BM_PacedCom1Hex);
BENCHMARK(BM_PacedCom2Text);
BENCHMARK(BM_PacedBothPorts);

// The paced case once: a warm-up batch, then count_paced() alone, which a
// callgrind run collects (--toggle-collect), so start-up stays out.
__attribute__((noinline)) void count_paced(Bench& b, bool com1, bool com2, size_t bytes) {
  b.run_paced(com1, com2, bytes);
}

int count_main(const char* which, const char* bytes_arg) {
  bool com1 = !strcmp(which, "com1") || !strcmp(which, "both");
  bool com2 = !strcmp(which, "com2") || !strcmp(which, "both");
  long bytes = atol(bytes_arg);
  if ((!com1 && !com2) || bytes <= 0) {
    fprintf(stderr, "path_benchmark: --count com1|com2|both BYTES\n");
    return 2;
  }
  Bench b(true);
  b.run_paced(com1, com2, kBatch);
  count_paced(b, com1, com2, size_t(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !strcmp(argv[1], "--count")) return count_main(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
