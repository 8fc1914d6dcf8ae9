// SPDX-License-Identifier: MIT
// FIFO and modem-control utilities: direct UART register work, no port state.
#include "com/com.h"
#include "com/uart_regs.h"
#include "pc/pc.h"

namespace {

// The FCR takes the IIR's bits as read, plus one clear bit.
int16_t COM_ClearFifo(int16_t port, uint8_t clearBit) {
  uint8_t value = uint8_t(pc_inb(COM_Base(port) + kIir) | clearBit);
  pc_outb(COM_Base(port) + kFcr, value);
  return value;
}

}  // namespace

// Any level but 4, 8 or 14 (1 included) turns the FIFOs off.
int16_t COM_SetFifoTrigger(int16_t port, int16_t level) {
  uint8_t value = 0x00;
  if (level == 4) value = 0x41;
  if (level == 8) value = 0x81;
  if (level == 14) value = 0xC1;
  pc_outb(COM_Base(port) + kFcr, value);
  return value;
}

int16_t COM_ClearRxFifo(int16_t port) { return COM_ClearFifo(port, 0x02); }

int16_t COM_ClearTxFifo(int16_t port) { return COM_ClearFifo(port, 0x04); }

int16_t COM_CarrierDetect(int16_t port) { return int16_t(pc_inb(COM_Base(port) + kMsr) & 0x80); }

int16_t COM_ModemStatusPort(int16_t port) { return int16_t(COM_Base(port) + kMsr); }

// DTR off for one second; everything else in the MCR as it was found.
int16_t COM_ModemReset(int16_t port) {
  uint16_t mcr = COM_Base(port) + kMcr;
  uint8_t found = pc_inb(mcr);
  pc_outb(mcr, 0x00);
  pc_inb(mcr);
  pc_outb(mcr, 0xFF);
  pc_inb(mcr);
  pc_outb(mcr, uint8_t(found & 0xFE));
  COM_Delay(1000000);
  pc_outb(mcr, uint8_t(found | 0x01));
  return int16_t(found | 0x01);
}
