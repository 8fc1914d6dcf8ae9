// SPDX-License-Identifier: MIT
// Channel 0 of the 8254 interval timer and the BIOS tick count it drives.
//
// Time is counted in whole input clocks of 1,193,182 Hz since the machine
// started (clock_at). Nothing runs periodically: the count and the ticks are
// worked out from the elapsed clocks when someone looks.
//
// Mode 2 (and any other mode) counts N, N-1, ..., 1, reloading N; 0 loads as
// 65536 and reads as 0. A count written after a control word starts a new
// period at once: the clock of the write is the load clock, which shows N,
// as the chip's first clock after a load does; the count goes down from the
// next clock on. (A latch in the load clock reads a whole period to a timer
// that takes N as its end; the machine's bus keeps a program's next access
// out of that clock, see load_clock_end_ns.) The cut-short period gives no
// tick. A count rewritten without a control word takes effect at the next
// reload, whose clock shows the new count in the same way.
//
// Mode 3 is read as if it were mode 2 (a real mode-3 counter steps by two,
// twice per period); the period and the tick rate are the same. The one-shot
// modes (0, 1, 4, 5) are counted as mode 2 too, and BCD counting is not
// modelled. Channels 1 and 2 are absent: their ports read 0xFF.
//
// ticks() counts reloads, each one clock after it happens (the tick handler
// runs just after the counter's output rises). The machine turns them into
// the BIOS tick count lazily, honouring the interrupt flag; no host wake-up
// is ever needed for the tick.
#pragma once

#include <cstdint>

namespace pc {

class Pit {
 public:
  static constexpr uint64_t kHz = 1'193'182;

  explicit Pit(uint64_t start_ns) : start_ns_(start_ns) {}

  uint8_t read(uint16_t port, uint64_t now_ns);
  void write(uint16_t port, uint8_t value, uint64_t now_ns);

  // Reloads of channel 0 (BIOS ticks) since the machine started.
  uint64_t ticks(uint64_t now_ns);
  // The earliest instant after now_ns at which ticks() can be larger, with
  // no write in between; UINT64_MAX while the counter is stopped.
  uint64_t next_tick_ns(uint64_t now_ns);

  // Input clocks since the machine started, and the first instant of a clock.
  uint64_t clock_at(uint64_t now_ns) const;
  uint64_t ns_at(uint64_t clock) const;

  // ---- looks, for tests ----
  int mode() const { return mode_; }
  uint32_t reload() const { return reload_; }
  uint16_t count_at(uint64_t now_ns);  // the live count, as a read would give it
  // The first instant after the clock of the latest count load; 0 before any.
  uint64_t load_clock_end_ns() const { return load_end_ns_; }

 private:
  void settle(uint64_t clock);  // apply a pending count at a reload already passed
  void load(uint32_t count, int64_t clock);
  void control(uint8_t value, uint64_t now_ns);
  void count_byte(uint8_t value, uint64_t now_ns);
  void latch(uint64_t now_ns);
  uint8_t next_read_byte(uint16_t value);

  uint64_t start_ns_;
  // The running period: fictional load clock, reload value and the ticks
  // completed before it (plus one more pending if the load was a reload).
  int64_t load_clock_ = -1;  // one before the write: power-on counts from clock 0
  uint32_t reload_ = 65536;
  uint64_t ticks_before_ = 0;
  int boundary_tick_ = 0;
  bool counting_ = true;
  uint16_t frozen_ = 0;  // the count while stopped by a control word

  int mode_ = 3;
  int access_ = 3;       // 1 low byte, 2 high byte, 3 low then high
  bool write_high_ = false, read_high_ = false;
  uint8_t write_low_ = 0;
  bool pending_ = false;  // a count written without a control word
  uint32_t pending_count_ = 0;
  int64_t pending_write_ = 0;  // clock of that write
  bool latched_ = false;
  uint16_t latch_ = 0;
  uint64_t load_end_ns_ = 0;
};

}  // namespace pc
