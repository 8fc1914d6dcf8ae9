// What the machine needs of the host around it. The machine (devices, bus,
// interrupt delivery) calls these; the host side (I/O thread, terminal,
// renderer) implements them. Either may be absent in tests.
#pragma once

#include <cstdint>

#include "pc/chips/ring.h"

namespace pc {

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
};

class Display {
 public:
  virtual ~Display() = default;
  // Called at every entry into the machine: draw a frame if one is due.
  virtual void on_sync(uint64_t now_ns) = 0;
  // Draw whatever changed, now (the machine is about to go idle or stop).
  virtual void flush() = 0;
};

}  // namespace pc
