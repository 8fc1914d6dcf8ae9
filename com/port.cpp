// SPDX-License-Identifier: MIT
// Driver core: open, close, line setup, FIFO probe, the interrupt handlers
// and the per-byte operations of the monitor.
#include <cstdlib>

#include "com/com.h"
#include "com/uart_regs.h"
#include "pc/pc.h"

const PortDescriptor COM_Ports[2] = {
    {0x3F8, 0xEF, 0x0C},  // COM1, IRQ 4
    {0x2F8, 0xF7, 0x0B},  // COM2, IRQ 3
};

PortState COM_State[2] = {
    {COM_Isr0, nullptr, 0, nullptr, nullptr, 0, 0, 0, {}, {}, 0, 0, 0, 0},
    {COM_Isr1, nullptr, 0, nullptr, nullptr, 0, 0, 0, {}, {}, 0, 0, 0, 0},
};

namespace {

const uint16_t kPicMaskPort = 0x21;
const uint16_t kPicCommandPort = 0x20;
const uint8_t kPicEoi = 0x20;
const int16_t kFifoBurst = 16;  // depth of a 16550A transmit FIFO

struct BaudRow {
  uint16_t baud;
  uint16_t divisor;
  int32_t charTime;
};
const BaudRow kBaudTable[] = {
    {300, 384, 40000}, {1200, 96, 10000}, {2400, 48, 5000}, {4800, 24, 2500},
    {9600, 12, 1250},  {19200, 6, 625},   {38400, 3, 369},
};

const uint8_t kParityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};  // none odd even mark space

// Absent only when LSR, RBR and LCR all read 0xFF, as the bus gives for
// nothing. LSR comes first: a present UART answers there, so RBR is read only
// when nothing answers, and a live port never loses a received byte to it.
bool COM_UartPresent(int16_t port) {
  uint16_t base = COM_Base(port);
  if (pc_inb(base + kLsr) != 0xFF) return true;
  if (pc_inb(base + kRbr) != 0xFF) return true;
  return pc_inb(base + kLcr) != 0xFF;
}

const BaudRow* COM_FindBaud(uint16_t baud) {
  for (const BaudRow& row : kBaudTable)
    if (row.baud == baud) return &row;
  return nullptr;
}

// Out-of-table parity codes give no parity; short word lengths wrap in bits 1-0.
uint8_t COM_LineControl(int16_t parity, int16_t dataBits, int16_t stopBits) {
  uint8_t lcr = uint8_t((dataBits - 5) & 0x03);
  if (stopBits > 1) lcr |= 0x04;
  if (parity >= 0 && parity <= 4) lcr |= kParityBits[parity];
  return lcr;
}

// The handler must not run while offset 0 addresses the divisor latch.
// The caller's interrupt flag is put back as it was.
void COM_WriteDivisorAndLine(uint16_t base, uint16_t divisor, uint8_t lcr) {
  int wasEnabled = pc_interrupts_enabled();
  pc_disable();
  pc_outb(base + kLcr, kLcrDlab);
  pc_outb(base + kDll, uint8_t(divisor % 256));
  pc_outb(base + kDlm, uint8_t(divisor / 256));
  pc_outb(base + kLcr, lcr);
  if (wasEnabled) pc_enable();
}

void COM_IsrReceive(PortState* s, uint16_t base) {
  while (pc_inb(base + kLsr) & kLsrDataReady) {
    uint8_t byte = pc_inb(base + kRbr);
    if (s->rxCallback)
      s->rxCallback(byte);
    else
      Q_Put(&s->rxQueue, byte);  // a full queue drops the byte
  }
}

// A burst fills the transmit FIFO only while one is there and switched on
// (IIR bits 7-6); otherwise one byte per interrupt, so THR is never overrun.
void COM_IsrTransmit(PortState* s, uint16_t base) {
  int16_t limit = (s->fifoPresent && (s->isrIdent & kIirFifosOn) == kIirFifosOn) ? kFifoBurst : 1;
  s->isrBurst = 0;
  while (!Q_IsEmpty(&s->txQueue) && s->isrBurst < limit) {
    pc_outb(base + kThr, uint8_t(Q_Get(&s->txQueue)));
    s->isrBurst++;
  }
}

// Every pending cause in one entry. Entered with interrupts disabled.
void COM_IsrService(int16_t port) {
  PortState* s = &COM_State[port];
  uint16_t base = COM_Base(port);
  for (;;) {
    s->isrIdent = pc_inb(base + kIir);
    if ((s->isrIdent & kIirCause) == 0) break;
    if (s->isrIdent & kIirReceive) COM_IsrReceive(s, base);
    if (s->isrIdent & kIirTransmit) COM_IsrTransmit(s, base);
  }
  pc_enable();
  pc_outb(kPicCommandPort, kPicEoi);
}

}  // namespace

void COM_Isr0() { COM_IsrService(0); }
void COM_Isr1() { COM_IsrService(1); }

// A port that is open (or holds what a failed open allocated) is closed
// first: its storage is given back and its vector restored, so the vector
// saved anew is the one from before the first open, never our own handler.
int16_t COM_PortOpen(int16_t port, int16_t rxSize, int16_t txSize, int16_t txMode,
                     RxCallback callback) {
  PortState* s = &COM_State[port];
  const PortDescriptor* d = &COM_Ports[port];
  if (s->vectorHooked || s->rxBuffer || s->txBuffer) COM_PortClose(port);
  if (!callback) {
    s->rxBuffer = static_cast<uint8_t*>(malloc(size_t(rxSize)));
    if (!s->rxBuffer) return -1;
    Q_Init(&s->rxQueue, s->rxBuffer, rxSize);
  }
  s->txMode = txMode;
  if (txMode == TX_QUEUED) {
    s->txBuffer = static_cast<uint8_t*>(malloc(size_t(txSize)));
    if (!s->txBuffer) return -2;
    Q_Init(&s->txQueue, s->txBuffer, txSize);
  }
  if (!COM_UartPresent(port)) return -1;
  s->rxCallback = callback;
  s->savedVector = pc_get_vector(uint8_t(d->vector));
  pc_set_vector(uint8_t(d->vector), pc_handler_vector(s->isrEntry));
  s->vectorHooked = 1;
  pc_outb(d->ioBase + kMcr, 0x0B);  // DTR, RTS, OUT2
  pc_outb(d->ioBase + kIer, txMode == TX_QUEUED ? 0x03 : 0x01);
  pc_outb(kPicMaskPort, uint8_t(pc_inb(kPicMaskPort) & d->picMask));
  return 0;
}

// IRQ masked first, so the handler never runs on a restored vector or on
// freed storage. Freed storage leaves its queue reading empty, so a late
// poll or a second close touches nothing that is gone.
void COM_PortClose(int16_t port) {
  PortState* s = &COM_State[port];
  const PortDescriptor* d = &COM_Ports[port];
  pc_outb(kPicMaskPort, uint8_t(pc_inb(kPicMaskPort) | uint8_t(~d->picMask)));
  if (s->vectorHooked) {
    pc_set_vector(uint8_t(d->vector), s->savedVector);
    s->vectorHooked = 0;
  }
  if (s->rxBuffer) {
    free(s->rxBuffer);
    s->rxBuffer = nullptr;
    Q_Init(&s->rxQueue, nullptr, 0);
  }
  if (s->txMode == TX_QUEUED && s->txBuffer) {
    free(s->txBuffer);
    s->txBuffer = nullptr;
    Q_Init(&s->txQueue, nullptr, 0);
  }
  s->rxCallback = nullptr;
}

int16_t COM_PortInit(int16_t port, uint16_t baud, int16_t parity, int16_t dataBits,
                     int16_t stopBits) {
  if (port != 0 && port != 1) return -2;
  if (!COM_UartPresent(port)) return -1;
  if (dataBits > 8 || stopBits > 2) return -2;
  PortState* s = &COM_State[port];
  s->fifoPresent = COM_FifoType(port) == 3 ? 1 : 0;
  uint8_t lcr = COM_LineControl(parity, dataBits, stopBits);
  const BaudRow* row = COM_FindBaud(baud);
  if (!row) return -2;
  s->charTime = row->charTime;
  COM_WriteDivisorAndLine(COM_Base(port), row->divisor, lcr);
  return 0;
}

// Writes back the identification byte first read, as the FIFO control value.
int16_t COM_FifoType(int16_t port) {
  uint16_t base = COM_Base(port);
  uint8_t kept = pc_inb(base + kIir);
  pc_outb(base + kFcr, 0xC1);
  uint8_t probed = pc_inb(base + kIir);
  pc_outb(base + kFcr, kept);
  if (probed == 0xFF) return -1;
  return int16_t(probed >> 6);
}

int16_t COM_GetChar(int16_t port) { return Q_Get(&COM_State[port].rxQueue); }

int16_t COM_CharReady(int16_t port) { return Q_IsEmpty(&COM_State[port].rxQueue) == 0 ? 1 : 0; }

void COM_PutChar(uint8_t byte, int16_t port) {
  uint16_t base = COM_Base(port);
  while (!(pc_inb(base + kLsr) & kLsrThre)) {
  }
  pc_outb(base + kThr, byte);
}
