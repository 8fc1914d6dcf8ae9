// SPDX-License-Identifier: MIT
// A tap: the machine sits in a serial link instead of a Y-cable.
//
//   PC_TAP=DEVICE   a pty for the host program to open instead of DEVICE,
//                   joined to DEVICE
//   PC_TAP=A,B      two wires joined: A (a device, pty:PATH, tcp:, rfc2217:)
//                   and B the same
//
// Principles of operation:
// - The two ends are wires of their own (a DeviceWire, a TapPty, a NetWire),
//   driven by the host I/O thread alone, which forwards every byte as soon
//   as it is read: what A sends goes to B, what B sends goes to A, unchanged
//   and in order. Nothing on the way waits for the machine or the screen,
//   and nothing is paced: each end runs at its own speed, as a cable would.
// - Each direction is also fed to one UART, as a Y-cable's two receive lines
//   are: COM1 hears A (the device), COM2 hears B (the program). The UART takes
//   the bytes at the line's rate on the machine's clock out of a deep ring
//   (kFeedBytes), so a burst the host moved at once still reaches the screen
//   and the capture whole. A busy direction's bytes are shown to the UART
//   once a slice, as a busy line's are read (HostIo), so the machine wakes
//   once a slice, not once a read. What the program sends on a tapped port
//   goes nowhere: watching never alters the link.
// - Flow: bytes for A wait while A cannot take them (B is then read no
//   further, so the host program's writes wait as on a real port); bytes for
//   B that B cannot take (the program has closed its pty and its buffer is
//   full) are dropped and counted, as a line with nobody listening loses
//   them. A's going and coming back is its own (DeviceWire, NetWire).
// - Line settings follow the link: when B is the tap's pty and the program
//   changes its settings (seen at once, see TapPty), A is set the same and
//   both UARTs' lines run at that rate and format (Wire::outside_line()).
//   A device that refuses the rate keeps the one before; the program's pty
//   is put back to it, and standard error says so after the run.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pc/host/wires/host_wire.h"

namespace pc {

class TapPty;

// What one UART hears of a tapped link: one direction of it.
class TapPort final : public HostWire {
 public:
  static constexpr size_t kFeedBytes = size_t(1) << 20;  // pages are touched only as bytes come

  explicit TapPort(const HostWire& end)
      : end_(end), modem_(end.modem_inputs()), status_seen_(end.status_changes()) {}

  // ---- machine side ----
  bool send(uint8_t) override { return false; }  // a tap never alters the link it watches
  // Only what the I/O thread has shown (show()) is taken.
  bool receive(uint8_t& b) override {
    if (taken_ == shown_.load(std::memory_order_acquire)) return false;
    ++taken_;
    return feed_.pop(b);
  }
  // Nothing is taken before the program has set the line, as on every wire.
  bool has_input() const override { return line_set() && taken_ != shown_.load(std::memory_order_acquire); }
  void set_line(const LineSettings& s) override { note_line(s); }
  uint8_t modem_inputs() const override { return modem_.load(std::memory_order_relaxed); }
  uint32_t outside_line_changes() const override { return outside_changes_.load(std::memory_order_acquire); }
  LineSettings outside_line() const override;

  std::string describe() const override { return end_.describe(); }

  // ---- I/O thread ----
  // The bytes one direction carried; what does not fit is counted as lost.
  // The UART takes them once shown: the I/O thread shows a busy direction's
  // bytes once a slice, as a busy line is read (HostIo::note_fed()).
  void feed(std::span<const uint8_t> bytes);
  void show() { shown_.store(feed_.pushed(), std::memory_order_release); }
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  // The link's line now runs at s.
  void follow(const LineSettings& s);
  // After the end's services: whether it is there (the title) and its modem
  // lines, kept here for the machine, which reads them at every look at the
  // port. True when either changed.
  bool mirror_end();

 private:
  const HostWire& end_;
  ByteRing feed_{kFeedBytes};
  std::atomic<size_t> shown_{0};  // of feed_'s bytes pushed, those the UART may take
  size_t taken_ = 0;              // machine side: of feed_'s bytes, those taken
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint8_t> modem_;
  uint32_t status_seen_;  // the end's status_changes() as last mirrored
  std::atomic<uint32_t> outside_packed_{0}, outside_rate_{0};
  std::atomic<uint32_t> outside_changes_{0};
};

// A PC_TAP value as read.
struct TapChoice {
  std::string device;  // --tap=DEVICE: the device the program's pty stands for
  std::string ends[2];  // --tap=A,B: the two wires; empty with device set
  bool joined() const { return device.empty(); }
};
struct TapParse {
  TapChoice value;
  std::string error;
  bool ok() const { return error.empty(); }
};
TapParse parse_tap(std::string_view value);

class Tap {
 public:
  // Opens the ends a choice names; null with reason (one line, without the
  // setting's name) on failure.
  static std::unique_ptr<Tap> open(const TapChoice& choice, std::string& reason);
  // A device end made already and a pty of the tap's own for the program
  // (TapPty::open), as --tap=DEVICE joins them.
  static std::unique_ptr<Tap> join(std::unique_ptr<HostWire> device, std::unique_ptr<HostWire> program);
  ~Tap();

  // The wire UART i hears (COM1: A, COM2: B).
  TapPort* port(int i) { return ports_[i].get(); }
  HostWire& end(int i) { return *ends_[i]; }
  // The pty made for the program (--tap=DEVICE), for its path and link; null otherwise.
  HostWire* program_pty() { return joined_ ? nullptr : ends_[1].get(); }
  // Bytes the program's side could not take (it was away), so far.
  uint64_t dropped_to_program() const { return dropped_.load(std::memory_order_relaxed); }
  // Line changes of the program's the device refused, so far.
  uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

  // ---- I/O thread ----
  // Adds the ends' descriptors to a poll set at fds (room for two); returns
  // how many; lowers wake_at to their deadlines.
  int prepare(pollfd* fds, uint64_t now, uint64_t& wake_at);
  // After the poll: moves the bytes; fed[i] tells whether port i's feed got
  // bytes. True when a UART has news besides bytes (an end gone or back,
  // modem lines, the line's settings), to be told at once.
  bool service(const pollfd* fds, uint64_t now, bool fed[2]);

 private:
  Tap(std::unique_ptr<HostWire> a, std::unique_ptr<HostWire> b, bool joined);
  bool forward(int from, uint64_t now);
  void follow_program(uint64_t now);

  std::unique_ptr<HostWire> ends_[2];
  std::unique_ptr<TapPort> ports_[2];
  TapPty* program_ = nullptr;  // ends_[1] when it is a pty the tap made: its settings are followed
  bool joined_ = false;        // --tap=A,B
  int at_[2] = {-1, -1};
  LineSettings line_{};  // the link's line as last followed
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refusals_{0};
};

}  // namespace pc
