// SPDX-License-Identifier: MIT
// The monitor program: entry, keyboard reader, setup dialog and the setup block.
#pragma once

#include <cstdint>

// The line parameters of both ports, kept inside the executable. One object of
// initialised data: the marker, its zero byte and eight little-endian words.
struct SetupWords {
  char marker[18];
  uint16_t baud[2];     // COM1, COM2
  int16_t parity[2];    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int16_t dataBits[2];
  int16_t stopBits[2];
};
static_assert(sizeof(SetupWords) == 34, "the setup block is 34 bytes in the file");

extern SetupWords SetupBlock;

int16_t KBD_GetKey();
void APP_SetupDialog(const char* executablePath);
int APP_IsSetupArgument(const char* argument);
