// SPDX-License-Identifier: MIT
// Microsecond interval timer on channel 0 of the 8254 and the BIOS tick
// count. TMR_Start begins a fresh channel-0 period and notes the tick word;
// TMR_Elapsed gives the microseconds since, valid for fewer than 1194 ticks
// (about 65.58 s). COM_Delay (declared in com/com.h) busy-waits on it.
#pragma once

#include <cstdint>

void TMR_Start();
uint32_t TMR_Elapsed();
