// SPDX-License-Identifier: MIT
// What crosses the UARTs' wires, as events on the machine's clock, on their
// way to the host I/O thread that writes them down (pc/host/capture_writer.h).
//
// Principles of operation:
// - The machine (program thread) is the only producer: a UART records each
//   byte as it enters its receiver or leaves its transmitter, each line
//   setting and modem line change, each overrun and each byte it could not
//   hand to the wire. record() fills one fixed-size slot of a ring allocated
//   up front: no allocation, no system call, never a wait. A full ring counts
//   the events it missed instead.
// - The I/O thread is the only consumer. It is asked to come (a kick) once
//   per batch: the first event after it last emptied the ring raises the
//   flag, and it lowers the flag only when it empties the ring again. A
//   ring that passes half full asks again, to be emptied at once rather
//   than at the batch's time: so a small ring keeps up with fast lines.
// - Events of the two ports are not pushed in time order (a UART catches up
//   on a stretch of wire time at once). The machine publishes a watermark
//   after each sync: no event recorded later can be earlier than it. The
//   consumer sorts by time what lies at or below the watermark.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/chips/wire.h"

namespace pc {

enum class CaptureKind : uint8_t {
  Rx,        // byte: entered the receiver from the wire
  Tx,        // byte: left the transmitter for the wire
  Line,      // value: pack_line() of the new settings
  ModemOut,  // byte: bit 0 DTR, bit 1 RTS
  ModemIn,   // byte: CTS, DSR, RI, DCD as MSR bits 7-4
  Overrun,   // value: bytes the receiver lost
  Dropped,   // value: bytes lost on the way out; byte: a DropReason
  CatchUp,   // value: bytes a receiver took faster than the line after a host stall, or the program
             // took while the machine's clock made one up; extra: the stall, us
};

enum class DropReason : uint8_t { WireRefused, TransmitterFull, LineDown };

struct CaptureEvent {
  uint64_t ns = 0;  // machine clock (monotonic nanoseconds)
  CaptureKind kind = CaptureKind::Rx;
  uint8_t port = 0;  // 0: COM1, 1: COM2
  uint8_t byte = 0;
  uint32_t value = 0;
  uint32_t extra = 0;
};

class CaptureRing {
 public:
  explicit CaptureRing(size_t capacity = 8192) : slots_(round_up(capacity)), mask_(slots_.size() - 1) {}
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  size_t capacity() const { return slots_.size(); }

  // ---- producer (program thread) ----
  void record(const CaptureEvent& e) {
    size_t t = tail_.load(std::memory_order_relaxed);
    size_t fill = t - head_.load(std::memory_order_acquire);
    if (fill == capacity()) {
      missed_.store(missed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
    slots_[t & mask_] = e;
    tail_.store(t + 1, std::memory_order_release);
    if (fill + 1 == capacity() / 2) kick_due_ = true;  // the consumer empties a half-full ring when it comes
    if (kick_due_) return;
    // Pairs with the fence in begin_drain(): either the consumer sees this
    // event or this side sees the flag down.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!asked_.load(std::memory_order_relaxed)) {
      asked_.store(true, std::memory_order_relaxed);
      kick_due_ = true;
    }
  }
  // After a sync: no event recorded from now on is earlier than ns.
  void publish(uint64_t ns) { watermark_.store(ns, std::memory_order_release); }
  // True once per batch: the I/O thread must be woken.
  bool take_kick() {
    bool k = kick_due_;
    kick_due_ = false;
    return k;
  }

  // ---- consumer (I/O thread) ----
  bool asked() const { return asked_.load(std::memory_order_relaxed); }
  bool empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_relaxed); }
  bool half_full() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed) >= capacity() / 2;
  }
  uint64_t watermark() const { return watermark_.load(std::memory_order_acquire); }
  uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }
  // Lowers the flag before looking, so an event recorded after the look
  // raises it again.
  void begin_drain() {
    asked_.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  bool pop(CaptureEvent& e) {
    size_t h = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == h) return false;
    e = slots_[h & mask_];
    head_.store(h + 1, std::memory_order_release);
    return true;
  }

 private:
  static size_t round_up(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }
  std::vector<CaptureEvent> slots_;
  size_t mask_;
  bool kick_due_ = false;  // producer only
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  std::atomic<uint64_t> missed_{0};  // producer writes, consumer reads
  std::atomic<uint64_t> watermark_{0};
  alignas(64) std::atomic<bool> asked_{false};
};

}  // namespace pc
