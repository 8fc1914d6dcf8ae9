// SPDX-License-Identifier: MIT
// The host wire's share of every wire: the receive gate and hold, and what
// the title shows.
#include "pc/host/wires/host_wire.h"

#include <unistd.h>

namespace pc {

ssize_t read_into_ring(int fd, ByteRing& ring, bool& got) {
  ssize_t n = 1;
  for (int part = 0; part < 2; ++part) {  // the free room may wrap around the ring
    auto room = ring.write_span();
    if (room.empty()) break;
    n = read(fd, room.data(), room.size());
    if (n <= 0) break;
    ring.commit(size_t(n));
    got = true;
    if (size_t(n) < room.size()) break;
  }
  return n;
}

bool HostWire::receive(uint8_t& b) {
  if (!rx_.pop(b)) return false;
  // Pairs with the fence in hold_rx(): either the I/O thread sees the room
  // or this side sees the hold.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (rx_held_.load(std::memory_order_relaxed) && rx_.space() >= kResumeRoom) {
    rx_held_.store(false, std::memory_order_relaxed);
    note_tx();  // the machine kicks the I/O thread after this sync
  }
  return true;
}

bool HostWire::want_rx() {
  if (!line_set()) return false;  // set_line() kicks the I/O thread
  if (rx_.space() == 0) return hold_rx();
  rx_held_.store(false, std::memory_order_relaxed);
  return true;
}

size_t HostWire::drop_tx() {
  size_t dropped = 0;
  while (!tx_.empty()) {
    size_t n = tx_.read_span().size();
    tx_.consume(n);
    dropped += n;
  }
  return dropped;
}

// The receive ring is full, reading stops. True when room appeared meanwhile
// (read on after all).
bool HostWire::hold_rx() {
  rx_held_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (rx_.space() == 0) return false;
  rx_held_.store(false, std::memory_order_relaxed);
  return true;
}

void HostWire::note_line(const LineSettings& s) {
  let_rx_in();
  if (programmed_known_ && s == programmed_) return;
  programmed_ = s;
  programmed_known_ = true;
  status_changes_.fetch_add(1, std::memory_order_release);
}

void HostWire::let_rx_in() {
  if (line_set_.exchange(true, std::memory_order_release)) return;
  note_tx();  // the machine kicks the I/O thread after this sync
}

void HostWire::note_presence(bool present) {
  if (present_.exchange(present, std::memory_order_relaxed) != present)
    status_changes_.fetch_add(1, std::memory_order_release);
}

}  // namespace pc
