// SPDX-License-Identifier: MIT
// The text screen's teletype rules and the code page 437 glyph table.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "pc/video/cp437.h"
#include "pc/video/screen.h"

namespace {

using pc::TextScreen;

// Reads n cells rightward from one screen row as raw code page bytes. It does not step to the next
// row, so col + n - 1 has to stay within 80.
std::string cells(const TextScreen& s, int row, int col, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += char(s.cell(row, col + int(i)).ch);
  return out;
}

// Row r of the screen holds 79 copies of one letter (A for row 1) and a blank.
void fill_rows(TextScreen& s) {
  // Runs on a fresh screen, whose window is still the whole screen, so r is both a window row and
  // a screen row.
  for (int r = 1; r <= TextScreen::kRows; ++r) {
    s.set_pos(r, 1);
    // An 80th character would wrap at once, and on row 25 that would scroll the rows already
    // filled.
    s.write(std::string(79, char('A' + r - 1)).c_str());
  }
}

// What fill_rows left in a row, or its first n columns: letters(5, 9) is nine E's.
std::string letters(int row, size_t n = 79) { return std::string(n, char('A' + row - 1)); }

struct Expect {
  int row, col;  // screen coordinates
  std::string text;
};

// The start and the wanted position count from the window's corner, while each Expect counts from
// the screen's, so a case also checks that the window is placed correctly.
struct WriteCase {
  const char* name;
  int top, left, bottom, right;  // window
  int row, col;                  // start, window coordinates
  bool prefill;
  std::string input;
  int want_row, want_col;  // window coordinates
  std::vector<Expect> expect;
};

// Defined ahead of kWriteCases, which copies it while the file's globals are initialized in order.
const std::string kBlank80(80, ' ');

std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The wrap is immediate: 80 characters leave the position at column 1 of the next row, so a
// following CR LF skips a whole row. In wrap_at_window_last_column the window is 11 columns wide
// from screen column 10, so a start at column 10 puts "a" and "b" in screen columns 19 and 20 and
// "c" in row 6, column 10. In narrow_window_scroll "hello" lands on screen row 5 and the line feed
// lifts it to row 4, where the six E's after it are what remained of row 5 inside the window.
const WriteCase kWriteCases[] = {
    {"plain", 1, 1, 25, 80, 1, 1, false, "abc", 1, 4, {{1, 1, "abc "}}},
    {"cr_overwrites_rest_stays", 1, 1, 25, 80, 3, 1, false, "abcdef\rXY", 3, 3, {{3, 1, "XYcdef "}}},
    {"lf_to_column_one", 1, 1, 25, 80, 1, 5, false, "ab\ncd", 2, 3, {{1, 5, "ab"}, {2, 1, "cd  "}}},
    {"wrap_after_column_80", 1, 1, 25, 80, 1, 79, false, "abc", 2, 2, {{1, 79, "ab"}, {2, 1, "c "}}},
    {"wrap_at_window_last_column", 5, 10, 7, 20, 1, 10, true, "abc", 2, 2,
     {{5, 1, letters(5, 9) + std::string(9, 'E') + "ab" + letters(5, 59)}, {6, 9, "Fc"}}},
    {"separator_leaves_column_80_blank", 1, 1, 25, 80, 12, 1, false, std::string(79, '\xC4'), 12, 80,
     {{12, 1, std::string(79, '\xC4') + " "}}},
    {"forty_hex_pairs_fill_a_row", 1, 1, 11, 80, 1, 1, false, repeat("0A", 40), 2, 1, {{1, 1, repeat("0A", 40)}}},
    {"eighty_then_crlf_leaves_empty_row", 13, 1, 25, 80, 1, 1, false, std::string(80, 'x') + "\r\n", 3, 1,
     {{13, 1, std::string(80, 'x')}, {14, 1, kBlank80}}},
    // The last row's 80th character scrolls at once: the new last row is blank.
    {"full_last_row_scrolls_window_alone", 1, 1, 11, 80, 11, 1, true, std::string(80, 'z'), 11, 1,
     {{1, 1, letters(2)}, {10, 1, std::string(80, 'z')}, {11, 1, kBlank80}, {12, 1, letters(12)}}},
    {"lf_on_last_row_scrolls", 13, 1, 25, 80, 13, 5, true, "\n", 13, 1,
     {{12, 1, letters(12)}, {13, 1, letters(14)}, {24, 1, letters(25)}, {25, 1, kBlank80}}},
    // A narrow window scrolls only its own columns.
    {"narrow_window_scroll", 3, 10, 5, 20, 3, 1, true, "hello\n", 3, 1,
     {{2, 1, letters(2)},
      {3, 1, letters(3, 9) + letters(4, 11) + letters(3, 59)},
      {4, 1, letters(4, 9) + "hello" + letters(5, 6) + letters(4, 59)},
      {5, 1, letters(5, 9) + std::string(11, ' ') + letters(5, 59)},
      {6, 1, letters(6)}}},
};

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, CellsAndPosition) {
  const WriteCase& c = GetParam();
  TextScreen s;
  // Filling comes before set_window because fill_rows addresses all 25 rows; inside a smaller
  // window its positions would be relative or refused.
  if (c.prefill) fill_rows(s);
  s.set_window(c.top, c.left, c.bottom, c.right);
  s.set_pos(c.row, c.col);
  s.write(c.input.data(), c.input.size());
  EXPECT_EQ(s.row(), c.want_row);
  EXPECT_EQ(s.col(), c.want_col);
  // Both counts start at 1, hence the - 1: window row 3 of a window with top 13 is screen row 15.
  EXPECT_EQ(s.cursor_row(), c.top + c.want_row - 1);
  EXPECT_EQ(s.cursor_col(), c.left + c.want_col - 1);
  for (const Expect& e : c.expect)
    EXPECT_EQ(cells(s, e.row, e.col, e.text.size()), e.text) << "row " << e.row << " col " << e.col;
}

// The case name becomes part of the test name, so it has to be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(TextScreen, WriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextScreen, ClearBlanksAllKeepsWindowAndHomesPosition) {
  TextScreen s;
  fill_rows(s);
  s.set_window(13, 1, 25, 80);
  s.set_pos(4, 7);
  s.clear();
  // Rows 1 to 12 lie outside the window and must be blank as well.
  for (int r = 1; r <= TextScreen::kRows; ++r) EXPECT_EQ(cells(s, r, 1, 80), kBlank80) << r;
  EXPECT_TRUE(s.cleared_once());
  EXPECT_EQ(s.row(), 1);
  EXPECT_EQ(s.col(), 1);
  // Home is the window's corner, so window row 1 is screen row 13.
  EXPECT_EQ(s.cursor_row(), 13);
  s.write("q");  // still the bottom window
  EXPECT_EQ(s.cell(13, 1).ch, 'q');
  EXPECT_EQ(s.cell(13, 1).attr, TextScreen::kDefaultAttr);
}

TEST(TextScreen, InvalidWindowsAndPositionsAreIgnored) {
  TextScreen s;
  s.set_window(13, 1, 25, 80);
  s.set_pos(2, 5);
  // Each entry breaks one rule: top 0, left 0, bottom 26, right 81, top below bottom, left past
  // right.
  const int bad[][4] = {{0, 1, 11, 80}, {1, 0, 11, 80}, {1, 1, 26, 80}, {1, 1, 11, 81}, {12, 1, 11, 80},
                        {1, 50, 11, 49}};
  for (const auto& w : bad) s.set_window(w[0], w[1], w[2], w[3]);
  EXPECT_EQ(s.window_top(), 13);
  EXPECT_EQ(s.window_bottom(), 25);
  // Row 2 of the kept window is screen row 13 + 2 - 1 = 14; a refused window must not move the
  // position either.
  EXPECT_EQ(s.cursor_row(), 14);
  EXPECT_EQ(s.cursor_col(), 5);
  s.set_pos(14, 1);  // the window has 13 rows
  s.set_pos(1, 81);
  s.set_pos(0, 1);
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.col(), 5);
}

TEST(TextScreen, DirtyRowsFollowWritesAndScrolls) {
  TextScreen s;
  // Taking the mask also clears it, so whatever a new screen has marked does not count below.
  s.take_dirty();
  s.set_pos(12, 1);  // moving alone changes no cell
  EXPECT_EQ(s.dirty_rows(), 0u);
  s.write("x");
  // Row r is bit r - 1, so row 12 is bit 11.
  EXPECT_EQ(s.take_dirty(), 1u << 11);
  s.set_window(3, 1, 5, 80);
  s.set_pos(3, 1);
  s.write("\n");
  // The line feed writes no character, but the scroll marks every row of the window: rows 3 to 5
  // are bits 2 to 4. Row 12 is gone since the last take.
  EXPECT_EQ(s.take_dirty(), 0b11100u);
}

// What the renderer may scroll on the terminal: the latest screen-wide
// window's scroll since it last looked, by how many lines.
TEST(TextScreen, ScreenWideScrollsAreCountedForTheRenderer) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> scrolls;  // window top, bottom, right; then a line fed at its bottom
    TextScreen::Scroll want;
  };
  const Case cases[] = {
      {"none", {}, {0, 0, 0}},
      {"one", {{13, 25, 80}}, {13, 25, 1}},
      {"the same window twice", {{13, 25, 80}, {13, 25, 80}}, {13, 25, 2}},
      {"another window after", {{13, 25, 80}, {1, 11, 80}}, {1, 11, 1}},
      {"narrower than the screen", {{13, 25, 79}}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextScreen s;
    for (auto [top, bottom, right] : c.scrolls) {
      s.set_window(top, 1, bottom, right);
      s.set_pos(bottom - top + 1, 1);
      s.write("\n");
    }
    TextScreen::Scroll got = s.take_scroll();
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.bottom, c.want.bottom);
    EXPECT_EQ(got.lines, c.want.lines);
    EXPECT_EQ(s.take_scroll().lines, 0) << "taken";
  }
}

// ---- code page 437 ----

struct GlyphCase {
  uint8_t byte;
  char32_t code_point;
};

const GlyphCase kGlyphs[] = {
    {0x01, 0x263A}, {0x02, 0x263B}, {0x03, 0x2665}, {0x0A, 0x25D9}, {0x1F, 0x25BC}, {0x7F, 0x2302},
    {0x80, 0x00C7}, {0x9E, 0x20A7}, {0xB0, 0x2591}, {0xB3, 0x2502}, {0xC4, 0x2500}, {0xC9, 0x2554},
    {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xE6, 0x00B5}, {0xF9, 0x2219}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
};

TEST(Cp437, SpotChecks) {
  for (const GlyphCase& g : kGlyphs) EXPECT_EQ(pc::cp437_to_unicode(g.byte), g.code_point) << int(g.byte);
  // Printable ASCII maps to itself; 0x7F is left out because it has a glyph of its own in the
  // table above.
  for (int b = 0x20; b < 0x7F; ++b) EXPECT_EQ(pc::cp437_to_unicode(uint8_t(b)), char32_t(b));
}

// Rebuilds the code point from one to three UTF-8 bytes: E2 94 80 gives 0x2000 | 0x500 | 0 =
// 0x2500.
char32_t decode(const pc::Utf8Glyph& g) {
  // The step through uint8_t keeps a signed char such as 0xE2 from being sign-extended.
  auto u = [&](int i) { return char32_t(uint8_t(g.bytes[i])); };
  switch (g.length) {
    case 1: return u(0);
    case 2: return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
    case 3: return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
  }
  // No code point has this value, so an unexpected length fails the comparison.
  return 0xFFFFFFFF;
}

TEST(Cp437, Utf8OfEveryByteDecodesToItsCodePoint) {
  const pc::Utf8Glyph& line = pc::cp437_utf8(0xC4);
  // One encoding is pinned byte for byte, so the round trip below does not rest on decode alone.
  EXPECT_EQ(std::string(line.bytes, line.length), "\xE2\x94\x80");
  for (int b = 0; b < 256; ++b) EXPECT_EQ(decode(pc::cp437_utf8(uint8_t(b))), pc::cp437_to_unicode(uint8_t(b))) << b;
  // Every byte but 0x00 (a blank) has a printable glyph of its own.
  for (int b = 0; b < 32; ++b) EXPECT_GE(pc::cp437_to_unicode(uint8_t(b)), b ? 0xA0u : 0x20u) << b;
}

}  // namespace
