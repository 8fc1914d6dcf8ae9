// UART registers by offset from a port's ioBase, for the driver's own files.
#pragma once

#include <cstdint>

#include "com/com.h"

enum : uint16_t {
  kRbr = 0, kThr = 0, kDll = 0, kIer = 1, kDlm = 1, kIir = 2, kFcr = 2,
  kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6
};

inline uint16_t COM_Base(int16_t port) { return COM_Ports[port].ioBase; }
