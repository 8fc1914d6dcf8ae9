// SPDX-License-Identifier: MIT
// A program of its own on the machine, built like the executable, with both
// ports on `loop` wires and the host's clock: while it waits it only looks at
// memory that interrupt handlers change, as a PC program may. It checks that
// interrupts come on their own. One part per run (the first argument):
//
//   bytes    every byte of paced and queued sends arrives, in order, at
//            2400, 9600 and 38400 baud, with and without the FIFO
//   timing   TMR_Elapsed after 250 ms of computation; COM_Delay(n) against
//            the host clock
//   preempt  over a million bytes at 115,200 baud, handlers preempting
//            Q_Get and Q_Put in the main flow lose and duplicate nothing
//   latency  from a byte's stop bit to the handler having it in the queue:
//            median and 99th percentile (reported, not checked)
//
// Each check prints one line; the exit status is the number of failures.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "com/com.h"
#include "pc/pc.h"
#include "timer/timer.h"

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
  con_printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++g_failures;
}

uint64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Work that never calls into the machine.
void compute_until(uint64_t end_ns) {
  volatile uint32_t x = 1;
  while (host_ns() < end_ns) x = x * 1103515245u + 12345u;
}

uint8_t pattern(uint32_t i) { return uint8_t(i * 7 + i / 251); }

// ---- bytes ------------------------------------------------------------------

const uint16_t kBauds[] = {2400, 9600, 38400};

// The receive queue outgrows the transmit queue: whatever is in flight fits.
bool open_port(int16_t port, uint16_t baud, int16_t mode, int16_t fifo, RxCallback callback = nullptr) {
  if (COM_PortOpen(port, 8192, 2048, mode, callback) != 0) return false;
  if (COM_PortInit(port, baud, 0, 8, 1) != 0) return false;
  COM_SetFifoTrigger(port, fifo);
  COM_SetPaceFactor(port, 1);
  return true;
}

// Waits on memory alone until count bytes are in the queue or the time is
// up; true when they came in the order sent.
bool receive_only_by_memory(int16_t port, const uint8_t* sent, int count, uint64_t give_up_ns) {
  int got = 0;
  bool in_order = true;
  while (got < count && host_ns() < give_up_ns) {
    if (!COM_CharReady(port)) continue;
    in_order &= uint8_t(COM_GetChar(port)) == sent[got];
    ++got;
  }
  con_printf("  %d of %d bytes\n", got, count);
  return got == count && in_order;
}

void bytes_part() {
  char what[160];
  uint8_t text[201];
  const int n = 200;
  for (int i = 0; i < n; ++i) text[i] = uint8_t('!' + pattern(uint32_t(i)) % 90);
  text[n] = 0;
  for (uint16_t baud : kBauds) {
    for (int16_t mode : {TX_PACED, TX_QUEUED}) {
      for (int16_t fifo : {4, 8}) {
        int16_t port = fifo == 8 ? 0 : 1;
        open_port(port, baud, mode, fifo);
        uint64_t char_ns = 10'000'000'000ull / baud;
        COM_PutString(reinterpret_cast<const char*>(text), port);  // paced: returns when the last is in the UART
        snprintf(what, sizeof what, "%u baud, %s send, %s: every byte in order, waiting on memory", baud,
                 mode == TX_PACED ? "paced" : "queued", fifo == 8 ? "COM1, FIFO at 8" : "COM2, FIFO at 4");
        check(receive_only_by_memory(port, text, n, host_ns() + 2 * n * char_ns + 5'000'000'000ull), what);
        COM_PortClose(port);
      }
    }
  }
  // The case as a user first met it: ten bytes, the last two below the trigger.
  open_port(0, 9600, TX_PACED, 8);
  COM_PutString("0123456789", 0);
  check(receive_only_by_memory(0, reinterpret_cast<const uint8_t*>("0123456789"), 10, host_ns() + 5'000'000'000ull),
        "9600 baud, paced, FIFO at 8: ten bytes, the last two by the time-out");
  COM_PortClose(0);
}

// ---- timing -----------------------------------------------------------------

void timing_part() {
  char what[160];
  const uint32_t kTickUs = 54925;
  // Host time is taken beside the timer's own start and reading.
  uint64_t h0 = host_ns();
  TMR_Start();
  compute_until(h0 + 250'000'000);
  uint32_t reading = TMR_Elapsed();
  uint64_t h1 = host_ns();
  double host_us = double(h1 - h0) / 1000.0;
  snprintf(what, sizeof what, "TMR_Elapsed after 250 ms of computation: %u us, host %.0f us (one tick is %u)",
           reading, host_us, kTickUs);
  check(reading + kTickUs >= host_us - 1000 && reading <= host_us + kTickUs, what);

  // A delay never ends early; its shortest of a few tries ends within 1 ms
  // (a single try may be held up by a busy host).
  for (int32_t n : {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000}) {
    uint64_t shortest = UINT64_MAX, longest = 0;
    for (int attempt = 0; attempt < 7; ++attempt) {
      uint64_t t0 = host_ns();
      COM_Delay(n);
      uint64_t d = host_ns() - t0;
      shortest = std::min(shortest, d);
      longest = std::max(longest, d);
    }
    snprintf(what, sizeof what, "COM_Delay(%d): %.1f to %.1f us by the host clock", int(n), double(shortest) / 1000.0,
             double(longest) / 1000.0);
    check(shortest >= uint64_t(n) * 1000 && shortest <= uint64_t(n) * 1000 + 1'000'000, what);
  }
}

// ---- preempt ----------------------------------------------------------------

// COM1: the main flow puts each byte into `expected` (Q_Put) before sending
// it; COM1's receive callback, in the handler, takes it back out (Q_Get) and
// compares. COM2: its handler puts into the receive queue, the main flow
// takes out. Either way a handler lands in the middle of the other side's
// Q_Get or Q_Put as often as the signals fall.
ByteQueue expected;
uint8_t expected_storage[4096];
std::atomic<uint32_t> com1_received{0}, com1_wrong{0};

void com1_callback(uint8_t byte) {
  int16_t want = Q_IsEmpty(&expected) ? -1 : Q_Get(&expected);
  if (want != byte) com1_wrong.fetch_add(1, std::memory_order_relaxed);
  com1_received.fetch_add(1, std::memory_order_relaxed);
}

// The divisor latch at 1: 115,200 baud, past the driver's own table, so a
// million paced bytes take under a minute.
void set_divisor_one(int16_t port) {
  uint16_t base = COM_Ports[port].ioBase;
  pc_disable();
  pc_outb(uint16_t(base + 3), 0x83);
  pc_outb(base, 0x01);
  pc_outb(uint16_t(base + 1), 0x00);
  pc_outb(uint16_t(base + 3), 0x03);
  pc_enable();
}

void preempt_part() {
  const uint32_t kEach = 1u << 19;  // 524,288 bytes a port: over a million in all
  const int16_t kChunk = 64;
  Q_Init(&expected, expected_storage, sizeof expected_storage);
  open_port(0, 38400, TX_QUEUED, 4, com1_callback);
  open_port(1, 38400, TX_QUEUED, 4);
  set_divisor_one(0);
  set_divisor_one(1);
  uint32_t sent[2] = {0, 0}, com2_got = 0, com2_wrong = 0;
  uint8_t chunk[kChunk];
  // Given up only when nothing moves for ten seconds (a lost byte would stall COM1).
  uint64_t progress_at = host_ns();
  uint32_t last = 0;
  while ((com1_received.load() < kEach || com2_got < kEach) && host_ns() < progress_at + 10'000'000'000ull) {
    if (uint32_t now = com1_received.load() + com2_got; now != last) last = now, progress_at = host_ns();
    for (int16_t port = 0; port < 2; ++port) {
      uint32_t& s = sent[port];
      if (s >= kEach || Q_FreeSpace(&COM_State[port].txQueue) < kChunk) continue;
      if (port == 0 && Q_FreeSpace(&expected) < kChunk) continue;
      for (int16_t k = 0; k < kChunk; ++k) {
        chunk[k] = pattern(s + uint32_t(k));
        if (port == 0) Q_Put(&expected, chunk[k]);
      }
      COM_PutBuffer(chunk, port, kChunk);  // fits: the room was there (its result is the first byte, or -2)
      s += kChunk;
    }
    for (int k = 0; k < 256 && COM_CharReady(1); ++k) {  // memory only
      if (uint8_t(COM_GetChar(1)) != pattern(com2_got)) ++com2_wrong;
      ++com2_got;
    }
  }
  char what[160];
  snprintf(what, sizeof what, "COM1: %u of %u bytes, %u wrong, %d left over (main Q_Put, handler Q_Get)",
           com1_received.load(), kEach, com1_wrong.load(), Q_IsEmpty(&expected) ? 0 : 1);
  check(com1_received.load() == kEach && com1_wrong.load() == 0 && Q_IsEmpty(&expected), what);
  snprintf(what, sizeof what, "COM2: %u of %u bytes, %u wrong (handler Q_Put, main Q_Get)", com2_got, kEach,
           com2_wrong);
  check(com2_got == kEach && com2_wrong == 0, what);
  COM_PortClose(0);
  COM_PortClose(1);
}

// ---- latency ----------------------------------------------------------------

// One byte at a time at 38400 on COM1 without FIFO: from the end of its stop
// bit (its send plus one character time) until the main flow, watching only
// the queue, sees it.
void latency_part() {
  const int kSamples = 2000;
  const uint64_t kCharNs = 10'000'000'000ull / 38400;
  open_port(0, 38400, TX_QUEUED, 0);
  std::vector<int64_t> lat;
  lat.reserve(kSamples);
  uint32_t seed = 12345;
  int lost = 0;
  for (int i = 0; i < kSamples; ++i) {
    seed = seed * 1103515245u + 12345u;
    compute_until(host_ns() + 200'000 + (seed >> 8) % 800'000);  // out of step with anything
    uint8_t b = uint8_t(i);
    COM_PutBuffer(&b, 0, 1);
    uint64_t sent = host_ns();
    uint64_t give_up = sent + 1'000'000'000;
    while (!COM_CharReady(0) && host_ns() < give_up) {
    }
    uint64_t seen = host_ns();
    if (!COM_CharReady(0) || uint8_t(COM_GetChar(0)) != b) {
      ++lost;
      continue;
    }
    lat.push_back(int64_t(seen) - int64_t(sent + kCharNs));
  }
  COM_PortClose(0);
  std::sort(lat.begin(), lat.end());
  check(lost == 0 && !lat.empty(), "latency: every byte came back");
  if (lat.empty()) return;
  con_printf("latency: stop bit to queue, %zu bytes: median %.1f us, 99th percentile %.1f us, max %.1f us\n",
             lat.size(), double(lat[lat.size() / 2]) / 1000.0, double(lat[lat.size() * 99 / 100]) / 1000.0,
             double(lat.back()) / 1000.0);
}

}  // namespace

int program_main(int argc, char** argv) {
  const char* part = argc > 1 ? argv[1] : "";
  if (!strcmp(part, "bytes")) bytes_part();
  else if (!strcmp(part, "timing")) timing_part();
  else if (!strcmp(part, "preempt")) preempt_part();
  else if (!strcmp(part, "latency")) latency_part();
  else {
    con_printf("usage: %s bytes|timing|preempt|latency\n", argv[0]);
    return 2;
  }
  return g_failures;
}
