// SPDX-License-Identifier: MIT
// The 8254 interval timer: channel 0 counting down the 1,193,182 Hz clock.
#include "pc/chips/pit.h"

namespace pc {

namespace {
constexpr uint64_t kNsPerS = 1'000'000'000;
}

uint64_t Pit::clock_at(uint64_t now_ns) const {
  uint64_t d = now_ns > start_ns_ ? now_ns - start_ns_ : 0;
  // Split so the product never overflows, however long the machine runs.
  return d / kNsPerS * kHz + d % kNsPerS * kHz / kNsPerS;
}

uint64_t Pit::ns_at(uint64_t clock) const {
  uint64_t r = clock % kHz;
  return start_ns_ + clock / kHz * kNsPerS + (r * kNsPerS + kHz - 1) / kHz;
}

// A count written during counting replaces the reload value at the first
// reload after the write; once that reload is past, it becomes the new period.
void Pit::settle(uint64_t clock) {
  if (!pending_ || !counting_) return;
  int64_t c = int64_t(clock);
  int64_t n = reload_;
  int64_t k = (pending_write_ - load_clock_) / n + 1;  // first reload after the write
  int64_t at = load_clock_ + k * n;
  if (c < at) return;
  ticks_before_ += uint64_t(boundary_tick_ + k - 1);  // the reload at `at` counts from at + 1
  boundary_tick_ = 1;
  load_clock_ = at;
  reload_ = pending_count_;
  pending_ = false;
}

void Pit::load(uint32_t count, int64_t clock) {
  load_clock_ = clock;
  load_end_ns_ = ns_at(uint64_t(clock) + 1);
  reload_ = count;
  boundary_tick_ = 0;
  counting_ = true;
  pending_ = false;
}

uint16_t Pit::count_at(uint64_t now_ns) {
  uint64_t clock = clock_at(now_ns);
  settle(clock);
  if (!counting_) return frozen_;
  int64_t e = int64_t(clock) - load_clock_;
  return uint16_t(reload_ - uint32_t(e % reload_));  // 65536 reads as 0
}

uint64_t Pit::ticks(uint64_t now_ns) {
  uint64_t clock = clock_at(now_ns);
  settle(clock);
  if (!counting_) return ticks_before_;
  int64_t c = int64_t(clock);
  if (c <= load_clock_) return ticks_before_;
  return ticks_before_ + uint64_t(boundary_tick_) + uint64_t((c - load_clock_ - 1) / reload_);
}

uint64_t Pit::next_tick_ns(uint64_t now_ns) {
  uint64_t clock = clock_at(now_ns);
  settle(clock);
  if (!counting_) return UINT64_MAX;
  int64_t c = int64_t(clock);
  int64_t periods = c <= load_clock_ ? (boundary_tick_ ? 0 : 1) : (c - load_clock_ - 1) / reload_ + 1;
  int64_t next = load_clock_ + 1 + periods * reload_;
  if (pending_) {  // the reload that takes the written count comes first, or with it
    int64_t at = load_clock_ + ((pending_write_ - load_clock_) / reload_ + 1) * reload_;
    if (at < next) next = at;
  }
  return ns_at(uint64_t(next));
}

uint8_t Pit::next_read_byte(uint16_t value) {
  bool high = access_ == 2 || (access_ == 3 && read_high_);
  bool last = access_ != 3 || read_high_;
  if (access_ == 3) read_high_ = !read_high_;
  if (last) latched_ = false;
  return uint8_t(high ? value >> 8 : value);
}

uint8_t Pit::read(uint16_t port, uint64_t now_ns) {
  if (port != 0x40) return 0xFF;  // channels 1 and 2 and the control port: nothing to read
  uint16_t value = latched_ ? latch_ : count_at(now_ns);
  return next_read_byte(value);
}

void Pit::write(uint16_t port, uint8_t value, uint64_t now_ns) {
  if (port == 0x43) {
    control(value, now_ns);
  } else if (port == 0x40) {
    count_byte(value, now_ns);
  }
}

void Pit::control(uint8_t value, uint64_t now_ns) {
  int channel = value >> 6;
  if (channel == 3) {  // read-back: only "latch channel 0's count" is honoured
    if ((value & 0x02) && !(value & 0x20)) latch(now_ns);
    return;
  }
  if (channel != 0) return;  // channels 1 and 2 are not modelled
  if ((value & 0x30) == 0) {
    latch(now_ns);
    return;
  }
  // A control word stops the counter until a count is written; the period
  // running so far gives no tick.
  frozen_ = count_at(now_ns);
  ticks_before_ = ticks(now_ns);
  boundary_tick_ = 0;
  counting_ = false;
  pending_ = false;
  latched_ = false;
  read_high_ = write_high_ = false;
  access_ = (value >> 4) & 3;
  mode_ = (value >> 1) & 7;
  if (mode_ > 5) mode_ -= 4;  // 6 and 7 are 2 and 3
}

void Pit::latch(uint64_t now_ns) {
  if (latched_) return;  // a latch not yet read holds
  latch_ = count_at(now_ns);
  latched_ = true;
}

void Pit::count_byte(uint8_t value, uint64_t now_ns) {
  uint32_t count;
  if (access_ == 3) {
    if (!write_high_) {
      write_low_ = value;
      write_high_ = true;
      return;
    }
    write_high_ = false;
    count = uint32_t(write_low_) | uint32_t(value) << 8;
  } else {
    count = access_ == 1 ? value : uint32_t(value) << 8;
  }
  if (count == 0) count = 65536;
  uint64_t clock = clock_at(now_ns);
  if (!counting_) {
    load(count, int64_t(clock));
  } else {
    settle(clock);
    pending_ = true;
    pending_count_ = count;
    pending_write_ = int64_t(clock);
  }
}

}  // namespace pc
