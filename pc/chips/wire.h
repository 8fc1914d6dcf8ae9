// SPDX-License-Identifier: MIT
// A serial line as the UART sees it: bytes out, bytes in, line settings and
// modem lines. What is at the far end (a pty, a host tty, a socket, a plug)
// is the wire's own business.
//
// Threads: send/receive/set_line/set_modem_outputs/modem_inputs are called by
// the machine on the program's thread. The host side of a wire (its fd and
// the rings' other ends) belongs to the host I/O thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pc/chips/ring.h"

namespace pc {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

// What the program has programmed into the UART, in line terms.
struct LineSettings {
  uint16_t divisor = 12;  // 0 is taken as 65536
  int data_bits = 8;      // 5..8
  Parity parity = Parity::None;
  int stop_bits = 1;      // 1 or 2 (1.5 for 5 data bits is reported as 2)
  bool break_on = false;  // LCR bit 6
  // Not a register: the UART's clock as a multiple of 1.8432 MHz (1..64),
  // as the port was built. The line runs that much faster than the divisor says.
  uint8_t clock = 1;
  // Not a register either: a rate in bauds the line runs at whatever the
  // divisor says (a tap following the link it watches); 0: none.
  uint32_t rate = 0;

  // Bauds on the line: the rate given, else 115200 x clock / divisor.
  double baud() const { return rate ? double(rate) : 115200.0 * clock / (divisor ? divisor : 65536); }
  // Half bits of one character on the wire: start + data + parity + stop,
  // the UART's "two" stop bits at 5 data bits being one and a half.
  int frame_half_bits() const {
    int stop = stop_bits == 1 ? 2 : data_bits == 5 ? 3 : 4;
    return 2 * (1 + data_bits + (parity == Parity::None ? 0 : 1)) + stop;
  }
  // One character's time on the line, in nanoseconds.
  uint64_t char_ns() const {
    if (rate) return uint64_t(frame_half_bits()) * 500'000'000 / rate;
    return uint64_t(frame_half_bits()) * (divisor ? divisor : 65536) * 500'000'000 / (115200 * uint64_t(clock));
  }
  bool operator==(const LineSettings&) const = default;
};

// LineSettings in one word: a single store hands them from the program's
// thread to the I/O thread, and a capture row carries them. Divisor, data
// bits, parity, stop bits, break, clock multiple; or, for a line with a rate
// of its own (LineSettings::rate, bit 30 set), that rate (up to 4,194,303
// bauds) in the divisor's and the clock's bits.
// Bit 31 is always set: 0 stands for "never programmed".
constexpr uint32_t kPackedLineSet = 0x8000'0000u;
constexpr uint32_t kPackedLineRate = 1u << 30;
constexpr uint32_t kPackedLineBreak = 1u << 22;
constexpr int kPackedLineClockShift = 23;  // 6 bits: the clock multiple less one
constexpr uint32_t kPackedLineFormat = kPackedLineSet | kPackedLineRate | (kPackedLineBreak - 1) |
                                       63u << kPackedLineClockShift;  // all but break

inline uint32_t pack_line(const LineSettings& s) {
  uint32_t format = kPackedLineSet | uint32_t(s.data_bits - 5) << 16 | uint32_t(s.parity) << 18 |
                    uint32_t(s.stop_bits == 2) << 21 | (s.break_on ? kPackedLineBreak : 0);
  if (s.rate) {
    uint32_t r = s.rate < (1u << 22) ? s.rate : (1u << 22) - 1;
    return format | kPackedLineRate | (r & 0xFFFF) | (r >> 16) << kPackedLineClockShift;
  }
  return format | s.divisor | uint32_t((s.clock - 1) & 63) << kPackedLineClockShift;
}

inline LineSettings unpack_line(uint32_t v) {
  LineSettings s;
  s.data_bits = 5 + int((v >> 16) & 3);
  s.parity = Parity((v >> 18) & 7);
  s.stop_bits = (v >> 21) & 1 ? 2 : 1;
  s.break_on = v & kPackedLineBreak;
  if (v & kPackedLineRate) {
    s.rate = (v & 0xFFFF) | (v >> kPackedLineClockShift & 63) << 16;
    return s;
  }
  s.divisor = uint16_t(v);
  s.clock = uint8_t((v >> kPackedLineClockShift & 63) + 1);
  return s;
}

// Modem status inputs, as MSR bits 7-4.
enum : uint8_t { kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80 };
// What a line without modem lines shows: carrier, DSR and CTS on.
inline constexpr uint8_t kFixedModemInputs = kMsrCts | kMsrDsr | kMsrDcd;

class Wire {
 public:
  virtual ~Wire() = default;

  // ---- machine side (program thread) ----
  // A character has left the UART's shift register. False when the far end
  // had no room and the byte was lost (as on a line with nobody listening).
  virtual bool send(uint8_t b) {
    note_tx();
    return tx_.push(b);
  }
  // The next character waiting at the UART's receiver, if any.
  virtual bool receive(uint8_t& b) { return rx_.pop(b); }
  virtual bool has_input() const { return !rx_.empty(); }
  // Called when the programmed line changes (after the divisor latch closes).
  virtual void set_line(const LineSettings&) {}
  // DTR and RTS as MCR drives them (both false while in loopback).
  virtual void set_modem_outputs(bool /*dtr*/, bool /*rts*/) {}
  // CTS, DSR, RI and DCD as MSR bits 7-4; kFixedModemInputs on a wire
  // without modem lines.
  virtual uint8_t modem_inputs() const { return kFixedModemInputs; }
  // A line chosen outside the program (a tap following the link it watches):
  // its rate, data bits, parity and stop bits are the line's, whatever the
  // registers say (they stay as programmed). The count moves with every
  // change; 0: none was ever chosen. Any thread.
  virtual uint32_t outside_line_changes() const { return 0; }
  virtual LineSettings outside_line() const { return {}; }
  // True when bytes were sent since the last call: the host side needs a kick.
  bool take_tx_pending() {
    bool p = tx_pending_;
    tx_pending_ = false;
    return p;
  }

  // ---- host side (I/O thread) ----
  virtual int fd() const { return -1; }  // -1: nothing for the I/O thread to poll
  virtual std::string describe() const = 0;

  ByteRing& rx_ring() { return rx_; }  // host -> UART
  ByteRing& tx_ring() { return tx_; }  // UART -> host

 protected:
  void note_tx() { tx_pending_ = true; }
  ByteRing rx_{4096};  // small: a flooding peer is held back by the wire, not by a deep buffer
  ByteRing tx_{65536};
  bool tx_pending_ = false;
};

}  // namespace pc
