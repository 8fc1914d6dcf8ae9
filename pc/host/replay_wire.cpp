#include "pc/host/replay_wire.h"

#include <algorithm>

namespace pc {

std::unique_ptr<ReplayWire> ReplayWire::open(const std::string& path, int port, uint64_t now_ns, std::string& reason) {
  std::vector<CaptureBurst> bursts;
  if (!read_capture(path, port, bursts, reason)) return nullptr;
  std::string name = "replay:" + path + (port ? ":COM2" : ":COM1");
  return std::unique_ptr<ReplayWire>(new ReplayWire(std::move(name), std::move(bursts), now_ns));
}

short ReplayWire::prepare(uint64_t now_ns, uint64_t& wake_at) {
  auto& tx = tx_ring();  // nobody at the far end listens
  while (!tx.empty()) tx.consume(tx.read_span().size());
  if (played_out()) return 0;
  // A full ring waits for the UART to take bytes back out (it asks for a kick).
  if (!want_rx()) return 0;
  uint64_t due = std::max(start_ns_ + bursts_[next_].offset_ns, now_ns);
  if (!wake_at || due < wake_at) wake_at = due;
  return 0;
}

bool ReplayWire::service(short, uint64_t now_ns) {
  bool got = false;
  while (!played_out() && start_ns_ + bursts_[next_].offset_ns <= now_ns) {
    const std::string& bytes = bursts_[next_].bytes;
    while (done_ < bytes.size() && rx_ring().push(uint8_t(bytes[done_]))) ++done_, got = true;
    if (done_ < bytes.size()) break;  // the ring is full: the rest later
    ++next_, done_ = 0;
  }
  return got;
}

}  // namespace pc
