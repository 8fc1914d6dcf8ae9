// SPDX-License-Identifier: MIT
// The pty a tap gives the host program to open instead of its device
// (--tap=DEVICE), and a pty:PATH end of a tap between two wires.
//
// Principles of operation:
// - Bytes move through the master; the slave is held open for the whole run,
//   so the program may close and open it again at will and the master never
//   sees a hang-up. What the far end sends while the program has it closed
//   waits in the pty, as it would in a device's driver.
// - The master is in packet mode (TIOCPKT) and the slave's local modes carry
//   EXTPROC: then every change the program makes to the slave's settings is
//   told on the master at once, as a status byte of its own (TIOCPKT_IOCTL),
//   in the same poll that carries the data. No timer is needed: an idle tap
//   sleeps. A program that clears EXTPROC is still told (the kernel looks at
//   the old settings as well as the new), and EXTPROC is put back after each
//   change that dropped it. For a raw line (every serial program's mode)
//   EXTPROC changes nothing; in canonical mode it leaves line editing to
//   the program.
// - Linux keeps a pty at 8 data bits without parity whatever it is asked for:
//   the rate and the stop bits a program sets are seen, its data bits and
//   parity are not (they read back as 8 and none).
// - Like every wire here it is self-driven on the host I/O thread
//   (HostWire::prepare()/service()): read as soon as the program writes,
//   written as soon as the far end's bytes are queued.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

class TapPty final : public HostWire {
 public:
  // A new pty in raw mode with a link to its slave (empty: none); null with
  // reason on failure.
  static std::unique_ptr<TapPty> open(const std::string& link, std::string& reason);
  ~TapPty() override;
  TapPty(const TapPty&) = delete;
  TapPty& operator=(const TapPty&) = delete;

  int fd() const override { return master_.get(); }
  std::string describe() const override { return link_.empty() ? name_ : link_; }
  std::string pty_path() const override { return name_; }
  bool self_driven() const override { return true; }
  bool plain_rx() const override { return false; }  // a status byte leads every read
  short prepare(uint64_t now_ns, uint64_t& wake_at) override;
  bool service(short revents, uint64_t now_ns) override;

  // I/O thread: the settings the program gave the slave changed since the
  // last call (the first call after the start tells the settings found).
  bool take_settings_change() {
    bool c = settings_changed_;
    settings_changed_ = false;
    return c;
  }
  // The slave's line as the program set it: rate (any, through termios2;
  // 0 for B0, the hang-up a program asks for with it), stop bits; data bits
  // and parity as the pty keeps them.
  LineSettings settings() const;
  // Puts the slave's rate back to bauds (a device refused the program's).
  void set_rate(unsigned bauds);

 private:
  TapPty(UniqueFd master, UniqueFd slave, std::string name);
  bool read_in();
  bool write_out();
  void look_at_settings();

  UniqueFd master_, slave_;
  std::string name_, link_;
  termios seen_{};
  unsigned seen_bauds_ = 0;
  bool settings_changed_ = true;
  uint8_t buf_[4097];  // one packet: the status byte, then data
};

}  // namespace pc
