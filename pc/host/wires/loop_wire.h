// SPDX-License-Identifier: MIT
// A loopback plug as a COM port's wire (PC_COMn=loop).
#pragma once

#include <string>

#include "pc/host/wires/host_wire.h"

namespace pc {

// A loopback plug: what is sent comes back, RTS drives CTS, DTR drives DSR
// and DCD. Entirely on the program's thread: nothing for the I/O thread.
class LoopWire : public HostWire {
 public:
  bool send(uint8_t b) override { return rx_.push(b); }
  void set_line(const LineSettings& s) override { note_line(s); }
  void set_modem_outputs(bool dtr, bool rts) override { dtr_ = dtr, rts_ = rts; }
  uint8_t modem_inputs() const override {
    return uint8_t((rts_ ? kMsrCts : 0) | (dtr_ ? kMsrDsr | kMsrDcd : 0));
  }
  std::string describe() const override { return "loop"; }

 private:
  bool dtr_ = false, rts_ = false;
};

}  // namespace pc
