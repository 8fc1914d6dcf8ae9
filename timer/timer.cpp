// SPDX-License-Identifier: MIT
// Interval timer: the position within a channel-0 period (0.8381 us per PIT
// clock) plus whole BIOS ticks (54.925 ms each), all in 16-bit arithmetic:
// 16 x 16 -> 32-bit products and 32 / 16-bit divisions.
#include "timer/timer.h"

#include "com/com.h"  // COM_Delay
#include "pc/pc.h"

namespace {

const uint16_t kPitData0 = 0x40;
const uint16_t kPitCommand = 0x43;
const uint8_t kPitChannel0Mode2 = 0x34;  // channel 0, low then high byte, mode 2, binary
const uint8_t kPitLatch0 = 0x00;
const uint16_t kBiosTicks = 0x6C;
const uint16_t kReadingOffset = 67;  // subtracted from every reading; floor of U at N = 0

uint16_t startTick;

// Microseconds of D PIT clocks, rounded half up: D * 8381 / 10000.
uint16_t TMR_SubTick(uint16_t d) {
  uint32_t product = uint32_t(d) * 8381u;
  uint16_t u = uint16_t(product / 10000u);
  if (uint16_t(product % 10000u) >= 5000) u++;
  return u;
}

}  // namespace

void TMR_Start() {
  pc_outb(kPitCommand, kPitChannel0Mode2);
  pc_outb(kPitData0, 0x00);
  pc_outb(kPitData0, 0x00);  // count 0 = 65,536; a new period begins now
  startTick = pc_bios_word(kBiosTicks);
}

// Latch and tick word are read with interrupts off, so the tick handler
// cannot move the count between them.
uint32_t TMR_Elapsed() {
  pc_disable();
  pc_outb(kPitCommand, kPitLatch0);
  uint8_t low = pc_inb(kPitData0);
  uint8_t high = pc_inb(kPitData0);
  uint16_t d = uint16_t(65535u - uint16_t(low | (high << 8)));
  uint16_t u = TMR_SubTick(d);
  uint16_t now = pc_bios_word(kBiosTicks);
  pc_enable();
  uint16_t n = uint16_t(now - startTick);
  uint32_t ms = uint32_t(n) * 54925u;
  uint16_t m = uint16_t(ms / 1000u);  // whole milliseconds; fits below 1194 ticks
  uint16_t r = uint16_t(ms % 1000u);
  if (m == 0 && u < kReadingOffset) u = kReadingOffset;
  uint16_t s = uint16_t(r + u);
  if (s < kReadingOffset) {
    m--;
    s = uint16_t(s + 1000);
  }
  s = uint16_t(s - kReadingOffset);
  return uint32_t(m) * 1000u + s;
}

// Signed comparison of the reading: a request of 0 or less ends after one.
void COM_Delay(int32_t microseconds) {
  TMR_Start();
  while (int32_t(TMR_Elapsed()) < microseconds) {
  }
}
