// SPDX-License-Identifier: MIT
// The master 8259 interrupt controller as a PC uses it: edge-triggered
// requests, fixed priority (IRQ 0 highest), fully nested, vector = base + IRQ.
//
// A request is latched in IRR on a rising edge of its line and withdrawn if
// the line falls again before it is acknowledged. A masked request stays in
// IRR and is delivered once unmasked. Reads of 0x20 give IRR or ISR as OCW3
// last selected (IRR after reset); reads of 0x21 give IMR.
//
// At power-on the IMR is 0xB8, as a PC BIOS leaves it: the timer, keyboard,
// cascade and floppy lines (0, 1, 2, 6) open; IRQ 3, 4, 5 and 7 masked.
#pragma once

#include <cstdint>

namespace pc {

class Pic {
 public:
  static constexpr uint8_t kPowerOnMask = 0xB8;

  uint8_t read(uint16_t port) const;
  // A handler's non-specific EOI (OCW2 0x20) inline: one a character.
  void write(uint16_t port, uint8_t value) {
    if (!(port & 1) && value == 0x20) return end_of_interrupt();
    write_other(port, value);
  }

  // The level of a device's request line (at every entry: kept inline).
  void set_line(int irq, bool high) {
    uint8_t bit = uint8_t(1u << irq);
    if (high && !(lines_ & bit)) irr_ |= bit;  // rising edge
    if (!high) irr_ &= uint8_t(~bit);         // withdrawn before acknowledge
    lines_ = high ? uint8_t(lines_ | bit) : uint8_t(lines_ & ~bit);
  }
  // The IRQ the CPU would be interrupted for now, or -1: the lowest set bit
  // of the unmasked requests, if above everything in service.
  int deliverable() const {
    uint8_t req = uint8_t(irr_ & ~imr_);
    if (!req) return -1;
    int r = __builtin_ctz(req);
    if (isr_ && r >= __builtin_ctz(isr_)) return -1;
    return r;
  }
  // Interrupt acknowledge: the request goes in service.
  void acknowledge(int irq) {
    uint8_t bit = uint8_t(1u << irq);
    isr_ |= bit;
    irr_ &= uint8_t(~bit);
  }
  uint8_t vector(int irq) const { return uint8_t(base_ + irq); }

  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }

 private:
  // The highest priority in service ends.
  void end_of_interrupt() {
    if (isr_) isr_ &= uint8_t(isr_ - 1);  // its lowest set bit
  }
  void write_other(uint16_t port, uint8_t value);
  void command(uint8_t value);
  void data(uint8_t value);

  uint8_t irr_ = 0, isr_ = 0, imr_ = kPowerOnMask;
  uint8_t lines_ = 0;
  uint8_t base_ = 0x08;
  bool read_isr_ = false;
  int init_step_ = 0;  // ICW2..ICW4 still expected on 0x21 after an ICW1
  bool need_icw3_ = false, need_icw4_ = false;
};

}  // namespace pc
