// SPDX-License-Identifier: MIT
// Lock-free single-producer single-consumer byte ring.
//
// The host I/O thread and the machine meet only through rings like this one:
// one side only pushes, the other only pops, and each moves only its own
// index. Nothing here allocates after construction or makes a system call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pc {

class ByteRing {
 public:
  // Capacity is rounded up to a power of two.
  // The storage is left uninitialised, so pages that never carry a byte are
  // never touched (a deep ring costs no memory until it fills).
  explicit ByteRing(size_t capacity = 65536)
      : capacity_(round_up(capacity)), buf_(new uint8_t[capacity_]), mask_(capacity_ - 1) {}
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  size_t capacity() const { return capacity_; }

  // Either side: a snapshot, exact for the side that owns the other index.
  size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  bool empty() const { return size() == 0; }
  // Bytes pushed so far (the producer's own count).
  size_t pushed() const { return tail_.load(std::memory_order_relaxed); }
  size_t space() const { return capacity() - size(); }

  // ---- producer side ----
  bool push(uint8_t b) {
    size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == capacity()) return false;
    buf_[t & mask_] = b;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  // Contiguous free space to fill in place, then commit(n).
  std::span<uint8_t> write_span() {
    size_t t = tail_.load(std::memory_order_relaxed);
    size_t free = capacity() - (t - head_.load(std::memory_order_acquire));
    size_t off = t & mask_;
    size_t n = free < capacity() - off ? free : capacity() - off;
    return {buf_.get() + off, n};
  }
  void commit(size_t n) { tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
  // Copies as much as fits; returns the count taken.
  size_t push(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
      auto w = write_span();
      if (w.empty()) break;
      size_t n = w.size() < data.size() - done ? w.size() : data.size() - done;
      for (size_t i = 0; i < n; ++i) w[i] = data[done + i];
      commit(n);
      done += n;
    }
    return done;
  }

  // ---- consumer side ----
  bool pop(uint8_t& b) {
    size_t h = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == h) return false;
    b = buf_[h & mask_];
    head_.store(h + 1, std::memory_order_release);
    return true;
  }
  // Contiguous filled bytes to read in place, then consume(n).
  std::span<const uint8_t> read_span() const {
    size_t h = head_.load(std::memory_order_relaxed);
    size_t used = tail_.load(std::memory_order_acquire) - h;
    size_t off = h & mask_;
    size_t n = used < capacity() - off ? used : capacity() - off;
    return {buf_.get() + off, n};
  }
  void consume(size_t n) { head_.store(head_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

 private:
  static size_t round_up(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace pc
