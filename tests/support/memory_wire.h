// SPDX-License-Identifier: MIT
// A wire whose far end is the test: it feeds bytes in and reads what came
// out, and sees the line settings and modem outputs the UART gives it.
#pragma once

#include <string>
#include <string_view>

#include "pc/chips/wire.h"

namespace pc {

// A wire whose far end is a test: it feeds bytes in and reads what came out.
class MemoryWire : public Wire {
 public:
  void peer_send(std::string_view bytes) {
    for (char c : bytes) rx_.push(uint8_t(c));
  }
  std::string peer_take() {
    std::string out;
    uint8_t b;
    while (tx_.pop(b)) out.push_back(char(b));
    return out;
  }
  void set_line(const LineSettings& s) override { line = s, line_changes++; }
  void set_modem_outputs(bool d, bool r) override { dtr = d, rts = r; }
  uint8_t modem_inputs() const override { return msr_inputs; }
  std::string describe() const override { return "memory"; }
  uint32_t outside_line_changes() const override { return outside_changes; }
  LineSettings outside_line() const override { return outside; }
  // A line chosen outside the program (a tap following its link).
  void choose_line(const LineSettings& s) { outside = s, ++outside_changes; }

  LineSettings line;
  int line_changes = 0;
  bool dtr = false, rts = false;
  uint8_t msr_inputs = kFixedModemInputs;
  LineSettings outside;
  uint32_t outside_changes = 0;
};

}  // namespace pc
