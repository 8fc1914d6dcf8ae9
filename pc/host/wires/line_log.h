// SPDX-License-Identifier: MIT
// What happened to the lines during a run: a device that went away and came
// back. The I/O thread notes each change; whoever shows them (the report on
// standard error after the run, the terminal's window title) reads them.
//
// Principles of operation:
// - Noting happens on the I/O thread, at a change only (never per byte).
// - generation() is one atomic load: a display may look at it on every frame
//   and take state() or report() (a short lock) only when it moved.
// - Memory is bounded: a line that comes and goes for days keeps its first
//   kKeptPairs and its last kKeptPairs gone/back pairs; the report says how
//   many in between it leaves out.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pc {

class LineLog {
 public:
  static constexpr size_t kKeptPairs = 32;

  struct State {
    bool gone = false;
    time_t since = 0;  // when it went (gone) or last came back; 0: never changed
    std::string what;  // the wire, as its setting named it (/dev/ttyUSB0)
  };

  // I/O thread: the line of COM(port + 1) went (present false) or came back.
  void note(int port, const std::string& what, bool present, time_t when);

  // Any thread: goes up by one at every note().
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Any thread: port 0 (COM1) or 1 (COM2) now.
  State state(int port) const;
  // One line per gone/back pair, oldest first, per port:
  //   COM1: /dev/ttyUSB0 gone at 14:02:11, back at 14:02:19
  //   COM1: /dev/ttyUSB0 gone at 14:05:40, not back
  std::vector<std::string> report() const;

 private:
  struct Pair {
    time_t gone = 0, back = 0;  // back 0: not back (yet)
  };
  struct Port {
    State state;
    std::vector<Pair> first;  // up to kKeptPairs
    std::deque<Pair> last;    // up to kKeptPairs after those
    uint64_t left_out = 0;
  };

  mutable std::mutex mutex_;
  Port ports_[2];
  std::atomic<uint64_t> generation_{0};
};

}  // namespace pc
