// SPDX-License-Identifier: MIT
// The setup block. Its marker must stand in the executable exactly once, here,
// so that the setup dialog finds these 34 bytes and nothing else.
#include "app/app.h"

SetupWords SetupBlock = {
    "~EXE^DATA^MARKER~",
    {2400, 2400},  // baud
    {0, 0},        // parity: none
    {8, 8},        // data bits
    {1, 1},        // stop bits
};
