// SPDX-License-Identifier: MIT
// The renderer's sequences for a VT100-compatible terminal, and the plain
// characters that stand in for missing line-drawing glyphs.
#include "pc/video/terminal_codes.h"

#include <algorithm>
#include <string>

namespace pc {

namespace {

// PC colour order (blue first) to the terminal's (red first).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr const char kVt100LineDrawing[] = "`afgjklmnopqrstuvwxyz{|}~";

TerminalCodes make_ansi() {
  TerminalCodes t;
  t.clear = "\x1b[0m\x1b[H\x1b[2J";
  t.reset = "\x1b[0m";
  for (int a = 0; a < 256; ++a) {
    std::string s = "\x1b[0";
    if (a & 0x08) s += ";1";  // bright foreground
    if (a & 0x80) s += ";5";  // blink
    s += ";3" + std::to_string(kAnsiColour[a & 7]) + ";4" + std::to_string(kAnsiColour[(a >> 4) & 7]) + "m";
    t.attr[a] = s;
  }
  t.line_drawing_on = "\x1b(0";
  t.line_drawing_off = "\x1b(B";
  for (const char* c = kVt100LineDrawing; *c; ++c) t.line_drawing[int(*c)] = *c;
  t.hide_cursor = "\x1b[?25l";
  t.show_cursor = "\x1b[?25h";
  t.title_start = "\x1b]2;";
  t.title_end = "\a";
  t.title_save = "\x1b[22;2t";
  t.title_restore = "\x1b[23;2t";
  t.set_moves([](int r, int c) { return "\x1b[" + std::to_string(r) + ";" + std::to_string(c) + "H"; });
  t.set_regions([](int top, int bottom) { return "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r"; });
  t.scroll_up = "\n";
  return t;
}

}  // namespace

const TerminalCodes& TerminalCodes::ansi() {
  static const TerminalCodes codes = make_ansi();
  return codes;
}

size_t TerminalCodes::Grid::longest() const {
  size_t most = 0;
  for (size_t i = 0; i + 1 < at_.size(); ++i) most = std::max(most, size_t(at_[i + 1] - at_[i]));
  return most;
}

size_t TerminalCodes::longest_attr() const {
  size_t most = reset.size();
  for (const std::string& a : attr) most = std::max(most, a.size());
  return most;
}

// As terminal libraries draw them on a terminal without the glyph.
char line_drawing_fallback(char letter) {
  switch (letter) {
    case 'q': return '-';
    case 'x': return '|';
    case 'a': return ':';
    case 'f': return '\'';
    case 'g': return '#';
    case 'y': return '<';
    case 'z': return '>';
    case '{': return '*';
    case '}': return 'f';
    case '~': return 'o';
    case '|': return '!';
    default: return '+';  // corners, tees, the crossing, the diamond
  }
}

}  // namespace pc
