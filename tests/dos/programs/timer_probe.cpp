// SPDX-License-Identifier: MIT
// The interval timer on this PC: how many BIOS ticks a one-second COM_Delay
// spans when it starts on a tick, and what TMR_Elapsed reads right after the
// fifth tick since TMR_Start (a new channel-0 period begins there).
#include "com/com.h"
#include "pc/pc.h"
#include "timer/timer.h"

namespace {

const uint16_t kTicks = 0x6C;

uint16_t TIMER_NextTick() {
  uint16_t t = pc_bios_word(kTicks);
  while (pc_bios_word(kTicks) == t) {
  }
  return pc_bios_word(kTicks);
}

}  // namespace

int program_main(int, char**) {
  pc_enable();
  uint16_t start = TIMER_NextTick();
  COM_Delay(1000000);
  uint16_t ticks = uint16_t(pc_bios_word(kTicks) - start);
  TIMER_NextTick();
  TMR_Start();
  uint16_t first = pc_bios_word(kTicks);
  while (uint16_t(pc_bios_word(kTicks) - first) < 5) {
  }
  uint32_t elapsed = TMR_Elapsed();
  con_printf("delay 1 s: %u ticks\n", unsigned(ticks));
  con_printf("five ticks: %lu us\n", (unsigned long)elapsed);
  return 0;
}
