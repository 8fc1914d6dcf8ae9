// SPDX-License-Identifier: MIT
// The PC's 80x25 text screen: cells of character and attribute, a text window,
// a position inside it, and the teletype rules the text library writes with.
//
// Rows and columns count from 1. The window is given in screen coordinates;
// the position is kept and reported in the window's own coordinates. Writing
// only updates cells and marks their rows dirty: no allocation, no system call.
// The renderer (pc/video/terminal_renderer.h) reads the cells and the dirty rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

class TextScreen {
 public:
  static constexpr int kRows = 25;
  static constexpr int kCols = 80;
  static constexpr uint8_t kDefaultAttr = 0x07;  // light grey on black

  struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = kDefaultAttr;
    bool operator==(const Cell&) const = default;
  };

  TextScreen() { reset(); }

  // Back to power-on: blank cells, whole-screen window, position 1,1, never cleared.
  void reset();

  // Screen coordinates; a window that does not fit the screen is ignored.
  // The position moves to the new window's top-left corner.
  // (Inline, as set_pos: the monitor sets both before each character.)
  void set_window(int top, int left, int bottom, int right) {
    if (top < 1 || left < 1 || bottom > kRows || right > kCols || top > bottom || left > right) return;
    top_ = top, left_ = left, bottom_ = bottom, right_ = right;
    row_ = top, col_ = left;
  }
  // Window coordinates; a position outside the window is ignored.
  void set_pos(int row, int col) {
    if (row < 1 || col < 1 || row > bottom_ - top_ + 1 || col > right_ - left_ + 1) return;
    row_ = top_ + row - 1;
    col_ = left_ + col - 1;
  }
  int row() const { return row_ - top_ + 1; }  // window coordinates
  int col() const { return col_ - left_ + 1; }

  // Teletype: 13 to column 1, 10 to column 1 of the next row, anything else a
  // glyph; wrap after the window's last column, scroll the window alone.
  void put(uint8_t byte);
  void write(const char* text);                   // up to the terminating zero
  void write(const char* data, size_t length);    // every byte, zero included
  // Whole screen blank; position to the current window's top-left.
  void clear();

  // Screen coordinates from 1.
  const Cell& cell(int row, int col) const { return cells_[row - 1][col - 1]; }
  int cursor_row() const { return row_; }  // where the next character goes
  int cursor_col() const { return col_; }
  int window_top() const { return top_; }
  int window_left() const { return left_; }
  int window_bottom() const { return bottom_; }
  int window_right() const { return right_; }

  // True once the program has cleared the screen: from then on the screen,
  // not standard output, is what the user sees.
  bool cleared_once() const { return cleared_once_; }

  // Bit r-1 set: row r changed since the renderer last took the dirty rows.
  uint32_t dirty_rows() const { return dirty_; }
  uint32_t take_dirty() {
    uint32_t d = dirty_;
    dirty_ = 0;
    return d;
  }
  // The latest screen-wide window's scroll since the renderer last took it,
  // by so many lines (0: none), so the terminal can scroll its rows too.
  struct Scroll {
    int top = 0, bottom = 0, lines = 0;
  };
  Scroll take_scroll() {
    Scroll s = scroll_;
    scroll_ = {};
    return s;
  }

 private:
  void newline();
  void scroll_window();
  void mark(int row) { dirty_ |= 1u << (row - 1); }

  Cell cells_[kRows][kCols];
  int top_ = 1, left_ = 1, bottom_ = kRows, right_ = kCols;  // window, screen coordinates
  int row_ = 1, col_ = 1;                                    // position, screen coordinates
  uint32_t dirty_ = 0;
  Scroll scroll_;
  bool cleared_once_ = false;
};

}  // namespace pc
