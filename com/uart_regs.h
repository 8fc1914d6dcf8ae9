// SPDX-License-Identifier: MIT
// UART registers by offset from a port's ioBase, for the driver's own files.
#pragma once

#include <cstdint>

#include "com/com.h"

enum : uint16_t {
  kRbr = 0, kThr = 0, kDll = 0, kIer = 1, kDlm = 1, kIir = 2, kFcr = 2,
  kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6
};

// The register bits the driver tests.
enum : uint8_t {
  kIirCause = 0x0E,     // bits 3-1; 0 once only modem status (or nothing) is left
  kIirReceive = 0x0C,   // received data (bit 2) or character time-out (bit 3)
  kIirTransmit = 0x02,  // transmit holding register empty
  kIirFifosOn = 0xC0,   // bits 7-6: FIFOs there and switched on
};
enum : uint8_t { kLsrDataReady = 0x01, kLsrThre = 0x20 };
enum : uint8_t { kLcrDlab = 0x80 };

inline uint16_t COM_Base(int16_t port) { return COM_Ports[port].ioBase; }
