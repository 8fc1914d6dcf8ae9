// SPDX-License-Identifier: MIT
// The 80x25 text screen: cells, window, cursor and teletype output.
#include "pc/video/screen.h"

#include <algorithm>
#include <cstring>

namespace pc {

void TextScreen::reset() {
  for (auto& row : cells_)
    for (auto& c : row) c = Cell{};
  top_ = 1, left_ = 1, bottom_ = kRows, right_ = kCols;
  row_ = 1, col_ = 1;
  dirty_ = (1u << kRows) - 1;
  scroll_ = {};
  cleared_once_ = false;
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
  // Bits 0 to 24, one for each of the 25 rows.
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

// Only the window's columns move; cells beside and outside it stay. A row's
// part moves as one block, and a window as wide as the screen as one.
void TextScreen::scroll_window() {
  size_t width = size_t(right_ - left_ + 1);
  if (width == size_t(kCols)) {
    std::memmove(&cells_[top_ - 1][0], &cells_[top_][0], size_t(bottom_ - top_) * sizeof cells_[0]);
    if (scroll_.lines && scroll_.top == top_ && scroll_.bottom == bottom_)
      ++scroll_.lines;
    else
      scroll_ = {top_, bottom_, 1};
  } else {
    for (int r = top_; r < bottom_; ++r)
      std::memmove(&cells_[r - 1][left_ - 1], &cells_[r][left_ - 1], width * sizeof(Cell));
  }
  std::fill_n(&cells_[bottom_ - 1][left_ - 1], width, Cell{});
  dirty_ |= ((1u << bottom_) - 1) & ~((1u << (top_ - 1)) - 1);  // rows top to bottom
}

}  // namespace pc
