// SPDX-License-Identifier: MIT
// Showing code page 437 in the locale's character set: the glyph, the
// terminal's line-drawing set, a transliteration (iconv's, else our own
// plain letters), or '?'.
#include "pc/video/charset.h"

#include <iconv.h>

#include <cstring>

#include "pc/video/cp437.h"

namespace pc {

namespace {

struct LineDrawing {
  char32_t from, to;  // an inclusive range of code points
  char dec;
};

// Box drawing by shape (double and mixed lines drawn single), and the few
// symbols the line-drawing set has.
constexpr LineDrawing kLineDrawing[] = {
    {0x2500, 0x2500, 'q'}, {0x2550, 0x2550, 'q'},                          // horizontal
    {0x2502, 0x2502, 'x'}, {0x2551, 0x2551, 'x'},                          // vertical
    {0x250C, 0x250C, 'l'}, {0x2552, 0x2554, 'l'},                          // down and right
    {0x2510, 0x2510, 'k'}, {0x2555, 0x2557, 'k'},                          // down and left
    {0x2514, 0x2514, 'm'}, {0x2558, 0x255A, 'm'},                          // up and right
    {0x2518, 0x2518, 'j'}, {0x255B, 0x255D, 'j'},                          // up and left
    {0x251C, 0x251C, 't'}, {0x255E, 0x2560, 't'},                          // vertical and right
    {0x2524, 0x2524, 'u'}, {0x2561, 0x2563, 'u'},                          // vertical and left
    {0x252C, 0x252C, 'w'}, {0x2564, 0x2566, 'w'},                          // down and horizontal
    {0x2534, 0x2534, 'v'}, {0x2567, 0x2569, 'v'},                          // up and horizontal
    {0x253C, 0x253C, 'n'}, {0x256A, 0x256C, 'n'},                          // crossing
    {0x2591, 0x2593, 'a'},                                                  // shades
    {0x00B0, 0x00B0, 'f'}, {0x00B1, 0x00B1, 'g'}, {0x2264, 0x2264, 'y'},  // degree, plus-minus, <=
    {0x2265, 0x2265, 'z'}, {0x03C0, 0x03C0, '{'}, {0x00A3, 0x00A3, '}'},  // >=, pi, pound
    {0x00B7, 0x00B7, '~'}, {0x2219, 0x2219, '~'}, {0x2666, 0x2666, '`'},  // dots, diamond
    {0x2260, 0x2260, '|'},                                                  // not equal
};

// The plain letter (or sign) nearest a code page 437 character, for a
// character set that has neither it nor a transliteration of one byte (the
// C locale's iconv transliterates nothing): é is e, Ç is C, ñ is n.
constexpr struct {
  char32_t cp;
  char plain;
} kPlain[] = {
    {U'\u00C7', 'C'}, {U'\u00FC', 'u'}, {U'\u00E9', 'e'}, {U'\u00E2', 'a'}, {U'\u00E4', 'a'}, {U'\u00E0', 'a'},
    {U'\u00E5', 'a'}, {U'\u00E7', 'c'}, {U'\u00EA', 'e'}, {U'\u00EB', 'e'}, {U'\u00E8', 'e'}, {U'\u00EF', 'i'},
    {U'\u00EE', 'i'}, {U'\u00EC', 'i'}, {U'\u00C4', 'A'}, {U'\u00C5', 'A'}, {U'\u00C9', 'E'}, {U'\u00F4', 'o'},
    {U'\u00F6', 'o'}, {U'\u00F2', 'o'}, {U'\u00FB', 'u'}, {U'\u00F9', 'u'}, {U'\u00FF', 'y'}, {U'\u00D6', 'O'},
    {U'\u00DC', 'U'}, {U'\u00A2', 'c'}, {U'\u00A5', 'Y'}, {U'\u0192', 'f'}, {U'\u00E1', 'a'}, {U'\u00ED', 'i'},
    {U'\u00F3', 'o'}, {U'\u00FA', 'u'}, {U'\u00F1', 'n'}, {U'\u00D1', 'N'}, {U'\u00AA', 'a'}, {U'\u00BA', 'o'},
    {U'\u00A1', '!'}, {U'\u00AB', '<'}, {U'\u00BB', '>'}, {U'\u00B5', 'u'}, {U'\u00DF', 'B'}, {U'\u00F7', '/'},
};

char plain_for(char32_t cp) {
  for (const auto& p : kPlain)
    if (p.cp == cp) return p.plain;
  return 0;
}

Glyph utf8_glyph(uint8_t byte) {
  const Utf8Glyph& u = cp437_utf8(byte);
  Glyph g{u.length, false, {0, 0, 0}};
  memcpy(g.bytes, u.bytes, u.length);
  return g;
}

// One glyph into the character set: a single byte, or false.
bool convert(iconv_t cd, const Utf8Glyph& u, char& out) {
  char in[3], result[8];
  memcpy(in, u.bytes, u.length);
  char* from = in;
  char* to = result;
  size_t in_left = u.length, out_left = sizeof result;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh state per glyph
  if (iconv(cd, &from, &in_left, &to, &out_left) == size_t(-1) || in_left != 0) return false;
  size_t n = sizeof result - out_left;
  if (n != 1) return false;
  // Transliteration's own mark for "no such glyph" is no glyph either.
  if (result[0] == '?' && cp437_to_unicode(uint8_t(u.bytes[0])) != U'?') return false;
  out = result[0];
  return true;
}

}  // namespace

bool is_utf8_codeset(const std::string& codeset) {
  std::string c;
  for (char ch : codeset)
    if (ch != '-' && ch != '_') c += char(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  return c == "UTF8";
}

char line_drawing_for(char32_t cp) {
  for (const LineDrawing& l : kLineDrawing)
    if (cp >= l.from && cp <= l.to) return l.dec;
  return 0;
}

GlyphTable::GlyphTable() {
  for (int b = 0; b < 256; ++b) glyphs_[b] = utf8_glyph(uint8_t(b));
}

// In order: the glyph itself, a line-drawing character close to it, a
// transliteration, '?'.
// The code page 437 byte showing code point cp, or 0.
uint8_t cp437_of(char32_t cp) {
  for (int b = 0x80; b < 256; ++b)
    if (cp437_to_unicode(uint8_t(b)) == cp) return uint8_t(b);
  for (int b = 1; b < 0x20; ++b)
    if (cp437_to_unicode(uint8_t(b)) == cp) return uint8_t(b);
  return 0;
}

// One byte of the character set as a code point, or 0.
char32_t from_byte(iconv_t cd, uint8_t byte) {
  char in = char(byte), out[4];
  char* from = &in;
  char* to = out;
  size_t in_left = 1, out_left = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &from, &in_left, &to, &out_left) == size_t(-1)) return 0;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(out);
  size_t n = sizeof out - out_left;
  if (n == 2 && (u[0] & 0xE0) == 0xC0) return char32_t(((u[0] & 0x1F) << 6) | (u[1] & 0x3F));
  if (n == 3 && (u[0] & 0xF0) == 0xE0) return char32_t(((u[0] & 0x0F) << 12) | ((u[1] & 0x3F) << 6) | (u[2] & 0x3F));
  return 0;
}

GlyphTable GlyphTable::for_codeset(const std::string& codeset, bool single_byte) {
  GlyphTable t;
  if (is_utf8_codeset(codeset)) return t;
  t.utf8_ = false;
  iconv_t exact = iconv_open(codeset.c_str(), "UTF-8");
  iconv_t near = iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
  for (int b = 0; b < 256; ++b) {
    Glyph& g = t.glyphs_[b];
    const Utf8Glyph& u = cp437_utf8(uint8_t(b));
    char c = 0, dec = line_drawing_for(cp437_to_unicode(uint8_t(b)));
    if (u.length == 1)
      g = Glyph{1, false, {u.bytes[0], 0, 0}};  // ASCII is the same in every character set used here
    else if (exact != iconv_t(-1) && convert(exact, u, c))
      g = Glyph{1, false, {c, 0, 0}};
    else if (dec)
      g = Glyph{1, true, {dec, 0, 0}};
    else if (near != iconv_t(-1) && convert(near, u, c))
      g = Glyph{1, false, {c, 0, 0}};
    else if (char plain = plain_for(cp437_to_unicode(uint8_t(b))))
      g = Glyph{1, false, {plain, 0, 0}};
    else
      g = Glyph{1, false, {'?', 0, 0}};
  }
  if (exact != iconv_t(-1)) iconv_close(exact);
  if (near != iconv_t(-1)) iconv_close(near);
  if (iconv_t back = iconv_open("UTF-8", codeset.c_str()); single_byte && back != iconv_t(-1)) {
    for (int b = 0x80; b < 256; ++b)
      if (char32_t cp = from_byte(back, uint8_t(b))) t.keys_[b - 0x80] = cp437_of(cp);
    t.keys_known_ = true;
    iconv_close(back);
  } else if (back != iconv_t(-1)) {
    iconv_close(back);
  }
  return t;
}

}  // namespace pc
