// SPDX-License-Identifier: MIT
// Serial port driver for COM1 (port 0) and COM2 (port 1) on 8250/16450/16550
// UARTs behind the master 8259: byte queues, line setup, interrupt handlers
// for receiving and sending, polled, queued and paced sending, FIFO and
// modem-control utilities. Results are 16-bit signed: 0 or more is success,
// -1 no UART (or no receive memory, or an empty queue), -2 a bad argument,
// a full queue or no transmit memory.
#pragma once

#include <cstdint>

#include "com/queue.h"

enum : int16_t { TX_QUEUED = 1, TX_PACED = 2 };

// The fixed table of the two ports.
struct PortDescriptor {
  uint16_t ioBase;   // UART I/O base address
  uint16_t picMask;  // 8259 mask byte with the port's IRQ bit clear
  uint16_t vector;   // interrupt vector number
};
extern const PortDescriptor COM_Ports[2];

using RxCallback = void (*)(uint8_t byte);

// Per-port driver state, zero at program start except isrEntry.
struct PortState {
  void (*isrEntry)();      // COM_Isr0 or COM_Isr1; fixed
  RxCallback rxCallback;   // null: received bytes go to rxQueue
  int16_t fifoPresent;     // 1 when the FIFO probe found a working FIFO
  uint8_t* txBuffer;       // storage of txQueue (TX_QUEUED only)
  uint8_t* rxBuffer;       // storage of rxQueue (no callback only)
  int32_t charTime;        // microseconds per character at the set baud rate
  int16_t txMode;          // TX_QUEUED, TX_PACED or anything else
  int16_t paceFactor;      // multiplier of charTime for paced sending
  ByteQueue txQueue;
  ByteQueue rxQueue;
  int16_t isrBurst;        // bytes written in the current transmit service
  int16_t isrIdent;        // last interrupt identification byte read
  uint32_t savedVector;    // the vector as it was before COM_PortOpen
  int16_t vectorHooked;    // 1 while the vector points at isrEntry
};
extern PortState COM_State[2];

// ---- Core ----
int16_t COM_PortOpen(int16_t port, int16_t rxSize, int16_t txSize, int16_t txMode,
                     RxCallback callback);
void COM_PortClose(int16_t port);
int16_t COM_PortInit(int16_t port, uint16_t baud, int16_t parity, int16_t dataBits,
                     int16_t stopBits);
int16_t COM_FifoType(int16_t port);
int16_t COM_GetChar(int16_t port);
int16_t COM_CharReady(int16_t port);
void COM_PutChar(uint8_t byte, int16_t port);
void COM_Isr0();
void COM_Isr1();

// ---- Queued and paced sending ----
int16_t COM_SetPaceFactor(int16_t port, int16_t factor);
int16_t COM_PutString(const char* text, int16_t port);
int16_t COM_PutBuffer(const uint8_t* data, int16_t port, int16_t count);

// ---- FIFO and modem-control utilities ----
int16_t COM_SetFifoTrigger(int16_t port, int16_t level);
int16_t COM_ClearRxFifo(int16_t port);
int16_t COM_ClearTxFifo(int16_t port);
int16_t COM_CarrierDetect(int16_t port);
int16_t COM_ModemStatusPort(int16_t port);
int16_t COM_ModemReset(int16_t port);

// ---- Busy-wait delay (built on the interval timer in timer/) ----
void COM_Delay(int32_t microseconds);
