// SPDX-License-Identifier: MIT
// A host serial device (PC_COMn=/dev/...): a USB adapter, a board's UART, the
// slave of someone else's pty. Devices come and go; the wire stays.
//
// Principles of operation:
// - The wire is self-driven (HostWire::prepare()/service()): after the start,
//   the descriptor belongs to the host I/O thread alone, which moves the
//   bytes, applies line settings and DTR/RTS, and polls the modem inputs
//   (TIOCMGET, kModemPollNs apart) while the device answers them.
// - The program's thread only touches atomics: set_line() and
//   set_modem_outputs() store what was programmed and ask for a kick; the I/O
//   thread applies whatever differs from what the device was last given,
//   before it writes the bytes queued after the change (bytes still waiting
//   from before it may go out with it;
//   the UART's pacing keeps that queue short).
// - A hang-up (end of file, EIO, POLLHUP or POLLERR: an adapter pulled, the
//   far end of a pty closed) makes the line go quiet: the descriptor is put
//   back as found and closed, nothing is received, what is sent is dropped
//   by this thread and counted (and told, so a capture records it), and
//   CTS, DSR, RI and DCD read off. The going and the coming
//   back are told (HostWire::tell): the capture records them, the window
//   title shows them, the I/O thread's log reports them after the run.
// - While gone, the wire watches the path's folder with inotify (the nearest
//   folder that exists, when the folder itself went too; udev removes
//   /dev/serial/by-id with the last adapter) for entries made, moved in or
//   changed in mode, and tries the path again on each: opened afresh, so a
//   link is resolved anew. Nothing else wakes it, so an idle monitor with a
//   vanished device sleeps. A path that is there but cannot be taken yet (a
//   hung-up node not yet removed, a mode udev has not set, a lock held by
//   another program) and a host without inotify are tried kRetryNs apart.
// - A pty is the exception: its number is soon another terminal's, so one
//   named by its number (/dev/pts/7) never comes back, and one reached
//   through a link comes back only through a link made anew (socat link=).
// - The device is locked with flock and with a UUCP lock file (LCK..NAME in
//   /var/lock: pc/host/resources/device_lock.h), as the two kinds of serial
//   programs lock a line; the lock file goes with the device and comes back
//   with it.
// - A device taken again gets what it got at the start: the same lock, its
//   settings saved for the way out, raw mode, then the line settings and
//   DTR/RTS last programmed.
#pragma once

#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

class DeviceWire final : public HostWire {
 public:
  static constexpr uint64_t kModemPollNs = 50'000'000;  // 20 Hz, as for every polled line
  static constexpr uint64_t kRetryNs = 1'000'000'000;

  // Opens and takes the device; null with reason on failure.
  static std::unique_ptr<DeviceWire> open(const std::string& path, std::string& reason);
  // A device not there yet: the wire starts gone, watching for the path as
  // for a device unplugged, and takes it when it appears.
  static std::unique_ptr<DeviceWire> awaiting(const std::string& path, uint64_t now_ns);
  ~DeviceWire() override;
  DeviceWire(const DeviceWire&) = delete;
  DeviceWire& operator=(const DeviceWire&) = delete;

  // ---- machine side ----
  void set_line(const LineSettings& s) override;
  void set_modem_outputs(bool dtr, bool rts) override;
  uint8_t modem_inputs() const override { return msr_.load(std::memory_order_relaxed); }

  // ---- host side (I/O thread) ----
  // The device while present; the inotify descriptor while gone.
  int fd() const override { return device_.valid() ? device_.get() : notify_.get(); }
  std::string describe() const override { return path_; }
  bool self_driven() const override { return true; }
  bool plain_rx() const override { return true; }
  short prepare(uint64_t now_ns, uint64_t& wake_at) override;
  bool service(short revents, uint64_t now_ns) override;

  // Any thread: bytes the UART sent while the device was gone; times it came back.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t returns() const { return returns_.load(std::memory_order_relaxed); }
  bool modem_pollable() const override { return pollable_.load(std::memory_order_relaxed); }

 private:
  explicit DeviceWire(std::string path);
  bool take(UniqueFd fd, std::string& reason);
  void hang_up(uint64_t now);
  bool try_again(uint64_t now);
  void watch();
  void unwatch();
  bool folder_changed();
  void apply_settings();
  bool read_in(bool& got);
  bool write_out(size_t limit);
  bool poll_modem_lines();
  void drop_queued(uint64_t now);

  const std::string path_;

  // Shared with the program's thread.
  std::atomic<uint32_t> line_wanted_{0};    // packed LineSettings; 0: never programmed
  std::atomic<uint8_t> outputs_wanted_{0};  // bit 0 DTR, bit 1 RTS, bit 7 set once programmed
  std::atomic<uint8_t> msr_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> returns_{0};

  // I/O thread only (and the start, before that thread runs).
  UniqueFd device_;
  UniqueFd notify_;        // inotify; not valid: slow retries only
  int watch_ = -1;         // the watch on watched_, while gone
  std::string watched_;
  std::string watched_entry_;  // its entry on the way to the path
  termios base_{};  // raw mode of the device now taken; line settings are laid over it
  uint32_t line_applied_ = 0;
  uint8_t outputs_applied_ = 0;
  std::atomic<bool> pollable_{false};  // the device answers TIOCMGET
  uint64_t next_modem_ns_ = 0;
  uint64_t retry_at_ns_ = 0;  // 0: wait for inotify alone
  int lock_slot_ = -1;         // its UUCP lock file while taken (pc/host/resources/device_lock.h)
  bool pty_ = false;           // the device taken is a pty's slave
  bool through_link_ = false;  // reached through a symbolic link, link_ its entry
  struct stat link_{};
};

}  // namespace pc
