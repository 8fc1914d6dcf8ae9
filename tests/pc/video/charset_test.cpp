// SPDX-License-Identifier: MIT
#include "pc/video/charset.h"

#include <gtest/gtest.h>

namespace {

std::string shown(const pc::Glyph& g) { return (g.line_drawing ? "dec:" : "") + std::string(g.bytes, g.length); }

TEST(Charset, Utf8NamesAndTable) {
  for (const char* name : {"UTF-8", "utf8", "UTF8", "utf-8"}) EXPECT_TRUE(pc::is_utf8_codeset(name)) << name;
  for (const char* name : {"ANSI_X3.4-1968", "ISO-8859-1", "UTF-16", ""}) EXPECT_FALSE(pc::is_utf8_codeset(name)) << name;
  pc::GlyphTable t = pc::GlyphTable::for_codeset("UTF-8");
  EXPECT_TRUE(t.is_utf8());
  EXPECT_EQ(shown(t[0xC4]), "\u2500");
  EXPECT_EQ(shown(t[0x41]), "A");
}

TEST(Charset, AsciiDrawsLinesFromTheLineDrawingSet) {
  pc::GlyphTable t = pc::GlyphTable::for_codeset("ANSI_X3.4-1968");
  EXPECT_FALSE(t.is_utf8());
  struct {
    uint8_t byte;
    const char* want;
  } cases[] = {
      {0xC4, "dec:q"}, {0xCD, "dec:q"}, {0xB3, "dec:x"}, {0xBA, "dec:x"}, {0xDA, "dec:l"}, {0xC9, "dec:l"},
      {0xBF, "dec:k"}, {0xC0, "dec:m"}, {0xD9, "dec:j"}, {0xC3, "dec:t"}, {0xB4, "dec:u"}, {0xC2, "dec:w"},
      {0xC1, "dec:v"}, {0xC5, "dec:n"}, {0xCE, "dec:n"}, {0xB1, "dec:a"}, {0xF8, "dec:f"}, {0xF1, "dec:g"},
      {0xF3, "dec:y"}, {0xF2, "dec:z"}, {0xE3, "dec:{"}, {0x9C, "dec:}"}, {0xFA, "dec:~"}, {0x04, "dec:`"},
      {0x41, "A"},     {0x20, " "},     {0x00, " "},     {0x7E, "~"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(t[c.byte]), c.want) << int(c.byte);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(t[uint8_t(b)].length, 1) << b;  // one column, one byte
    EXPECT_LT(uint8_t(t[uint8_t(b)].bytes[0]), 0x80) << b;
  }
}

// The C locale's iconv transliterates nothing: accented letters still show
// as their plain letter, not as '?'.
TEST(Charset, AsciiShowsAccentedLettersPlain) {
  pc::GlyphTable t = pc::GlyphTable::for_codeset("ANSI_X3.4-1968");
  struct {
    uint8_t byte;
    const char* want;
  } cases[] = {
      {0x82, "e"}, {0x81, "u"}, {0xA4, "n"}, {0x80, "C"}, {0x90, "E"}, {0x8E, "A"}, {0x99, "O"},
      {0x9A, "U"}, {0xA5, "N"}, {0x87, "c"}, {0xA0, "a"}, {0xAE, "<"},
      {0xEC, "?"},  // infinity: no letter near it
  };
  for (const auto& c : cases) EXPECT_EQ(shown(t[c.byte]), c.want) << int(c.byte);
}

TEST(Charset, Latin1HasItsOwnGlyphs) {
  pc::GlyphTable t = pc::GlyphTable::for_codeset("ISO-8859-1");
  struct {
    uint8_t byte;
    const char* want;
  } cases[] = {
      {0x82, "\xE9"}, {0x81, "\xFC"}, {0xE1, "\xDF"}, {0xF8, "\xB0"}, {0x9C, "\xA3"},  // e acute, u umlaut, sharp s, degree, pound
      {0xF1, "\xB1"}, {0xFA, "\xB7"}, {0xA8, "\xBF"}, {0xC4, "dec:q"}, {0xB0, "dec:a"},  // box drawing: not in Latin-1
      {0xE3, "dec:{"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(t[c.byte]), c.want) << int(c.byte);
}

}  // namespace

namespace {

TEST(Charset, KeysOfASingleByteSet) {
  EXPECT_EQ(pc::GlyphTable().keys(), nullptr);  // UTF-8: decoded as such
  EXPECT_EQ(pc::GlyphTable::for_codeset("UTF-8").keys(), nullptr);
  EXPECT_EQ(pc::GlyphTable::for_codeset("ISO-8859-1", false).keys(), nullptr);
  pc::GlyphTable t = pc::GlyphTable::for_codeset("ISO-8859-1");
  const uint8_t* k = t.keys();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k[0xE9 - 0x80], 0x82);  // e acute
  EXPECT_EQ(k[0xFC - 0x80], 0x81);  // u umlaut
  EXPECT_EQ(k[0xB0 - 0x80], 0xF8);  // degree
  EXPECT_EQ(k[0xA7 - 0x80], 0x15);  // section sign: in code page 437's control range
  EXPECT_EQ(k[0xAE - 0x80], 0);     // registered sign: code page 437 has none
}

}  // namespace
