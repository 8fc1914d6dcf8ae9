// SPDX-License-Identifier: MIT
// How code page 437 glyphs are sent to a terminal whose character set is
// not UTF-8 (the C locale's ASCII, Latin-1, ...).
//
// Principles of operation:
// - A table of 256 glyphs is built once at start. For UTF-8 it is the
//   glyphs' UTF-8 forms. For another character set each glyph is converted
//   with iconv; only a result of exactly one byte is taken (a cell is one
//   column wide).
// - A glyph the character set lacks is drawn from the terminal's
//   line-drawing set (DEC special graphics: ESC ( 0 ... ESC ( B) when that
//   has a close one, so the separator between the windows stays a line;
//   else it is transliterated (e with acute accent to e); else it is '?'.
#pragma once

#include <cstdint>
#include <string>

namespace pc {

struct Glyph {
  uint8_t length;     // 1 to 3 bytes
  bool line_drawing;  // bytes[0] is drawn from the line-drawing set
  char bytes[3];
};

class GlyphTable {
 public:
  // UTF-8: every glyph as itself.
  GlyphTable();
  // For the character set codeset (nl_langinfo(CODESET)); the conversion
  // follows the locale in force (transliteration is the locale's).
  static GlyphTable for_codeset(const std::string& codeset, bool single_byte = true);

  const Glyph& operator[](uint8_t byte) const { return glyphs_[byte]; }
  bool is_utf8() const { return utf8_; }
  // For a single-byte character set: the code page 437 byte for each byte
  // 0x80-0xFF a terminal in it sends (0: none). Null for UTF-8 (and for a
  // character set of several bytes a character), whose keys are decoded as
  // UTF-8.
  const uint8_t* keys() const { return keys_known_ ? keys_ : nullptr; }

 private:
  Glyph glyphs_[256];
  bool utf8_ = true;
  uint8_t keys_[128] = {};
  bool keys_known_ = false;
};

// True for the names a UTF-8 character set goes by.
bool is_utf8_codeset(const std::string& codeset);

// The line-drawing character standing for a Unicode glyph, or 0.
char line_drawing_for(char32_t cp);

}  // namespace pc
