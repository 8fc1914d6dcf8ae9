// Shared helpers of the driver tests: a clean driver state per test and
// looks into the machine's bus log.
#pragma once

#include <cstdlib>
#include <vector>

#include "com/com.h"
#include "pc/board/machine.h"

namespace crosstap_test {

// The driver's per-port state as at program start (storage given back).
inline void ResetDriver() {
  for (PortState& s : COM_State) {
    free(s.rxBuffer);
    free(s.txBuffer);
    s.rxBuffer = s.txBuffer = nullptr;
    s.rxCallback = nullptr;
    s.fifoPresent = 0;
    s.charTime = 0;
    s.txMode = 0;
    s.paceFactor = 0;
    Q_Init(&s.txQueue, nullptr, 0);
    Q_Init(&s.rxQueue, nullptr, 0);
    s.isrBurst = s.isrIdent = 0;
    s.savedVector = 0;
    s.vectorHooked = 0;
  }
}

// Bytes written to THR by each transmit service: a new group starts at every
// IIR read that reports THRE.
inline std::vector<int> ThreBursts(const std::vector<pc::BusAccess>& log, uint16_t base) {
  std::vector<int> bursts;
  for (const pc::BusAccess& a : log) {
    if (!a.write && a.port == base + 2 && (a.value & 0x0F) == 0x02) bursts.push_back(0);
    if (a.write && a.port == base && !bursts.empty()) bursts.back()++;
  }
  return bursts;
}

// The accesses from the first one that matches (port, value, write) on.
inline std::vector<pc::BusAccess> From(const std::vector<pc::BusAccess>& log, uint16_t port,
                                       uint8_t value, bool write) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].port == port && log[i].value == value && log[i].write == write)
      return std::vector<pc::BusAccess>(log.begin() + long(i), log.end());
  return {};
}

}  // namespace crosstap_test
