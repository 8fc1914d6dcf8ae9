// SPDX-License-Identifier: MIT
// A new pseudo-terminal as a COM port's wire (PC_COMn=pty, pty:PATH).
//
// Principles of operation:
// - Bytes move through the master; the line is programmed on the slave, which
//   the wire holds open for the whole run. Holding it open means a peer may
//   open and close the slave at will: the master never sees a hang-up, so the
//   I/O thread never spins on one.
// - A pty has no modem lines: it shows the fixed Wire default. Line settings
//   are applied on the program's thread when the UART reports a change (rare:
//   never per byte).
// - The slave's settings are registered (pc/host/resources/restore.h) so they
//   are put back on every way out; so is the link made to it.
#pragma once

#include <memory>
#include <string>

#include <termios.h>

#include "pc/host/resources/unique_fd.h"
#include "pc/host/wires/host_wire.h"

namespace pc {

// A pty: bytes through the master, line settings on the slave held open.
class PtyWire : public HostWire {
 public:
  PtyWire(UniqueFd master, UniqueFd slave, std::string name);
  ~PtyWire() override;

  void set_line(const LineSettings& s) override;

  int fd() const override { return io_.get(); }
  bool plain_rx() const override { return true; }
  std::string describe() const override { return name_; }
  std::string pty_path() const override { return name_; }
  int line_fd() const { return line_.get(); }
  // The link made to the slave (pty:PATH); removed with the wire.
  void own_link(std::string path) { link_ = std::move(path); }
  const std::string& link() const { return link_; }

 private:
  void take_line();

  UniqueFd io_, line_;  // the master, the slave
  std::string link_;
  std::string name_;
  termios base_{};  // raw mode; line settings are laid over it
};

// Clears the way for a link at link to the pty own_pty: nothing there, a
// link that leads nowhere or to own_pty (a leftover) is fine; anything else
// is someone's (reason says what).
bool clear_stale_link(const std::string& link, const char* own_pty, std::string& reason);

// A new pty, raw, with an optional link to its slave (empty: none).
std::unique_ptr<PtyWire> open_pty(const std::string& link, std::string& reason);

}  // namespace pc
