// SPDX-License-Identifier: MIT
// Code page 437, the PC's screen font, as Unicode: every one of the 256 bytes
// has a glyph, the control range included (0x01 is U+263A, 0xC4 U+2500).
#pragma once

#include <cstdint>

namespace pc {

// The Unicode code point shown for a code page 437 byte (0x00 shows as a blank).
char32_t cp437_to_unicode(uint8_t byte);

// Its UTF-8 form: a table lookup, no work per call.
struct Utf8Glyph {
  uint8_t length;  // 1 to 3
  char bytes[3];
};
const Utf8Glyph& cp437_utf8(uint8_t byte);

}  // namespace pc
