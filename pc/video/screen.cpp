// SPDX-License-Identifier: MIT
// The 80x25 text screen: cells, window, cursor and teletype output.
#include "pc/video/screen.h"

namespace pc {

void TextScreen::reset() {
  for (auto& row : cells_)
    for (auto& c : row) c = Cell{};
  top_ = 1, left_ = 1, bottom_ = kRows, right_ = kCols;
  row_ = 1, col_ = 1;
  dirty_ = (1u << kRows) - 1;
  cleared_once_ = false;
}

void TextScreen::set_window(int top, int left, int bottom, int right) {
  if (top < 1 || left < 1 || bottom > kRows || right > kCols || top > bottom || left > right) return;
  top_ = top, left_ = left, bottom_ = bottom, right_ = right;
  row_ = top, col_ = left;
}

void TextScreen::set_pos(int row, int col) {
  if (row < 1 || col < 1 || row > bottom_ - top_ + 1 || col > right_ - left_ + 1) return;
  row_ = top_ + row - 1;
  col_ = left_ + col - 1;
}

void TextScreen::put(uint8_t byte) {
  if (byte == 13) {
    col_ = left_;
  } else if (byte == 10) {
    newline();
  } else {
    cells_[row_ - 1][col_ - 1] = Cell{byte, kDefaultAttr};
    mark(row_);
    if (col_ == right_)
      newline();  // the position never rests beyond the last column
    else
      ++col_;
  }
}

void TextScreen::write(const char* text) {
  for (; *text; ++text) put(uint8_t(*text));
}

void TextScreen::write(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) put(uint8_t(data[i]));
}

void TextScreen::clear() {
  for (auto& row : cells_)
    for (auto& c : row) c = Cell{};
  dirty_ = (1u << kRows) - 1;
  row_ = top_, col_ = left_;
  cleared_once_ = true;
}

void TextScreen::newline() {
  col_ = left_;
  if (row_ == bottom_)
    scroll_window();
  else
    ++row_;
}

// Only the window's columns move; cells beside and outside it stay.
void TextScreen::scroll_window() {
  for (int r = top_; r < bottom_; ++r) {
    for (int c = left_; c <= right_; ++c) cells_[r - 1][c - 1] = cells_[r][c - 1];
    mark(r);
  }
  for (int c = left_; c <= right_; ++c) cells_[bottom_ - 1][c - 1] = Cell{};
  mark(bottom_);
}

}  // namespace pc
