// SPDX-License-Identifier: MIT
// The host side of a serial line, as the I/O thread drives it: the Wire the
// UART sees (pc/chips/wire.h), plus what the host side adds to it: nothing
// read before the program sets the line, reading held while the UART's ring
// is full, the events the capture records (the far
// end gone or back, bytes lost on the way out), what the window title shows,
// and the hooks of a wire that drives its own descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "pc/chips/wire.h"

namespace pc {

// What a wire has to tell about itself besides bytes: the far end went away
// or came back, or bytes sent to it were lost on the host side. Told on the
// I/O thread; the capture records it.
// Refused: a tap's device would not take the rate the link was set to.
enum class WireEvent : uint8_t { Connected, Gone, Back, Refused };

class WireEventSink {
 public:
  virtual ~WireEventSink() = default;
  // port: 0 for COM1, 1 for COM2; now_ns: the monotonic clock.
  virtual void wire_event(int port, WireEvent event, uint64_t now_ns) = 0;
  virtual void wire_dropped(int port, uint64_t bytes, uint64_t now_ns) = 0;
  // A device refused a rate in bauds (a tap's device; the line goes on at
  // the rate before).
  virtual void wire_refused(int /*port*/, uint32_t /*bauds*/, uint64_t /*now_ns*/) {}
};

// Reads fd into the free room of ring (which may wrap around it) until the
// room is full or fd holds no more. got is set when bytes came. Returns the
// last read's result: > 0 when it stopped for want of room or bytes, 0 at
// the end of fd, < 0 with errno as read left it.
ssize_t read_into_ring(int fd, ByteRing& ring, bool& got);

// The host side of a wire, as the I/O thread drives it.
class HostWire : public Wire {
 public:
  // Where this wire tells its events (null: nowhere), as port number port.
  // Set before the I/O thread starts.
  void set_event_sink(WireEventSink* sink, int port) { sink_ = sink, sink_port_ = port; }
  // I/O thread: tell the sink, if any.
  void tell(WireEvent event, uint64_t now_ns) {
    note_presence(event != WireEvent::Gone);  // the window title follows
    if (sink_) sink_->wire_event(sink_port_, event, now_ns);
  }
  void tell_dropped(uint64_t bytes, uint64_t now_ns) {
    if (sink_ && bytes) sink_->wire_dropped(sink_port_, bytes, now_ns);
  }
  void tell_refused(uint32_t bauds, uint64_t now_ns) {
    if (sink_) sink_->wire_refused(sink_port_, bauds, now_ns);
  }

  // Resume reading once the UART has taken this much back out of a full ring.
  static constexpr size_t kResumeRoom = 2048;

  // Taking a byte out of a ring the I/O thread found full asks for a kick,
  // so it starts reading the descriptor again.
  bool receive(uint8_t& b) override;

  // I/O thread, before each poll: true when the descriptor is to be read.
  // Nothing is read before the program has set the line (what the peer sent
  // waits in the host's buffers, as if it had started then). Reading stops
  // while the receive ring is full and goes on once the UART has taken
  // kResumeRoom back out (it then asks for a kick).
  bool want_rx();
  // Whether the program has set the line yet: any thread.
  bool line_set() const { return line_set_.load(std::memory_order_acquire); }
  // I/O thread: what waits to be sent is dropped (a line that is down).
  // Returns the bytes dropped.
  size_t drop_tx();

  // I/O thread: re-read the modem inputs. -1 when the device refuses (never
  // asked again), 1 when they changed, 0 otherwise.
  virtual int poll_modem() { return -1; }
  virtual bool modem_pollable() const { return false; }
  // The pty slave path, for the "COM1: /dev/pts/N" line; empty otherwise.
  virtual std::string pty_path() const { return {}; }
  // The file this wire plays from (replay), empty otherwise: no capture may
  // be written into it.
  virtual std::string source_file() const { return {}; }

  // ---- what the window title shows (pc/host/title.h) ----
  // Each change counts once; the title compares the count at every frame.
  // The line last programmed: program thread, from set_line (the first one
  // also lets the wire's input in).
  void note_line(const LineSettings& s);
  // Program thread, from the first set_line: the wire's input may come in
  // now; the I/O thread is asked to look.
  void let_rx_in();
  bool programmed_known() const { return programmed_known_; }
  const LineSettings& programmed() const { return programmed_; }
  // Whether the far end is there: any thread (a connection dropped or made
  // again, a device gone or back); tell() notes it too.
  void note_presence(bool present);
  bool present() const { return present_.load(std::memory_order_relaxed); }
  uint32_t status_changes() const { return status_changes_.load(std::memory_order_acquire); }

  // ---- a line the device would not take ----
  // I/O thread: a device refused the programmed rate (told once as a host
  // problem); the run then ends. Any thread reads it.
  void note_line_refused() { line_refused_.store(true, std::memory_order_relaxed); }
  bool line_refused() const { return line_refused_.load(std::memory_order_relaxed); }
  // I/O thread: whether a refusal was noted since the last call (a tap's
  // device, whose refusal ends nothing), and forget it.
  bool take_line_refused() { return line_refused_.exchange(false, std::memory_order_relaxed); }

  // ---- wires that drive their own descriptor (I/O thread) ----
  // A self-driven wire (a socket that connects, speaks a protocol, keeps
  // timers) moves its own bytes: the I/O thread polls fd() for the events
  // prepare() asks for and calls service() on every turn of its loop. Neither
  // may block.
  virtual bool self_driven() const { return false; }
  // What fd() reads while the far end is there is the line's bytes as they
  // came, nothing of the wire's own (no protocol): a plain read into
  // rx_ring() takes them. The host I/O thread may then let another thread do
  // such a read while it holds the ring (see HostIo::wait_until()).
  virtual bool plain_rx() const { return false; }
  // I/O thread: something still waits to go out to the far end.
  virtual bool has_output() const { return !tx_.empty(); }
  // Before each poll: the events wanted on fd() (0: fd() is not polled);
  // lowers wake_at (0: none yet) to the wire's next deadline.
  virtual short prepare(uint64_t /*now_ns*/, uint64_t& /*wake_at*/) { return 0; }
  // After each poll: revents is what fd() reported (0 when not polled or
  // quiet). True when something came for the machine (bytes, modem lines).
  virtual bool service(short /*revents*/, uint64_t /*now_ns*/) { return false; }

 private:
  bool hold_rx();
  std::atomic<bool> rx_held_{false};
  std::atomic<bool> line_set_{false};
  WireEventSink* sink_ = nullptr;
  int sink_port_ = 0;
  LineSettings programmed_;
  bool programmed_known_ = false;
  std::atomic<bool> present_{true};
  std::atomic<uint32_t> status_changes_{0};
  std::atomic<bool> line_refused_{false};
};

}  // namespace pc
