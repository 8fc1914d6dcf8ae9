// SPDX-License-Identifier: MIT
// Shared by the driver tests: a clean driver state per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "com/com.h"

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

// The fixture of the driver's tests: each test starts and ends with the
// driver as at program start.
class CleanDriver : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriver(); }
  void TearDown() override { ResetDriver(); }
};

}  // namespace crosstap_test
