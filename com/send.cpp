// SPDX-License-Identifier: MIT
// Queued and paced sending of strings and counted buffers.
//
// Queued: with interrupts disabled across the empty test, the append and the
// direct send of the first byte, the transmit handler cannot empty the queue
// in between; so the bytes of one call leave in order, bytes appended to a
// queue the handler has just emptied still go out, and a send on an idle line
// starts the transmit interrupts. A call that does not fit is refused whole.
// The wait for the holding register before that direct send can last many
// character times, so it runs with the interrupt flag as found: the other
// port's receive interrupts go on meanwhile.
#include <cstring>

#include "com/com.h"
#include "com/uart_regs.h"
#include "pc/pc.h"

namespace {

// The direct-send result: the byte as a signed 8-bit value, widened.
int16_t COM_Widen(uint8_t byte) { return int16_t(int8_t(byte)); }

// Returns with interrupts disabled once the queue is busy (the handler
// sends it) or idle with the holding register empty; true when idle. The
// wait for the holding register runs with the interrupt flag as found.
bool COM_HoldForAppend(PortState* s, uint16_t base, int wasEnabled) {
  for (;;) {
    pc_disable();
    if (!Q_IsEmpty(&s->txQueue)) return false;
    if (pc_inb(base + kLsr) & kLsrThre) return true;
    if (wasEnabled) pc_enable();
    while (!(pc_inb(base + kLsr) & kLsrThre)) {
    }
  }
}

// Appends all count bytes, or on an idle queue all but the first and sends
// that one directly. Refuses the whole call with -2 when the bytes do not fit.
int16_t COM_QueueBytes(PortState* s, const uint8_t* data, size_t count, int16_t port) {
  int16_t result = -2;
  int wasEnabled = pc_interrupts_enabled();
  bool idle = COM_HoldForAppend(s, COM_Base(port), wasEnabled);
  size_t queued = idle ? count - 1 : count;
  int16_t free = Q_FreeSpace(&s->txQueue);
  if (free >= 0 && queued <= size_t(free)) {
    Q_PutBlock(&s->txQueue, data + (idle ? 1 : 0), int16_t(queued));
    result = 1;
    if (idle) {
      pc_outb(COM_Base(port) + kThr, data[0]);
      result = COM_Widen(data[0]);
    }
  }
  if (wasEnabled) pc_enable();
  return result;
}

// Pause and factor are read afresh for every byte; the pause comes first.
int16_t COM_PacedBytes(PortState* s, const uint8_t* data, size_t count, int16_t port) {
  for (size_t i = 0; i < count; ++i) {
    COM_Delay(int32_t(s->paceFactor) * s->charTime);
    COM_PutChar(data[i], port);
  }
  return COM_Widen(data[count - 1]);
}

// Nothing to send, or a port in neither mode: 0.
int16_t COM_SendBytes(const uint8_t* data, size_t count, int16_t port) {
  PortState* s = &COM_State[port];
  if (count == 0) return 0;
  if (s->txMode == TX_QUEUED) return COM_QueueBytes(s, data, count, port);
  if (s->txMode == TX_PACED) return COM_PacedBytes(s, data, count, port);
  return 0;
}

}  // namespace

int16_t COM_SetPaceFactor(int16_t port, int16_t factor) {
  COM_State[port].paceFactor = factor;
  return factor;
}

int16_t COM_PutString(const char* text, int16_t port) {
  return COM_SendBytes(reinterpret_cast<const uint8_t*>(text), strlen(text), port);
}

int16_t COM_PutBuffer(const uint8_t* data, int16_t port, int16_t count) {
  return COM_SendBytes(data, count > 0 ? size_t(count) : 0, port);
}
