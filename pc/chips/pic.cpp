// SPDX-License-Identifier: MIT
// The 8259 interrupt controller: requests, mask, in-service and the EOI.
#include "pc/chips/pic.h"

namespace pc {

uint8_t Pic::read(uint16_t port) const {
  if (port & 1) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic::write_other(uint16_t port, uint8_t value) {
  if (port & 1)
    data(value);
  else
    command(value);
}

void Pic::command(uint8_t value) {
  if (value & 0x10) {  // ICW1: start of initialisation
    irr_ = isr_ = imr_ = 0;
    read_isr_ = false;
    need_icw3_ = !(value & 0x02);  // cascaded
    need_icw4_ = value & 0x01;
    init_step_ = 2;
    return;
  }
  if ((value & 0x18) == 0x08) {  // OCW3: register read select
    if (value & 0x02) read_isr_ = value & 0x01;
    return;
  }
  switch (value >> 5) {  // OCW2
    case 1:  // non-specific EOI
    case 5:  // rotate on non-specific EOI: taken as plain EOI (no rotation)
      end_of_interrupt();
      break;
    case 3:  // specific EOI
    case 7:
      isr_ &= uint8_t(~(1u << (value & 7)));
      break;
    default:  // priority rotation and automatic EOI modes are not modelled
      break;
  }
}

void Pic::data(uint8_t value) {
  if (init_step_ == 2) {  // ICW2: vector base
    base_ = value & 0xF8;
    init_step_ = need_icw3_ ? 3 : need_icw4_ ? 4 : 0;
  } else if (init_step_ == 3) {
    init_step_ = need_icw4_ ? 4 : 0;
  } else if (init_step_ == 4) {
    init_step_ = 0;  // ICW4: 8086 mode assumed
  } else {
    imr_ = value;
  }
}


}  // namespace pc
