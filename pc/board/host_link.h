// SPDX-License-Identifier: MIT
// What the machine needs of the host around it. The machine (devices, bus,
// interrupt delivery) calls these; the host side (I/O thread, terminal,
// renderer) implements them. Either may be absent in tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "pc/chips/ring.h"

namespace pc {

// A busy line is read from the host once a slice, and the machine then
// advances through the slice's characters at their own line times in one
// wake-up. A slice is the renderer's frame interval (half a frame of a
// 60 Hz display): the screen stays within a frame of the wire, and at
// 38400 baud a slice holds some 30 characters a line, so a wake-up serves
// many of them.
inline constexpr uint64_t kSliceNs = 8'000'000;

// What the program's thread and the host I/O thread share so that interrupts
// come on their own. At each exit from the machine the program's thread
// publishes when a device next has a request due; the I/O thread, asleep
// until then, signals the program's thread when host input it delivered is
// more than kGraceNs past, or a device's instant more than a slice past, and
// the program has not been back in the machine since. The signal handler
// enters the machine as a call does.
struct DeliveryShare {
  static constexpr uint64_t kGraceNs = 100'000;
  static constexpr uint64_t kDueGraceNs = kSliceNs;

  // Program thread (and its signal handler).
  std::atomic<uint64_t> exits{0};      // outermost exits from the machine so far
  std::atomic<uint64_t> synced_ns{0};  // the machine's time at the latest exit
  std::atomic<uint64_t> due_ns{0};     // the next request due at that exit; 0: none, or interrupts off
  std::atomic<bool> listening{false};  // interrupts on and a serial IRQ open: host input may raise one
  bool recheck = false;                // the next exit tells the I/O thread again (a wait without its timer)
  bool after_wait = false;             // the program left a wait: its next exit sees to the wait timer

  // I/O thread.
  std::atomic<uint64_t> watch_ns{0};   // when it looks next; 0: not watching; kWaitCovers: see below
  // Not watching because the program was waiting in the machine: leaving the
  // wait arms a timer on the program's thread that stands in for the watch.
  static constexpr uint64_t kWaitCovers = ~uint64_t(0);
  std::atomic<bool> answer{false};     // a signal is on its way: the exit after it wakes this thread
  std::atomic<uint64_t> signals{0};    // signals sent
};

class HostLink {
 public:
  virtual ~HostLink() = default;
  // Wires have new bytes to send or new settings: wake the I/O thread if it sleeps.
  virtual void kick() = 0;
  // Block the program's thread until host input arrives (serial bytes, a key,
  // a signal) or the monotonic clock reaches deadline_ns; 0 means no deadline.
  virtual void wait_until(uint64_t deadline_ns) = 0;
  // Keyboard: start reading the controlling terminal in raw mode (first use).
  virtual void start_keyboard() = 0;
  // PC key bytes decoded from the terminal (the I/O thread produces).
  virtual ByteRing& keys() = 0;
  // A key was taken out of keys(): the host may read the terminal on if it
  // had stopped for want of room.
  virtual void key_taken() {}
  // A SIGTERM, SIGHUP or SIGINT came from outside.
  virtual bool termination_requested() const = 0;
  // The host instant up to which a busy line's input is in its ring: the
  // machine's clock may not pass it, or a character read with the next slice
  // would have to enter the receiver before the machine's present. 0: no line
  // is busy, the machine follows the host's clock. Any thread.
  virtual uint64_t hold_ns() const { return 0; }
  // The state for interrupts on their own; null: delivery only at entries.
  virtual DeliveryShare* delivery() { return nullptr; }
  // A count that moves (release) after anything the host changes that the
  // machine looks at: input on a wire, the hold, modem lines, a line chosen
  // outside, a termination request; an entry that finds it where it was,
  // with nothing of the machine's own due, has nothing to look at (the
  // machine's door). Null: the host cannot tell, every entry looks. Any thread.
  virtual const std::atomic<uint64_t>* changes() const { return nullptr; }
  // The first exit after a wait: with a request due, stand in for the I/O
  // thread's watch for a slice (DeliveryShare::kWaitCovers); with none, no
  // stand-in. Async-signal-safe.
  virtual void left_wait(bool due) { (void)due; }
};

class Display {
 public:
  virtual ~Display() = default;
  // Called at every entry into the machine: draw a frame if one is due.
  virtual void on_sync(uint64_t now_ns) = 0;
  // Draw whatever changed, now (the machine is about to go idle or stop).
  virtual void flush() = 0;
  // When the next frame may go out: now_ns or later while frames are paced,
  // 0 when there is nothing to draw. A display that does not pace says now.
  virtual uint64_t next_frame_ns(uint64_t now_ns) const { return now_ns; }
  // Before this instant on_sync would draw nothing whatever changes (a frame
  // went out a moment ago); 0: ask at every entry.
  virtual uint64_t quiet_until_ns() const { return 0; }
  // The program has left a wait at now_ns (machine clock) and is about to
  // show what woke it: the entries meanwhile draw nothing for up to a frame,
  // so the flush before its next wait sends all of it in one frame.
  virtual void woke(uint64_t now_ns) { (void)now_ns; }
};

}  // namespace pc
