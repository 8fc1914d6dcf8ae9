// SPDX-License-Identifier: MIT
// Playing a capture's received bursts back into the UART at their times.
#include "pc/host/wires/replay_wire.h"

#include <time.h>

#include <algorithm>

namespace pc {

std::unique_ptr<ReplayWire> ReplayWire::open(const std::string& path, int port, uint64_t now_ns, std::string& reason) {
  std::vector<CaptureBurst> bursts;
  bool from_line = false;
  if (!read_capture(path, port, bursts, reason, &from_line)) return nullptr;
  std::string name = "replay:" + path + (port ? ":COM2" : ":COM1");
  return std::unique_ptr<ReplayWire>(new ReplayWire(path, std::move(name), std::move(bursts), from_line ? 0 : now_ns));
}

uint64_t ReplayWire::monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // vDSO: no system call
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Rare (never per byte): the first one starts the playing.
void ReplayWire::set_line(const LineSettings& s) {
  note_line(s);  // the window title shows the line, as for any wire
  let_rx_in();
  uint64_t none = 0;
  if (start_ns_.compare_exchange_strong(none, monotonic_ns(), std::memory_order_release)) note_tx();
}

short ReplayWire::prepare(uint64_t now_ns, uint64_t& wake_at) {
  drop_tx();  // nobody at the far end listens
  uint64_t start = start_ns_.load(std::memory_order_acquire);
  if (played_out() || !start) return 0;
  // A full ring waits for the UART to take bytes back out (it asks for a kick).
  if (!want_rx()) return 0;
  uint64_t due = std::max(start + bursts_[next_].offset_ns, now_ns);
  if (!wake_at || due < wake_at) wake_at = due;
  return 0;
}

bool ReplayWire::service(short, uint64_t now_ns) {
  uint64_t start = start_ns_.load(std::memory_order_acquire);
  if (!start || !line_set()) return false;  // what is due waits for the line
  bool got = false;
  while (!played_out() && start + bursts_[next_].offset_ns <= now_ns) {
    const std::string& bytes = bursts_[next_].bytes;
    while (done_ < bytes.size() && rx_ring().push(uint8_t(bytes[done_]))) ++done_, got = true;
    if (done_ < bytes.size()) break;  // the ring is full: the rest later
    ++next_, done_ = 0;
  }
  return got;
}

}  // namespace pc
