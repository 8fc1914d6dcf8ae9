// SPDX-License-Identifier: MIT
// A port set up as the program's driver sets it up, for tests that run a
// handler of their own on the machine: the handler on the port's vector,
// the divisor, 8N1, the FIFO control given, DTR, RTS and OUT2, receive
// interrupts, and the port's IRQ unmasked at the 8259.
#pragma once

#include <cstdint>

#include "pc/pc.h"

namespace driver_port {

inline constexpr uint16_t kBase[2] = {0x3F8, 0x2F8};

// port 0 is COM1 (IRQ 4, vector 0Ch), 1 is COM2 (IRQ 3, vector 0Bh).
inline void open(int port, uint16_t divisor, uint8_t fcr, pc_handler service) {
  const uint16_t base = kBase[port];
  pc_set_vector(uint8_t(port == 0 ? 0x0C : 0x0B), pc_handler_vector(service));
  pc_outb(uint16_t(base + 3), 0x80);  // the divisor latch
  pc_outb(base, uint8_t(divisor));
  pc_outb(uint16_t(base + 1), uint8_t(divisor >> 8));
  pc_outb(uint16_t(base + 3), 0x03);  // 8N1
  pc_outb(uint16_t(base + 2), fcr);
  pc_outb(uint16_t(base + 4), 0x0B);
  pc_outb(uint16_t(base + 1), 0x01);
  pc_outb(0x21, uint8_t(pc_inb(0x21) & (port == 0 ? 0xEF : 0xF7)));
}

}  // namespace driver_port
