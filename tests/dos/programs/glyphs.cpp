// SPDX-License-Identifier: MIT
// A sheet of all 256 glyphs as this PC draws them, code N at cell N from row
// 2, light grey on black, until a key: what the tests read screens against.
#include "pc/pc.h"
#include "realpc/door.h"

int program_main(int, char**) {
  scr_clear();
  for (unsigned code = 0; code < 256; ++code)
    door::poke16(0xB800, uint16_t((80 + code) * 2), uint16_t(0x0700 | code));
  con_key_read();
  scr_clear();
  return 0;
}
